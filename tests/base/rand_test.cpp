/*
 * Checks that the generator steps exactly like wyrand started from the value given to ZVRandSeed,
 * that reseeding replays the same values, and that a never-seeded state holds the address of the
 * state variable itself.
 */
#include "zv/rand.h"

#include <gtest/gtest.h>

#include <wyhash/wyhash.h>

#include <string>

namespace {

TEST(Rand, FollowsWyrandFromTheSeed) {
  for (u64 seed : std::initializer_list<u64>{0, 1, 0xdeadbeef, 0x0123456789abcdef, UINT64_MAX}) {
    ZVRandSeed(seed);
    uint64_t oracle = seed;
    for (int step = 0; step < 1000; step++) {
      ASSERT_EQ(ZVRand(), wyrand(&oracle)) << "seed " << seed << " step " << step;
    }
  }
}

TEST(Rand, ReseedingRepeatsTheSequence) {
  ZVRandSeed(42);
  u64 first[8];
  for (u64& v : first)
    v = ZVRand();
  ZVRandSeed(42);
  for (u64 v : first)
    EXPECT_EQ(ZVRand(), v);
}

TEST(RandDeathTest, UnseededStateHoldsItsOwnAddress) {
  // A fresh process: the other tests here seed the generator.
  std::string style = GTEST_FLAG_GET(death_test_style);
  // The threadsafe style runs the child from a fresh start of the test binary, so earlier tests'
  // seeding cannot show in it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(exit(gZVRandState == (u64)(uintptr_t)&gZVRandState ? 0 : 1),
              ::testing::ExitedWithCode(0), "");
  GTEST_FLAG_SET(death_test_style, style);
}

} // namespace
