// Images decoded on several threads at once: each thread learns why its own decode failed, from
// giflib, from libpng, whose errors unwind through the decoder's own state, and from ours.
#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STB_IMAGE_WRITE_STATIC
#include "render/image_decode.h"

#include "image_fixtures.h"
#include "zv/err.h"

#include <gtest/gtest.h>
#include <stb/stb_image_write.h>

#include <string.h>

#include <atomic>
#include <barrier>
#include <iterator>
#include <thread>
#include <vector>

using namespace zv;

namespace {

// Refuses every request of a pixel buffer's size on the threads that ask for it.
thread_local bool tRefusePixels;

void* RefusingImpl(const ZVMemAllocator*, void* block, u64* size, u32 flags) {
  if (tRefusePixels && size && *size >= sizeof kTwoFrameGifFirstFrame) {
    if (!block) *size = 0;
    return nullptr;
  }
  return gZVMemGPA.impl(&gZVMemGPA, block, size, flags);
}

const ZVMemAllocator kRefusing{RefusingImpl};

enum class Role { DECODE, RUN_OUT_OF_MEMORY, READ_BAD_DATA };

// An image whose first frame is kTwoFrameGifFirstFrame, and data that its decoder refuses, not for
// memory.
struct Image {
  ImageFormat format;
  std::vector<u8> good;
  std::vector<u8> bad;
};

std::vector<Image> Images() {
  std::vector<u8> gif(std::begin(kTwoFrameGif), std::end(kTwoFrameGif));
  // The first frame reaching past the canvas.
  std::vector<u8> gifBad = gif;
  gifBad[30] = 5;
  auto append = [](void* out, void* data, int size) {
    ((std::vector<u8>*)out)->insert(((std::vector<u8>*)out)->end(), (u8*)data, (u8*)data + size);
  };
  std::vector<u8> bmp, png;
  stbi_write_bmp_to_func(append, &bmp, 4, 2, 4, kTwoFrameGifFirstFrame);
  stbi_write_png_to_func(append, &png, 4, 2, 4, kTwoFrameGifFirstFrame, 0);
  // The last row's pixels cut off; the end of the data and its check.
  std::vector<u8> bmpBad(bmp.begin(), bmp.end() - 16);
  std::vector<u8> pngBad(png.begin(), png.end() - 16);
  return {{ImageFormat_GIF, gif, gifBad},
          {ImageFormat_BMP, bmp, bmpBad},
          {ImageFormat_PNG, png, pngBad}};
}

TEST(ImageDecodeThreads, FailuresStayWithTheirThread) {
  const std::vector<Image> images = Images();
  const ImageSize size{4, 2};

  constexpr int kThreads = 6, kRounds = 300;
  std::barrier start(kThreads);
  std::atomic<int> wrong{0};
  ImageDecodeSetAllocatorForTest(&kRefusing);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; i++) {
    Role role = (Role)(i % 3);
    threads.emplace_back([&, role] {
      start.arrive_and_wait();
      for (int round = 0; round < kRounds; round++) {
        const Image& image = images[round % images.size()];
        const std::vector<u8>& data = role == Role::READ_BAD_DATA ? image.bad : image.good;
        tRefusePixels = role == Role::RUN_OUT_OF_MEMORY;
        u8* pixels = nullptr;
        i32 result =
            ImageDecode(image.format, data.data(), data.size(), ImagePixelKind_RGBA, size, &pixels);
        tRefusePixels = false;
        bool right = false;
        switch (role) {
        case Role::DECODE:
          right = result == 0 &&
                  memcmp(pixels, kTwoFrameGifFirstFrame, sizeof kTwoFrameGifFirstFrame) == 0;
          break;
        case Role::RUN_OUT_OF_MEMORY:
          right = result == ZVSysErr_NO_MEM;
          break;
        case Role::READ_BAD_DATA:
          right = result == ZVSysErr_INVALID;
          break;
        }
        if (!right) wrong++;
        ImageDecodeFree(pixels);
      }
    });
  }
  for (std::thread& thread : threads)
    thread.join();
  ImageDecodeSetAllocatorForTest(nullptr);
  EXPECT_EQ(wrong.load(), 0);
}

} // namespace
