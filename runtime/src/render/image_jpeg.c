// The JPEG decoder: stb_image with this format alone, behind a check of the Huffman tables.
#include "zv/base.h"

#include <stddef.h>

// stb writes past its Huffman tables when one declares more than 256 codes, so such data never
// reaches it. The walk visits every table stb could read: it skips segments by their lengths and
// junk between them as stb does, and entropy-coded data up to the next marker other than a restart
// (stb either stops at the same marker or fails before it). Bytes past the end read as zero, as
// in stb.
static u8 ImageJpegByte(const u8* data, size_t length, size_t at) {
  return at < length ? data[at] : 0;
}

static bool ImageJpegTablesFit(const u8* data, int length) {
  size_t end = (size_t)length, at = 0;
  for (;;) {
    while (at < end && data[at] != 0xFF)
      at++;
    while (at < end && data[at] == 0xFF)
      at++;
    if (at >= end) return true;
    u8 marker = data[at++];
    if (marker == 0xD9) return true; // end of image
    if (marker == 0xD8 || marker == 0x01 || marker == 0x00 || (marker >= 0xD0 && marker <= 0xD7))
      continue; // no length
    size_t segment = at;
    size_t segmentLength =
        (size_t)ImageJpegByte(data, end, at) << 8 | ImageJpegByte(data, end, at + 1);
    if (segmentLength < 2) return true; // stb refuses the segment
    if (marker == 0xC4) {
      size_t table = segment + 2;
      i64 left = (i64)segmentLength - 2;
      while (left > 0) {
        u8 kind = ImageJpegByte(data, end, table);
        if (kind >> 4 > 1 || (kind & 15) > 3) return true; // stb refuses the table
        size_t codes = 0;
        for (size_t i = 1; i <= 16; i++)
          codes += ImageJpegByte(data, end, table + i);
        if (codes > 256) return false;
        table += 17 + codes;
        left -= (i64)(17 + codes);
      }
      if (left != 0) return true; // stb refuses the segment
    }
    at = segment + segmentLength;
    if (marker == 0xDA) {
      // Entropy-coded data: 0xFF is followed by a stuffed zero, a restart or the next marker.
      for (;;) {
        while (at < end && data[at] != 0xFF)
          at++;
        size_t first = at;
        while (at < end && data[at] == 0xFF)
          at++;
        if (at >= end) return true;
        u8 next = data[at];
        if (next != 0x00 && (next < 0xD0 || next > 0xD7)) {
          at = first;
          break;
        }
        at++;
      }
    }
  }
}

#define STBI_ONLY_JPEG
#define IMAGE_STB_INFO ZVImageStbJpegInfo
#define IMAGE_STB_DECODE ZVImageStbJpegDecode
#define IMAGE_STB_ACCEPTS ImageJpegTablesFit
#include "render/image_stb_unit.h"
