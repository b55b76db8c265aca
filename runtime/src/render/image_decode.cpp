// Placeholder until the decoders land: every image is refused.
#include "render/image_decode.h"

#include "zv/err.h"

ImageFormat ImageFormatOf(const u8*, u64) { return ImageFormat_TGA; }
i32 ImageDecodeSize(ImageFormat, const u8*, u64, ImageSize*) { return ZVSysErr_INVALID; }
i32 ImageDecode(ImageFormat, const u8*, u64, ImagePixelKind, ImageSize, u8**) {
  return ZVSysErr_INVALID;
}
void ImageDecodeFree(u8*) {}
void ImageDecodeSetAllocatorForTest(const ZVMemAllocator*) {}
