// Image decoding for textures: the format from the signature, sizes from headers without large
// allocations, exact first-frame pixels in both byte orders, and failures without leaks.
#include "render/image_decode.h"

#include "image_decode_support.h"
#include "image_fixtures.h"
#include "zv/err.h"

#include <gtest/gtest.h>

#include <turbojpeg.h>
#include <webp/decode.h>
#include <webp/encode.h>
#include <webp/mux.h>

#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STB_IMAGE_WRITE_STATIC
#include <stb/stb_image_write.h>

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace zv;

namespace {

// --- Encoders for the fixtures ---

Bytes RgbaBytes(const std::vector<Pixel>& pixels) {
  Bytes out;
  for (const Pixel& p : pixels)
    out.insert(out.end(), {p.r, p.g, p.b, p.a});
  return out;
}

void Append(void* context, void* data, int size) {
  auto* out = (Bytes*)context;
  out->insert(out->end(), (u8*)data, (u8*)data + size);
}

enum class StbWrite { PNG, BMP, TGA, TGA_RAW, JPEG };

Bytes WriteStb(StbWrite kind, int width, int height, const std::vector<Pixel>& pixels) {
  Bytes rgba = RgbaBytes(pixels), out;
  int ok = 0;
  switch (kind) {
  case StbWrite::PNG:
    ok = stbi_write_png_to_func(Append, &out, width, height, 4, rgba.data(), 0);
    break;
  case StbWrite::BMP:
    ok = stbi_write_bmp_to_func(Append, &out, width, height, 4, rgba.data());
    break;
  case StbWrite::TGA:
    ok = stbi_write_tga_to_func(Append, &out, width, height, 4, rgba.data());
    break;
  case StbWrite::TGA_RAW:
    stbi_write_tga_with_rle = 0;
    ok = stbi_write_tga_to_func(Append, &out, width, height, 4, rgba.data());
    stbi_write_tga_with_rle = 1;
    break;
  case StbWrite::JPEG:
    ok = stbi_write_jpg_to_func(Append, &out, width, height, 4, rgba.data(), 100);
    break;
  }
  EXPECT_TRUE(ok);
  return out;
}

Bytes WriteLosslessWebp(int width, int height, const std::vector<Pixel>& pixels) {
  Bytes rgba = RgbaBytes(pixels);
  u8* encoded = nullptr;
  size_t length = WebPEncodeLosslessRGBA(rgba.data(), width, height, width * 4, &encoded);
  EXPECT_GT(length, 0u);
  Bytes out(encoded, encoded + length);
  WebPFree(encoded);
  return out;
}

Bytes WriteAnimatedWebp(int width, int height, const std::vector<std::vector<Pixel>>& frames) {
  WebPAnimEncoderOptions options;
  WebPConfig config;
  EXPECT_TRUE(WebPAnimEncoderOptionsInit(&options) && WebPConfigInit(&config));
  config.lossless = 1;
  config.exact = 1;
  WebPAnimEncoder* encoder = WebPAnimEncoderNew(width, height, &options);
  int timestamp = 0;
  for (const std::vector<Pixel>& frame : frames) {
    Bytes rgba = RgbaBytes(frame);
    WebPPicture picture;
    EXPECT_TRUE(WebPPictureInit(&picture));
    picture.use_argb = 1;
    picture.width = width;
    picture.height = height;
    EXPECT_TRUE(WebPPictureImportRGBA(&picture, rgba.data(), width * 4));
    EXPECT_TRUE(WebPAnimEncoderAdd(encoder, &picture, timestamp, &config));
    WebPPictureFree(&picture);
    timestamp += 100;
  }
  WebPData data;
  WebPDataInit(&data);
  EXPECT_TRUE(WebPAnimEncoderAdd(encoder, nullptr, timestamp, nullptr));
  EXPECT_TRUE(WebPAnimEncoderAssemble(encoder, &data));
  Bytes out(data.bytes, data.bytes + data.size);
  WebPDataClear(&data);
  WebPAnimEncoderDelete(encoder);
  return out;
}

// The PNG signature, an IHDR chunk (8-bit RGBA unless told) and a few bytes of image data: enough
// for the size, far too little for the pixels.
Bytes PngHeader(u32 width, u32 height, u8 depth = 8, u8 colour = 6) {
  Bytes png = PngStart(width, height, depth, colour);
  AppendPngChunk(png, "IDAT", ZlibStored(Bytes(16, 0)));
  AppendPngChunk(png, "IEND", {});
  return png;
}

// A BMP file header and an info header for 32 bits per pixel, no pixels.
Bytes BmpHeader(u32 width, u32 height) {
  Bytes out = {'B', 'M'};
  PutU32Le(out, 54);
  PutU32Le(out, 0);
  PutU32Le(out, 54);
  PutU32Le(out, 40);
  PutU32Le(out, width);
  PutU32Le(out, height);
  out.insert(out.end(), {1, 0, 32, 0});
  for (int i = 0; i < 6; i++)
    PutU32Le(out, 0);
  return out;
}

// A 30-byte extended WebP header of an animation, with no frames.
Bytes AnimatedWebpHeader(u32 width, u32 height) {
  Bytes out = {'R', 'I', 'F', 'F'};
  PutU32Le(out, 22);
  out.insert(out.end(), {'W', 'E', 'B', 'P', 'V', 'P', '8', 'X'});
  PutU32Le(out, 10);
  PutU32Le(out, 0x02); // the animation flag
  for (u32 side : {width - 1, height - 1})
    out.insert(out.end(), {(u8)side, (u8)(side >> 8), (u8)(side >> 16)});
  return out;
}

// The PNG with an empty data chunk before its first one, which the format allows.
Bytes WithEmptyFirstIdat(Bytes png) {
  auto idat = std::search(png.begin(), png.end(), std::begin("IDAT"), std::end("IDAT") - 1);
  Bytes chunk = {0, 0, 0, 0, 'I', 'D', 'A', 'T'};
  PutU32Be(chunk, Crc32(chunk.data() + 4, 4));
  png.insert(idat - 4, chunk.begin(), chunk.end());
  return png;
}

// The JPEG with its first Huffman table declaring 16 x 32 codes, where at most 256 fit.
Bytes WithOversizedHuffmanTable(Bytes jpeg) {
  const u8 dht[] = {0xFF, 0xC4};
  auto at = std::search(jpeg.begin(), jpeg.end(), std::begin(dht), std::end(dht));
  std::fill(at + 5, at + 21, 32);
  return jpeg;
}

// The JPEG with one more Huffman table segment after its scan, declaring 16 x 32 codes.
Bytes WithOversizedHuffmanTableAfterTheScan(Bytes jpeg) {
  Bytes segment = {0xFF, 0xC4, 0x00, 0x13, 0x00};
  segment.insert(segment.end(), 16, 32);
  jpeg.insert(jpeg.end() - 2, segment.begin(), segment.end());
  return jpeg;
}

// A progressive JPEG of the picture, as libjpeg-turbo writes it.
Bytes WriteProgressiveJpeg(int width, int height, const std::vector<Pixel>& pixels) {
  Bytes rgba = RgbaBytes(pixels);
  tjhandle encoder = tjInitCompress();
  u8* encoded = nullptr;
  unsigned long size = 0;
  EXPECT_EQ(tjCompress2(encoder, rgba.data(), width, 0, height, TJPF_RGBA, &encoded, &size,
                        TJSAMP_420, 90, TJFLAG_PROGRESSIVE),
            0);
  Bytes out(encoded, encoded + size);
  tjFree(encoded);
  tjDestroy(encoder);
  return out;
}

// The JPEG with its first scan (header and data) repeated count more times right after itself.
Bytes WithFirstScanRepeated(Bytes jpeg, u64 count) {
  const u8 sos[] = {0xFF, 0xDA};
  auto start = std::search(jpeg.begin(), jpeg.end(), std::begin(sos), std::end(sos));
  auto end = start + 2;
  // The scan's data ends at the first marker that is neither a stuffed zero nor a restart.
  while (end + 1 < jpeg.end() &&
         !(end[0] == 0xFF && end[1] != 0x00 && (end[1] < 0xD0 || end[1] > 0xD7)))
    end++;
  Bytes scan(start, end);
  u64 at = (u64)(end - jpeg.begin());
  for (u64 i = 0; i < count; i++)
    jpeg.insert(jpeg.begin() + (i64)at, scan.begin(), scan.end());
  return jpeg;
}

// --- Images ---

// Translucent pixels whose colours premultiplying would change, in a 3 x 2 image (a swap of the
// sides shows).
const std::vector<Pixel> kTranslucent = {
    {200, 30, 40, 255}, {10, 220, 30, 128}, {20, 40, 250, 64},
    {250, 250, 250, 1}, {0, 0, 0, 255},     {128, 64, 32, 200},
};

// Two flat 8 x 8 blocks side by side, which JPEG keeps within a step or two.
std::vector<Pixel> FlatBlocks() {
  std::vector<Pixel> pixels;
  for (int y = 0; y < 8; y++)
    for (int x = 0; x < 16; x++)
      pixels.push_back(x < 8 ? Pixel{200, 30, 40, 255} : Pixel{20, 40, 250, 255});
  return pixels;
}

std::vector<Pixel> Gradient(int width, int height, u8 salt) {
  std::vector<Pixel> pixels;
  for (int y = 0; y < height; y++)
    for (int x = 0; x < width; x++)
      pixels.push_back({(u8)(x * 7 + salt), (u8)(y * 5), (u8)(x ^ y), (u8)(255 - x - y)});
  return pixels;
}

// kTwoFrameGif's first frame alone, its image data without the clear code the format recommends
// at the start: 1, 2, end in 3 bits each.
Bytes NoClearCodeGif() {
  constexpr u64 kFirstFrameData = 35; // header, screen, colour table and the frame's descriptor
  Bytes gif(std::begin(kTwoFrameGif), std::begin(kTwoFrameGif) + kFirstFrameData);
  gif.insert(gif.end(), {0x02, 0x02, 0x51, 0x01, 0x00, 0x3B});
  return gif;
}

std::vector<Pixel> GifFirstFrame() {
  std::vector<Pixel> pixels;
  for (size_t i = 0; i < sizeof kTwoFrameGifFirstFrame; i += 4)
    pixels.push_back({kTwoFrameGifFirstFrame[i], kTwoFrameGifFirstFrame[i + 1],
                      kTwoFrameGifFirstFrame[i + 2], kTwoFrameGifFirstFrame[i + 3]});
  return pixels;
}

struct Fixture {
  std::string name;
  Bytes encoded;
  ImageFormat format;
  u32 width, height;
  std::vector<Pixel> pixels; // the first frame
  int tolerance;             // per channel
};

std::vector<Fixture> Fixtures() {
  std::vector<Pixel> frame2 = kTranslucent;
  for (Pixel& p : frame2)
    p.r ^= 0x55;
  return {
      {"PNG", WriteStb(StbWrite::PNG, 3, 2, kTranslucent), ImageFormat_PNG, 3, 2, kTranslucent, 0},
      {"PNG with an empty first data chunk",
       WithEmptyFirstIdat(WriteStb(StbWrite::PNG, 3, 2, kTranslucent)), ImageFormat_PNG, 3, 2,
       kTranslucent, 0},
      {"BMP", WriteStb(StbWrite::BMP, 3, 2, kTranslucent), ImageFormat_BMP, 3, 2, kTranslucent, 0},
      {"TGA", WriteStb(StbWrite::TGA, 3, 2, kTranslucent), ImageFormat_TGA, 3, 2, kTranslucent, 0},
      {"TGA without runs", WriteStb(StbWrite::TGA_RAW, 3, 2, kTranslucent), ImageFormat_TGA, 3, 2,
       kTranslucent, 0},
      {"JPEG", WriteStb(StbWrite::JPEG, 16, 8, FlatBlocks()), ImageFormat_JPEG, 16, 8, FlatBlocks(),
       3},
      {"lossless WebP", WriteLosslessWebp(3, 2, kTranslucent), ImageFormat_WEBP, 3, 2, kTranslucent,
       0},
      {"animated WebP", WriteAnimatedWebp(3, 2, {kTranslucent, frame2}), ImageFormat_WEBP, 3, 2,
       kTranslucent, 0},
      {"GIF without a clear code", NoClearCodeGif(), ImageFormat_GIF, 4, 2, GifFirstFrame(), 0},
      {"GIF", Bytes(std::begin(kTwoFrameGif), std::end(kTwoFrameGif)), ImageFormat_GIF, 4, 2,
       GifFirstFrame(), 0},
  };
}

// Larger images of every decoder, where the pixels dwarf any fixed-size decoder state.
std::vector<Fixture> LargeFixtures() {
  std::vector<Pixel> a = Gradient(128, 128, 0), b = Gradient(128, 128, 9);
  return {
      {"PNG", WriteStb(StbWrite::PNG, 128, 128, a), ImageFormat_PNG, 128, 128, a, 0},
      {"BMP", WriteStb(StbWrite::BMP, 128, 128, a), ImageFormat_BMP, 128, 128, a, 0},
      {"TGA", WriteStb(StbWrite::TGA, 128, 128, a), ImageFormat_TGA, 128, 128, a, 0},
      {"TGA without runs", WriteStb(StbWrite::TGA_RAW, 128, 128, a), ImageFormat_TGA, 128, 128, a,
       0},
      {"JPEG", WriteStb(StbWrite::JPEG, 128, 128, a), ImageFormat_JPEG, 128, 128, a, -1},
      {"lossless WebP", WriteLosslessWebp(128, 128, a), ImageFormat_WEBP, 128, 128, a, 0},
      {"animated WebP", WriteAnimatedWebp(128, 128, {a, b}), ImageFormat_WEBP, 128, 128, a, 0},
  };
}

// --- Tests ---

TEST(ImageFormatOf, SignatureTable) {
  struct Case {
    const char* name;
    std::string bytes;
    ImageFormat format;
  };
  const Case cases[] = {
      {"PNG signature start", std::string("\x89PNG", 4), ImageFormat_PNG},
      {"whole PNG signature", std::string("\x89PNG\r\n\x1A\n", 8), ImageFormat_PNG},
      {"0x89 without PNG", std::string("\x89PNx", 4), ImageFormat_TGA},
      {"0x89 before another signature", std::string("\x89GIF", 4), ImageFormat_TGA},
      {"PNG signature cut to 3 bytes", std::string("\x89PN", 3), ImageFormat_TGA},
      {"JPEG", std::string("\xFF\xD8\xFF", 3), ImageFormat_JPEG},
      {"JPEG cut to 2 bytes", std::string("\xFF\xD8", 2), ImageFormat_TGA},
      {"WebP", std::string("RIFF\0\0\0\0WEBP", 12), ImageFormat_WEBP},
      {"RIFF of another kind", std::string("RIFF\0\0\0\0WAVE", 12), ImageFormat_TGA},
      {"WebP cut to 11 bytes", std::string("RIFF\0\0\0\0WEB", 11), ImageFormat_TGA},
      {"GIF", "GIF", ImageFormat_GIF},
      {"GIF cut to 2 bytes", "GI", ImageFormat_TGA},
      {"BMP", "BM", ImageFormat_BMP},
      {"garbage", "not an image", ImageFormat_TGA},
      {"length 1", "B", ImageFormat_TGA},
      {"length 0", "", ImageFormat_TGA},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy of exactly the signature's length, so that a read past it shows under ASan.
    Bytes bytes(c.bytes.begin(), c.bytes.end());
    const u8* data = bytes.empty() ? nullptr : bytes.data();
    EXPECT_EQ(ImageFormatOf(data, bytes.size()), c.format);
    // A signature alone is never an image.
    ImageSize size{7, 7};
    EXPECT_EQ(ImageDecodeSize(c.format, data, bytes.size(), &size), ZVSysErr_INVALID);
  }
}

TEST_F(ImageDecodeTest, FirstFrameOfEachFormatInBothOrders) {
  for (const Fixture& f : Fixtures()) {
    SCOPED_TRACE(f.name);
    ASSERT_EQ(ImageFormatOf(f.encoded.data(), f.encoded.size()), f.format);
    for (ImagePixelKind kind : {ImagePixelKind_RGBA, ImagePixelKind_BGRA}) {
      SCOPED_TRACE(kind == ImagePixelKind_RGBA ? "RGBA" : "BGRA");
      Decoded d = Decode(f.encoded, kind);
      ASSERT_EQ(d.sizeResult, 0);
      EXPECT_EQ(d.size.width, f.width);
      EXPECT_EQ(d.size.height, f.height);
      ASSERT_EQ(d.result, 0);
      ExpectPixels(d.pixels, Expected(f.pixels, kind), f.tolerance);
    }
  }
}

TEST_F(ImageDecodeTest, AnimatedWebpFixtureIsAnAnimation) {
  // Otherwise the animated row above would only repeat the still decoder.
  Bytes encoded = WriteAnimatedWebp(3, 2, {kTranslucent, Gradient(3, 2, 1)});
  WebPBitstreamFeatures features;
  ASSERT_EQ(WebPGetFeatures(encoded.data(), encoded.size(), &features), VP8_STATUS_OK);
  EXPECT_TRUE(features.has_animation);
}

TEST_F(ImageDecodeTest, TwoByOnePngAsBgra) {
  Bytes png = WriteStb(StbWrite::PNG, 2, 1, {{0x10, 0x20, 0x30, 0x80}, {0xF0, 0x0F, 0x55, 0x01}});
  Decoded d = Decode(png, ImagePixelKind_BGRA);
  ASSERT_EQ(d.result, 0);
  EXPECT_EQ(d.size.width, 2u);
  EXPECT_EQ(d.size.height, 1u);
  EXPECT_EQ(d.pixels, (Bytes{0x30, 0x20, 0x10, 0x80, 0x55, 0x0F, 0xF0, 0x01}));
}

TEST_F(ImageDecodeTest, SizeOf640By480) {
  Bytes png = WriteStb(StbWrite::PNG, 640, 480, std::vector<Pixel>(640 * 480, {1, 2, 3, 4}));
  ImageSize size;
  ASSERT_EQ(ImageDecodeSize(ImageFormat_PNG, png.data(), png.size(), &size), 0);
  EXPECT_EQ(size.height, 480u);
  EXPECT_EQ(size.width, 640u);
}

TEST_F(ImageDecodeTest, HugeHeadersAllocateNothingLarge) {
  struct Case {
    const char* name;
    Bytes header;
    i32 sizeResult;
    ImageSize size;
    i32 decodeResult;
  };
  const Case cases[] = {
      {"PNG 100000 x 100000", PngHeader(100000, 100000), 0, {100000, 100000}, ZVSysErr_NO_MEM},
      // The largest texture the decoders take; the data could never inflate to its pixels.
      {"PNG 16384 x 16384", PngHeader(16384, 16384), 0, {16384, 16384}, ZVSysErr_INVALID},
      // Past our limit at four bytes a pixel, though stored in one.
      {"16-bit grey PNG 23171 x 23171",
       PngHeader(23171, 23171, 16, 0),
       0,
       {23171, 23171},
       ZVSysErr_NO_MEM},
      {"BMP 100000 x 100000", BmpHeader(100000, 100000), 0, {100000, 100000}, ZVSysErr_NO_MEM},
      {"WebP 100000 x 40000",
       AnimatedWebpHeader(100000, 40000),
       0,
       {100000, 40000},
       ZVSysErr_NO_MEM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    alloc.largest = 0;
    ImageFormat format = ImageFormatOf(c.header.data(), c.header.size());
    ImageSize size{};
    ASSERT_EQ(ImageDecodeSize(format, c.header.data(), c.header.size(), &size), c.sizeResult);
    if (c.sizeResult == 0) {
      EXPECT_EQ(size.width, c.size.width);
      EXPECT_EQ(size.height, c.size.height);
      u8* pixels = nullptr;
      EXPECT_EQ(
          ImageDecode(format, c.header.data(), c.header.size(), ImagePixelKind_RGBA, size, &pixels),
          c.decodeResult);
      EXPECT_EQ(pixels, nullptr);
    }
    EXPECT_LE(alloc.largest, 1u << 20);
  }
}

TEST_F(ImageDecodeTest, RefusedPixelMemoryIsNoMem) {
  for (const Fixture& f : LargeFixtures()) {
    SCOPED_TRACE(f.name);
    alloc.refuseFrom = (u64)f.width * f.height * 4;
    alloc.largest = 0;
    Decoded d = Decode(f.encoded, ImagePixelKind_RGBA);
    ASSERT_EQ(d.sizeResult, 0);
    EXPECT_EQ(d.result, ZVSysErr_NO_MEM);
    EXPECT_GE(alloc.largest, alloc.refuseFrom);
    EXPECT_TRUE(alloc.live.empty());
  }
}

TEST_F(ImageDecodeTest, LargeImagesDecode) {
  for (const Fixture& f : LargeFixtures()) {
    SCOPED_TRACE(f.name);
    Decoded d = Decode(f.encoded, ImagePixelKind_BGRA);
    ASSERT_EQ(d.result, 0);
    if (f.tolerance >= 0) ExpectPixels(d.pixels, Expected(f.pixels, ImagePixelKind_BGRA), 0);
  }
}

TEST_F(ImageDecodeTest, TruncatedImagesAreInvalid) {
  std::vector<Fixture> fixtures = LargeFixtures();
  fixtures.push_back(Fixtures().back()); // the GIF
  for (const Fixture& f : fixtures) {
    SCOPED_TRACE(f.name);
    Bytes cut(f.encoded.begin(), f.encoded.begin() + f.encoded.size() / 2);
    ImageSize size;
    i32 sizeResult = ImageDecodeSize(f.format, cut.data(), cut.size(), &size);
    // The header may survive the cut; the pixels do not.
    if (sizeResult == 0) {
      u8* pixels = nullptr;
      EXPECT_EQ(ImageDecode(f.format, cut.data(), cut.size(), ImagePixelKind_RGBA, size, &pixels),
                ZVSysErr_INVALID);
      EXPECT_EQ(pixels, nullptr);
      ImageDecodeFree(pixels);
    } else {
      EXPECT_EQ(sizeResult, ZVSysErr_INVALID);
    }
    EXPECT_TRUE(alloc.live.empty());
  }
}

TEST_F(ImageDecodeTest, SizeThatDisagreesWithTheDataIsInvalid) {
  for (const Fixture& f : Fixtures()) {
    SCOPED_TRACE(f.name);
    u8* pixels = nullptr;
    ImageSize wrong{f.width + 1, f.height};
    EXPECT_EQ(ImageDecode(f.format, f.encoded.data(), f.encoded.size(), ImagePixelKind_RGBA, wrong,
                          &pixels),
              ZVSysErr_INVALID);
    EXPECT_EQ(pixels, nullptr);
  }
}

// A Huffman table declaring more codes than fit is refused wherever it is: with the header when it
// comes before the frame, by the decode when it comes after the scan.
TEST_F(ImageDecodeTest, OversizedJpegHuffmanTables) {
  Bytes jpeg = WriteStb(StbWrite::JPEG, 16, 8, FlatBlocks());
  struct Case {
    const char* name;
    Bytes encoded;
    i32 sizeResult;
  };
  const Case cases[] = {
      {"before the frame", WithOversizedHuffmanTable(jpeg), ZVSysErr_INVALID},
      {"after the scan", WithOversizedHuffmanTableAfterTheScan(jpeg), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ImageSize size;
    EXPECT_EQ(ImageDecodeSize(ImageFormat_JPEG, c.encoded.data(), c.encoded.size(), &size),
              c.sizeResult);
    u8* pixels = nullptr;
    EXPECT_EQ(ImageDecode(ImageFormat_JPEG, c.encoded.data(), c.encoded.size(), ImagePixelKind_RGBA,
                          {16, 8}, &pixels),
              ZVSysErr_INVALID);
    EXPECT_EQ(pixels, nullptr);
  }
}

// Every scan is a pass over the whole image: a file of far more scans than encoders write is
// refused rather than decoded at a cost out of all proportion to its size.
TEST_F(ImageDecodeTest, JpegsOfMoreScansThanEncodersWriteAreRefused) {
  Bytes jpeg = WriteProgressiveJpeg(16, 16, Gradient(16, 16, 3));
  struct Case {
    const char* name;
    u64 repeats;
    i32 result;
  };
  const Case cases[] = {
      {"as written", 0, 0},
      {"400 more scans", 400, 0},
      {"600 more scans", 600, ZVSysErr_INVALID},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes encoded = WithFirstScanRepeated(jpeg, c.repeats);
    ImageSize size;
    ASSERT_EQ(ImageDecodeSize(ImageFormat_JPEG, encoded.data(), encoded.size(), &size), 0);
    u8* pixels = nullptr;
    EXPECT_EQ(ImageDecode(ImageFormat_JPEG, encoded.data(), encoded.size(), ImagePixelKind_RGBA,
                          size, &pixels),
              c.result);
    ImageDecodeFree(pixels);
  }
}

// Damaged images are refused or decoded, never read or written out of bounds (the sanitizer builds
// watch) and never leak.
TEST_F(ImageDecodeTest, DamagedImages) {
  // What the texture code would refuse before decoding anyway: a damaged header can announce any
  // size.
  alloc.refuseFrom = 16 << 20;
  u64 state = 0x9E3779B97F4A7C15;
  auto next = [&state](u64 bound) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state % bound;
  };
  for (const Fixture& f : Fixtures()) {
    SCOPED_TRACE(f.name);
    for (int round = 0; round < 300; round++) {
      Bytes damaged = f.encoded;
      for (u64 changes = 1 + next(4); changes > 0; changes--)
        damaged[next(damaged.size())] = (u8)next(256);
      if (round % 3 == 0) damaged.resize(next(damaged.size()));
      Decoded d = Decode(damaged, round % 2 ? ImagePixelKind_BGRA : ImagePixelKind_RGBA);
      if (d.sizeResult != 0) {
        EXPECT_EQ(d.sizeResult, ZVSysErr_INVALID);
      } else if (d.result != 0) {
        EXPECT_TRUE(d.result == ZVSysErr_INVALID || d.result == ZVSysErr_NO_MEM) << d.result;
      }
      ASSERT_TRUE(alloc.live.empty()) << "round " << round;
    }
  }
}

} // namespace
