// What the image decoding tests share: the decode allocator they watch, decoding through the
// facility's two calls, and the bytes fixtures are made of.
#pragma once

#include "render/image_decode.h"
#include "zv/err.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <type_traits>
#include <vector>

namespace zv {

using Bytes = std::vector<u8>;

struct Pixel {
  u8 r, g, b, a;
};

// The decode allocator for these tests: refuses requests from a size on, remembers the largest
// request, keeps the live blocks, and fills memory it is not asked to clear so that texels a
// decoder leaves unwritten show.
struct DecodeAllocator {
  // ma must be the first member, because Impl turns the ZVMemAllocator pointer it receives back
  // into the whole DecodeAllocator; the static_assert below keeps the layout that puts ma at
  // offset 0.
  ZVMemAllocator ma{Impl};
  u64 refuseFrom = U64_MAX;
  u64 largest = 0;
  std::vector<void*> live;

  // Returns false for a block that is not live, so Impl can report a free of a block it never
  // handed out.
  bool Forget(void* block) {
    auto it = std::find(live.begin(), live.end(), block);
    if (it == live.end()) return false;
    live.erase(it);
    return true;
  }

  static void* Impl(const ZVMemAllocator* ma, void* block, u64* size, u32 flags) {
    auto* self = reinterpret_cast<DecodeAllocator*>(const_cast<ZVMemAllocator*>(ma));
    // A null or zero size is a free: the block is struck from live and then passed to the general
    // allocator.
    u64 request = size ? *size : 0;
    if (request == 0) {
      if (block && !self->Forget(block)) ADD_FAILURE() << "freed a block it never made";
      return gZVMemGPA.impl(&gZVMemGPA, block, size, flags);
    }
    self->largest = std::max(self->largest, request);
    // A refused fresh allocation reports a size of 0. A refused resize leaves the old block live
    // and unchanged.
    if (request >= self->refuseFrom) {
      if (!block) *size = 0;
      return nullptr;
    }
    // Only the bytes past the old block's usable size are filled. For example, growing a block
    // whose usable size is 16 to 64 bytes fills bytes 16 to 63 with 0xA5 and keeps the first 16.
    u64 before = block ? __zv_malloc_usable_size(block) : 0;
    void* result = gZVMemGPA.impl(&gZVMemGPA, block, size, flags);
    if (!result) return nullptr;
    // A resize may move the block, so the old pointer is dropped before the new one is recorded.
    if (block) self->Forget(block);
    self->live.push_back(result);
    if (!(flags & ZVMemFlag_ZERO) && *size > before)
      memset((u8*)result + before, 0xA5, *size - before);
    return result;
  }
};
static_assert(std::is_standard_layout_v<DecodeAllocator>, "ma must be at offset 0");

class ImageDecodeTest : public testing::Test {
protected:
  void SetUp() override { ImageDecodeSetAllocatorForTest(&alloc.ma); }
  // The decoder is unhooked before live is checked. Any block still listed was never freed.
  void TearDown() override {
    ImageDecodeSetAllocatorForTest(nullptr);
    EXPECT_TRUE(alloc.live.empty()) << alloc.live.size() << " blocks left";
  }
  DecodeAllocator alloc;
};

inline void PutU32Le(Bytes& out, u32 v) {
  for (int i = 0; i < 4; i++)
    out.push_back((u8)(v >> (8 * i)));
}
inline void PutU32Be(Bytes& out, u32 v) {
  for (int i = 3; i >= 0; i--)
    out.push_back((u8)(v >> (8 * i)));
}

inline u32 Crc32(const u8* data, size_t length) {
  u32 crc = 0xFFFFFFFF;
  for (size_t i = 0; i < length; i++) {
    crc ^= data[i];
    for (int bit = 0; bit < 8; bit++)
      crc = (crc >> 1) ^ (0xEDB88320 & (0u - (crc & 1)));
  }
  return ~crc;
}

// A PNG chunk of the type and data, appended with its length and CRC.
inline void AppendPngChunk(Bytes& png, const char* type, const Bytes& data) {
  PutU32Be(png, (u32)data.size());
  // The CRC covers the chunk type and data but not the length, so the checksum starts after the
  // length.
  size_t chunk = png.size();
  png.insert(png.end(), type, type + 4);
  png.insert(png.end(), data.begin(), data.end());
  PutU32Be(png, Crc32(png.data() + chunk, png.size() - chunk));
}

// The PNG signature and an IHDR chunk: 8-bit RGBA unless told.
inline Bytes PngStart(u32 width, u32 height, u8 depth = 8, u8 colour = 6, u8 interlace = 0) {
  Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  Bytes header;
  PutU32Be(header, width);
  PutU32Be(header, height);
  header.insert(header.end(), {depth, colour, 0, 0, interlace});
  AppendPngChunk(png, "IHDR", header);
  return png;
}

// raw as a zlib stream of stored blocks, uncompressed.
inline Bytes ZlibStored(const Bytes& raw) {
  Bytes out = {0x78, 0x01};
  size_t at = 0;
  // The do-while writes one empty final block when raw is empty. Otherwise it writes blocks of at
  // most 65535 bytes: 70000 bytes become 65535 and 4465, and only the second is marked last.
  do {
    size_t count = std::min<size_t>(raw.size() - at, 65535);
    bool last = at + count == raw.size();
    out.insert(out.end(), {(u8)last, (u8)count, (u8)(count >> 8), (u8)~count, (u8)(~count >> 8)});
    out.insert(out.end(), raw.begin() + (i64)at, raw.begin() + (i64)(at + count));
    at += count;
  } while (at < raw.size());
  // This is the Adler-32 of the uncompressed bytes, stored big-endian after the blocks.
  u32 a = 1, b = 0;
  for (u8 byte : raw) {
    a = (a + byte) % 65521;
    b = (b + a) % 65521;
  }
  PutU32Be(out, b << 16 | a);
  return out;
}

struct Decoded {
  // Both results start nonzero, so when the size step fails, result still reads as a failure
  // without ImageDecode being called.
  i32 sizeResult = 1;
  ImageSize size{};
  i32 result = 1;
  Bytes pixels;
};

inline Decoded Decode(const Bytes& encoded, ImagePixelKind kind) {
  Decoded out;
  ImageFormat format = ImageFormatOf(encoded.data(), encoded.size());
  out.sizeResult = ImageDecodeSize(format, encoded.data(), encoded.size(), &out.size);
  if (out.sizeResult != 0) return out;
  u8* pixels = nullptr;
  out.result = ImageDecode(format, encoded.data(), encoded.size(), kind, out.size, &pixels);
  if (out.result == 0) {
    // The product is widened to u64 before multiplying, so a large width times height does not
    // wrap in 32 bits.
    out.pixels.assign(pixels, pixels + (u64)out.size.width * out.size.height * 4);
    ImageDecodeFree(pixels);
  } else {
    // After a failed decode, the output pointer must still be null.
    EXPECT_EQ(pixels, nullptr);
  }
  return out;
}

inline Bytes Expected(const std::vector<Pixel>& pixels, ImagePixelKind kind) {
  Bytes out;
  for (const Pixel& p : pixels) {
    if (kind == ImagePixelKind_RGBA)
      out.insert(out.end(), {p.r, p.g, p.b, p.a});
    else
      out.insert(out.end(), {p.b, p.g, p.r, p.a});
  }
  return out;
}

inline void ExpectPixels(const Bytes& actual, const Bytes& expected, int tolerance) {
  ASSERT_EQ(actual.size(), expected.size());
  // A tolerance of 0 compares the whole vectors at once. Otherwise each byte is checked, and the
  // test stops at the first byte out of range: with tolerance 3, 197 against 200 passes and 196
  // fails.
  if (tolerance == 0) {
    EXPECT_EQ(actual, expected);
    return;
  }
  for (size_t i = 0; i < actual.size(); i++)
    ASSERT_LE(abs((int)actual[i] - (int)expected[i]), tolerance)
        << "byte " << i << " (pixel " << i / 4 << ")";
}

} // namespace zv
