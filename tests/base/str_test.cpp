/*
 * Tests slice equality, owned strings built from slices and reassigned, hex appended to growable
 * byte arrays (including arrays that start in inline storage), and UTF-8 validation.
 * RecordingAllocator passes every call on to the general-purpose allocator. On the way it records
 * each requested size and, when fail is set, refuses requests. Because the memory comes from
 * gZVMemGPA, blocks it granted can also be freed directly with gZVMemGPA.
 */
#include "zv/str.h"

#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

namespace {

// The general-purpose allocator with a record of every request, and a switch that fails them.
struct RecordingAllocator {
  // First member, so the allocator pointer handed to the library converts back to the whole record
  // in Impl.
  ZVMemAllocator base;
  std::vector<u64> requests; // sizes asked for (allocations and resizes)
  bool fail = false;

  RecordingAllocator() : base{Impl} {}

  static void* Impl(const ZVMemAllocator* ma, void* block, u64* size, u32 flags) {
    RecordingAllocator* self = (RecordingAllocator*)ma;
    // Calls with no size, or a size of zero, are neither recorded nor refused.
    if (size && *size) {
      self->requests.push_back(*size);
      if (self->fail) return nullptr;
    }
    return gZVMemGPA.impl(&gZVMemGPA, block, size, flags);
  }
};

TEST(MemEq, LengthsFirstThenBytes) {
  EXPECT_TRUE(ZVMemEq(nullptr, 0, nullptr, 0));
  EXPECT_TRUE(ZVMemEq("abc", 0, "xyz", 0));
  // Different lengths never reach the bytes: these pointers would fault.
  EXPECT_FALSE(ZVMemEq((const void*)8, 3, (const void*)16, 4));
  const char* same = "same";
  EXPECT_TRUE(ZVMemEq(same, 4, same, 4));
  EXPECT_TRUE(ZVMemEq("abcd", 4, std::string("abcd").c_str(), 4));
  EXPECT_FALSE(ZVMemEq("abcd", 4, "abce", 4));
}

TEST(StrFromSlice, CopiesAndTerminates) {
  RecordingAllocator ma;
  // 5 bytes are copied, and 6 are requested for the terminator.
  ZVStr s = ZVStrFromSlice(&ma.base, "hello world", 5);
  ASSERT_NE(s.ptr, nullptr);
  EXPECT_EQ(s.len, 5u);
  EXPECT_STREQ(s.ptr, "hello");
  EXPECT_EQ(ma.requests, std::vector<u64>{6});
  ZVMemFree(&ma.base, s.ptr);

  // An empty slice still yields an allocated, terminated empty string.
  ZVStr empty = ZVStrFromSlice(&ma.base, nullptr, 0);
  ASSERT_NE(empty.ptr, nullptr);
  EXPECT_STREQ(empty.ptr, "");
  ZVMemFree(&ma.base, empty.ptr);

  ma.fail = true;
  ZVStr failed = ZVStrFromSlice(&ma.base, "abc", 3);
  EXPECT_EQ(failed.ptr, nullptr);
  EXPECT_EQ(failed.len, 0u);
}

// The block is kept only when the new length is shorter and at most 64 bytes shorter: 74 to 10
// keeps it, while 75 to 10, 10 to 10 and any growth request newLen + 1.
TEST(StrAssignFromSlice, KeepsTheBlockOnlyForAShrinkOfAtMost64Bytes) {
  const struct {
    u64 oldLen, newLen;
    bool keeps;
  } cases[] = {
      {70, 10, true},  {74, 10, true},  {11, 10, true}, {75, 10, false},
      {80, 10, false}, {10, 10, false}, {5, 10, false}, {0, 10, false},
  };
  std::string source(100, 's');
  for (const auto& c : cases) {
    RecordingAllocator ma;
    ZVStr s = ZVStrFromSlice(&ma.base, std::string(c.oldLen, 'o').c_str(), c.oldLen);
    ASSERT_NE(s.ptr, nullptr);
    ma.requests.clear();
    ASSERT_TRUE(ZVStrAssignFromSlice(&s, &ma.base, source.c_str(), c.newLen));
    EXPECT_EQ(ma.requests, c.keeps ? std::vector<u64>{} : std::vector<u64>{c.newLen + 1})
        << c.oldLen << " -> " << c.newLen;
    EXPECT_EQ(s.len, c.newLen);
    EXPECT_EQ(std::string(s.ptr), source.substr(0, c.newLen));
    ZVMemFree(&ma.base, s.ptr);
  }
}

TEST(StrAssignFromSlice, OntoAnEmptyRecordAndOnFailure) {
  RecordingAllocator ma;
  // An empty record with a null pointer is accepted as the thing being assigned.
  ZVStr s = {nullptr, 0};
  ASSERT_TRUE(ZVStrAssignFromSlice(&s, &ma.base, "abc", 3));
  EXPECT_STREQ(s.ptr, "abc");

  // A refused allocation must leave the old string, its pointer and its length untouched.
  ma.fail = true;
  char* before = s.ptr;
  EXPECT_FALSE(ZVStrAssignFromSlice(&s, &ma.base, "longer text", 11));
  EXPECT_EQ(s.ptr, before);
  EXPECT_EQ(s.len, 3u);
  EXPECT_STREQ(s.ptr, "abc");
  ZVMemFree(&gZVMemGPA, s.ptr);
}

// Each byte becomes two lowercase digits, high nibble first: 0xAB gives "ab".
TEST(BufAppendHex, LowerCaseHighNibbleFirst) {
  ZVAnyArray buf = {};
  const u8 bytes[] = {0x00, 0xAB};
  ASSERT_TRUE(ZVBufAppendHex(&buf, &gZVMemGPA, bytes, 2));
  const u8 more[] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xCD, 0xEF, 0xFF};
  ASSERT_TRUE(ZVBufAppendHex(&buf, &gZVMemGPA, more, sizeof more));
  EXPECT_EQ(std::string((char*)buf.ptr, buf.len), "00ab0123456789cdefff");
  ZVAnyArrayFree(&buf, 1, &gZVMemGPA);
}

TEST(BufAppendHex, NothingToAppendAndFailuresLeaveTheBufferAlone) {
  RecordingAllocator ma;
  ZVAnyArray buf = {};
  // Appending zero bytes allocates nothing and leaves the pointer null.
  EXPECT_TRUE(ZVBufAppendHex(&buf, &ma.base, "x", 0));
  EXPECT_EQ(buf.ptr, nullptr);
  EXPECT_TRUE(ma.requests.empty());
  // 2n does not fit 64 bits.
  EXPECT_FALSE(ZVBufAppendHex(&buf, &ma.base, "x", (U64_MAX / 2) + 1));
  // The doubled length overflows, so the call fails before any request.
  EXPECT_TRUE(ma.requests.empty());
  ma.fail = true;
  EXPECT_FALSE(ZVBufAppendHex(&buf, &ma.base, "\x12", 1));
  EXPECT_EQ(buf.ptr, nullptr);
  EXPECT_EQ(buf.len, 0u);
  EXPECT_EQ(buf.cap, 0u);
}

// The record is marked inline by pointing at storage that ends where the record begins.
TEST(BufAppendHex, InlineStorageIsUsedThenCopiedOut) {
  // Inline storage ends where the record begins.
  struct {
    alignas(8) char storage[8];
    ZVAnyArray buf;
  } holder = {{}, {holder.storage, 0, 8}};
  ASSERT_TRUE(ZVAnyArrayIsInline(&holder.buf, 1));
  // Four bytes make exactly eight hex digits, which fill the inline storage.
  ASSERT_TRUE(ZVBufAppendHex(&holder.buf, &gZVMemGPA, "\xde\xad\xbe\xef", 4));
  EXPECT_EQ(holder.buf.ptr, holder.storage);
  // Ten digits do not fit in 8 bytes, so the contents move to a heap block.
  ASSERT_TRUE(ZVBufAppendHex(&holder.buf, &gZVMemGPA, "\x01", 1));
  EXPECT_NE(holder.buf.ptr, holder.storage);
  EXPECT_EQ(std::string((char*)holder.buf.ptr, holder.buf.len), "deadbeef01");
  ZVAnyArrayFree(&holder.buf, 1, &gZVMemGPA);
}

} // namespace

// A complete, well-formed sequence gives its length of 1 to 4; a truncated, overlong, surrogate or
// out-of-range sequence gives 0.
TEST(Utf8, SequenceLengthsAndRejections) {
  struct Row {
    const char* bytes;
    u64 len;
    u32 expected;
  };
  static const Row rows[] = {
      {"", 0, 0},
      {"a", 1, 1},
      {"\0", 1, 1},               // NUL is a character like any other
      {"\xC3\xA9", 2, 2},         // é
      {"\xE2\x82\xAC", 3, 3},     // €
      {"\xF0\x9F\x98\x80", 4, 4}, // 😀
      {"\xF4\x8F\xBF\xBF", 4, 4}, // U+10FFFF
      {"\xC3", 1, 0},             // truncated
      {"\xE2\x82", 2, 0},
      {"\x80", 1, 0},     // a continuation byte alone
      {"\xC0\xAF", 2, 0}, // overlong
      {"\xE0\x80\xAF", 3, 0},
      {"\xED\xA0\x80", 3, 0},     // a surrogate
      {"\xF4\x90\x80\x80", 4, 0}, // past U+10FFFF
      {"\xF8\x88\x80\x80\x80", 5, 0},
      {"\xC3\x28", 2, 0}, // a lead byte without its continuation
  };
  for (const Row& row : rows)
    EXPECT_EQ(ZVUtf8SequenceLength(row.bytes, row.len), row.expected)
        << testing::PrintToString(std::string(row.bytes, row.len));
}

// ZVUtf8IsValid requires the whole slice to be well-formed.
TEST(Utf8, WholeSlices) {
  EXPECT_TRUE(ZVUtf8IsValid("", 0));
  EXPECT_TRUE(ZVUtf8IsValid("h\xC3\xA9llo", 6));
  EXPECT_TRUE(ZVUtf8IsValid("ab\0cd", 5));
  EXPECT_FALSE(ZVUtf8IsValid("h\xC3\xA9llo", 2)); // cut inside é
  EXPECT_FALSE(ZVUtf8IsValid("abc\xFF", 4));
  // Where the well-formed part ends, also past and inside a run of ASCII read eight at a time.
  EXPECT_EQ(ZVUtf8ValidPrefix("abcdefghij\xC3\xA9k\xFF"
                              "mn",
                              15),
            13u);
  // "abcdefghij" is 10 bytes, é adds 2 and "k" 1, so the prefix of the first case ends at 13, at
  // the 0xFF; here it ends at 4, at the lone continuation byte.
  EXPECT_EQ(ZVUtf8ValidPrefix("abcd\x80"
                              "fghijklm",
                              13),
            4u);
  // A sequence cut short at the end of the slice is not counted.
  EXPECT_EQ(ZVUtf8ValidPrefix("abcdefgh\xE2\x82", 10), 8u);
}
