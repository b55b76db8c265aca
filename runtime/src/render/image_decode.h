// Encoded images (PNG, JPEG, WebP, GIF, BMP, TGA) decoded into 4-byte pixels for textures. The
// decoder is chosen from the first bytes alone, the size is read from the header before anything
// large is allocated, and only the first frame of an animation is decoded.
#pragma once

#include "zv/base.h"
#include "zv/mem.h"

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
// decoder rejects the data, a side is 0, or the length is more than the decoders can take.
i32 ImageDecodeSize(ImageFormat format, const u8* data, u64 length, ImageSize* size);

// Decodes the first frame into width x height pixels of kind (size as ImageDecodeSize gave it):
// 0 with *pixels from the decode allocator (free with ImageDecodeFree); INVALID when the decoder
// fails, NO_MEM when memory runs out. Texels the first frame does not cover are never left
// uninitialised.
i32 ImageDecode(ImageFormat format, const u8* data, u64 length, ImagePixelKind kind,
                ImageSize size, u8** pixels);
void ImageDecodeFree(u8* pixels);

// Tests: every allocation of the decoders goes through ma in place of gZVMemGPA; null restores it.
void ImageDecodeSetAllocatorForTest(const ZVMemAllocator* ma);
