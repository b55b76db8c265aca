// The BMP decoder: every header, bit depth and compression it draws, from files written here byte
// by byte so that their pixels are known; and the files it refuses, at a cost bounded by their
// length.
#include "image_decode_support.h"

#include <gtest/gtest.h>

#include <limits.h>
#include <stdlib.h>

#include <string>
#include <vector>

using namespace zv;

namespace {

// --- Writing BMP files ---

enum : u32 { kRgb = 0, kRle8 = 1, kRle4 = 2, kBitFields = 3, kAlphaBitFields = 6 };

void PutU16Le(Bytes& out, u32 v) {
  out.push_back((u8)v);
  out.push_back((u8)(v >> 8));
}

// Colours a palette entry can hold, all different.
Pixel Colour(u32 i) {
  return {(u8)(20 + 13 * i), (u8)(250 - 11 * i), (u8)(7 * i + 3), 255};
}

std::vector<Pixel> Colours(std::initializer_list<u32> indices) {
  std::vector<Pixel> out;
  for (u32 i : indices)
    out.push_back(Colour(i));
  return out;
}

// A BMP file: the info header's fields (40 bytes unless told), then masks, palette and pixels.
struct Bmp {
  u32 header = 40; // the info header's size in bytes, from the core's 12 to V5's 124
  i32 width, height;
  u32 bits;
  u32 compression = kRgb;
  u32 clrUsed = 0;
  u32 planes = 1;
  std::vector<u32> masks; // in the header from 52 bytes on, after it at 40
  Bytes palette;
  Bytes pixels;

  Bmp(i32 width, i32 height, u32 bits) : width(width), height(height), bits(bits) {}
  Bmp& Header(u32 size) { return header = size, *this; }
  Bmp& Compression(u32 value) { return compression = value, *this; }
  Bmp& ClrUsed(u32 count) { return clrUsed = count, *this; }
  Bmp& Planes(u32 count) { return planes = count, *this; }
  Bmp& Masks(std::vector<u32> values) { return masks = values, *this; }
  // count entries of Colour(i): B, G, R and a zero, without the zero in a core header.
  Bmp& Palette(u32 count) {
    for (u32 i = 0; i < count; i++) {
      Pixel p = Colour(i);
      palette.insert(palette.end(), {p.b, p.g, p.r});
      if (header != 12) palette.push_back(0);
    }
    return *this;
  }
  // Rows as stored, each padded to 4 bytes.
  Bmp& Rows(std::vector<Bytes> rows) {
    for (const Bytes& row : rows) {
      pixels.insert(pixels.end(), row.begin(), row.end());
      pixels.insert(pixels.end(), (4 - row.size() % 4) % 4, 0);
    }
    return *this;
  }
  Bmp& Data(Bytes data) { return pixels = data, *this; }

  Bytes Write() const {
    Bytes info;
    PutU32Le(info, header);
    if (header == 12) {
      for (u32 v : {(u32)width, (u32)height, planes, bits})
        PutU16Le(info, v);
    } else {
      PutU32Le(info, (u32)width);
      PutU32Le(info, (u32)height);
      PutU16Le(info, planes);
      PutU16Le(info, bits);
      for (u32 v : {compression, 0u, 2835u, 2835u, clrUsed, 0u})
        PutU32Le(info, v);
      if (header >= 52 && header != 64)
        for (u32 mask : masks)
          PutU32Le(info, mask);
      info.resize(header); // cuts an OS/2 16-byte header, pads the others with zeros
      if (header == 40)
        for (u32 mask : masks)
          PutU32Le(info, mask);
    }
    Bytes out = {'B', 'M'};
    u64 start = 14 + info.size() + palette.size();
    PutU32Le(out, (u32)(start + pixels.size()));
    PutU32Le(out, 0);
    PutU32Le(out, (u32)start); // bfOffBits
    out.insert(out.end(), info.begin(), info.end());
    out.insert(out.end(), palette.begin(), palette.end());
    out.insert(out.end(), pixels.begin(), pixels.end());
    return out;
  }
};

Bytes Le16(std::initializer_list<u32> values) {
  Bytes out;
  for (u32 v : values)
    PutU16Le(out, v);
  return out;
}

Bytes Le32(std::initializer_list<u32> values) {
  Bytes out;
  for (u32 v : values)
    PutU32Le(out, v);
  return out;
}

// An RLE stream, packet by packet.
struct Rle {
  Bytes bytes;
  Rle& Run(u8 count, u8 value) { return Add({count, value}); }
  // count (3 or more) indices, one a byte for RLE8 or two for RLE4; padded to 2 bytes.
  Rle& Absolute(u8 count, Bytes data) {
    Add({0, count}).Add(data);
    if (data.size() % 2) bytes.push_back(0);
    return *this;
  }
  Rle& EndOfLine() { return Add({0, 0}); }
  Rle& EndOfBitmap() { return Add({0, 1}); }
  Rle& Delta(u8 right, u8 down) { return Add({0, 2, right, down}); }
  Rle& Add(Bytes more) {
    bytes.insert(bytes.end(), more.begin(), more.end());
    return *this;
  }
};

std::vector<Pixel> Join(std::initializer_list<std::vector<Pixel>> parts) {
  std::vector<Pixel> out;
  for (const std::vector<Pixel>& part : parts)
    out.insert(out.end(), part.begin(), part.end());
  return out;
}

const Pixel kClear = {0, 0, 0, 0};
const Pixel kBlack = {0, 0, 0, 255};
const Pixel kRed = {255, 0, 0, 255}, kGreen = {0, 255, 0, 255}, kBlue = {0, 0, 255, 255};
const Pixel kGrey = {80, 70, 60, 255};

// --- What it draws ---

struct Drawn {
  std::string name;
  Bmp bmp;
  std::vector<Pixel> pixels; // top row first
};

std::vector<Drawn> DrawnFiles() {
  // Three pixels of 24 bits, B, G, R: 9 bytes padded to 12.
  const Bytes top = {0, 0, 255, 0, 255, 0, 255, 0, 0}, bottom = {60, 70, 80, 0, 0, 255, 60, 70, 80};
  const std::vector<Pixel> rgb = {kRed, kGreen, kBlue, kGrey, kRed, kGrey};
  const Bytes bgr0 = {10, 20, 30, 0, 40, 50, 60, 0, 70, 80, 90, 0, 1, 2, 3, 0};
  Bytes bgra = bgr0;
  bgra[3] = 128, bgra[7] = 255;

  // RLE8, bottom row first: encoded runs, an absolute run of 3 (padded), end of line; a row ended
  // early; a delta over a row and a column; end of bitmap before the row ends.
  Rle rle8;
  rle8.Run(3, 1).Absolute(3, {2, 3, 4}).EndOfLine();
  rle8.Run(2, 5).EndOfLine();
  rle8.Delta(1, 1).Run(2, 6).EndOfBitmap();
  std::vector<Pixel> rle8Rows[4] = {Colours({1, 1, 1, 2, 3, 4}),
                                    {Colour(5), Colour(5), kClear, kClear, kClear, kClear},
                                    std::vector<Pixel>(6, kClear),
                                    {kClear, Colour(6), Colour(6), kClear, kClear, kClear}};
  // RLE4: an absolute run of 5 (3 bytes, padded), encoded runs alternating two indices, a delta,
  // and the last row's end of line ending the image.
  Rle rle4;
  rle4.Absolute(5, {0x12, 0x34, 0x50}).Run(2, 0x67).EndOfLine();
  rle4.Run(3, 0x89).Delta(2, 1).Run(2, 0xAB).EndOfLine();
  // Runs past the row's end are cut there and do not wrap; so is a delta.
  Rle clipped;
  clipped.Run(2, 1).Absolute(4, {2, 3, 4, 5}).Run(9, 6).EndOfLine();
  clipped.Run(9, 7).Absolute(3, {8, 9, 10}).Delta(200, 0).Run(1, 10).EndOfBitmap();

  return {
      {"24-bit bottom-up", Bmp(3, 2, 24).Rows({bottom, top}), rgb},
      {"24-bit top-down", Bmp(3, -2, 24).Rows({top, bottom}), rgb},
      {"24-bit core header", Bmp(3, 2, 24).Header(12).Rows({bottom, top}), rgb},

      // Palettes, bottom row first: 10 pixels of 1 bit (2 bytes a row), 3 of 4 bits, 3 of 8.
      {"1-bit", Bmp(10, 2, 1).Palette(2).Rows({{0b10110000, 0b01000000}, {0b00000001, 0xC0}}),
       Colours({0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 0, 1, 1, 0, 0, 0, 0, 0, 1})},
      {"4-bit, palette size from the bits",
       Bmp(3, 2, 4).Palette(16).Rows({{0xF0, 0x10}, {0x9A, 0xB0}}), Colours({9, 10, 11, 15, 0, 1})},
      {"8-bit", Bmp(3, 2, 8).ClrUsed(7).Palette(7).Rows({{6, 5, 4}, {0, 1, 2}}),
       Colours({0, 1, 2, 6, 5, 4})},
      {"8-bit core header, 3-byte palette entries",
       Bmp(3, 1, 8).Header(12).Palette(256).Rows({{200, 0, 17}}), Colours({200, 0, 17})},
      {"1-bit core header", Bmp(2, 1, 1).Header(12).Palette(2).Rows({{0b01000000}}),
       Colours({0, 1})},
      {"4-bit OS/2 16-byte header", Bmp(2, 1, 4).Header(16).Palette(16).Rows({{0x3C}}),
       Colours({3, 12})},
      {"8-bit OS/2 64-byte header", Bmp(2, 1, 8).Header(64).ClrUsed(3).Palette(3).Rows({{2, 1}}),
       Colours({2, 1})},
      // Indices past the palette are opaque black: past clrUsed, and past what the file holds
      // before the pixels when that is less.
      {"indices past the palette",
       Bmp(3, 1, 8).ClrUsed(2).Palette(2).Rows({{1, 2, 255}}),
       {Colour(1), kBlack, kBlack}},
      // As PIL and stb_image draw it.
      {"last row without its pad", Bmp(3, 2, 8).Palette(4).Data({1, 2, 3, 0, 0, 1, 2}),
       Colours({0, 1, 2, 1, 2, 3})},
      {"palette cut by the pixels",
       Bmp(3, 1, 8).ClrUsed(4).Palette(2).Rows({{1, 2, 3}}),
       {Colour(1), kBlack, kBlack}},

      // 16 bits: 5-5-5 by default (the top bit ignored), 5-6-5 with bit fields. Five bits of 1,
      // 16 and 31 are 8, 132 and 255; six bits of 2 and 32 are 8 and 130.
      {"16-bit 5-5-5",
       Bmp(5, 1, 16).Rows({Le16({0x7C00, 0x03E0, 0x001F, 0x8421, 0x4210})}),
       {kRed, kGreen, kBlue, {8, 8, 8, 255}, {132, 132, 132, 255}}},
      {"16-bit 5-6-5 bit fields",
       Bmp(4, 1, 16)
           .Compression(kBitFields)
           .Masks({0xF800, 0x07E0, 0x001F})
           .Rows({Le16({0xF800, 0x07E0, 0x0841, 0x8410})}),
       {kRed, kGreen, {8, 8, 8, 255}, {132, 130, 132, 255}}},
      {"16-bit 4-4-4-4 alpha bit fields",
       Bmp(2, 1, 16)
           .Compression(kAlphaBitFields)
           .Masks({0x0F00, 0x00F0, 0x000F, 0xF000})
           .Rows({Le16({0x1234, 0xF0A0})}),
       {{34, 51, 68, 17}, {0, 170, 0, 255}}},

      // 32 bits, bottom row first.
      {"32-bit, alpha zero everywhere: opaque",
       Bmp(2, 2, 32).Data(bgr0),
       {{90, 80, 70, 255}, {3, 2, 1, 255}, {30, 20, 10, 255}, {60, 50, 40, 255}}},
      {"32-bit with some alpha",
       Bmp(2, 2, 32).Data(bgra),
       {{90, 80, 70, 0}, {3, 2, 1, 0}, {30, 20, 10, 128}, {60, 50, 40, 255}}},
      // R, G, B, A masks in an order of their own.
      {"32-bit alpha mask, V5 header",
       Bmp(3, 1, 32)
           .Header(124)
           .Compression(kBitFields)
           .Masks({0x000000FF, 0x0000FF00, 0xFF000000, 0x00FF0000})
           .Data(Le32({0x11802233, 0x00FF4455, 0xFFAA0000})),
       {{0x33, 0x22, 0x11, 0x80}, {0x55, 0x44, 0, 0xFF}, {0, 0, 0xFF, 0xAA}}},
      {"32-bit alpha mask, V3 header",
       Bmp(1, 1, 32)
           .Header(56)
           .Compression(kBitFields)
           .Masks({0xFF0000, 0xFF00, 0xFF, 0xFF000000})
           .Data(Le32({0x40102030})),
       {{0x10, 0x20, 0x30, 0x40}}},
      {"32-bit alpha mask, alpha zero everywhere: opaque",
       Bmp(1, 1, 32)
           .Header(108)
           .Compression(kBitFields)
           .Masks({0xFF0000, 0xFF00, 0xFF, 0xFF000000})
           .Data(Le32({0x00102030})),
       {{0x10, 0x20, 0x30, 0xFF}}},
      // 512 of 1023 is 128, 1 of 3 is 85.
      {"32-bit 10-10-10-2 bit fields, V4 header",
       Bmp(2, 1, 32)
           .Header(108)
           .Compression(kBitFields)
           .Masks({0x3FF00000, 0x000FFC00, 0x000003FF, 0xC0000000})
           .Data(Le32({0x7FF00200, 0xC00FFFFF})),
       {{255, 0, 128, 85}, {0, 255, 255, 255}}},
      // Without an alpha mask the fourth byte is not alpha.
      {"32-bit bit fields, V2 header",
       Bmp(1, 1, 32)
           .Header(52)
           .Compression(kBitFields)
           .Masks({0xFF, 0xFF00, 0xFF0000})
           .Data(Le32({0x7F332211})),
       {{0x11, 0x22, 0x33, 0xFF}}},
      {"32-bit bit fields after a 40-byte header",
       Bmp(1, 1, 32)
           .Compression(kBitFields)
           .Masks({0xFF00, 0xFF0000, 0xFF000000})
           .Data(Le32({0x112233FF})),
       {{0x33, 0x22, 0x11, 0xFF}}},

      // RLE.
      {"RLE8", Bmp(6, 4, 8).Compression(kRle8).Palette(256).Data(rle8.bytes),
       Join({rle8Rows[3], rle8Rows[2], rle8Rows[1], rle8Rows[0]})},
      {"RLE8 top-down", Bmp(6, -4, 8).Compression(kRle8).Palette(256).Data(rle8.bytes),
       Join({rle8Rows[0], rle8Rows[1], rle8Rows[2], rle8Rows[3]})},
      {"RLE4", Bmp(7, 3, 4).Compression(kRle4).Palette(16).Data(rle4.bytes),
       Join({{kClear, kClear, kClear, kClear, kClear, Colour(10), Colour(11)},
             {Colour(8), Colour(9), Colour(8), kClear, kClear, kClear, kClear},
             Colours({1, 2, 3, 4, 5, 6, 7})})},
      {"RLE8 runs past the row's end",
       Bmp(4, 2, 8).Compression(kRle8).Palette(256).Data(clipped.bytes),
       Colours({7, 7, 7, 7, 1, 1, 2, 3})},
      {"RLE4 run past the row's end",
       Bmp(3, 1, 4).Compression(kRle4).Palette(16).Data(Rle().Run(5, 0x12).EndOfLine().bytes),
       Colours({1, 2, 1})},
      // What follows a delta past the last row is not drawn.
      {"RLE8 delta past the image",
       Bmp(2, 2, 8).Compression(kRle8).Palette(256).Data(
           Rle().Run(2, 1).Delta(0, 5).Run(2, 2).EndOfBitmap().bytes),
       {kClear, kClear, Colour(1), Colour(1)}},
      // Data that ends with the last row's last pixel needs no end of line or of bitmap.
      {"RLE8 ending with the last row",
       Bmp(3, 2, 8).Compression(kRle8).Palette(256).Data(
           Rle().Run(3, 1).EndOfLine().Run(3, 2).bytes),
       Join({Colours({2, 2, 2}), Colours({1, 1, 1})})},
      {"RLE8 indices past the palette",
       Bmp(4, 1, 8).Compression(kRle8).ClrUsed(2).Palette(2).Data(
           Rle().Run(1, 1).Absolute(3, {0, 9, 1}).EndOfBitmap().bytes),
       {Colour(1), Colour(0), kBlack, Colour(1)}},
  };
}

TEST_F(ImageDecodeTest, BmpDraws) {
  for (const Drawn& d : DrawnFiles()) {
    SCOPED_TRACE(d.name);
    u32 width = (u32)d.bmp.width, height = (u32)abs(d.bmp.height);
    ASSERT_EQ(d.pixels.size(), (size_t)width * height);
    Bytes bmp = d.bmp.Write();
    ASSERT_EQ(ImageFormatOf(bmp.data(), bmp.size()), ImageFormat_BMP);
    for (ImagePixelKind kind : {ImagePixelKind_RGBA, ImagePixelKind_BGRA}) {
      SCOPED_TRACE(kind == ImagePixelKind_RGBA ? "RGBA" : "BGRA");
      Decoded decoded = Decode(bmp, kind);
      ASSERT_EQ(decoded.sizeResult, 0);
      EXPECT_EQ(decoded.size.width, width);
      EXPECT_EQ(decoded.size.height, height);
      ASSERT_EQ(decoded.result, 0);
      ExpectPixels(decoded.pixels, Expected(d.pixels, kind), 0);
    }
  }
}

// --- What it refuses ---

// A 256 x 256 image of 8 bits, uncompressed or RLE8 (two runs and an end of line a row).
Bytes LargeBmp(bool rle) {
  Bytes pixels;
  for (u32 y = 0; y < 256; y++)
    if (rle)
      pixels.insert(pixels.end(), {200, (u8)y, 56, (u8)(y + 1), 0, 0});
    else
      for (u32 x = 0; x < 256; x++)
        pixels.push_back((u8)(x ^ y));
  if (rle) pixels.insert(pixels.end(), {0, 1});
  return Bmp(256, 256, 8).Compression(rle ? kRle8 : kRgb).Palette(256).Data(pixels).Write();
}

// A header and palette for 8192 x 8192 RLE8 and a few packets, without an end of bitmap.
Bytes TinyRleOfHugeImage() {
  return Bmp(8192, 8192, 8)
      .Compression(kRle8)
      .ClrUsed(4)
      .Palette(4)
      .Data(Rle().Run(255, 1).Run(255, 2).EndOfLine().Delta(3, 200).Run(10, 3).bytes)
      .Write();
}

Bytes Cut(Bytes bytes, size_t length) {
  bytes.resize(length);
  return bytes;
}

Bytes WithU32(Bytes bytes, size_t at, u32 v) {
  for (int i = 0; i < 4; i++)
    bytes[at + i] = (u8)(v >> (8 * i));
  return bytes;
}

struct Refused {
  std::string name;
  Bytes bmp;
  i32 sizeResult;   // INVALID when the header is refused
  i32 decodeResult; // when it is not
};

std::vector<Refused> RefusedFiles() {
  const i32 kInvalid = ZVSysErr_INVALID;
  Bytes rgb = Bmp(3, 2, 24).Rows({Bytes(9, 1), Bytes(9, 2)}).Write();
  Bytes large = LargeBmp(false), largeRle = LargeBmp(true);
  Bmp rle(3, 4, 8);
  rle.Compression(kRle8).Palette(256);
  return {
      // The data ends early.
      {"rows cut in the middle", Cut(large, large.size() / 2), 0, kInvalid},
      {"last row cut", Bmp(3, 2, 8).Palette(4).Data({1, 2, 3, 0, 0, 1}).Write(), 0, kInvalid},
      {"no pixels", Bmp(3, 2, 24).Write(), 0, kInvalid},
      {"RLE stream cut in the middle", Cut(largeRle, largeRle.size() / 2), 0, kInvalid},
      {"RLE stream ending before the last row",
       Bmp(rle).Data(Rle().Run(3, 1).EndOfLine().Run(3, 2).EndOfLine().bytes).Write(), 0, kInvalid},
      {"RLE stream ending in the last row",
       Bmp(rle)
           .Data(Rle()
                     .Run(3, 1)
                     .EndOfLine()
                     .Run(3, 2)
                     .EndOfLine()
                     .Run(3, 3)
                     .EndOfLine()
                     .Run(1, 4)
                     .bytes)
           .Write(),
       0, kInvalid},
      {"RLE delta cut", Bmp(rle).Data(Rle().Run(3, 1).Add({0, 2, 1}).bytes).Write(), 0, kInvalid},
      {"RLE absolute run cut", Bmp(rle).Data({0, 3, 1, 2}).Write(), 0, kInvalid},
      {"RLE without data", Bmp(rle).Write(), 0, kInvalid},
      {"tiny RLE of 8192 x 8192", TinyRleOfHugeImage(), 0, kInvalid},
      // What once cost a quarter of a gigabyte and a pass over every row.
      {"102 bytes of 8192 x 8192", Bmp(8192, 8192, 32).Data(Bytes(48, 7)).Write(), 0, kInvalid},
      // The facility's limit of 1 GiB of pixels.
      {"100000 x 100000", Bmp(100000, 100000, 32).Write(), 0, ZVSysErr_NO_MEM},
      // Malformed headers.
      {"INT_MIN height", Bmp(3, INT_MIN, 24).Write(), kInvalid, 0},
      {"negative width", Bmp(-3, 2, 24).Write(), kInvalid, 0},
      {"zero width", Bmp(0, 2, 24).Write(), kInvalid, 0},
      {"zero height", Bmp(3, 0, 24).Write(), kInvalid, 0},
      {"bfOffBits past the end", WithU32(rgb, 10, (u32)rgb.size() + 1), kInvalid, 0},
      {"bfOffBits far past the end", WithU32(rgb, 10, 0xFFFFFFFF), kInvalid, 0},
      {"bfOffBits inside the header", WithU32(rgb, 10, 20), kInvalid, 0},
      {"header cut", Cut(rgb, 30), kInvalid, 0},
      {"header of an unknown size", WithU32(rgb, 14, 20), kInvalid, 0},
      {"header longer than the file", WithU32(rgb, 14, 124), kInvalid, 0},
      {"2 planes", Bmp(3, 2, 24).Planes(2).Rows({Bytes(9, 1), Bytes(9, 2)}).Write(), kInvalid, 0},
      {"7 bits", Bmp(3, 2, 7).Rows({{1}, {2}}).Write(), kInvalid, 0},
      {"JPEG in BMP", Bmp(3, 2, 0).Compression(4).Data({0xFF, 0xD8, 0xFF}).Write(), kInvalid, 0},
      {"PNG in BMP", Bmp(3, 2, 0).Compression(5).Data({0x89, 'P', 'N', 'G'}).Write(), kInvalid, 0},
      {"OS/2 Huffman 1D", Bmp(8, 1, 1).Header(64).Compression(3).Palette(2).Data({0, 0}).Write(),
       kInvalid, 0},
      {"OS/2 RLE24", Bmp(1, 1, 24).Header(64).Compression(4).Data({1, 1, 2, 3, 0, 1}).Write(),
       kInvalid, 0},
      {"RLE8 of 4 bits", Bmp(3, 1, 4).Compression(kRle8).Palette(16).Data({0, 1}).Write(), kInvalid,
       0},
      {"RLE4 of 8 bits", Bmp(3, 1, 8).Compression(kRle4).Palette(16).Data({0, 1}).Write(), kInvalid,
       0},
      {"bit fields of 24 bits",
       Bmp(1, 1, 24)
           .Compression(kBitFields)
           .Masks({0xFF0000, 0xFF00, 0xFF})
           .Data({1, 2, 3, 0})
           .Write(),
       kInvalid, 0},
      {"bit fields in an OS/2 header",
       Bmp(1, 1, 32).Header(64).Compression(kBitFields).Data({1, 2, 3, 0}).Write(), kInvalid, 0},
      {"mask not contiguous",
       Bmp(1, 1, 16)
           .Compression(kBitFields)
           .Masks({0xF801, 0x07E0, 0x001E})
           .Data({1, 2, 0, 0})
           .Write(),
       kInvalid, 0},
      {"masks overlapping",
       Bmp(1, 1, 16)
           .Compression(kBitFields)
           .Masks({0xF800, 0x0FE0, 0x001F})
           .Data({1, 2, 0, 0})
           .Write(),
       kInvalid, 0},
      {"masks cut",
       Cut(Bmp(1, 1, 16).Compression(kBitFields).Masks({0xF800, 0x07E0, 0x001F}).Write(), 14 + 48),
       kInvalid, 0},
      {"unknown compression", Bmp(1, 1, 24).Compression(7).Data({1, 2, 3, 0}).Write(), kInvalid, 0},
  };
}

TEST_F(ImageDecodeTest, BmpRefusesAndAllocatesNothingOfTheImagesSize) {
  for (const Refused& r : RefusedFiles()) {
    SCOPED_TRACE(r.name);
    alloc.largest = 0;
    ImageFormat format = ImageFormatOf(r.bmp.data(), r.bmp.size());
    ASSERT_EQ(format, ImageFormat_BMP);
    ImageSize size{};
    ASSERT_EQ(ImageDecodeSize(format, r.bmp.data(), r.bmp.size(), &size), r.sizeResult);
    if (r.sizeResult == 0) {
      u8* pixels = nullptr;
      EXPECT_EQ(ImageDecode(format, r.bmp.data(), r.bmp.size(), ImagePixelKind_RGBA, size, &pixels),
                r.decodeResult);
      EXPECT_EQ(pixels, nullptr);
    }
    // The decoder's working memory is on its stack: nothing is allocated, let alone anything
    // near the image's size.
    EXPECT_EQ(alloc.largest, 0u);
    EXPECT_TRUE(alloc.live.empty());
  }
}

// The file is 82 bytes; refusing it costs no allocation and no pass over 8192 rows.
TEST_F(ImageDecodeTest, BmpTinyRleOfHugeImageIsRefusedFromItsLength) {
  Bytes bmp = TinyRleOfHugeImage();
  EXPECT_EQ(bmp.size(), 82u);
  Decoded d = Decode(bmp, ImagePixelKind_RGBA);
  ASSERT_EQ(d.sizeResult, 0);
  EXPECT_EQ(d.size.width, 8192u);
  EXPECT_EQ(d.size.height, 8192u);
  EXPECT_EQ(d.result, ZVSysErr_INVALID);
  EXPECT_EQ(alloc.largest, 0u);
}

// Once the data is proven the pixels are allocated, and when they are refused the decode is
// NO_MEM with nothing left allocated.
TEST_F(ImageDecodeTest, BmpRefusedPixelMemoryIsNoMem) {
  for (bool rle : {false, true}) {
    SCOPED_TRACE(rle ? "RLE8" : "8-bit");
    alloc.refuseFrom = 256 * 256 * 4;
    alloc.largest = 0;
    Decoded d = Decode(LargeBmp(rle), ImagePixelKind_RGBA);
    ASSERT_EQ(d.sizeResult, 0);
    EXPECT_EQ(d.result, ZVSysErr_NO_MEM);
    EXPECT_EQ(alloc.largest, alloc.refuseFrom);
    EXPECT_TRUE(alloc.live.empty());
  }
}

// Larger images, where every row counts: x ^ y uncompressed, two runs a row in RLE8.
TEST_F(ImageDecodeTest, BmpLargeImages) {
  for (bool rle : {false, true}) {
    SCOPED_TRACE(rle ? "RLE8" : "8-bit");
    Decoded d = Decode(LargeBmp(rle), ImagePixelKind_BGRA);
    ASSERT_EQ(d.result, 0);
    std::vector<Pixel> expected;
    for (u32 y = 0; y < 256; y++) {
      u32 row = 255 - y; // as stored, bottom-up
      for (u32 x = 0; x < 256; x++)
        expected.push_back(Colour(rle ? (x < 200 ? row : row + 1) % 256 : x ^ row));
    }
    ExpectPixels(d.pixels, Expected(expected, ImagePixelKind_BGRA), 0);
  }
}

} // namespace
