// A fuzz target for one image decoder, the format chosen when it is compiled (ZV_IMAGE_FUZZ_FORMAT,
// an ImageFormat). The input is decoded as the runtime decodes it for a texture: its size, then,
// for a size a texture can have, its pixels once in each byte order. Besides what the sanitizers
// see, a decode is wrong when the two orders disagree on the result or, red and blue swapped, on
// any texel. The decode allocator fills what it is not asked to clear with a byte of its own for
// each order, so a texel that a decoder leaves unwritten makes them disagree too.
#include "render/image_decode.h"
#include "zv/err.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#ifndef ZV_IMAGE_FUZZ_FORMAT
#error "ZV_IMAGE_FUZZ_FORMAT names the format to decode, as ImageFormat_PNG"
#endif

using namespace zv;

namespace {

// Larger images are not decoded. Up to the largest texture (8192 x 8192) the decoders take the
// same paths, and even 8 bytes a texel stay far below 2^31; a quarter of its area keeps a decode
// of the largest under a few seconds under the sanitizers, so that fuzzing spends its time on
// variety rather than on clearing and reading hundreds of megabytes.
constexpr u64 kMaxPixelBytes = 4096ull * 4096 * 4;

u8 gFill;

void* FillingImpl(const ZVMemAllocator*, void* block, u64* size, u32 flags) {
  void* result = gZVMemGPA.impl(&gZVMemGPA, block, size, flags);
  if (result && !block && !(flags & ZVMemFlag_ZERO)) memset(result, gFill, *size);
  return result;
}

const ZVMemAllocator kFillingAllocator = {FillingImpl};

[[noreturn]] void Fail(const char* what) {
  fprintf(stderr, "image decode fuzz: %s\n", what);
  abort();
}

struct Outcome {
  i32 result;
  u64 digest;
};

// Reads every texel, in R, G, B, A order whatever the kind.
u64 Digest(const u8* pixels, u64 count, ImagePixelKind kind) {
  u64 digest = 0;
  for (u64 i = 0; i < count; i++) {
    u32 texel;
    memcpy(&texel, pixels + i * 4, 4);
    if (kind == ImagePixelKind_BGRA)
      texel = (texel & 0xFF00FF00) | (texel >> 16 & 0xFF) | (texel & 0xFF) << 16;
    digest = (digest ^ texel) * 0x100000001B3ull;
  }
  return digest;
}

Outcome Decode(const u8* data, size_t length, ImageSize size, ImagePixelKind kind, u8 fill) {
  gFill = fill;
  u8* pixels = &gFill;
  i32 result = ImageDecode(ZV_IMAGE_FUZZ_FORMAT, data, length, kind, size, &pixels);
  if (result != 0) {
    if (result != ZVSysErr_INVALID && result != ZVSysErr_NO_MEM) Fail("an unexpected result");
    if (pixels) Fail("a failed decode left pixels");
    return {result, 0};
  }
  u64 digest = Digest(pixels, (u64)size.width * size.height, kind);
  ImageDecodeFree(pixels);
  return {0, digest};
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t length) {
  ImageDecodeSetAllocatorForTest(&kFillingAllocator);
  ImageSize size;
  if (ImageDecodeSize(ZV_IMAGE_FUZZ_FORMAT, data, length, &size) != 0 ||
      (u64)size.width * size.height * 4 > kMaxPixelBytes)
    return 0;
  Outcome rgba = Decode(data, length, size, ImagePixelKind_RGBA, 0xA5);
  Outcome bgra = Decode(data, length, size, ImagePixelKind_BGRA, 0x5A);
  if (rgba.result != bgra.result) Fail("the byte orders disagree on the result");
  if (rgba.digest != bgra.digest) Fail("the byte orders disagree on the pixels");
  return 0;
}
