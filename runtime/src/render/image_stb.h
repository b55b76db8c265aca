// The stb_image decoders, one unit per format so that the signature table alone picks the format,
// and the allocation hooks through which they take memory from the decode allocator.
#pragma once

#include "zv/base.h"

ZV_BEGIN_C

// The decode allocator, for stb's memory: defined by the image decoding facility.
void* ImageDecodeAllocate(size_t size);
void* ImageDecodeReallocate(void* block, size_t size);
void ImageDecodeRelease(void* block);

// Per format, Info: 1 with the size from the header, 0 when the decoder rejects the data; it
// allocates only the decoder's fixed-size state, nothing proportional to the image.
// Decode: width x height 4-byte RGBA pixels from the decode allocator, or null with *outOfMemory
// telling whether memory ran out (any other failure is the data's fault).
int ImageStbPngInfo(const u8* data, int length, int* width, int* height);
u8* ImageStbPngDecode(const u8* data, int length, int* width, int* height, bool* outOfMemory);
int ImageStbJpegInfo(const u8* data, int length, int* width, int* height);
u8* ImageStbJpegDecode(const u8* data, int length, int* width, int* height, bool* outOfMemory);
int ImageStbGifInfo(const u8* data, int length, int* width, int* height);
u8* ImageStbGifDecode(const u8* data, int length, int* width, int* height, bool* outOfMemory);
int ImageStbBmpInfo(const u8* data, int length, int* width, int* height);
u8* ImageStbBmpDecode(const u8* data, int length, int* width, int* height, bool* outOfMemory);
int ImageStbTgaInfo(const u8* data, int length, int* width, int* height);
u8* ImageStbTgaDecode(const u8* data, int length, int* width, int* height, bool* outOfMemory);

ZV_END_C
