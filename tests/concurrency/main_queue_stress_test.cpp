// The main queue from many producers: every block runs once on the UI thread, in each producer's
// order; sync returns its block's value; delayed blocks never run early.
#include "main_queue.h"
#include "objects/clock.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace zv;

namespace {

// A UI thread of the test's own: waits on the queue's descriptor and runs it until told to stop.
struct TestUIThread {
  std::thread thread;
  bool stop = false; // UI thread only

  TestUIThread() {
    thread = std::thread([this] {
      ThreadMarkUIThread();
      while (!stop) {
        u64 due = MainQueueRun();
        if (stop) break;
        u64 now = SysClockMonotonic();
        int timeoutMs = due == U64_MAX ? -1 : (int)((due > now ? due - now : 0) / 1000000 + 1);
        pollfd p = {MainQueueWakeFd(), POLLIN, 0};
        poll(&p, 1, timeoutMs);
      }
    });
  }
  ~TestUIThread() {
    MainQueueSync([](void* self) -> i64 { return ((TestUIThread*)self)->stop = true; }, this);
    thread.join();
  }
};

constexpr u32 kProducers = 8, kBlocks = 10000;

struct Progress {
  u32 next[kProducers] = {}; // UI thread only
  u32 outOfOrder = 0;
  u32 offUIThread = 0;
};
Progress gProgress;

void* Encode(u32 producer, u32 seq) {
  return (void*)(uintptr_t)(((u64)producer << 32) | seq);
}

void Record(void* context) {
  u32 producer = (u32)((uintptr_t)context >> 32), seq = (u32)(uintptr_t)context;
  if (!ThreadIsUIThread()) gProgress.offUIThread++;
  if (gProgress.next[producer] != seq) gProgress.outOfOrder++;
  gProgress.next[producer] = seq + 1;
}

i64 RecordAndAnswer(void* context) {
  Record(context);
  return (i64)(uintptr_t)context * 3;
}

TEST(MainQueueStress, EightProducersAsyncAndSyncRunInEachProducersOrder) {
  gProgress = {};
  TestUIThread ui;
  std::atomic<u32> wrongAnswers{0};
  std::vector<std::thread> producers;
  for (u32 p = 0; p < kProducers; p++) {
    producers.emplace_back([p, &wrongAnswers] {
      EXPECT_FALSE(ThreadIsUIThread());
      for (u32 seq = 0; seq < kBlocks; seq++) {
        // Every 64th block waits for its answer; the rest are queued.
        if (seq % 64 == 63) {
          if (MainQueueSync(RecordAndAnswer, Encode(p, seq)) != (i64)(uintptr_t)Encode(p, seq) * 3)
            wrongAnswers++;
        } else {
          MainQueueAsync(Record, Encode(p, seq));
        }
      }
    });
  }
  for (auto& t : producers)
    t.join();
  // Queued after every producer's last block, so it runs after all of them.
  Progress seen = {};
  MainQueueSync([](void* out) -> i64 { return *(Progress*)out = gProgress, 0; }, &seen);
  for (u32 p = 0; p < kProducers; p++)
    EXPECT_EQ(seen.next[p], kBlocks) << "producer " << p;
  EXPECT_EQ(seen.outOfOrder, 0u);
  EXPECT_EQ(seen.offUIThread, 0u);
  EXPECT_EQ(wrongAnswers.load(), 0u);
}

struct Delayed {
  u64 queuedAt; // just before the block was queued
  u64 delay;
  u64 queuedEnd; // just after: the queue took its due time in between
  u64 ranAt;
  u32 order;
};
u32 gRunOrder;

void RunDelayed(void* context) {
  Delayed* d = (Delayed*)context;
  d->ranAt = SysClockMonotonic();
  d->order = gRunOrder++;
}

TEST(MainQueueStress, DelayedBlocksRunNoEarlierThanDueAndInDueOrder) {
  gRunOrder = 0;
  TestUIThread ui;
  constexpr u64 kMs = 1000000;
  Delayed blocks[] = {{0, 200 * kMs}, {0, 0},        {0, 10 * kMs},
                      {0, 1 * kMs},   {0, 20 * kMs}, {0, 10 * kMs}};
  // The UI thread waits inside a block while the delayed ones are queued, so that it takes them
  // all at once, late.
  std::atomic<int> gate{0}; // 1: the UI thread waits in the block; 2: everything is queued
  MainQueueAsync(
      [](void* context) {
        auto* g = (std::atomic<int>*)context;
        g->store(1);
        while (g->load() != 2)
          std::this_thread::yield();
      },
      &gate);
  while (gate.load() != 1)
    std::this_thread::yield();
  for (Delayed& d : blocks) {
    d.queuedAt = SysClockMonotonic();
    MainQueueAfter(d.delay, RunDelayed, &d);
    d.queuedEnd = SysClockMonotonic();
  }
  // Until the short delays have passed: those blocks are due when they are taken.
  std::this_thread::sleep_for(std::chrono::milliseconds(15));
  gate.store(2);
  // A block queued after them without delay does not wait for the delayed ones (the 200 ms one
  // at least is still waiting).
  EXPECT_LT(MainQueueSync([](void*) -> i64 { return gRunOrder; }, nullptr), 6);
  while (MainQueueSync([](void*) -> i64 { return gRunOrder; }, nullptr) < 6)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  for (size_t i = 0; i < std::size(blocks); i++) {
    const Delayed& a = blocks[i];
    EXPECT_GE(a.ranAt, a.queuedAt + a.delay) << "block " << i;
    // By due time, first queued first among equals. The due times are only known to lie between
    // the two readings around each queueing, so only pairs whose order those settle are checked
    // (on a loaded machine, queueing the 10 ms block may take longer than the 1 ms one's delay).
    // Blocks that are due already when taken run by due time too.
    for (size_t j = i + 1; j < std::size(blocks); j++) {
      const Delayed& b = blocks[j];
      if (a.queuedEnd + a.delay < b.queuedAt + b.delay || a.delay == b.delay) {
        EXPECT_LT(a.order, b.order) << "blocks " << i << " and " << j;
      } else if (b.queuedEnd + b.delay < a.queuedAt + a.delay) {
        EXPECT_LT(b.order, a.order) << "blocks " << j << " and " << i;
      }
    }
  }
}

TEST(MainQueueStress, SyncOnTheUIThreadRunsAtOnce) {
  TestUIThread ui;
  i64 nested = MainQueueSync(
      [](void*) -> i64 {
        // Waiting for the queue here would wait for this very block.
        return MainQueueSync([](void*) -> i64 { return ThreadIsUIThread() ? 42 : -1; }, nullptr) +
               1;
      },
      nullptr);
  EXPECT_EQ(nested, 43);
}

} // namespace
