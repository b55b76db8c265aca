// The TGA decoder: every image type, depth and origin drawn as viewers draw it, from files written
// byte by byte here so that their pixels are known; what it refuses; and what a file that announces
// more than it holds may cost.
#include "image_decode_support.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <type_traits>
#include <vector>

using namespace zv;

namespace {

// --- Writing TGA files ---

// The image descriptor's origins; its low four bits count the alpha bits.
constexpr u8 kBottomLeft = 0x00, kBottomRight = 0x10, kTopLeft = 0x20, kTopRight = 0x30;

struct Tga {
  u8 type = 2;
  u16 width = 3, height = 2;
  u8 depth = 24;
  u8 descriptor = kTopLeft;
  Bytes pixels; // as stored: raw, or packets
  u8 mapType = 0;
  u16 mapFirst = 0, mapLength = 0;
  u8 mapBits = 0;
  Bytes map;
  Bytes id;

  Bytes Encode() const {
    Bytes out = {(u8)id.size(), mapType, type};
    for (u16 v : {mapFirst, mapLength})
      out.insert(out.end(), {(u8)v, (u8)(v >> 8)});
    out.push_back(mapBits);
    for (u16 v : {(u16)0, (u16)0, width, height})
      out.insert(out.end(), {(u8)v, (u8)(v >> 8)});
    out.insert(out.end(), {depth, descriptor});
    for (const Bytes* part : {&id, &map, &pixels})
      out.insert(out.end(), part->begin(), part->end());
    return out;
  }
};

// The image with one field changed.
template <typename T> Tga With(Tga tga, T Tga::*field, std::type_identity_t<T> value) {
  tga.*field = value;
  return tga;
}

// An image of 8-bit indices into a map of the entries given, the first of them numbered first.
Tga Mapped(u16 width, u16 height, const Bytes& indices, u8 mapBits, const Bytes& map,
           u16 first = 0) {
  return {.type = 1,
          .width = width,
          .height = height,
          .depth = 8,
          .pixels = indices,
          .mapType = 1,
          .mapFirst = first,
          .mapLength = (u16)(map.size() / ((mapBits + 7) / 8)),
          .mapBits = mapBits,
          .map = map};
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts)
    out.insert(out.end(), part.begin(), part.end());
  return out;
}

// Colours as 24 and 32 bits store them: blue, green, red (and alpha).
Bytes Bgr(std::initializer_list<Pixel> pixels) {
  Bytes out;
  for (const Pixel& p : pixels)
    out.insert(out.end(), {p.b, p.g, p.r});
  return out;
}
Bytes Bgra(std::initializer_list<Pixel> pixels) {
  Bytes out;
  for (const Pixel& p : pixels)
    out.insert(out.end(), {p.b, p.g, p.r, p.a});
  return out;
}
// 15 and 16-bit colours: the attribute bit, then five bits each of red, green and blue.
Bytes Short(std::initializer_list<u16> values) {
  Bytes out;
  for (u16 v : values)
    out.insert(out.end(), {(u8)v, (u8)(v >> 8)});
  return out;
}

// A packet repeating one stored pixel count times, and one of count stored pixels.
Bytes RunPacket(u8 count, const Bytes& pixel) {
  return Cat({{(u8)(0x80 | (count - 1))}, pixel});
}
Bytes RawPacket(u8 count, const Bytes& pixels) {
  return Cat({{(u8)(count - 1)}, pixels});
}

// A TGA 2.0 footer with neither an extension area nor a developer directory.
Bytes Footer() {
  const char footer[] = "\0\0\0\0\0\0\0\0TRUEVISION-XFILE.";
  return Bytes(footer, footer + sizeof footer);
}

constexpr Pixel A{200, 10, 20, 255}, B{10, 220, 30, 255}, C{20, 40, 250, 255},
    D{250, 250, 250, 255}, E{0, 0, 0, 255}, F{128, 64, 32, 255};
// What an index outside the colour map draws.
constexpr Pixel kOutside{0, 0, 0, 255};

// In the file's order from its origin: A B C on the first row, D E F on the second.
const Bytes kSixPixels = Bgr({A, B, C, D, E, F});
// A A B on the first row, C D D on the second, in runs that end with their rows.
const Bytes kSixInRuns = Cat({RunPacket(2, Bgr({A})), RawPacket(1, Bgr({B})),
                              RawPacket(1, Bgr({C})), RunPacket(2, Bgr({D}))});

struct Drawn {
  const char* name;
  Tga tga;
  std::vector<Pixel> pixels; // from the top left, along rows
  Bytes after = {};          // after the pixels, needed by no decode
  Bytes Encode() const { return Cat({tga.Encode(), after}); }
};

std::vector<Drawn> DrawnTgas() {
  const Pixel clearRed{255, 0, 0, 0}, green{0, 255, 0, 255};
  const Tga sixInRuns{.type = 10, .pixels = kSixInRuns};
  return {
      // The four origins.
      {"top left", {.pixels = kSixPixels}, {A, B, C, D, E, F}},
      {"top right", {.descriptor = kTopRight, .pixels = kSixPixels}, {C, B, A, F, E, D}},
      {"bottom left", {.descriptor = kBottomLeft, .pixels = kSixPixels}, {D, E, F, A, B, C}},
      {"bottom right", {.descriptor = kBottomRight, .pixels = kSixPixels}, {F, E, D, C, B, A}},
      {"runs, top left", sixInRuns, {A, A, B, C, D, D}},
      {"runs, top right", With(sixInRuns, &Tga::descriptor, kTopRight), {B, A, A, D, D, C}},
      {"runs, bottom left", With(sixInRuns, &Tga::descriptor, kBottomLeft), {C, D, D, A, A, B}},
      {"runs, bottom right", With(sixInRuns, &Tga::descriptor, kBottomRight), {D, D, C, B, A, A}},
      // Packets as the first version of the format allowed them.
      {"a run and a raw packet across row ends",
       {.type = 10,
        .width = 3,
        .height = 3,
        .pixels = Cat({RawPacket(2, Bgr({A, B})), RunPacket(2, Bgr({C})),
                       RawPacket(3, Bgr({D, E, F})), RunPacket(2, Bgr({A}))})},
       {A, B, C, C, D, E, F, A, A}},
      {"a last run reaching past the image",
       {.type = 10,
        .width = 2,
        .height = 1,
        .descriptor = kBottomLeft,
        .pixels = RunPacket(3, Bgr({A}))},
       {A, A}},
      // Alpha and five-bit channels: 16 widens to 132. Colours stay unpremultiplied.
      {"16 bits without alpha bits",
       {.width = 3, .height = 1, .depth = 16, .pixels = Short({0x7C00, 0x83E0, 0x4010})},
       {{255, 0, 0, 255}, green, {132, 0, 132, 255}}},
      {"16 bits with an alpha bit",
       {.width = 3,
        .height = 1,
        .depth = 16,
        .descriptor = kTopLeft | 1,
        .pixels = Short({0x7C00, 0x83E0, 0x4010})},
       {clearRed, green, {132, 0, 132, 0}}},
      {"15 bits with an alpha bit declared",
       {.width = 2,
        .height = 1,
        .depth = 15,
        .descriptor = kTopLeft | 1,
        .pixels = Short({0x7C00, 0x83E0})},
       {{255, 0, 0, 255}, green}},
      {"32 bits with alpha bits",
       {.width = 2,
        .height = 1,
        .depth = 32,
        .descriptor = kTopLeft | 8,
        .pixels = Bgra({{10, 20, 30, 0}, {200, 100, 50, 128}})},
       {{10, 20, 30, 0}, {200, 100, 50, 128}}},
      {"32 bits declaring no alpha bits",
       {.width = 2, .height = 1, .depth = 32, .pixels = Bgra({{10, 20, 30, 0}, A})},
       {{10, 20, 30, 0}, A}},
      // Colour maps: indices 1 and 5 fall just outside a map of 2, 3 and 4.
      {"24-bit map from entry 2",
       Mapped(3, 2, {2, 3, 4, 1, 5, 255}, 24, Bgr({A, B, C}), 2),
       {A, B, C, kOutside, kOutside, kOutside}},
      {"16-bit map with an alpha bit",
       With(Mapped(3, 1, {0, 1, 2}, 16, Short({0x7C00, 0x83E0})), &Tga::descriptor, kTopLeft | 1),
       {clearRed, green, kOutside}},
      {"32-bit map",
       Mapped(2, 1, {1, 0}, 32, Bgra({{10, 20, 30, 0}, {200, 100, 50, 128}})),
       {{200, 100, 50, 128}, {10, 20, 30, 0}}},
      {"map in runs",
       With(Mapped(3, 1, Cat({RunPacket(2, {1}), RawPacket(1, {0})}), 24, Bgr({A, B})), &Tga::type,
            9),
       {B, B, A}},
      // Grey; 16 bits are grey and alpha.
      {"8-bit grey",
       {.type = 3, .width = 3, .height = 1, .depth = 8, .pixels = {0, 128, 255}},
       {{0, 0, 0, 255}, {128, 128, 128, 255}, {255, 255, 255, 255}}},
      {"16-bit grey",
       {.type = 3, .width = 2, .height = 1, .depth = 16, .pixels = {10, 20, 200, 255}},
       {{10, 10, 10, 20}, {200, 200, 200, 255}}},
      {"16-bit grey in runs",
       {.type = 11,
        .width = 3,
        .height = 1,
        .depth = 16,
        .pixels = Cat({RunPacket(2, {77, 128}), RawPacket(1, {5, 255})})},
       {{77, 77, 77, 128}, {77, 77, 77, 128}, {5, 5, 5, 255}}},
      // What may lie around the pixels of a true-colour image.
      {"ID field, colour map and footer",
       {.width = 3,
        .height = 1,
        .pixels = Bgr({A, B, C}),
        .mapType = 1,
        .mapLength = 2,
        .mapBits = 24,
        .map = Bgr({D, E}),
        .id = {'h', 'e', 'l', 'l', 'o'}},
       {A, B, C},
       Footer()},
  };
}

TEST_F(ImageDecodeTest, TgaPixelsInBothOrders) {
  for (const Drawn& t : DrawnTgas()) {
    SCOPED_TRACE(t.name);
    Bytes encoded = t.Encode();
    ASSERT_EQ(ImageFormatOf(encoded.data(), encoded.size()), ImageFormat_TGA);
    for (ImagePixelKind kind : {ImagePixelKind_RGBA, ImagePixelKind_BGRA}) {
      Decoded d = Decode(encoded, kind);
      ASSERT_EQ(d.sizeResult, 0);
      EXPECT_EQ(d.size.width, t.tga.width);
      EXPECT_EQ(d.size.height, t.tga.height);
      ASSERT_EQ(d.result, 0);
      ExpectPixels(d.pixels, Expected(t.pixels, kind), 0);
    }
  }
}

// Any cut into the pixels, or into what comes before them, leaves the image short: raw data or
// runs ending early, at a packet or inside one, are refused.
TEST_F(ImageDecodeTest, TgasCutAnywhereAreInvalid) {
  for (const Drawn& t : DrawnTgas()) {
    SCOPED_TRACE(t.name);
    Bytes encoded = t.tga.Encode();
    for (u64 length = 0; length < encoded.size(); length++) {
      Bytes cut(encoded.begin(), encoded.begin() + (i64)length);
      Decoded d = Decode(cut, ImagePixelKind_RGBA);
      EXPECT_TRUE(d.sizeResult == ZVSysErr_INVALID || d.result == ZVSysErr_INVALID)
          << "cut to " << length;
    }
  }
}

// Headers of no image this decoder reads, or whose fields point past the data: since TGA has no
// signature, these are what tells garbage from an image.
TEST_F(ImageDecodeTest, RefusedTgaHeaders) {
  struct Case {
    const char* name;
    Bytes encoded;
  };
  const Bytes threeIndices = {0, 1, 2};
  Bytes idPastTheEnd = Tga{.pixels = kSixPixels}.Encode();
  idPastTheEnd[0] = 200;
  const Case cases[] = {
      {"type 0, no image", Tga{.type = 0, .pixels = kSixPixels}.Encode()},
      {"type 8, runs of no kind", Tga{.type = 8, .pixels = kSixPixels}.Encode()},
      {"type 32, Huffman-coded", Tga{.type = 32, .pixels = kSixPixels}.Encode()},
      {"8-bit true colour", Tga{.depth = 8, .pixels = kSixPixels}.Encode()},
      {"24-bit grey", Tga{.type = 3, .pixels = kSixPixels}.Encode()},
      {"16-bit indices",
       With(Mapped(3, 1, Short({0, 1, 2}), 24, Bgr({A})), &Tga::depth, 16).Encode()},
      {"indices without a map",
       With(Mapped(3, 1, threeIndices, 24, {}), &Tga::mapType, 0).Encode()},
      {"8-bit map entries", Mapped(3, 1, threeIndices, 8, {1, 2, 3}).Encode()},
      {"colour map type 2",
       Tga{.pixels = kSixPixels, .mapType = 2, .mapLength = 1, .mapBits = 24, .map = Bgr({A})}
           .Encode()},
      // A map of 7 entries would take up the pixels and 3 bytes more.
      {"colour map past the end",
       Tga{.pixels = kSixPixels, .mapType = 1, .mapLength = 7, .mapBits = 24}.Encode()},
      {"ID field past the end", idPastTheEnd},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ImageSize size;
    EXPECT_EQ(ImageDecodeSize(ImageFormat_TGA, c.encoded.data(), c.encoded.size(), &size),
              ZVSysErr_INVALID);
  }
}

// The decode allocator of a test, writing a byte of the data when the pixels are asked for, as
// another thread of the program may at any moment of a decode.
struct WritingAllocator {
  ZVMemAllocator ma{Impl};
  DecodeAllocator* inner;
  u64 pixelBytes;
  u8* at;
  u8 value;
  static void* Impl(const ZVMemAllocator* ma, void* block, u64* size, u32 flags) {
    auto* self = reinterpret_cast<WritingAllocator*>(const_cast<ZVMemAllocator*>(ma));
    if (size && *size == self->pixelBytes) *self->at = self->value;
    return self->inner->ma.impl(&self->inner->ma, block, size, flags);
  }
};
static_assert(std::is_standard_layout_v<WritingAllocator>, "ma must be at offset 0");

// Data that changes once the decoder has proved it covers the image may no longer cover it; the
// decode is refused rather than leave texels unwritten.
TEST_F(ImageDecodeTest, TgaWrittenWhileDecodedLeavesNoTexelUnwritten) {
  // A A B / C D D, whose last packet, a run of two, turns into two raw pixels the data ends in.
  Bytes encoded = Tga{.type = 10, .pixels = kSixInRuns}.Encode();
  WritingAllocator writing{
      .inner = &alloc, .pixelBytes = 3 * 2 * 4, .at = &encoded[encoded.size() - 4], .value = 0x01};
  ImageDecodeSetAllocatorForTest(&writing.ma);
  Decoded d = Decode(encoded, ImagePixelKind_RGBA);
  ASSERT_EQ(d.sizeResult, 0);
  EXPECT_EQ(d.result, ZVSysErr_INVALID);
  EXPECT_EQ(encoded[encoded.size() - 4], 0x01); // the write happened
}

// The data a file holds bounds what it costs: a small file announcing a large image is refused
// before memory of the image's size is asked for.
TEST_F(ImageDecodeTest, SmallTgasAnnouncingLargeImagesAllocateNothingLarge) {
  struct Case {
    const char* name;
    Tga tga;
    i32 decodeResult;
  };
  auto runs = [](int count) {
    Bytes out;
    for (int i = 0; i < count; i++)
      out = Cat({out, RunPacket(128, Bgr({A}))});
    return out;
  };
  const Bytes runs5 = runs(5), runs16 = runs(16);
  const Case cases[] = {
      {"38 bytes of runs announcing 8192 x 8192",
       Tga{.type = 10, .width = 8192, .height = 8192, .pixels = runs5}, ZVSysErr_INVALID},
      {"82 bytes of runs announcing 8192 x 8192",
       Tga{.type = 10, .width = 8192, .height = 8192, .pixels = runs16}, ZVSysErr_INVALID},
      {"8192 x 8192 raw with one row",
       Tga{.width = 8192, .height = 8192, .pixels = Bytes(8192 * 3, 7)}, ZVSysErr_INVALID},
      // Past the facility's limit on pixel memory.
      {"65535 x 65535 in 5 runs", Tga{.type = 10, .width = 65535, .height = 65535, .pixels = runs5},
       ZVSysErr_NO_MEM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    alloc.largest = 0;
    Decoded d = Decode(c.tga.Encode(), ImagePixelKind_RGBA);
    ASSERT_EQ(d.sizeResult, 0);
    EXPECT_EQ(d.size.width, c.tga.width);
    EXPECT_EQ(d.result, c.decodeResult);
    EXPECT_LT(alloc.largest, 1u << 16);
  }
}

} // namespace
