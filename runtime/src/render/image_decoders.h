// The image decoders written in C, one unit per format: PNG with libpng, JPEG with libjpeg-turbo,
// the first frame of a GIF with giflib, BMP and TGA of our own. They share the decode allocator
// and one contract, below. Their working memory is small: libpng's and ours from the decode
// allocator, libjpeg-turbo's and giflib's from the C library's heap. A progressive or multi-scan
// JPEG keeps its coefficients for the whole image (up to about twice the pixels' bytes).
#pragma once

#include "zv/base.h"

ZV_BEGIN_C

// The decode allocator: defined by the image decoding facility. Release takes null.
void* ZVImageDecodeAllocate(size_t size);
void ZVImageDecodeRelease(void* block);
// width x height 4-byte pixels from the decode allocator, cleared when told; null when memory runs
// out. The caller has checked that they fit the limit.
u8* ZVImageDecodeAllocatePixels(u32 width, u32 height, bool cleared);

// Each decoder reads over all length bytes and never past them.
// Size: 0 with the size from the header, or INVALID when the decoder rejects the data. It costs
// time and memory bounded by the header, never by the size it announces.
// Decode: 0 with *pixels (width x height, 4 bytes each, rows packed, R, G, B, A or, with bgra,
// B, G, R, A; colours not premultiplied; freed with ZVImageDecodeRelease). INVALID when the
// decoder rejects the data, the data ends early or its size is not width x height; NO_MEM when
// memory runs out. On failure *pixels is null and nothing is left allocated. Texels the data
// leaves uncovered are transparent black. No decoder works on past the end of the data. PNG, BMP
// and TGA spend time and memory bounded by length until they allocate the pixels, and allocate
// them only once they know the data can fill them, so a header that announces more than the file
// holds costs nothing of the announced size. JPEG and GIF allocate them after the header: a GIF's
// canvas may rightly be far larger than its frames, and a JPEG has no least size per pixel
// (arithmetic coding makes runs of empty blocks almost free).
i32 ZVImagePngSize(const u8* data, size_t length, u32* width, u32* height);
i32 ZVImagePngDecode(const u8* data, size_t length, bool bgra, u32 width, u32 height, u8** pixels);
i32 ZVImageJpegSize(const u8* data, size_t length, u32* width, u32* height);
i32 ZVImageJpegDecode(const u8* data, size_t length, bool bgra, u32 width, u32 height, u8** pixels);
// The canvas is the logical screen; texels the first frame leaves out, or gives its transparent
// colour, are transparent black.
i32 ZVImageGifSize(const u8* data, size_t length, u32* width, u32* height);
i32 ZVImageGifDecode(const u8* data, size_t length, bool bgra, u32 width, u32 height, u8** pixels);
i32 ZVImageBmpSize(const u8* data, size_t length, u32* width, u32* height);
i32 ZVImageBmpDecode(const u8* data, size_t length, bool bgra, u32 width, u32 height, u8** pixels);
i32 ZVImageTgaSize(const u8* data, size_t length, u32* width, u32* height);
i32 ZVImageTgaDecode(const u8* data, size_t length, bool bgra, u32 width, u32 height, u8** pixels);

ZV_END_C
