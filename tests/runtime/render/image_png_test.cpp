// PNG decoding: libpng's pixels for every kind of PNG, what it makes of damage, and a cost bounded
// by what the file holds.
#include "image_decode_support.h"

#include <gtest/gtest.h>

#include <png.h>
#include <setjmp.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using namespace zv;

namespace {

// A PNG of unfiltered rows (each gets its filter byte 0) in one data chunk, after chunks.
Bytes Png(u32 width, u32 height, u8 depth, u8 colour, const std::vector<Bytes>& rows,
          const std::vector<std::pair<const char*, Bytes>>& chunks = {}) {
  Bytes png = PngStart(width, height, depth, colour);
  for (const auto& [type, data] : chunks)
    AppendPngChunk(png, type, data);
  Bytes raw;
  for (const Bytes& row : rows) {
    raw.push_back(0);
    raw.insert(raw.end(), row.begin(), row.end());
  }
  AppendPngChunk(png, "IDAT", ZlibStored(raw));
  AppendPngChunk(png, "IEND", {});
  return png;
}

// A zlib stream of 1 + 258 x copies zero bytes, 13 bits a copy: a zero, then copies of the 258
// bytes before with fixed codes.
Bytes ZlibZeros(u32 copies) {
  Bytes out = {0x78, 0x01};
  u32 bits = 0, count = 0;
  auto put = [&](u32 value, u32 width) { // low bit first
    for (u32 i = 0; i < width; i++) {
      bits |= ((value >> i) & 1) << count;
      if (++count == 8) out.push_back((u8)bits), bits = 0, count = 0;
    }
  };
  auto code = [&](u32 value, u32 width) { // Huffman codes go high bit first
    for (u32 i = width; i-- > 0;)
      put(value >> i, 1);
  };
  put(1, 1);     // the last block
  put(1, 2);     // fixed codes
  code(0x30, 8); // the literal 0
  for (u32 i = 0; i < copies; i++) {
    code(0xC5, 8); // length 258
    code(0, 5);    // distance 1
  }
  code(0, 7); // the end of the block
  if (count) out.push_back((u8)bits);
  u64 total = 1 + 258ull * copies;
  PutU32Be(out, (u32)(total % 65521) << 16 | 1);
  return out;
}

TEST_F(ImageDecodeTest, PngPixelsAsLibpngMakesThem) {
  struct Case {
    const char* name;
    Bytes png;
    std::vector<Pixel> pixels; // one row
  };
  const Case cases[] = {
      // Memory the decoder never wrote must not reach a texture: an index past the palette is
      // opaque black, as libpng has it.
      {"palette indices past PLTE",
       Png(4, 1, 8, 3, {{0, 1, 2, 255}}, {{"PLTE", {10, 20, 30, 40, 50, 60}}, {"tRNS", {128}}}),
       {{10, 20, 30, 128}, {40, 50, 60, 255}, {0, 0, 0, 255}, {0, 0, 0, 255}}},
      {"2-bit grey with a transparent level",
       Png(4, 1, 2, 0, {{0x1B}}, {{"tRNS", {0, 2}}}),
       {{0, 0, 0, 255}, {85, 85, 85, 255}, {170, 170, 170, 0}, {255, 255, 255, 255}}},
      {"16-bit RGBA scaled to 8 bits",
       Png(2, 1, 16, 6, {{0xFF, 0xFF, 0x00, 0x00, 0x80, 0x80, 0x12, 0x34, 0, 0, 0, 0, 0, 0, 0, 0}}),
       {{255, 0, 128, 18}, {0, 0, 0, 0}}},
      {"grey and alpha", Png(2, 1, 8, 4, {{7, 200, 250, 1}}), {{7, 7, 7, 200}, {250, 250, 250, 1}}},
      // Ancillary chunks are passed over unread, damaged or not.
      {"a text chunk with a bad CRC",
       [] {
         Bytes png = Png(1, 1, 8, 2, {{1, 2, 3}}, {{"tEXt", {'a', 0, 'b'}}});
         png[33 + 8 + 3] ^= 0xFF; // the text chunk's CRC
         return png;
       }(),
       {{1, 2, 3, 255}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Decoded d = Decode(c.png, ImagePixelKind_RGBA);
    ASSERT_EQ(d.sizeResult, 0);
    ASSERT_EQ(d.result, 0);
    ExpectPixels(d.pixels, Expected(c.pixels, ImagePixelKind_RGBA), 0);
  }
}

// What the file holds bounds what it costs: a header or a chunk length that announces more is
// refused before memory of the announced size is taken, and nothing inflates but the pixels.
TEST_F(ImageDecodeTest, PngsThatAnnounceMoreThanTheyHold) {
  Bytes small = Png(64, 64, 8, 6, std::vector<Bytes>(64, Bytes(256, 7)));
  auto idat = std::search(small.begin(), small.end(), std::begin("IDAT"), std::end("IDAT") - 1);
  size_t idatLength = (size_t)(idat - small.begin()) - 4;
  struct Case {
    const char* name;
    Bytes png;
    i32 result;
  };
  const Case cases[] = {
      {"a data chunk claiming 2 GiB",
       [&] {
         Bytes png(small.begin(), small.begin() + (i64)idatLength + 8 + 300);
         png[idatLength] = 0x7F;
         return png;
       }(),
       ZVSysErr_INVALID},
      {"8192 x 8192 in 16 bytes of data",
       [] {
         Bytes png = PngStart(8192, 8192);
         AppendPngChunk(png, "IDAT", ZlibStored(Bytes(16, 0)));
         AppendPngChunk(png, "IEND", {});
         return png;
       }(),
       ZVSysErr_INVALID},
      {"8192 x 8192 whose data chunk claims 2 GiB",
       [] {
         Bytes png = PngStart(8192, 8192);
         size_t lengthAt = png.size();
         AppendPngChunk(png, "IDAT", ZlibStored(Bytes(16, 0)));
         png[lengthAt] = 0x7F;
         return png;
       }(),
       ZVSysErr_INVALID},
      {"the rows cut after half", Bytes(small.begin(), small.begin() + (i64)small.size() / 2),
       ZVSysErr_INVALID},
      // Text and profiles are passed over unread: 26 KiB of text would inflate to 4 MiB.
      {"a compressed text chunk of 4 MiB",
       [] {
         Bytes text = {'a', 0, 0};
         Bytes zeros = ZlibZeros(16384);
         text.insert(text.end(), zeros.begin(), zeros.end());
         return Png(64, 64, 8, 6, std::vector<Bytes>(64, Bytes(256, 7)), {{"zTXt", text}});
       }(),
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    alloc.largest = 0;
    Decoded d = Decode(c.png, ImagePixelKind_RGBA);
    ASSERT_EQ(d.sizeResult, 0);
    EXPECT_EQ(d.result, c.result);
    EXPECT_LE(alloc.largest, 1u << 20);
  }
}

// Once the last row is in, what follows in the image data is read only a little way: enough for
// an ordinary end, whose checks still hold, but not a stream that would inflate on for up to 1032
// times the file's length. A damaged check past that point does not show.
TEST_F(ImageDecodeTest, PngDataPastTheLastRowIsReadOnlyALittle) {
  struct Case {
    const char* name;
    size_t extra; // stored bytes after the rows, in the same stream
    i32 result;
  };
  const Case cases[] = {
      {"16 bytes more", 16, ZVSysErr_INVALID},
      {"64 KiB more", 65536, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes raw;
    for (u32 y = 0; y < 2; y++)
      raw.insert(raw.end(), {0, 1, 2, 3, 4, 5, 6}); // filter byte and two RGB pixels
    raw.resize(raw.size() + c.extra);
    Bytes png = PngStart(2, 2, 8, 2);
    AppendPngChunk(png, "IDAT", ZlibStored(raw));
    png[png.size() - 1] ^= 0xFF; // the data chunk's CRC
    AppendPngChunk(png, "IEND", {});
    Decoded d = Decode(png, ImagePixelKind_RGBA);
    ASSERT_EQ(d.sizeResult, 0);
    EXPECT_EQ(d.result, c.result);
    if (c.result == 0)
      ExpectPixels(d.pixels, Bytes{1, 2, 3, 255, 4, 5, 6, 255, 1, 2, 3, 255, 4, 5, 6, 255}, 0);
  }
}

// libpng's working memory comes from the decode allocator too; when it runs out, so does the
// decode, whatever error libpng makes of it.
TEST_F(ImageDecodeTest, PngWorkingMemoryRefusedIsNoMem) {
  // 16 KiB of pixels; libpng's own state and zlib's 32 KiB window are refused.
  Bytes png = Png(1024, 4, 8, 6, std::vector<Bytes>(4, Bytes(4096, 7)));
  for (u64 refuseFrom : {1u, 20000u}) {
    SCOPED_TRACE(refuseFrom);
    ImageSize size{1024, 4};
    alloc.refuseFrom = refuseFrom;
    u8* pixels = nullptr;
    EXPECT_EQ(
        ImageDecode(ImageFormat_PNG, png.data(), png.size(), ImagePixelKind_RGBA, size, &pixels),
        ZVSysErr_NO_MEM);
    EXPECT_EQ(pixels, nullptr);
  }
}

// ---- Every PNG the machine has: the Go toolchain's image test data and what the installed
// packages ship. ----

Bytes ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  Bytes bytes(in ? (size_t)in.tellg() : 0);
  in.seekg(0);
  in.read((char*)bytes.data(), (std::streamsize)bytes.size());
  return in ? bytes : Bytes();
}

// libpng's own whole-image read, with no colour management, as R, G, B, A; empty when it
// refuses the file.
struct LibpngImage {
  u32 width = 0, height = 0;
  Bytes rgba;
};

struct LibpngSource {
  const Bytes* bytes;
  size_t at;
};

LibpngImage DecodeWithLibpng(const Bytes& bytes) {
  png_structp png = png_create_read_struct(
      PNG_LIBPNG_VER_STRING, nullptr, [](png_structp p, png_const_charp) { png_longjmp(p, 1); },
      [](png_structp, png_const_charp) {});
  png_infop info = png_create_info_struct(png);
  LibpngSource source = {&bytes, 0};
  // Made before libpng may jump back here, so that nothing is left behind when it does.
  LibpngImage out;
  Bytes stored;
  std::vector<png_bytep> rows;
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return {};
  }
  png_set_read_fn(png, &source, [](png_structp p, png_bytep to, size_t count) {
    auto* s = (LibpngSource*)png_get_io_ptr(p);
    if (s->bytes->size() - s->at < count) png_error(p, "short");
    memcpy(to, s->bytes->data() + s->at, count);
    s->at += count;
  });
  png_read_info(png, info);
  png_set_expand(png);
  png_set_scale_16(png);
  png_set_gray_to_rgb(png);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  out.width = png_get_image_width(png, info);
  out.height = png_get_image_height(png, info);
  size_t channels = png_get_channels(png, info), count = (size_t)out.width * out.height;
  stored.resize(count * channels);
  for (u32 y = 0; y < out.height; y++)
    rows.push_back(stored.data() + (size_t)y * out.width * channels);
  png_read_image(png, rows.data());
  png_destroy_read_struct(&png, &info, nullptr);
  out.rgba.resize(count * 4, 255);
  for (size_t i = 0; i < count; i++)
    memcpy(&out.rgba[i * 4], &stored[i * channels], channels);
  return out;
}

std::vector<std::filesystem::path> PngsUnder(const std::filesystem::path& root) {
  std::vector<std::filesystem::path> found;
  std::error_code error;
  auto options = std::filesystem::directory_options::skip_permission_denied;
  for (auto it = std::filesystem::recursive_directory_iterator(root, options, error);
       !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error))
    if (it->is_regular_file(error) && !it->is_symlink(error) && it->path().extension() == ".png")
      found.push_back(it->path());
  return found;
}

void ExpectEveryPngAsLibpng(const std::vector<std::filesystem::path>& files) {
  if (files.empty()) GTEST_SKIP() << "no PNG files here";
  int decoded = 0;
  for (const std::filesystem::path& path : files) {
    SCOPED_TRACE(path.string());
    Bytes bytes = ReadFile(path);
    LibpngImage reference = DecodeWithLibpng(bytes);
    Decoded d = Decode(bytes, ImagePixelKind_RGBA);
    if (reference.rgba.empty()) {
      EXPECT_TRUE(d.sizeResult != 0 || d.result != 0) << "libpng refuses it";
      continue;
    }
    ASSERT_EQ(d.sizeResult, 0);
    ASSERT_EQ(d.result, 0);
    EXPECT_EQ(d.size.width, reference.width);
    EXPECT_EQ(d.size.height, reference.height);
    EXPECT_TRUE(d.pixels == reference.rgba) << "pixels differ";
    decoded++;
  }
  printf("%d of %zu PNG files decoded as libpng decodes them\n", decoded, files.size());
}

TEST_F(ImageDecodeTest, TheGoToolchainsPngsDecodeAsLibpngDecodesThem) {
  ExpectEveryPngAsLibpng(PngsUnder(std::filesystem::path(ZV_GO_IMAGE_TESTDATA).parent_path()));
}

TEST_F(ImageDecodeTest, TheInstalledPackagesPngsDecodeAsLibpngDecodesThem) {
  ExpectEveryPngAsLibpng(PngsUnder("/usr/share"));
}

} // namespace
