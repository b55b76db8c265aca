// The TGA decoder: to be written.
#include "render/image_decoders.h"
#include "zv/err.h"

i32 ZVImageTgaSize(const u8* data, size_t length, u32* width, u32* height) {
  (void)data, (void)length, (void)width, (void)height;
  return ZVSysErr_INVALID;
}

i32 ZVImageTgaDecode(const u8* data, size_t length, bool bgra, u32 width, u32 height, u8** pixels) {
  (void)data, (void)length, (void)bgra, (void)width, (void)height;
  *pixels = NULL;
  return ZVSysErr_INVALID;
}
