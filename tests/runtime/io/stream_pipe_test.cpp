// Pipe pairs: capacity, short and all-or-nothing writes, signals through closes, statistics.
#include "io_support.h"

using namespace zv;

namespace {

// Open packs both handle ids into one 64-bit out value: the low 32 bits are end 0 and the high 32
// bits are end 1. A capacity of 0 picks the default, which holds 4096 per direction in the cases
// below.
struct StreamPipeTest : StreamCallsTest {
  u32 end[2] = {};
  void Open(u32 capacity = 0) {
    u64 ids = 0;
    ASSERT_EQ(Call(0, ZVSysOp_StreamOpenPipePair, Addr(&ids), capacity, 0), 0);
    end[0] = (u32)ids;
    end[1] = (u32)(ids >> 32);
  }
};

TEST_F(StreamPipeTest, EndsHaveDefaultStreamRightsAndStartWritable) {
  Open();
  for (u32 h : end) {
    EXPECT_EQ(Get(h)->rights, 0x633u);
    EXPECT_EQ(Get(h)->object->type, SysObjectType_SysStream);
    EXPECT_EQ(Signals(h), (u32)ZVSysStreamSignal_WRITABLE);
  }
  // Each end is its own object. Bytes written on one end are read from the other, so each end
  // holds the bytes waiting for it.
  EXPECT_NE(Get(end[0])->object, Get(end[1])->object);
}

TEST_F(StreamPipeTest, CallErrors) {
  u64 ids;
  EXPECT_EQ(Call(0, ZVSysOp_StreamOpenPipePair, 0, 0, 0), ZVSysErr_INVALID);
  EXPECT_EQ(Call(0, ZVSysOp_StreamOpenPipePair, Addr(&ids), 0, 1), ZVSysErr_NOT_SUPPORTED);
  Open();
  char c;
  ZVSysIoVec v = Vec(&c, 1);
  // A read with flags 1 is refused, as the pipe-pair call with flags 1 is.
  EXPECT_EQ(Call(end[0], ZVSysOp_StreamRead, Addr(&v), 1, 1), ZVSysErr_NOT_SUPPORTED);
}

struct WriteCase {
  u32 capacity;
  u64 preload; // bytes already waiting in the direction written
  u64 size;
  u64 flags;
  i64 result;
};

TEST_F(StreamPipeTest, ShortWritesWithAndWithoutAllOrNothing) {
  // Each case gets a fresh pair and writes from end 1 to end 0. Without flag 1 a write takes the
  // smaller of its size and the room left. With flag 1 it takes everything or returns AGAIN. A
  // zero-size write returns AGAIN, not 0.
  const WriteCase cases[] = {
      {0, 0, 5000, 0, 4096},           // capacity 0 holds 4096 per direction
      {0, 0, 5000, 1, ZVSysErr_AGAIN}, // all or nothing: nothing
      {0, 0, 4096, 1, 4096},           // exactly the room
      {100, 60, 50, 0, 40},            // what is left of the room
      {100, 60, 50, 1, ZVSysErr_AGAIN},
      {100, 100, 1, 0, ZVSysErr_AGAIN}, // no room
      {100, 0, 0, 0, ZVSysErr_AGAIN},   // nothing to write
      {100, 0, 0, 1, ZVSysErr_AGAIN},
  };
  for (const WriteCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "capacity " << c.capacity << " preload " << c.preload
                                    << " size " << c.size << " flags " << c.flags);
    Open(c.capacity);
    if (c.preload) {
      ASSERT_EQ(Write(end[1], std::string(c.preload, 'p')), (i64)c.preload);
    }
    EXPECT_EQ(Write(end[1], std::string(c.size, 'x'), c.flags), c.result);
    // An error result adds nothing. For {100, 60, 50, 0, 40}: 60 + 40 = 100 bytes come back as 60
    // 'p' then 40 'x'. With nothing waiting, the read returns AGAIN.
    u64 expected = c.preload + (c.result > 0 ? (u64)c.result : 0);
    std::string got;
    EXPECT_EQ(Read(end[0], 8192, &got), expected ? (i64)expected : (i64)ZVSysErr_AGAIN);
    EXPECT_EQ(got, std::string(c.preload, 'p') + std::string(expected - c.preload, 'x'));
    // Both ends are closed each round so the next Open starts empty; the results are not checked.
    Call(end[0], ZVSysOp_HandleClose);
    Call(end[1], ZVSysOp_HandleClose);
  }
}

TEST_F(StreamPipeTest, VectorsAreFilledAndDrainedInOrder) {
  Open(10);
  std::string a = "abcd", b = "efghijkl";
  ZVSysIoVec in[3] = {Vec(a.data(), 4), Vec(nullptr, 0), Vec(b.data(), 8)};
  // A room of 10 takes all 4 bytes of the first vector, skips the empty one and takes 6 of the
  // third vector's 8.
  EXPECT_EQ(Call(end[0], ZVSysOp_StreamWrite, Addr(in), 3, 0),
            10); // the second vector is cut at the room
  // All or nothing counts every vector; a total that does not fit in 64 bits is refused.
  ZVSysIoVec huge[2] = {Vec(a.data(), U64_MAX / 2 + 1), Vec(b.data(), U64_MAX / 2 + 1)};
  // Each half is U64_MAX/2 + 1, so the pair sums to 2^64 and overflows. A single U64_MAX vector is
  // refused with NO_MEM as well.
  EXPECT_EQ(Call(end[0], ZVSysOp_StreamWrite, Addr(huge), 2, 1), ZVSysErr_NO_MEM);
  ZVSysIoVec max[1] = {Vec(a.data(), U64_MAX)};
  EXPECT_EQ(Call(end[0], ZVSysOp_StreamWrite, Addr(max), 1, 1), ZVSysErr_NO_MEM);
  ZVSysIoVec empties[2] = {Vec(a.data(), 0), Vec(b.data(), 0)};
  EXPECT_EQ(Call(end[1], ZVSysOp_StreamWrite, Addr(empties), 2, 0), ZVSysErr_AGAIN);

  char x[3] = {}, y[5] = {};
  ZVSysIoVec out[3] = {Vec(x, 3), Vec(nullptr, 0), Vec(y, 5)};
  // The 8 bytes scatter as 3 into x, none into the empty vector and 5 into y, leaving "ij" queued.
  EXPECT_EQ(Call(end[1], ZVSysOp_StreamRead, Addr(out), 3, 0), 8);
  EXPECT_EQ(std::string(x, 3) + std::string(y, 5), "abcdefgh");
  // Unlike a write of empty vectors, which gets AGAIN, this read returns 0 and leaves the two
  // bytes queued.
  EXPECT_EQ(Call(end[1], ZVSysOp_StreamRead, Addr(empties), 2, 0),
            0); // data waits, but no room to copy it
  std::string rest;
  EXPECT_EQ(Read(end[1], 100, &rest), 2);
  EXPECT_EQ(rest, "ij");
}

TEST_F(StreamPipeTest, AReadOfAnEmptyPipeChangesNoSignal) {
  Open();
  ASSERT_EQ(Call(end[0], ZVSysOp_ObjectObserve, 31, 0), 0);
  // After this, PollSignals returns only reports queued since the previous poll, so the empty list
  // below means the AGAIN read queued nothing.
  auto first = PollSignals(); // registering reports what is already set
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].signals, (u32)ZVSysStreamSignal_WRITABLE);
  EXPECT_EQ(Read(end[0], 16), ZVSysErr_AGAIN);
  EXPECT_EQ(Signals(end[0]), (u32)ZVSysStreamSignal_WRITABLE);
  EXPECT_TRUE(PollSignals().empty());
}

TEST_F(StreamPipeTest, SignalsFollowDataAndRoom) {
  Open(8);
  ASSERT_EQ(Write(end[1], "12345678"), 8);
  // With capacity 8 the full direction leaves end 1 with no room. Freeing 3 bytes gives it room
  // again, and draining the last 5 leaves end 0 nothing to read.
  EXPECT_EQ(Signals(end[0]), 3u); // data to read, room to write
  EXPECT_EQ(Signals(end[1]), 0u); // nothing to read, no room
  ASSERT_EQ(Read(end[0], 3), 3);
  EXPECT_EQ(Signals(end[1]), 2u);
  ASSERT_EQ(Read(end[0], 5), 5);
  EXPECT_EQ(Signals(end[0]), 2u);
}

TEST_F(StreamPipeTest, SignalSequenceAfterThePeerCloses) {
  Open();
  ASSERT_EQ(Write(end[1], "0123456789"), 10);
  ASSERT_EQ(Call(end[0], ZVSysOp_ObjectObserve, 31, 0), 0);
  PollSignals();
  // The extra reference keeps the closing object alive after its handle closes, for the state
  // check and the direct read below; it is released at the end.
  SysObject* closing = Get(end[1])->object;
  SysObjectRetain(closing);
  ASSERT_EQ(Call(end[1], ZVSysOp_HandleClose), 0);
  EXPECT_EQ(closing->state.load(), 16u);
  // The surviving end shows 13 while the ten bytes wait and 12 once they are drained. Each change
  // reaches the observer as one report.
  EXPECT_EQ(Signals(end[0]), 13u);
  auto afterClose = PollSignals();
  ASSERT_EQ(afterClose.size(), 1u);
  EXPECT_EQ(afterClose[0].signals, 13u);
  std::string got;
  EXPECT_EQ(Read(end[0], 64, &got), 10);
  EXPECT_EQ(got, "0123456789");
  EXPECT_EQ(Signals(end[0]), 12u);
  auto afterRead = PollSignals();
  ASSERT_EQ(afterRead.size(), 1u);
  EXPECT_EQ(afterRead[0].signals, 12u);
  EXPECT_EQ(Read(end[0], 64), 0); // end of data
  EXPECT_EQ(Write(end[0], "x"), ZVSysErr_CANCELED);

  // The closed end itself: reads are refused (no guest can reach it through a handle).
  char c;
  ZVSysIoVec v = Vec(&c, 1);
  // The function is called on the object directly because its handle is already closed.
  EXPECT_EQ(SysStreamReadPipe(th, (SysStream*)closing, &v, 1, 0), ZVSysErr_CANCELED);
  SysObjectRelease(closing);
}

TEST_F(StreamPipeTest, ClosingDropsUnreadBytesOfThatEnd) {
  Open();
  ASSERT_EQ(Write(end[1], "unread"), 6);
  ASSERT_EQ(Write(end[0], "kept"), 4);
  // Closing end 0 throws away the six bytes waiting for it. The four bytes it wrote stay readable
  // at end 1.
  ASSERT_EQ(Call(end[0], ZVSysOp_HandleClose), 0); // end 0 had six bytes to read
  EXPECT_EQ(Signals(end[1]), 13u);
  std::string got;
  EXPECT_EQ(Read(end[1], 64, &got), 4);
  EXPECT_EQ(got, "kept");
}

// Here received counts bytes that arrived at an end and read counts bytes handed out from it, so
// end 1, which was sent nothing, shows zeros. The value now lies between two monotonic clock
// readings.
TEST_F(StreamPipeTest, StatisticsCountBytesArrivedAndHandedOut) {
  Open();
  ASSERT_EQ(Write(end[1], "hello world"), 11);
  ASSERT_EQ(Read(end[0], 5), 5);
  ZVSysStreamStats stats = {};
  u64 before = SysClockMonotonic();
  ASSERT_EQ(Call(end[0], ZVSysOp_StreamStatsRead, Addr(&stats), sizeof stats, 0), 0);
  EXPECT_GE(stats.now, before);
  EXPECT_LE(stats.now, SysClockMonotonic());
  EXPECT_EQ(stats.received, 11u);
  EXPECT_EQ(stats.read, 5u);
  ASSERT_EQ(Call(end[1], ZVSysOp_StreamStatsRead, Addr(&stats), sizeof stats, 0), 0);
  EXPECT_EQ(stats.received, 0u);
  EXPECT_EQ(stats.read, 0u);

  // A 23-byte size or a null address is INVALID, and flags 1 is NOT_SUPPORTED.
  EXPECT_EQ(Call(end[0], ZVSysOp_StreamStatsRead, Addr(&stats), 23, 0), ZVSysErr_INVALID);
  EXPECT_EQ(Call(end[0], ZVSysOp_StreamStatsRead, 0, 24, 0), ZVSysErr_INVALID);
  EXPECT_EQ(Call(end[0], ZVSysOp_StreamStatsRead, Addr(&stats), 24, 1), ZVSysErr_NOT_SUPPORTED);
}

TEST_F(StreamPipeTest, AnEndWithoutItsPairStops) {
  Open();
  // With the pair pointer cleared, the next read trips an assertion that ends the process.
  // EXPECT_DEATH runs it in a child process and matches the message.
  EXPECT_DEATH(
      {
        SysStreamOf(Get(end[0])->object)->pipe.pipe = nullptr;
        Read(end[0], 1);
      },
      "Expect assertion failed: stream->pipe.pipe != NULL");
}

} // namespace
