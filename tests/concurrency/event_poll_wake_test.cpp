// Wake-ups of a thread that waits in its event poll: producers queue records, some waking the
// thread with every record and some once after a run of them, while the thread drains and waits
// again. A wake-up already written and not yet drained covers those that come after it; none may
// be lost, or the thread sleeps on with records queued.
#include "kernel_support.h"

#include "event_queue.h"
#include "objects/clock.h"
#include "runloop.h"
#include "thread.h"

#include <gtest/gtest.h>

#include <sched.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace zv;

namespace {

constexpr u32 kProducers = 4, kEach = 20000, kRun = 16;
constexpr u64 kLostWakeNs = 5000000000;

TEST(EventPollWake, NoWakeUpIsLostWhileTheOwnerDrainsAndWaits) {
  SysThread* owner = TestThreadStart();
  std::atomic<bool> go{false};
  std::vector<std::thread> producers;
  for (u32 p = 0; p < kProducers; p++) {
    producers.emplace_back([owner, p, &go] {
      while (!go.load())
        sched_yield();
      bool quietly = p % 2 == 1;
      for (u32 i = 0; i < kEach; i++) {
        ZVSysEvent record = {sizeof(ZVSysEvent), 7, (p << 16) | i};
        if (!quietly) {
          SysThreadEventQueuePush(owner, &record);
        } else {
          SysThreadEventQueuePushQuietly(owner, &record);
          if (i % kRun == kRun - 1 || i == kEach - 1) SysThreadWakeUp(owner);
        }
        // Now and then a pause, so that the owner empties its queue and waits.
        if (i % 997 == 0) sched_yield();
      }
    });
  }
  go.store(true);
  u32 received = 0;
  alignas(8) static u8 buffer[4096];
  while (received < kProducers * kEach) {
    // No deadline but the one that tells a lost wake-up: records keep coming until the last, so
    // a wait that lasts until it has missed one (the poll then finds the records queued).
    u64 deadline = SysClockMonotonic() + kLostWakeNs;
    i64 n =
        zv_syscall(0, ZVSysOp_EventPoll, (u64)(uintptr_t)buffer, sizeof buffer, deadline, 0, 0, 0);
    ASSERT_LT(SysClockMonotonic(), deadline)
        << "the owner slept through a wake-up with records queued, after " << received;
    ASSERT_GT(n, 0);
    received += (u32)n;
  }
  for (std::thread& t : producers)
    t.join();
  EXPECT_EQ(received, kProducers * kEach);
  TestThreadEnd(owner);
}

} // namespace
