// Encoded images (PNG, JPEG, WebP, GIF, BMP, TGA) decoded into 4-byte pixels for textures. The
// decoder is chosen from the first bytes alone, the size is read from the header before anything
// large is allocated, and only the first frame of an animation is decoded.
#pragma once

#include "zv/base.h"
#include "zv/mem.h"

namespace zv {

enum ImageFormat : u32 {
  ImageFormat_PNG,
  ImageFormat_JPEG,
  ImageFormat_WEBP,
  ImageFormat_GIF,
  ImageFormat_BMP,
  ImageFormat_TGA,
};

// Decoded pixels: 4 bytes each, rows packed, colours not premultiplied.
enum ImagePixelKind : u32 {
  ImagePixelKind_RGBA = 1,
  ImagePixelKind_BGRA = 2,
};

struct ImageSize {
  u32 width;
  u32 height;
};

// The decoder for the data's signature; data that has none of the others' is TGA's.
ImageFormat ImageFormatOf(const u8* data, u64 length);

// The image's size from its header, reading over all length bytes: 0, or INVALID when the
// decoder rejects the data (a size it cannot decode included), a side is 0, or the length is 0 or
// more than the decoders can take (INT_MAX). Nothing proportional to the announced size is
// allocated.
i32 ImageDecodeSize(ImageFormat format, const u8* data, u64 length, ImageSize* size);

// Decodes the first frame into width x height pixels of kind (size as ImageDecodeSize gave it):
// 0 with *pixels from the decode allocator (free with ImageDecodeFree); INVALID when the decoder
// fails, the data ends early or its size differs from size; NO_MEM when memory runs out or the
// pixels would take more than 1 GiB. On failure *pixels is null and nothing is left allocated.
// Texels the first frame does not cover are transparent black, never uninitialised.
i32 ImageDecode(ImageFormat format, const u8* data, u64 length, ImagePixelKind kind, ImageSize size,
                u8** pixels);
void ImageDecodeFree(u8* pixels);

// Tests: the pixels and libpng's working memory come from ma in place of gZVMemGPA (libwebp,
// libjpeg-turbo and giflib keep their working memory in the C library's heap); null restores it.
void ImageDecodeSetAllocatorForTest(const ZVMemAllocator* ma);

} // namespace zv
