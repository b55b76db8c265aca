// The TGA decoder: colour-mapped, true-colour and grey images, raw or in runs, from any of the four
// origins. TGA has no signature, and this decoder is handed whatever no other format claims, so
// every header field that says how to read the pixels must hold one of the values writers use.
// Where viewers differ:
// - An index outside the colour map is opaque black, as libpng draws one outside a PNG palette.
// - A 16-bit colour's top bit is its alpha (set is opaque) only when the descriptor declares alpha
//   bits, as GIMP reads it; a 32-bit colour keeps its fourth byte whatever the descriptor says.
// - Runs may cross the end of a row, as the first version of the format allowed and GIMP and
//   ImageMagick accept (PIL 9 refuses them), and a last run may reach past the image.
// - Five-bit channels widen by repeating their top bits (GIMP), where PIL truncates 255 / 31 steps
//   and may come out one lower.
#include "render/image_decoders.h"
#include "zv/err.h"

#include <string.h>

enum { kImageTgaHeaderBytes = 18 };

// The image types without their run-length flag (8).
enum { kImageTgaMapped = 1, kImageTgaTrueColour = 2, kImageTgaGrey = 3 };

typedef struct {
  const u8* data;
  size_t length;
  u32 width, height;
  u32 kind; // kImageTgaMapped, kImageTgaTrueColour or kImageTgaGrey
  bool runs;
  u32 depth;      // bits per pixel
  u32 pixelBytes; // bytes per pixel
  bool attributeAlpha;
  bool topDown, rightToLeft;
  u32 mapFirst, mapLength, mapBits;
  size_t mapOffset, pixelOffset;
  // While decoding: the pixel order asked for, and for a colour-mapped image its colours in it.
  bool bgra;
  u8 palette[256][4];
} ImageTga;

static u32 ImageTgaU16(const u8* at) {
  return (u32)at[0] | (u32)at[1] << 8;
}

static bool ImageTgaColourBits(u32 bits) {
  return bits == 15 || bits == 16 || bits == 24 || bits == 32;
}

// The header and where the colour map and the pixels start; false unless the header is one of a
// TGA this decoder reads and both start within the data.
static bool ImageTgaRead(const u8* data, size_t length, ImageTga* tga) {
  if (length < kImageTgaHeaderBytes) return false;
  u32 idLength = data[0], mapType = data[1], type = data[2], descriptor = data[17];
  *tga = (ImageTga){
      .data = data,
      .length = length,
      .width = ImageTgaU16(data + 12),
      .height = ImageTgaU16(data + 14),
      .kind = type & ~8u,
      .runs = (type & 8) != 0,
      .depth = data[16],
      .pixelBytes = (data[16] + 7u) / 8,
      .attributeAlpha = (descriptor & 0x0F) != 0,
      .topDown = (descriptor & 0x20) != 0,
      .rightToLeft = (descriptor & 0x10) != 0,
      .mapFirst = ImageTgaU16(data + 3),
      .mapLength = mapType ? ImageTgaU16(data + 5) : 0,
      .mapBits = data[7],
      .mapOffset = kImageTgaHeaderBytes + idLength,
  };
  if (mapType > 1 || (mapType && !ImageTgaColourBits(tga->mapBits))) return false;
  // Any other type (none, Huffman-coded, unassigned) is refused here.
  bool depthFits = false;
  switch (tga->kind) {
  case kImageTgaMapped:
    depthFits = mapType && tga->depth == 8;
    break;
  case kImageTgaTrueColour:
    depthFits = ImageTgaColourBits(tga->depth);
    break;
  case kImageTgaGrey: // 16 bits are grey and alpha, as GIMP writes them
    depthFits = tga->depth == 8 || tga->depth == 16;
    break;
  }
  // A colour map in an image of another kind is skipped.
  tga->pixelOffset = tga->mapOffset + (size_t)tga->mapLength * ((tga->mapBits + 7) / 8);
  return depthFits && tga->pixelOffset <= length;
}

// Five bits to eight, 31 to 255.
static u8 ImageTgaWiden(u32 five) {
  return (u8)(five << 3 | five >> 2);
}

// A colour of 15 or 16 bits (A, R, G, B from the top, little-endian) or of 24 or 32 (B, G, R, A).
static void ImageTgaColour(const ImageTga* tga, const u8* in, u32 bits, u8 out[4]) {
  u8 red, green, blue, alpha = 255;
  if (bits <= 16) {
    u32 value = ImageTgaU16(in);
    red = ImageTgaWiden(value >> 10 & 31);
    green = ImageTgaWiden(value >> 5 & 31);
    blue = ImageTgaWiden(value & 31);
    if (bits == 16 && tga->attributeAlpha) alpha = value & 0x8000 ? 255 : 0;
  } else {
    blue = in[0], green = in[1], red = in[2];
    if (bits == 32) alpha = in[3];
  }
  out[0] = tga->bgra ? blue : red;
  out[1] = green;
  out[2] = tga->bgra ? red : blue;
  out[3] = alpha;
}

static void ImageTgaFillPalette(ImageTga* tga) {
  u32 entryBytes = (tga->mapBits + 7) / 8;
  for (u32 index = 0; index < 256; index++) {
    u32 entry = index - tga->mapFirst; // past the map, too, for an index before its first entry
    if (entry < tga->mapLength) {
      const u8* stored = tga->data + tga->mapOffset + (size_t)entry * entryBytes;
      ImageTgaColour(tga, stored, tga->mapBits, tga->palette[index]);
    } else {
      memcpy(tga->palette[index], (const u8[4]){0, 0, 0, 255}, 4);
    }
  }
}

static void ImageTgaPixel(const ImageTga* tga, const u8* in, u8 out[4]) {
  switch (tga->kind) {
  case kImageTgaMapped:
    memcpy(out, tga->palette[in[0]], 4);
    break;
  case kImageTgaGrey:
    out[0] = out[1] = out[2] = in[0];
    out[3] = tga->depth == 16 ? in[1] : 255;
    break;
  default:
    ImageTgaColour(tga, in, tga->depth, out);
  }
}

// The next texel in the file's order, which runs from its origin corner along rows.
typedef struct {
  u32 x, y;
} ImageTgaCursor;

static void ImageTgaPut(const ImageTga* tga, u8* pixels, ImageTgaCursor* at, const u8 colour[4]) {
  u32 row = tga->topDown ? at->y : tga->height - 1 - at->y;
  u32 column = tga->rightToLeft ? tga->width - 1 - at->x : at->x;
  memcpy(pixels + ((size_t)row * tga->width + column) * 4, colour, 4);
  if (++at->x == tga->width) at->x = 0, at->y++;
}

// Walks the pixel data packet by packet (raw data is one packet of the whole image), painting the
// pixels when given them; false when the data ends before the image does. Without pixels it costs
// time bounded by the data's length, not by the image's size: every run packet takes a byte or
// more.
static bool ImageTgaWalk(const ImageTga* tga, u8* pixels) {
  const u8* next = tga->data + tga->pixelOffset;
  size_t left = tga->length - tga->pixelOffset;
  u64 total = (u64)tga->width * tga->height, done = 0;
  ImageTgaCursor at = {0, 0};
  while (done < total) {
    u64 count = total;
    bool repeat = false;
    if (tga->runs) {
      if (left == 0) return false;
      count = (*next & 0x7F) + 1u;
      repeat = (*next & 0x80) != 0;
      next++, left--;
      // A last packet may reach past the image; what it holds beyond is not read.
      if (count > total - done) count = total - done;
    }
    u64 bytes = (repeat ? 1 : count) * tga->pixelBytes;
    if (bytes > left) return false;
    if (pixels) {
      u8 colour[4];
      for (u64 i = 0; i < count; i++) {
        if (i == 0 || !repeat)
          ImageTgaPixel(tga, next + (repeat ? 0 : i * tga->pixelBytes), colour);
        ImageTgaPut(tga, pixels, &at, colour);
      }
    }
    next += bytes, left -= bytes;
    done += count;
  }
  return true;
}

i32 ZVImageTgaSize(const u8* data, size_t length, u32* width, u32* height) {
  ImageTga tga;
  if (!ImageTgaRead(data, length, &tga)) return ZVSysErr_INVALID;
  *width = tga.width;
  *height = tga.height;
  return 0;
}

i32 ZVImageTgaDecode(const u8* data, size_t length, bool bgra, u32 width, u32 height, u8** pixels) {
  *pixels = NULL;
  ImageTga tga;
  if (!ImageTgaRead(data, length, &tga) || tga.width != width || tga.height != height)
    return ZVSysErr_INVALID;
  // Proves the data covers the image before memory of its size is spent on it.
  if (!ImageTgaWalk(&tga, NULL)) return ZVSysErr_INVALID;
  u8* out = ZVImageDecodeAllocatePixels(width, height, false);
  if (!out) return ZVSysErr_NO_MEM;
  tga.bgra = bgra;
  if (tga.kind == kImageTgaMapped) ImageTgaFillPalette(&tga);
  // The program's other threads may have written the data since: it may no longer cover the image.
  if (!ImageTgaWalk(&tga, out)) {
    ZVImageDecodeRelease(out);
    return ZVSysErr_INVALID;
  }
  *pixels = out;
  return 0;
}
