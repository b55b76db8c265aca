// WAV images decoded on several guest threads at once, most of them refused: the decoder's record
// of why an open failed is shared by every caller, so decodes must not overlap.
#include "objects/audio.h"

#include <gtest/gtest.h>

#include <string.h>

#include <thread>
#include <vector>

using namespace zv;

namespace {

constexpr int kThreads = 4;
constexpr int kRounds = 200;

TEST(AudioDecodeThreads, RefusedImagesOnManyThreadsAtOnce) {
  // A RIFF header whose WAVE chunk never comes, and bytes that name no format at all.
  const char riff[] = "RIFF\x24\x00\x00\x00WAVEjunk";
  std::vector<std::vector<u8>> images = {std::vector<u8>(riff, riff + sizeof riff - 1),
                                         std::vector<u8>(64, 0x5A)};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++)
    threads.emplace_back([&images, t] {
      for (int round = 0; round < kRounds; round++) {
        const std::vector<u8>& image = images[(size_t)(round + t) % images.size()];
        EXPECT_EQ(SysAudioBufferCreateFromFile((u64)(uintptr_t)image.data(), image.size()), -1);
      }
    });
  for (std::thread& thread : threads)
    thread.join();
}

} // namespace
