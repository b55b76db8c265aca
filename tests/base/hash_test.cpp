/*
 * Pins the hash and its mixing step to fixed 64-bit answers: published values, a known-answer
 * table over many lengths of a deterministic byte pattern, a check that the start address leaves
 * the result unchanged, and small products for the mix. A changed read, step or constant shows up
 * as a mismatch in one of these tables.
 */
#include "zv/hash.h"

#include <gtest/gtest.h>

#include <string.h>

#include <vector>

namespace {

// Input i of length n: byte k is (k * 131 + 7) mod 256.
std::vector<u8> Pattern(size_t n) {
  std::vector<u8> bytes(n);
  // The u8 cast does the mod 256: k = 2 gives 269, which is stored as 13.
  for (size_t k = 0; k < n; k++)
    bytes[k] = (u8)(k * 131 + 7);
  return bytes;
}

TEST(RapidHash, PublishedValues) {
  EXPECT_EQ(ZVHashRapidHash("hello", 5), 3327445792987248966ull);
  EXPECT_EQ(ZVHashRapidHash("hello world", 11), 3397907815814400320ull);
}

// Reference values from an independent implementation of rapidhash version 3 (rapidhash-js
// 3.0.0, seed 0), at every length where the algorithm changes path: the short reads, each of the
// 16-byte steps, and one, two and several 112-byte blocks.
TEST(RapidHash, KnownAnswersAcrossEveryPath) {
  const struct {
    size_t len;
    u64 hash;
  } cases[] = {
      {0, 0x0338dc4be2cecdaeull},    {1, 0x5c2caf7d68f06d3eull},    {2, 0x3efd241375a7eef6ull},
      {3, 0x453968562b8692e9ull},    {4, 0xcfa4da2476b6636eull},    {5, 0x5cf056b7d00d1aabull},
      {7, 0x891cac4198e0c8cdull},    {8, 0x7b06ccf26409e9bcull},    {9, 0x3c5082df9f9e8d98ull},
      {15, 0x7ed9bfa47676d5a2ull},   {16, 0x2a7a372c383b6b27ull},   {17, 0xf5896810dccb51a4ull},
      {31, 0x63c979b8ee0c3dbcull},   {32, 0xdbadd79a9a59c738ull},   {33, 0x169cdbdd63fdc35dull},
      {48, 0x236198ecde097648ull},   {49, 0xae5197cdff50d851ull},   {64, 0x6c55b63f9753a72full},
      {65, 0x2c2352a8d74bbf9dull},   {80, 0x1ab23f91ad456b9aull},   {81, 0xf7e29cbdfe7d69eeull},
      {96, 0xd7890cff89332bbeull},   {97, 0x409e000b7b6da8fcull},   {112, 0x710d7cc63a167a21ull},
      {113, 0xff65b963a2eb6fdbull},  {127, 0x67ba390efc601481ull},  {128, 0x5cd8708dd3fa9fd9ull},
      {200, 0x3f04dc071ef554f0ull},  {224, 0xb8e4f7c6687702a5ull},  {225, 0xe19212860084855full},
      {226, 0x8cd43de4cabf61baull},  {336, 0x1573c55f09c8158cull},  {337, 0x3486a91be9533557ull},
      {448, 0x23dfc796c862b58dull},  {449, 0x07cb86f036bad09dull},  {1000, 0xca6d1e56815672d2ull},
      {1024, 0xd0a3c53d4a64095dull}, {4096, 0x517d3a1b8ac48d71ull},
  };
  // Each case builds its pattern afresh, so its bytes depend only on its length, and the streamed
  // length names the failing path.
  for (const auto& c : cases) {
    std::vector<u8> bytes = Pattern(c.len);
    EXPECT_EQ(ZVHashRapidHash(bytes.data(), c.len), c.hash) << "length " << c.len;
  }
}

TEST(RapidHash, SameBytesAtAnyAlignmentHashTheSame) {
  std::vector<u8> bytes = Pattern(300);
  const u64 expected = ZVHashRapidHash(bytes.data(), bytes.size());
  // The eight spare bytes leave room for the copy at the largest offset: 7 + 300 ends at 307 of
  // 308. The 300 bytes span two full 112-byte blocks plus 76 bytes, so every stage reads from a
  // shifted start.
  std::vector<u8> shifted(bytes.size() + 8);
  for (size_t offset = 1; offset < 8; offset++) {
    memcpy(shifted.data() + offset, bytes.data(), bytes.size());
    EXPECT_EQ(ZVHashRapidHash(shifted.data() + offset, bytes.size()), expected) << offset;
  }
}

// The mix forms the 128-bit product and XORs its halves. For example, 3 × 5 = 15 has high half 0,
// and 2^32 × 2^32 = 2^64 has high half 1 and low half 0.
TEST(RapidMix, FoldsTheHighHalfOfTheProductIntoTheLow) {
  EXPECT_EQ(ZVHashRapidMix(0, 12345), 0u);
  EXPECT_EQ(ZVHashRapidMix(3, 5), 15u);
  // (2^64 - 1) * 2 = 2^65 - 2: high half 1, low half 2^64 - 2.
  EXPECT_EQ(ZVHashRapidMix(UINT64_MAX, 2), (UINT64_MAX - 1) ^ 1);
  EXPECT_EQ(ZVHashRapidMix(1ull << 32, 1ull << 32), 1u);
}

} // namespace
