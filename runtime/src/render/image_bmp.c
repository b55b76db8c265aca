// The BMP decoder, our own. It takes the core header (12 bytes, 3-byte palette entries), OS/2 2.x
// (16 and 64 bytes), BITMAPINFOHEADER (40, with 12 bytes of masks after it for BI_BITFIELDS and
// 16 for BI_ALPHABITFIELDS), V2 and V3 (52, 56), V4 (108) and V5 (124); 1, 4 and 8 bits through
// a palette, 16 (5-5-5 unless bit fields), 24 and 32 bits (B, G, R, A unless bit fields), rows
// bottom-up or top-down, RLE8 and RLE4. It refuses JPEG and PNG in BMP, OS/2's Huffman 1D and
// RLE24, planes other than 1, and bit fields that are not contiguous or overlap.
//
// How it draws what the format leaves open:
// - An index past the palette is opaque black, as in Chromium and Firefox (and libpng for PNG).
// - A field of n bits becomes 8 by rounding v * 255 / (2^n - 1), as Chromium's tables do.
// - Alpha comes from the fourth byte of 32-bit BI_RGB (as stb_image; browsers and PIL ignore that
//   byte outside icons), from the alpha mask of a V3 or later header and from BI_ALPHABITFIELDS.
//   An image whose alpha is zero everywhere is opaque (old writers leave the byte 0), as stb_image
//   and Chromium draw it.
// - RLE: pixels the stream skips (delta, an early end of line or of bitmap) are transparent black,
//   as browsers show them. Runs reaching past the row's end are cut there (Chromium and Firefox
//   cut encoded runs; at an absolute run Chromium fails and Firefox stops; PIL wraps it). A delta
//   is cut at the row's end and one past the last row ends the image, as in Firefox. Once the last
//   row has ended the rest is ignored.
//
// Cost: before allocating the pixels the decoder proves that the data fills them: an uncompressed
// image needs every row in the file, each padded to 4 bytes but the last, whose pad PIL and
// stb_image do without (Chromium refuses the file, Firefox draws that row black); an RLE stream is
// walked once without output (in time bounded by its length) and must reach its end of bitmap, or
// the end of its last row, before the data ends. Only then are the pixels allocated and drawn,
// never from past the data. The decoder allocates nothing else: its palette and tables are on the
// stack.
#include "render/image_decoders.h"
#include "zv/err.h"

#include <limits.h>
#include <string.h>

enum {
  kImageBmpRgb = 0,
  kImageBmpRle8 = 1,
  kImageBmpRle4 = 2,
  kImageBmpBitFields = 3,
  kImageBmpAlphaBitFields = 6,
};

enum { kImageBmpFileHeader = 14 };

// One colour field of a 16-, 24- or 32-bit pixel: (pixel & mask) >> shift, from 0 to max.
typedef struct {
  u32 mask;
  u32 shift;
  u32 max;
  u8 scaled[256]; // to 8 bits, for max < 256
} ImageBmpField;

typedef struct {
  u32 width, height;
  bool topDown;
  u32 bits;
  u32 compression;
  u32 pixelOffset;         // bfOffBits: where the pixels (or the RLE stream) start
  u32 paletteOffset;       // after the headers and masks
  u32 paletteEntry;        // bytes a palette entry takes
  u32 paletteCount;        // entries the header declares, at most 2^bits
  ImageBmpField fields[4]; // red, green, blue, alpha (no alpha when its mask is 0)
} ImageBmp;

static u32 ImageBmpU16(const u8* p) {
  return (u32)p[0] | (u32)p[1] << 8;
}

static u32 ImageBmpU32(const u8* p) {
  return (u32)p[0] | (u32)p[1] << 8 | (u32)p[2] << 16 | (u32)p[3] << 24;
}

// A contiguous mask, cut to the pixel's bits as Chromium does (some V4 headers name bits that
// are not there); false when it is not contiguous.
static bool ImageBmpSetField(ImageBmpField* field, u32 mask, u32 bits) {
  if (bits < 32) mask &= (1u << bits) - 1;
  *field = (ImageBmpField){.mask = mask};
  if (!mask) return true;
  while (!(mask >> field->shift & 1))
    field->shift++;
  field->max = mask >> field->shift;
  if (field->max & (field->max + 1)) return false;
  if (field->max < 256)
    for (u32 v = 0; v <= field->max; v++)
      field->scaled[v] = (u8)((2 * v * 255 + field->max) / (2 * field->max));
  return true;
}

// Rounds v * 255 / max, which is never half way: max is odd.
static u8 ImageBmpScale(const ImageBmpField* field, u32 pixel) {
  u32 v = (pixel & field->mask) >> field->shift;
  if (field->max < 256) return field->scaled[v];
  return (u8)((2 * (u64)v * 255 + field->max) / (2 * (u64)field->max));
}

// The file header, the info header and the masks: 0, or INVALID for anything malformed or not
// drawn. Reads nothing past them.
static i32 ImageBmpParse(const u8* data, size_t length, ImageBmp* bmp) {
  memset(bmp, 0, sizeof *bmp);
  if (length < kImageBmpFileHeader + 4 || data[0] != 'B' || data[1] != 'M') return ZVSysErr_INVALID;
  const u8* info = data + kImageBmpFileHeader;
  u32 size = ImageBmpU32(info);
  bool core = size == 12, os2 = size == 16 || size == 64;
  if (!core && !os2 && size != 40 && size != 52 && size != 56 && size != 108 && size != 124)
    return ZVSysErr_INVALID;
  if (length - kImageBmpFileHeader < size) return ZVSysErr_INVALID;
  u32 planes, colours = 0;
  if (core) {
    bmp->width = ImageBmpU16(info + 4);
    bmp->height = ImageBmpU16(info + 6);
    planes = ImageBmpU16(info + 8);
    bmp->bits = ImageBmpU16(info + 10);
  } else {
    i32 width = (i32)ImageBmpU32(info + 4), height = (i32)ImageBmpU32(info + 8);
    if (width < 0 || height == INT_MIN) return ZVSysErr_INVALID;
    bmp->width = (u32)width;
    bmp->topDown = height < 0;
    bmp->height = height < 0 ? (u32)-height : (u32)height;
    planes = ImageBmpU16(info + 12);
    bmp->bits = ImageBmpU16(info + 14);
    if (size >= 20) bmp->compression = ImageBmpU32(info + 16);
    if (size >= 36) colours = ImageBmpU32(info + 32);
  }
  if (!bmp->width || !bmp->height || planes != 1) return ZVSysErr_INVALID;

  // What each header allows. Compression 3 is Huffman 1D and 4 RLE24 under OS/2, 4 and 5 are
  // JPEG and PNG under Windows: all refused.
  u32 bits = bmp->bits;
  bool palette = bits == 1 || bits == 4 || bits == 8;
  bool windows = !core && !os2;
  bool ok;
  switch (bmp->compression) {
  case kImageBmpRgb:
    ok = palette || bits == 24 || (windows && (bits == 16 || bits == 32));
    break;
  case kImageBmpRle8:
    ok = bits == 8;
    break;
  case kImageBmpRle4:
    ok = bits == 4;
    break;
  case kImageBmpBitFields:
  case kImageBmpAlphaBitFields:
    ok = windows && (bits == 16 || bits == 32);
    break;
  default:
    ok = false;
  }
  if (!ok) return ZVSysErr_INVALID;

  u32 end = kImageBmpFileHeader + size;
  u32 masks[4] = {0};
  if (bmp->compression == kImageBmpBitFields || bmp->compression == kImageBmpAlphaBitFields) {
    // In the header from V2 on (alpha from V3 on), after a 40-byte one.
    const u8* at = info + 40;
    u32 count = size >= 56 ? 4 : 3;
    if (size == 40) {
      count = bmp->compression == kImageBmpAlphaBitFields ? 4 : 3;
      if (length - end < 4 * count) return ZVSysErr_INVALID;
      end += 4 * count;
    }
    for (u32 i = 0; i < count; i++)
      masks[i] = ImageBmpU32(at + 4 * i);
  } else if (bits == 16) {
    masks[0] = 0x7C00, masks[1] = 0x03E0, masks[2] = 0x001F;
  } else if (bits >= 24) {
    masks[0] = 0xFF0000, masks[1] = 0xFF00, masks[2] = 0xFF;
    masks[3] = bits == 32 ? 0xFF000000 : 0;
  }
  for (u32 i = 0; i < 4; i++) {
    if (!ImageBmpSetField(&bmp->fields[i], masks[i], bits)) return ZVSysErr_INVALID;
    for (u32 j = 0; j < i; j++)
      if (bmp->fields[i].mask & bmp->fields[j].mask) return ZVSysErr_INVALID;
  }

  if (palette) {
    bmp->paletteCount = 1u << bits;
    if (colours && colours < bmp->paletteCount) bmp->paletteCount = colours;
  }
  bmp->paletteOffset = end;
  bmp->paletteEntry = core ? 3 : 4;
  bmp->pixelOffset = ImageBmpU32(data + 10);
  if (bmp->pixelOffset < end || bmp->pixelOffset > length) return ZVSysErr_INVALID;
  return 0;
}

// The palette's colours in the output's order; entries the file does not hold before the pixels
// are opaque black, as indices past the palette are.
static void ImageBmpPalette(const ImageBmp* bmp, const u8* data, bool bgra, u8 palette[256][4]) {
  for (u32 i = 0; i < 256; i++)
    memcpy(palette[i], (const u8[4]){0, 0, 0, 255}, 4);
  u32 held = (bmp->pixelOffset - bmp->paletteOffset) / bmp->paletteEntry;
  u32 count = bmp->paletteCount < held ? bmp->paletteCount : held;
  for (u32 i = 0; i < count; i++) {
    const u8* entry = data + bmp->paletteOffset + i * bmp->paletteEntry; // B, G, R
    palette[i][0] = bgra ? entry[0] : entry[2];
    palette[i][1] = entry[1];
    palette[i][2] = bgra ? entry[2] : entry[0];
  }
}

static u8* ImageBmpRow(const ImageBmp* bmp, u8* pixels, u32 row) {
  u32 y = bmp->topDown ? row : bmp->height - 1 - row;
  return pixels + (size_t)y * bmp->width * 4;
}

// Walks an RLE8 or RLE4 stream, drawing it into cleared pixels when given them and only checking
// it otherwise; either way in time bounded by its length. INVALID when the data ends before the
// end of bitmap and before the end of the last row.
static i32 ImageBmpRle(const ImageBmp* bmp, const u8* stream, size_t length,
                       const u8 palette[256][4], u8* pixels) {
  bool rle4 = bmp->compression == kImageBmpRle4;
  u32 width = bmp->width, x = 0, row = 0; // row counts from the stream's first
  size_t at = 0;
  while (row < bmp->height) {
    if (length - at < 2) break;
    u32 count = stream[at], code = stream[at + 1];
    at += 2;
    if (count) { // a run of one index, or of two alternating ones in RLE4
      u32 n = count < width - x ? count : width - x;
      if (pixels) {
        u8* out = ImageBmpRow(bmp, pixels, row) + (size_t)x * 4;
        for (u32 i = 0; i < n; i++)
          memcpy(out + 4 * i, palette[rle4 ? (i & 1 ? code & 15 : code >> 4) : code], 4);
      }
      x += n;
    } else if (code == 0) { // end of line
      x = 0;
      row++;
    } else if (code == 1) { // end of bitmap
      return 0;
    } else if (code == 2) { // delta: right, then down the image
      if (length - at < 2) break;
      x = stream[at] < width - x ? x + stream[at] : width;
      row += stream[at + 1];
      at += 2;
    } else { // absolute: code indices, padded to a 2-byte word
      size_t bytes = rle4 ? (code + 1) / 2 : code;
      if (length - at < bytes) break;
      u32 n = code < width - x ? code : width - x;
      if (pixels) {
        u8* out = ImageBmpRow(bmp, pixels, row) + (size_t)x * 4;
        for (u32 i = 0; i < n; i++) {
          u32 index = rle4 ? stream[at + i / 2] >> (i & 1 ? 0 : 4) & 15 : stream[at + i];
          memcpy(out + 4 * i, palette[index], 4);
        }
      }
      x += n;
      at += bytes;
      if ((bytes & 1) && at < length) at++; // the pad, which the data may leave out at its end
    }
  }
  // Past the last row, or the data ended: enough only when it drew the last row to its end.
  return row >= bmp->height || (row + 1 == bmp->height && x == width) ? 0 : ZVSysErr_INVALID;
}

static void ImageBmpRows(const ImageBmp* bmp, const u8* rows, size_t stride, bool bgra,
                         const u8 palette[256][4], u8* pixels) {
  u32 bits = bmp->bits, bytes = bits / 8;
  // The fields in the output's order.
  const ImageBmpField* fields[4] = {&bmp->fields[bgra ? 2 : 0], &bmp->fields[1],
                                    &bmp->fields[bgra ? 0 : 2], &bmp->fields[3]};
  bool alpha = bmp->fields[3].mask != 0;
  // Fields of whole bytes, as 24 bits and 32 by default have, are copied.
  bool whole = true;
  for (u32 i = 0; i < (alpha ? 4 : 3); i++)
    whole &= fields[i]->max == 255 && fields[i]->shift % 8 == 0;
  u32 alphaSeen = 0;
  for (u32 row = 0; row < bmp->height; row++) {
    const u8* in = rows + row * stride;
    u8* out = ImageBmpRow(bmp, pixels, row);
    if (bits <= 8) {
      for (size_t x = 0, bit = 0; x < bmp->width; x++, bit += bits) {
        // The first pixel in a byte is its high bits.
        u32 index = in[bit / 8] >> (8 - bits - bit % 8) & ((1u << bits) - 1);
        memcpy(out + 4 * x, palette[index], 4);
      }
      continue;
    }
    if (whole) {
      for (u32 x = 0; x < bmp->width; x++, in += bytes, out += 4) {
        out[0] = in[fields[0]->shift / 8];
        out[1] = in[fields[1]->shift / 8];
        out[2] = in[fields[2]->shift / 8];
        out[3] = alpha ? in[fields[3]->shift / 8] : 255;
        alphaSeen |= out[3];
      }
      continue;
    }
    for (u32 x = 0; x < bmp->width; x++, in += bytes, out += 4) {
      u32 v = in[0] | (u32)in[1] << 8 | (bytes > 2 ? (u32)in[2] << 16 : 0) |
              (bytes > 3 ? (u32)in[3] << 24 : 0);
      out[0] = ImageBmpScale(fields[0], v);
      out[1] = ImageBmpScale(fields[1], v);
      out[2] = ImageBmpScale(fields[2], v);
      out[3] = alpha ? ImageBmpScale(fields[3], v) : 255;
      alphaSeen |= out[3];
    }
  }
  if (alpha && !alphaSeen) // alpha zero everywhere: opaque
    for (size_t i = 3; i < (size_t)bmp->width * bmp->height * 4; i += 4)
      pixels[i] = 255;
}

i32 ZVImageBmpSize(const u8* data, size_t length, u32* width, u32* height) {
  ImageBmp bmp;
  i32 result = ImageBmpParse(data, length, &bmp);
  if (result != 0) return result;
  *width = bmp.width;
  *height = bmp.height;
  return 0;
}

i32 ZVImageBmpDecode(const u8* data, size_t length, bool bgra, u32 width, u32 height, u8** pixels) {
  *pixels = NULL;
  ImageBmp bmp;
  i32 result = ImageBmpParse(data, length, &bmp);
  if (result != 0) return result;
  if (bmp.width != width || bmp.height != height) return ZVSysErr_INVALID;
  u8 palette[256][4];
  if (bmp.paletteCount) ImageBmpPalette(&bmp, data, bgra, palette);
  const u8* stream = data + bmp.pixelOffset;
  size_t available = length - bmp.pixelOffset;
  bool rle = bmp.compression == kImageBmpRle8 || bmp.compression == kImageBmpRle4;
  // Proof that the data fills the image, before anything of its size is allocated.
  size_t row = ((size_t)width * bmp.bits + 7) / 8, stride = (row + 3) / 4 * 4;
  if (rle ? ImageBmpRle(&bmp, stream, available, palette, NULL) != 0
          : available < row || height - 1 > (available - row) / stride)
    return ZVSysErr_INVALID;
  u8* out = ZVImageDecodeAllocatePixels(width, height, rle);
  if (!out) return ZVSysErr_NO_MEM;
  if (rle)
    ImageBmpRle(&bmp, stream, available, palette, out);
  else
    ImageBmpRows(&bmp, stream, stride, bgra, palette, out);
  *pixels = out;
  return 0;
}
