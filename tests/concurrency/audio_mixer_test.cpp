// Guest threads making, playing and destroying sound buffers and changing the volume while SDL's
// disk driver renders the mix on its own thread; then the output's release while sounds play.
#include "audio_support.h"

#include <thread>

using namespace zv;

namespace {

constexpr int kThreads = 4;
constexpr int kRounds = 300;

TEST(AudioMixerConcurrency, BuffersComeAndGoWhileTheOutputRenders) {
  DiskAudio disk;
  ASSERT_EQ(SysAudioOutputInit(), 0);
  ASSERT_TRUE(AudioWaitFor(AudioRendering));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([t] {
      // Short enough that many sounds end inside a block, long enough that many are destroyed
      // while they play.
      std::vector<f32> samples(2 * (64 + 600 * t), 0.01f * (f32)(t + 1));
      for (int round = 0; round < kRounds; round++) {
        u32 channels = round % 2 ? 2 : 1;
        i64 buffer =
            SysAudioBufferCreate((u64)(uintptr_t)samples.data(), samples.size() * sizeof(f32),
                                 channels, 44100, (u32)(samples.size() / channels));
        ASSERT_GT(buffer, 0);
        EXPECT_GT(SysAudioBufferPlay((u64)buffer), 0);
        if (round % 3 == 0) SysAudioSetVolume(0.5f + 0.1f * (f32)t);
        if (round % 4 != 0) {
          EXPECT_EQ(SysAudioBufferDestroy((u64)buffer), 0);
        }
        if (round % 16 == 0) usleep(1000); // let blocks render in between
      }
    });
  }
  for (std::thread& thread : threads)
    thread.join();
  u64 size = disk.Size();
  EXPECT_TRUE(AudioWaitFor([&] { return disk.Size() > size; })) << "still rendering";
  SysAudioOutputFree();
  EXPECT_EQ(SysAudioOutputState(), SysAudioOutput_IDLE);
}

} // namespace
