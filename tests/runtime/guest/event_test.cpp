// The guest library's event loop: conversion to the guest layout, batches and guest timers.
#include "kernel_support.h"

#include "objects/clock.h"
#include "zv/guest.h"

#include <string.h>
#include <unistd.h>

using namespace zv;

namespace {

using GuestEventTest = KernelTest;

// Queues a runtime record of the given type and size with a recognisable payload.
void PushRecord(SysThread* th, u16 type, u16 size, u8 fill = 0x5A) {
  // The buffer is 8-aligned so it can be viewed as a ZVSysEvent. Its 512 bytes bound the size that
  // callers may pass.
  alignas(8) u8 buf[512];
  // Every byte after the header carries fill, so tests can tell records apart from their first
  // payload byte, out[8].
  memset(buf, fill, sizeof buf);
  *(ZVSysEvent*)buf = ZVSysEvent{size, type, 0x1234};
  SysThreadEventQueuePush(th, (ZVSysEvent*)buf);
}

// Each type has a fixed guest size. A shorter runtime record is zero-padded (type 13: 40 grows to
// 72). A longer one is cut (type 4: 103 becomes 64). Types with no known layout, such as 0, 20 and
// 999, become the 8-byte header alone.
TEST(GuestEventConversion, SizesByType) {
  struct Case {
    u16 type, runtimeSize;
    u64 guestSize;
  } cases[] = {{1, 24, 24},  {2, 64, 64},  {4, 103, 64}, {6, 120, 104}, {7, 104, 104}, {8, 56, 56},
               {9, 64, 64},  {11, 70, 64}, {12, 72, 72}, {13, 40, 72},  {14, 16, 16},  {15, 48, 48},
               {19, 48, 48}, {0, 40, 8},   {20, 40, 8},  {999, 16, 8}};
  for (const Case& c : cases) {
    alignas(8) u8 in[256], out[256];
    memset(in, 0x77, sizeof in);
    *(ZVSysEvent*)in = ZVSysEvent{c.runtimeSize, c.type, 9};
    // The 0xEE fill shows any byte written past the guest size.
    memset(out, 0xEE, sizeof out);
    ASSERT_EQ(ZVEventOfSysEvent(out, sizeof out, (ZVSysEvent*)in), c.guestSize) << c.type;
    ZVEvent* e = (ZVEvent*)out;
    EXPECT_EQ(e->size, c.guestSize);
    EXPECT_EQ(e->type, c.type);
    EXPECT_EQ(e->source, 9u);
    // The payload bytes from 8 up to the shorter of the two sizes come from the record. The rest
    // up to the guest size must be zero.
    u64 copied = c.guestSize < c.runtimeSize ? c.guestSize : c.runtimeSize;
    for (u64 b = 8; b < c.guestSize; b++)
      ASSERT_EQ(out[b], b < copied ? 0x77 : 0) << c.type << " " << b;
    EXPECT_EQ(out[c.guestSize], 0xEE); // nothing written past the guest size
    // A buffer one byte short of the guest size is refused with 0.
    EXPECT_EQ(ZVEventOfSysEvent(out, c.guestSize - 1, (ZVSysEvent*)in), 0u);
  }
  // A record whose size of 7 is smaller than the 8-byte header is refused.
  ZVSysEvent tiny = {7, 1, 0};
  alignas(8) u8 out[64];
  EXPECT_EQ(ZVEventOfSysEvent(out, sizeof out, &tiny), 0u);
  // Capacity 7 cannot hold even a header.
  EXPECT_EQ(ZVEventOfSysEvent(out, 7, (ZVSysEvent*)out), 0u);
}

TEST_F(GuestEventTest, ABatchIsHandedOutBeforeTheRuntimeIsEnteredAgain) {
  // The fill byte i marks record i, so the order of delivery can be checked.
  for (u8 i = 0; i < 5; i++)
    PushRecord(th, 12, 72, i);
  alignas(8) u8 out[128];
  ASSERT_EQ(ZVEventPoll(out, sizeof out, 1), 1);
  EXPECT_EQ(out[8], 0);
  // This record is queued behind the batch already taken. It must come only after the four records
  // still held.
  PushRecord(th, 12, 72, 9); // waits in the runtime until the batch is used up
  for (u8 i = 1; i < 5; i++) {
    ASSERT_EQ(ZVEventPoll(out, sizeof out, 1), 1);
    EXPECT_EQ(out[8], i);
  }
  // All five records of the first batch have been consumed before the sixth is fetched.
  EXPECT_EQ(th->consumed.load(), 5u);
  ASSERT_EQ(ZVEventPoll(out, sizeof out, 1), 1);
  EXPECT_EQ(out[8], 9);
}

TEST_F(GuestEventTest, ABufferTooSmallKeepsTheRecordForALargerOne) {
  PushRecord(th, 12, 72);
  alignas(8) u8 out[128];
  // The 72-byte guest record does not fit in 40 bytes. The poll reports NO_MEM and keeps the
  // record for the next call.
  EXPECT_EQ(ZVEventPoll(out, 40, 4), ZVSysErr_NO_MEM);
  EXPECT_EQ(ZVEventPoll(out, 72, 4), 1);
  EXPECT_EQ(((ZVEvent*)out)->type, 12);
  EXPECT_EQ(ZVEventPoll(out, 7, 1), ZVSysErr_NO_MEM);
  // Capacity 0, or 0 as the last argument, returns 0 records without an error.
  EXPECT_EQ(ZVEventPoll(out, 0, 1), 0);
  EXPECT_EQ(ZVEventPoll(out, 64, 0), 0);
}

TEST_F(GuestEventTest, SeveralRecordsPackIntoOneCall) {
  PushRecord(th, 12, 72);
  PushRecord(th, 20, 40);
  PushRecord(th, 12, 72);
  alignas(8) u8 out[200];
  // 72 + 8 = 80 fits in 100. A second 72-byte record would need 152.
  ASSERT_EQ(ZVEventPoll(out, 100, 8), 2); // 72 + 8; the next 72 does not fit
  // The type-20 record follows directly at offset 72 as an 8-byte header.
  EXPECT_EQ(((ZVEvent*)(out + 72))->size, 8);
  ASSERT_EQ(ZVEventPoll(out, 100, 8), 1);
}

TEST_F(GuestEventTest, PeriodicTimerLateByTwoAndAHalfPeriodsComesThreeTimes) {
  const u64 period = 1000000; // 1 ms
  // The clock must pass 10 ms first, so that now minus 2.5 ms cannot wrap below zero.
  while (ZVTimeNow() < 10 * period)
    usleep(1000);
  u64 now = ZVTimeNow();
  // Started 2.5 periods ago, the timer was due at -2.5, -1.5 and -0.5 periods. That is three
  // events, with the next one half a period ahead.
  u64 id = ZVTimerStart(now - period * 5 / 2, (i64)period, 7, 8);
  ASSERT_NE(id, 0u);
  alignas(8) u8 out[64];
  for (int i = 0; i < 3; i++) {
    // The same now is passed each time, so the count depends on the deadlines alone and not on
    // elapsed time.
    ASSERT_EQ(ZVTimerPoll(now, (ZVTimerEvent*)out), 1) << i;
    ZVTimerEvent* t = (ZVTimerEvent*)out;
    EXPECT_EQ(t->type, ZVEventType_TIMER);
    EXPECT_EQ(t->size, 32);
    EXPECT_EQ(t->timerId, id);
    EXPECT_EQ(t->user1, 7u);
    EXPECT_EQ(t->user2, 8u);
  }
  EXPECT_EQ(ZVTimerPoll(now, (ZVTimerEvent*)out), 0); // the next deadline lies ahead
  EXPECT_TRUE(ZVTimerCancel(id));
  EXPECT_FALSE(ZVTimerCancel(id));
}

TEST_F(GuestEventTest, OneShotTimerComesOnceThroughThePollAndRetiresItsId) {
  u64 id = ZVTimerStart(ZVTimeNow() + 2000000, 0, 1, 2);
  alignas(8) u8 out[64];
  // A 24-byte buffer is refused because a timer event takes 32 bytes.
  ASSERT_EQ(ZVEventPoll(out, 24, 1), ZVSysErr_NO_MEM); // a timer may come next: 32 bytes needed
  ASSERT_EQ(ZVEventPoll(out, sizeof out, 1), 1);       // the wait ends at the timer's deadline
  EXPECT_EQ(((ZVTimerEvent*)out)->timerId, id);
  // The one-shot timer has fired, so its id is already retired.
  EXPECT_FALSE(ZVTimerCancel(id));
  u64 again = ZVTimerStart(ZVTimeNow() + 60000000000ull, 0, 0, 0);
  // The new timer reuses the slot in the low 32 bits but carries a different high half, so the old
  // id stays dead.
  EXPECT_EQ((u32)again, (u32)id);
  EXPECT_NE(again >> 32, id >> 32);
}

TEST_F(GuestEventTest, OneTimerEventPerBatch) {
  u64 now = ZVTimeNow();
  // Started 10 ns ago with a 1 ns period, the timer is overdue at every poll.
  ZVTimerStart(now - 10, 1, 0, 0); // due again at once, every time
  PushRecord(th, 12, 72);
  alignas(8) u8 out[128];
  ASSERT_EQ(ZVEventPoll(out, sizeof out, 1), 1);
  EXPECT_EQ(((ZVEvent*)out)->type, ZVEventType_TIMER);
  ASSERT_EQ(ZVEventPoll(out, sizeof out, 1), 1);
  EXPECT_EQ(((ZVEvent*)out)->type, 12); // the runtime event is not held back
}

TEST_F(GuestEventTest, TheEndOfTheThreadEndsThePoll) {
  // After the thread is told to exit, the poll returns 0 instead of waiting.
  SysThreadTellExit(th, 0);
  alignas(8) u8 out[64];
  EXPECT_EQ(ZVEventPoll(out, sizeof out, 1), 0);
}

} // namespace
