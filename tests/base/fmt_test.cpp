#include "zv/fmt.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

TEST(Snprintf, TruncationWritesWhatFitsAndReturnsTheFullLength) {
  char buf[4];
  EXPECT_EQ(ZVSnprintf(buf, sizeof buf, "%d", 12345), 5);
  EXPECT_STREQ(buf, "123");
  char one[1] = {'x'};
  EXPECT_EQ(ZVSnprintf(one, 1, "abc"), 3);
  EXPECT_EQ(one[0], '\0');
}

TEST(Snprintf, NullBufferWithCountZeroOnlyMeasures) {
  EXPECT_EQ(ZVSnprintf(nullptr, 0, "%s-%05d", "abc", 42), 9);
  const char* empty = "";
  EXPECT_EQ(ZVSnprintf(nullptr, 0, empty), 0);
}

TEST(Snprintf, CountZeroOrNegativeWritesNothing) {
  char buf[8];
  memset(buf, '#', sizeof buf);
  EXPECT_EQ(ZVSnprintf(buf + 4, 0, "%s", "abcdef"), 6);
  EXPECT_EQ(ZVSnprintf(buf + 4, -5, "%s", "abcdef"), 6);
  for (char c : buf)
    EXPECT_EQ(c, '#');
}

// Where the C library and the formatter agree (%p, for one, differs: the formatter prints all 16
// digits without "0x").
TEST(Snprintf, ConversionsMatchTheCLibrary) {
  const char* fmt = "%s|%5d|%-4u|%llx|%08.3f|%c|%%|%.2s|%+d|%lld|%e";
  char ours[128], theirs[128];
  int a = ZVSnprintf(ours, sizeof ours, fmt, "name", -42, 7u, 0xdeadbeefcafeull, 3.14159, 'z',
                     "truncated", 5, (long long)INT64_MIN, 12345.678);
  int b = snprintf(theirs, sizeof theirs, fmt, "name", -42, 7u, 0xdeadbeefcafeull, 3.14159, 'z',
                   "truncated", 5, (long long)INT64_MIN, 12345.678);
  EXPECT_EQ(a, b);
  EXPECT_STREQ(ours, theirs);
}

// Outputs longer than the formatter's 512-byte chunk, into buffers on either side of the size at
// which it starts writing straight into the caller's buffer.
TEST(Snprintf, LongOutputsAcrossChunksForEveryCapacity) {
  std::string piece(300, 'p');
  for (int capacity : {1, 2, 100, 511, 512, 513, 514, 700, 1024, 1100, 1500, 1700, 4000}) {
    // Bytes past the capacity must stay untouched.
    std::vector<char> ours(capacity + 64, '#'), theirs(capacity + 64, '#');
    const char* fmt = "%s[%d]%s<%0600d>%s.";
    int a =
        ZVSnprintf(ours.data(), capacity, fmt, piece.c_str(), 1, piece.c_str(), 2, piece.c_str());
    int b =
        snprintf(theirs.data(), capacity, fmt, piece.c_str(), 1, piece.c_str(), 2, piece.c_str());
    EXPECT_EQ(a, b) << capacity;
    EXPECT_EQ(ours, theirs) << capacity;
  }
}

TEST(Snprintf, LengthPastI32MaxSaturates) {
  // Widths passed at run time: the compiler refuses such constants.
  volatile int huge = 2000000000, largest = I32_MAX;
  EXPECT_EQ(ZVSnprintf(nullptr, 0, "%*s%*s", huge, "a", huge, "b"), I32_MAX);
  char buf[16];
  EXPECT_EQ(ZVSnprintf(buf, sizeof buf, "%s%*s", "head", largest, "b"), I32_MAX);
  EXPECT_STREQ(buf, "head           ");
}

} // namespace
