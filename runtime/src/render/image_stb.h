// The stb_image decoders of PNG, BMP and TGA, one unit per format so that the signature table alone
// picks the format; they take memory from the decode allocator.
#pragma once

#include "render/image_decoders.h"

ZV_BEGIN_C

// Per format, Info: 1 with the size from the header, 0 when the decoder rejects the data; it
// allocates only the decoder's fixed-size state, nothing proportional to the image.
// Decode: width x height 4-byte RGBA pixels from the decode allocator, or null with *outOfMemory
// telling whether memory ran out (any other failure is the data's fault).
int ZVImageStbPngInfo(const u8* data, int length, int* width, int* height);
u8* ZVImageStbPngDecode(const u8* data, int length, int* width, int* height, bool* outOfMemory);
int ZVImageStbBmpInfo(const u8* data, int length, int* width, int* height);
u8* ZVImageStbBmpDecode(const u8* data, int length, int* width, int* height, bool* outOfMemory);
int ZVImageStbTgaInfo(const u8* data, int length, int* width, int* height);
u8* ZVImageStbTgaDecode(const u8* data, int length, int* width, int* height, bool* outOfMemory);

ZV_END_C
