// The stb_image decoders, one unit per format so that the signature table alone picks the format,
// and the allocation hooks through which they take memory from the decode allocator.
#pragma once

#include "zv/base.h"

ZV_BEGIN_C

// The decode allocator, for stb's memory: defined by the image decoding facility.
void* ZVImageDecodeAllocate(size_t size);
void* ZVImageDecodeReallocate(void* block, size_t size);
void ZVImageDecodeRelease(void* block);

// Per format, Info: 1 with the size from the header, 0 when the decoder rejects the data; it
// allocates only the decoder's fixed-size state, nothing proportional to the image.
// Decode: width x height 4-byte RGBA pixels from the decode allocator, or null with *outOfMemory
// telling whether memory ran out (any other failure is the data's fault).
int ZVImageStbPngInfo(const u8* data, int length, int* width, int* height);
u8* ZVImageStbPngDecode(const u8* data, int length, int* width, int* height, bool* outOfMemory);
int ZVImageStbJpegInfo(const u8* data, int length, int* width, int* height);
u8* ZVImageStbJpegDecode(const u8* data, int length, int* width, int* height, bool* outOfMemory);
int ZVImageStbGifInfo(const u8* data, int length, int* width, int* height);
u8* ZVImageStbGifDecode(const u8* data, int length, int* width, int* height, bool* outOfMemory);
int ZVImageStbBmpInfo(const u8* data, int length, int* width, int* height);
u8* ZVImageStbBmpDecode(const u8* data, int length, int* width, int* height, bool* outOfMemory);
int ZVImageStbTgaInfo(const u8* data, int length, int* width, int* height);
u8* ZVImageStbTgaDecode(const u8* data, int length, int* width, int* height, bool* outOfMemory);

ZV_END_C
