// Wake-ups of threads waiting in their run loops. Two threads answering each other: an answer
// often comes while its receiver is on its way to sleep, after its last look and before its wait.
// A wake-up skipped then, the receiver being taken for awake, leaves it asleep with the answer
// waiting; its wait then runs to a deadline no answer takes that long to beat. And one change that
// many threads observe wakes them all.
#include "kernel_support.h"

#include "handle.h"
#include "objects/clock.h"
#include "objects/object.h"
#include "runloop.h"
#include "thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace zv;

namespace {

constexpr u32 kMessageRoundTrips = 100000, kTaskRoundTrips = 20000;
constexpr u64 kLostWakeNs = 5000000000;
constexpr u64 kQuit = ~0ull;

bool ReadMessage(u64* value) {
  u32 length = sizeof *value, count = 0;
  return zv_syscall(0, ZVSysOp_ThreadRead, (u64)(uintptr_t)value, (u64)(uintptr_t)&length, 0,
                    (u64)(uintptr_t)&count, 0, 0) == 0;
}

// Waits in the event poll for the calling thread's next 8-byte message; false when a wait ran to
// its deadline (the poll may then still find the message's signal event, queued all along).
bool TakeMessage(u64* value) {
  while (!ReadMessage(value)) {
    zv_syscall(ZVSysHandle_SELF_THREAD, ZVSysOp_ObjectObserve, SysThreadSignal_MESSAGE, 1, 0, 0, 0,
               0);
    alignas(8) u8 events[256];
    u64 deadline = SysClockMonotonic() + kLostWakeNs;
    zv_syscall(0, ZVSysOp_EventPoll, (u64)(uintptr_t)events, sizeof events, deadline, 0, 0, 0);
    if (SysClockMonotonic() >= deadline) return false;
  }
  return true;
}

bool SendMessage(u32 to, u64 value) {
  return zv_syscall(to, ZVSysOp_ThreadWrite, (u64)(uintptr_t)&value, sizeof value, 0, 0, 0, 0) == 0;
}

void Pause(u32 times) {
  for (volatile u32 k = 0; k < times;)
    k = k + 1;
}

// The echo never sleeps and answers after a delay that grows with each message and starts over,
// so that the answers land all along the receiver's way from its last look to its wait.
TEST(RoundTripWake, NoMessageIsMissedByAReceiverGoingToSleep) {
  SysThread* self = TestThreadStart();
  // A counted handle of its own, so that the echo's close of its handle does not end this thread.
  ASSERT_GT(zv_syscall(ZVSysHandle_SELF_THREAD, ZVSysOp_HandleDuplicate, (u64)-1, 0, 0, 0, 0, 0),
            0);
  std::atomic<SysThread*> echoThread{nullptr};
  std::thread echo([&] {
    SysThread* th = TestThreadStart();
    u32 back = SysThreadHandleAdd(th, kSysThreadDefaultRights, &self->object)->handleId;
    echoThread = th;
    for (u64 v = 0;;) {
      while (!ReadMessage(&v)) {
      }
      if (v == kQuit) break;
      Pause((u32)(v % 256) * 4);
      if (!SendMessage(back, v)) break;
    }
    TestThreadEnd(th);
  });
  while (!echoThread.load())
    std::this_thread::yield();
  u32 to = SysThreadHandleAdd(self, kSysThreadDefaultRights, &echoThread.load()->object)->handleId;
  u32 answered = 0;
  for (u64 i = 0; i < kMessageRoundTrips; i++) {
    u64 answer = 0;
    if (!SendMessage(to, i) || !TakeMessage(&answer) || answer != i) break;
    answered++;
  }
  SendMessage(to, kQuit);
  echo.join();
  EXPECT_EQ(answered, kMessageRoundTrips) << "slept through the answer after " << answered;
  TestThreadEnd(self);
}

// Tasks that post the next task back, each thread turning its run loop between them.
struct TaskRally {
  SysThread* threads[2];
  // Up to this many looks that do not wait (a poll without a deadline) before each wait, so that
  // tasks also come in just as such a look ends, its wait over without a wake-up.
  u32 looksBeforeWait;
  std::atomic<u32> ran{0};
  std::atomic<bool> over{false};
};

void RallyTask(SysThread* th, u64 rally, u64 hops, u64, u64) {
  TaskRally* r = (TaskRally*)(uintptr_t)rally;
  r->ran.store((u32)hops);
  if (hops == 2 * kTaskRoundTrips) {
    r->over.store(true);
    SysThreadWakeUp(r->threads[0] == th ? r->threads[1] : r->threads[0]);
    return;
  }
  SysThreadPostTask(r->threads[0] == th ? r->threads[1] : r->threads[0], RallyTask, rally, hops + 1,
                    0, 0);
}

// Turns th's run loop until the rally is over; false when a wait ran to its deadline.
bool TurnUntilOver(SysThread* th, TaskRally* rally) {
  for (u32 turn = 0; !rally->over.load(); turn++) {
    for (u32 look = 0; rally->looksBeforeWait && look < turn % rally->looksBeforeWait; look++)
      SysThreadRunLoopRunOnce(th, 0);
    if (rally->over.load()) break;
    if (SysThreadRunLoopRunOnce(th, kLostWakeNs) == SysRunLoopResult_TIMED_OUT) return false;
  }
  return true;
}

TEST(RoundTripWake, NoTaskIsMissedByALoopGoingToSleep) {
  for (u32 looksBeforeWait : {0u, 16u}) {
    SCOPED_TRACE(looksBeforeWait);
    TaskRally rally;
    rally.looksBeforeWait = looksBeforeWait;
    rally.threads[0] = TestThreadStart();
    std::atomic<bool> peerStarted{false}, peerOk{false};
    std::thread peer([&] {
      rally.threads[1] = TestThreadStart();
      peerStarted = true;
      peerOk = TurnUntilOver(rally.threads[1], &rally);
      TestThreadEnd(rally.threads[1]);
    });
    while (!peerStarted.load())
      std::this_thread::yield();
    SysThreadPostTask(rally.threads[1], RallyTask, (u64)(uintptr_t)&rally, 1, 0, 0);
    EXPECT_TRUE(TurnUntilOver(rally.threads[0], &rally)) << "slept after " << rally.ran.load();
    // The peer ends once the last task's wake-up reaches it.
    peer.join();
    EXPECT_TRUE(peerOk.load()) << "the peer slept after " << rally.ran.load();
    EXPECT_EQ(rally.ran.load(), 2 * kTaskRoundTrips);
    TestThreadEnd(rally.threads[0]);
  }
}

// More threads than the first few, whose wake-ups wait until the object's lock is released, all
// observe one signal and wait in their event polls: the change wakes every one of them.
TEST(RoundTripWake, OneChangeWakesEveryObserver) {
  constexpr u32 kObservers = 12;
  SysThread* self = TestThreadStart();
  std::atomic<u32> observing{0}, woken{0};
  std::vector<std::thread> observers;
  for (u32 o = 0; o < kObservers; o++)
    observers.emplace_back([&] {
      SysThread* th = TestThreadStart();
      SysHandle* handle = SysThreadHandleAdd(th, kSysThreadDefaultRights, &self->object);
      SysObjectObserverSet(handle, th, SysThreadSignal_MESSAGE, SignalObserverFlag_ONE_SHOT);
      observing.fetch_add(1);
      alignas(8) u8 events[256];
      u64 deadline = SysClockMonotonic() + kLostWakeNs;
      i64 n = zv_syscall(0, ZVSysOp_EventPoll, (u64)(uintptr_t)events, sizeof events, deadline, 0,
                         0, 0);
      if (n == 1 && SysClockMonotonic() < deadline) woken.fetch_add(1);
      TestThreadEnd(th);
    });
  while (observing.load() < kObservers)
    std::this_thread::yield();
  SysObjectUpdateState(&self->object, 0, SysThreadSignal_MESSAGE, 0);
  for (std::thread& t : observers)
    t.join();
  EXPECT_EQ(woken.load(), kObservers);
  TestThreadEnd(self);
}

} // namespace
