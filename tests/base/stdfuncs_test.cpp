// These calls bind to the base library's own definitions: the test executable links them in, and
// going through volatile pointers keeps the compiler from folding the calls itself.
#include "zv/stdfuncs.h"

#include <gtest/gtest.h>

#include <math.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

// Declared here so the test can call the stack-protector failure handler directly.
extern "C" void __stack_chk_fail(void);

namespace {

using ::testing::KilledBySignal;

size_t (*volatile gStrlen)(const char*) = strlen;
int (*volatile gMemcmp)(const void*, const void*, size_t) = memcmp;
float (*volatile gRoundf)(float) = roundf;
float (*volatile gFloorf)(float) = floorf;
float (*volatile gCeilf)(float) = ceilf;
float (*volatile gAtan2f)(float, float) = atan2f;

// A page followed by an inaccessible one: a read past a string ending there faults.
struct GuardedPage {
  char* page;
  size_t size;
  // Maps two pages and makes the second inaccessible, so any read past the first page's last byte
  // faults.
  GuardedPage() {
    size = (size_t)sysconf(_SC_PAGESIZE);
    page =
        (char*)mmap(nullptr, 2 * size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    mprotect(page + size, size, PROT_NONE);
  }
  ~GuardedPage() { munmap(page, 2 * size); }
};

// The string always ends on the page's last byte, so a strlen that reads beyond the word holding
// the terminator reaches the guard page.
TEST(Strlen, EveryAlignmentAndLengthEndingAgainstAnUnmappedPage) {
  GuardedPage guard;
  ASSERT_NE(guard.page, MAP_FAILED);
  memset(guard.page, 'a', guard.size);
  char* end = guard.page + guard.size - 1; // the terminator's byte, the page's last
  *end = '\0';
  for (size_t len = 0; len < 40; len++) {
    for (size_t shift = 0; shift < 8; shift++) {
      // The string starts at every alignment, and so its terminator sits at every word offset.
      char* s = end - len - shift;
      // Each pass writes its own terminator and restores 'a' afterwards, including on the page's
      // last byte when shift is 0.
      s[len] = '\0';
      EXPECT_EQ(gStrlen(s), len) << "len " << len << " shift " << shift;
      s[len] = 'a';
    }
  }
}

// Every other byte has its top bit set, 0x80 and then 0xff, the bytes a word-wide zero-byte test
// can mistake for zero.
TEST(Strlen, ZeroBytesInsideAWordAndHighBytes) {
  alignas(8) char text[32];
  memset(text, 0x80, sizeof text);
  for (size_t at = 0; at < 24; at++) {
    text[at] = '\0';
    for (size_t from = 0; from <= at; from++)
      EXPECT_EQ(gStrlen(text + from), at - from);
    // Each earlier terminator position becomes 0xff, so later strings run over both high values.
    text[at] = (char)0xff;
  }
}

// The result is the difference of the first unequal bytes taken as unsigned: 0xff - 0x01 = 254 and
// 0x01 - 0x80 = -127.
TEST(Memcmp, DifferenceOfTheFirstUnequalBytesAsUnsigned) {
  EXPECT_EQ(gMemcmp("a", "b", 1), -1);
  EXPECT_EQ(gMemcmp("b", "a", 1), 1);
  EXPECT_EQ(gMemcmp("same", "same", 4), 0);
  EXPECT_EQ(gMemcmp("abc", "abd", 2), 0);
  EXPECT_EQ(gMemcmp("x", "y", 0), 0);
  EXPECT_EQ(gMemcmp("\xff", "\x01", 1), 254);
  EXPECT_EQ(gMemcmp("ab\x01", "ab\x80", 3), 1 - 128);
}

// 0.49999997f must give 0, not 1, and large inputs, including ones beyond the i32 range such as
// 3e9, come back unchanged.
TEST(Roundf, HalvesAwayFromZeroAndLargeValuesUnchanged) {
  const struct {
    float in, out;
  } cases[] = {
      {0.0f, 0.0f},
      {0.4f, 0.0f},
      {0.5f, 1.0f},
      {-0.5f, -1.0f},
      {2.5f, 3.0f},
      {-2.5f, -3.0f},
      {1.4f, 1.0f},
      {-1.6f, -2.0f},
      {0.49999997f, 0.0f},
      {-0.49999997f, 0.0f},
      {8388609.0f, 8388609.0f},
      {-8388609.0f, -8388609.0f},
      {16777215.0f, 16777215.0f},
      {4194304.5f, 4194305.0f},
      {2147483520.0f, 2147483520.0f},
      {-2147483520.0f, -2147483520.0f},
      {3e9f, 3e9f},
      {-3e9f, -3e9f},
      {INFINITY, INFINITY},
      {-INFINITY, -INFINITY},
  };
  for (const auto& c : cases)
    EXPECT_EQ(gRoundf(c.in), c.out) << c.in;
  EXPECT_TRUE(isnan(gRoundf(NAN)));
}

// Checked with signbit because -0.0f compares equal to 0.0f.
TEST(Roundf, ZeroAndSmallNegativesComeBackPositive) {
  for (float in : {-0.0f, -0.4f, -0.1f, 0.2f}) {
    float out = gRoundf(in);
    EXPECT_EQ(out, 0.0f) << in;
    EXPECT_FALSE(signbit(out)) << in;
  }
}

// The sign bit is cleared on -0.0 and on NaN as well.
TEST(AbsF32, ClearsTheSignBit) {
  EXPECT_EQ(ZVAbsF32(-3.5f), 3.5f);
  EXPECT_EQ(ZVAbsF32(3.5f), 3.5f);
  EXPECT_FALSE(signbit(ZVAbsF32(-0.0f)));
  EXPECT_EQ(ZVAbsF32(-INFINITY), INFINITY);
  EXPECT_TRUE(isnan(ZVAbsF32(-NAN)));
  EXPECT_FALSE(signbit(ZVAbsF32(-NAN)));
}

// Each of these calls reports "not implemented" with its own function name and a line in
// stdfuncs.cpp, then traps.
TEST(StdfuncsDeathTest, UnimplementedMathStopsWithItsOwnName) {
  EXPECT_EXIT(gFloorf(1.5f), KilledBySignal(SIGTRAP),
              "^\npanic: not implemented\nin floorf at .*stdfuncs\\.cpp:[0-9]+");
  EXPECT_EXIT(gCeilf(1.5f), KilledBySignal(SIGTRAP),
              "^\npanic: not implemented\nin ceilf at .*stdfuncs\\.cpp:[0-9]+");
  EXPECT_EXIT(gAtan2f(1.0f, 2.0f), KilledBySignal(SIGTRAP),
              "^\npanic: not implemented\nin atan2f at .*stdfuncs\\.cpp:[0-9]+");
}

// The pattern matches only empty output: the trap comes with no report at all.
TEST(StdfuncsDeathTest, StackCheckFailureTrapsWithoutAReport) {
  EXPECT_EXIT(__stack_chk_fail(), KilledBySignal(SIGTRAP), "^$");
}

} // namespace
