// What the image decoders written in C share: the decode allocator they take memory from, and the
// decoders that write into pixels the caller allocated: JPEG with libjpeg-turbo and the first
// frame of a GIF with giflib. These read over all length bytes. Their own state is in the C
// library's heap, not the decode allocator: small, except for a progressive or multi-scan JPEG,
// whose coefficients libjpeg keeps for the whole image (up to about twice the pixels' bytes).
#pragma once

#include "zv/base.h"

ZV_BEGIN_C

// The decode allocator: defined by the image decoding facility.
void* ZVImageDecodeAllocate(size_t size);
void* ZVImageDecodeReallocate(void* block, size_t size);
void ZVImageDecodeRelease(void* block);

// Size: 0 with the size from the header, or INVALID when the decoder rejects the data.
// Decode: 0 with width x height pixels written, 4 bytes each, rows packed, in R, G, B, A order or,
// with bgra, B, G, R, A; INVALID when the decoder rejects the data, the data ends early or its
// size is not width x height; NO_MEM when memory runs out. Pixels are left undefined on failure.
i32 ZVImageJpegSize(const u8* data, size_t length, u32* width, u32* height);
i32 ZVImageJpegDecode(const u8* data, size_t length, bool bgra, u32 width, u32 height, u8* pixels);
// The canvas is the logical screen; texels the first frame leaves out, or gives its transparent
// colour, are transparent black.
i32 ZVImageGifSize(const u8* data, size_t length, u32* width, u32* height);
i32 ZVImageGifDecode(const u8* data, size_t length, bool bgra, u32 width, u32 height, u8* pixels);

ZV_END_C
