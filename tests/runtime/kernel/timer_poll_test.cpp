// Thread timers and the event poll.
#include "kernel_support.h"

#include "timer.h"

#include "objects/clock.h"

#include <thread>
#include <unistd.h>

using namespace zv;

namespace {

// Fixture whose Poll calls the event poll on handle 0 with an absolute deadline in monotonic
// nanoseconds and returns the result as i32, so counts and error codes compare directly; without a
// buffer it polls into a static 1024-byte scratch, for tests that only count records.
struct TimerPollTest : KernelTest {
  i32 Poll(u64 deadline, void* buf = nullptr, u64 size = 0) {
    alignas(8) static u8 scratch[1024];
    if (!buf) buf = scratch, size = sizeof scratch;
    return (i32)Call(0, ZVSysOp_EventPoll, (u64)(uintptr_t)buf, size, deadline);
  }
};

std::vector<int> gFired;
// Timer and task callback that appends its data pointer, read back as an int, so tests can check
// which callbacks ran and in what order.
void Record(SysThread*, void* data) {
  gFired.push_back((int)(intptr_t)data);
}

TEST_F(TimerPollTest, TimersFireByDeadlineThenStartOrderForEqualOnes) {
  gFired.clear();
  u64 now = SysClockMonotonic();
  // Started out of order: 3 is due in 200 ms, 1 and 2 share the deadline now, and 9 is due in 60 s
  // and is never meant to fire.
  SysThreadTimerStart(th, now + 200000000, 0, Record, (void*)3);
  SysThreadTimerStart(th, now, 0, Record, (void*)1);
  SysThreadTimerStart(th, now, 0, Record, (void*)2);
  u64 late = SysThreadTimerStart(th, now + 60000000000ull, 0, Record, (void*)9);
  // A zero deadline fires only the timers already due, 1 before 2 in start order; timers run
  // callbacks and add no records, so the count is 0.
  EXPECT_EQ(Poll(0), 0);
  EXPECT_EQ(gFired, (std::vector<int>{1, 2}));
  EXPECT_EQ(Poll(now + 30000000000ull),
            0); // the 200 ms timer ends the wait long before this deadline
  EXPECT_EQ(gFired, (std::vector<int>{1, 2, 3}));
  // Cancel returns 1 for an armed timer and 0 once it is gone.
  EXPECT_EQ(SysThreadTimerCancel(th, late), 1);
  EXPECT_EQ(SysThreadTimerCancel(th, late), 0);
}

TEST_F(TimerPollTest, StaleIdsAreRefusedEvenWhenTheirSlotIsReused) {
  gFired.clear();
  u64 now = SysClockMonotonic();
  u64 id = SysThreadTimerStart(th, now, 0, Record, (void*)1);
  Poll(0);
  EXPECT_EQ(SysThreadTimerUpdate(th, id, now, 0), ZVSysErr_NOT_FOUND);
  u64 reuse = SysThreadTimerStart(th, now + 60000000000ull, 0, Record, (void*)2);
  // The id's low 32 bits name the slot and the high 32 bits its generation: the freed slot comes
  // back with a new generation, so the old id still matches nothing.
  EXPECT_EQ((u32)reuse, (u32)id);   // same slot
  EXPECT_NE(reuse >> 32, id >> 32); // next generation
  EXPECT_EQ(SysThreadTimerUpdate(th, id, now, 0), ZVSysErr_NOT_FOUND);
  EXPECT_EQ(SysThreadTimerCancel(th, id), 0);
  EXPECT_EQ(SysThreadTimerUpdate(th, reuse, now, 0), 0); // moved to now: fires in the next poll
  // Id 0 matches no timer.
  EXPECT_EQ(SysThreadTimerUpdate(th, 0, now, 0), ZVSysErr_NOT_FOUND);
  Poll(0);
  EXPECT_EQ(gFired, (std::vector<int>{1, 2}));
  EXPECT_DEATH(SysThreadTimerStart(th, now, 0, nullptr, nullptr), "callback != NULL");
}

// Starts a timer already due from inside a callback; the test expects it to fire before that same
// poll returns.
void StartDueTimer(SysThread* th, void*) {
  gFired.push_back(10);
  SysThreadTimerStart(th, SysClockMonotonic(), 0, Record, (void*)11);
}

TEST_F(TimerPollTest, ACallbackThatStartsADueTimerFiresItInTheSamePoll) {
  gFired.clear();
  SysThreadTimerStart(th, SysClockMonotonic(), 0, StartDueTimer, nullptr);
  Poll(0);
  EXPECT_EQ(gFired, (std::vector<int>{10, 11}));
}

// A task that starts a timer due dueInNs from now, recording 7.
void StartTimerIn(SysThread* th, u64 dueInNs, u64, u64, u64) {
  SysThreadTimerStart(th, SysClockMonotonic() + dueInNs, 0, Record, (void*)7);
}

// A timer started while the poll waits ends the wait: its firing, not a timed-out wait, ends the
// poll, also when it is due before the poll waits again.
TEST_F(TimerPollTest, ATimerStartedDuringAWaitEndsIt) {
  struct Row {
    const char* what;
    useconds_t postAfterUs; // lets the poll start waiting first
    u64 dueInNs;
    u64 waitNs; // U64_MAX: an endless wait
    u64 endsWithinNs;
  };
  const Row rows[] = {
      {"an earlier timer shortens an endless wait", 5000, 5000000, U64_MAX, 5000000000ull},
      {"a timer due at once ends a long wait", 0, 0, 30000000000ull, 30000000000ull},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    gFired.clear();
    std::thread poster([&] {
      usleep(row.postAfterUs);
      SysThreadPostTask(th, StartTimerIn, row.dueInNs, 0, 0, 0);
    });
    u64 start = SysClockMonotonic();
    // U64_MAX is passed as it is, since start + U64_MAX would wrap.
    EXPECT_EQ(Poll(row.waitNs == U64_MAX ? U64_MAX : start + row.waitNs), 0);
    EXPECT_EQ(gFired, (std::vector<int>{7}));
    EXPECT_LT(SysClockMonotonic() - start, row.endsWithinNs);
    poster.join();
  }
}

ZVSysSignalEvent Signal(u32 handleId, u32 signals, u32 pulse) {
  // The first two fields are the record's size, 24, and its type, 1; the tests read polled records
  // back at these sizes.
  return ZVSysSignalEvent{24, 1, 77, handleId, signals, pulse, SysObjectType_SysGui, 0};
}

TEST_F(TimerPollTest, SignalsOfOneHandleMergeUnlessAnotherRecordComesBetween) {
  u32 a = NewObject(SysObjectType_SysGui), b = NewObject(SysObjectType_SysGui);
  ZVSysSignalEvent s1 = Signal(a, 1, 1), s2 = Signal(a, 2, 2), s3 = Signal(a, 0, 4),
                   s4 = Signal(b, 8, 0), s5 = Signal(a, 16, 0);
  struct {
    ZVSysEvent h;
    u8 payload[64];
  } key = {{72, 12, 5}, {}};
  // s1 to s3 on handle a form one run; the 72-byte record pushed next ends it, so s5 cannot join
  // them.
  for (auto* e : {&s1, &s2, &s3})
    SysThreadEventQueuePush(th, (ZVSysEvent*)e);
  SysThreadEventQueuePush(th, &key.h);
  for (auto* e : {&s4, &s5})
    SysThreadEventQueuePush(th, (ZVSysEvent*)e);
  SysThreadEventQueuePush(th, (ZVSysEvent*)&s1); // merges with s5 (same handle, previous record)

  alignas(8) u8 buf[1024];
  // Four records: a's merged run, the 72-byte record, b's s4, and s5 merged with the second s1.
  ASSERT_EQ(Poll(0, buf, sizeof buf), 4);
  ZVSysSignalEvent* m = (ZVSysSignalEvent*)buf;
  // The pulses 1, 2 and 4 combine to 7; s3's level is 0, so signals are the latest levels 0 plus
  // the pulses, 7.
  EXPECT_EQ(m->pulse, 7u);
  EXPECT_EQ(m->signals, 7u);
  EXPECT_EQ(((ZVSysEvent*)(buf + 24))->type, 12);
  ZVSysSignalEvent* after = (ZVSysSignalEvent*)(buf + 24 + 72);
  EXPECT_EQ(after->handleId, b);
  ZVSysSignalEvent* last = after + 1;
  EXPECT_EQ(last->handleId, a);
  EXPECT_EQ(last->signals, 1u); // 16 no longer set in the latest record
}

// A merged record tells the levels of the latest record and every pulse of the run: a focus that
// left the window while the guest slept must not read as held.
TEST_F(TimerPollTest, AMergedRecordCarriesTheLatestLevelsAndEveryPulse) {
  struct Step {
    u32 signals, pulse;
  };
  struct Row {
    const char* what;
    std::vector<Step> steps;
    u32 signals, pulse;
  };
  const Row rows[] = {
      {"a level set then cleared", {{16, 0}, {0, 0}}, 0, 0},
      {"a level cleared then set", {{0, 0}, {16, 0}}, 16, 0},
      {"a pulse between a set and a clear", {{16, 0}, {17, 1}, {0, 0}}, 1, 1},
      {"a level held across pulses", {{16, 0}, {17, 1}, {18, 2}, {16, 0}}, 19, 3},
      {"a level set after a pulse", {{1, 1}, {16, 0}}, 17, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    u32 a = NewObject(SysObjectType_SysGui);
    for (Step step : row.steps) {
      ZVSysSignalEvent s = Signal(a, step.signals, step.pulse);
      SysThreadEventQueuePush(th, (ZVSysEvent*)&s);
    }
    alignas(8) u8 buf[256];
    ASSERT_EQ(Poll(0, buf, sizeof buf), 1);
    ZVSysSignalEvent* m = (ZVSysSignalEvent*)buf;
    EXPECT_EQ(m->signals, row.signals);
    EXPECT_EQ(m->pulse, row.pulse);
  }
}

TEST_F(TimerPollTest, EventsOfClosedHandlesAreDroppedAndShortSignalsToo) {
  u32 a = NewObject(SysObjectType_SysGui);
  ZVSysSignalEvent s = Signal(a, 1, 0);
  SysThreadEventQueuePush(th, (ZVSysEvent*)&s);
  ZVSysEvent shortSignal = {8, 1, 0};
  SysThreadEventQueuePush(th, &shortSignal);
  s.handleId = 0x70000042; // never resolved
  SysThreadEventQueuePush(th, (ZVSysEvent*)&s);
  // Only the first record survives: the 8-byte signal is too short and the last names a handle
  // that is not open; the next poll returns 0, so neither is kept.
  EXPECT_EQ(Poll(0), 1);
  EXPECT_EQ(Poll(0), 0);
}

TEST_F(TimerPollTest, ABufferTooSmallKeepsTheRecord) {
  struct {
    ZVSysEvent h;
    u8 payload[96];
  } big = {{104, 12, 5}, {}};
  SysThreadEventQueuePush(th, &big.h);
  alignas(8) u8 buf[104];
  // The 104-byte record does not fit in 100 bytes; it stays queued and comes out whole when 104
  // bytes are offered.
  EXPECT_EQ(Poll(0, buf, 100), ZVSysErr_BUFFER_TOO_SMALL);
  EXPECT_EQ(Poll(0, buf, 104), 1);
  EXPECT_EQ(Poll(0, buf, 0), 0);
  EXPECT_DEATH(Call(0, ZVSysOp_EventPoll, 0, 8, 0), "GuestValueIsNull\\(events\\) == false");
}

TEST_F(TimerPollTest, AfterAStopQueuedEventsComeFirstThenEnd) {
  u32 a = NewObject(SysObjectType_SysGui);
  ZVSysSignalEvent s = Signal(a, 1, 0);
  SysThreadEventQueuePush(th, (ZVSysEvent*)&s);
  SysThreadTellExit(th, 0);
  EXPECT_EQ(Poll(U64_MAX), ZVSysErr_END); // exited: END at once
  // Restoring RUNNING shows the queued record was kept: it is delivered first, and the stop still
  // pending turns the following wait into END.
  th->state.store(SysThreadState_RUNNING);
  EXPECT_EQ(Poll(U64_MAX), 1);
  EXPECT_EQ(Poll(U64_MAX), ZVSysErr_END); // the stop still ends the next wait
}

TEST_F(TimerPollTest, DeadlineZeroRunsTheLoopOnce) {
  gFired.clear();
  std::atomic<bool> done{false};
  std::thread poster([&] {
    SysThreadPostTask(
        th, [](SysThread*, u64, u64, u64, u64) { gFired.push_back(42); }, 0, 0, 0, 0);
    done = true;
  });
  // Joining first means the task is queued before the poll, so a zero deadline still runs it once;
  // tasks add no records, hence 0.
  poster.join();
  EXPECT_EQ(Poll(0), 0);
  EXPECT_EQ(gFired, (std::vector<int>{42}));
}

} // namespace
