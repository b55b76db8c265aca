// Reference counts shared between threads: retains and releases from many threads balance, exactly
// one release is the last, and it sees what every other holder wrote before letting go.
#include "text/fir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace zv;

namespace {

constexpr int kHolders = 8;

struct Shared {
  ObjectCount referenceCount;
  int written[kHolders]; // plain fields: each holder's last write before its release
};

TEST(ObjectCountConcurrency, ExactlyOneReleaseIsTheLastAndSeesEveryWrite) {
  for (int round = 0; round < 20; round++) {
    Shared shared = {};
    shared.referenceCount.store(kHolders);
    std::atomic<int> lasts{0};
    std::atomic<int> incomplete{0};
    std::vector<std::thread> threads;
    for (int h = 0; h < kHolders; h++) {
      threads.emplace_back([&, h] {
        for (int i = 0; i < 2000; i++) {
          ObjectRetain(&shared);
          EXPECT_FALSE(ObjectRelease(&shared));
        }
        shared.written[h] = h + 1;
        if (!ObjectRelease(&shared)) return;
        lasts++;
        for (int k = 0; k < kHolders; k++)
          if (shared.written[k] != k + 1) incomplete++;
      });
    }
    for (std::thread& t : threads)
      t.join();
    EXPECT_EQ(lasts.load(), 1) << "round " << round;
    EXPECT_EQ(incomplete.load(), 0) << "round " << round;
    EXPECT_EQ(shared.referenceCount.load(), 0);
  }
}

} // namespace
