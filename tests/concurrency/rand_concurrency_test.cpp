#include "zv/rand.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

namespace {

// Every call takes a step of its own: together the threads draw exactly the values one thread
// would have drawn from the same seed, none twice.
TEST(RandConcurrency, ThreadsShareOneSequenceWithoutRepeats) {
  constexpr int kThreads = 4, kPerThread = 20000;
  ZVRandSeed(7);
  std::vector<u64> sequential(kThreads * kPerThread);
  for (u64& v : sequential)
    v = ZVRand();

  ZVRandSeed(7);
  std::vector<std::vector<u64>> drawn(kThreads, std::vector<u64>(kPerThread));
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; i++) {
    threads.emplace_back([&drawn, i] {
      for (u64& v : drawn[i])
        v = ZVRand();
    });
  }
  for (std::thread& t : threads)
    t.join();

  std::vector<u64> all;
  for (const auto& d : drawn)
    all.insert(all.end(), d.begin(), d.end());
  std::sort(all.begin(), all.end());
  std::sort(sequential.begin(), sequential.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
  EXPECT_EQ(all, sequential);
}

} // namespace
