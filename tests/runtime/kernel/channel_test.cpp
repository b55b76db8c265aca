// Channels: creation, rights of the ends, fixed and growing rings, signals, disable-write, the end.
#include "kernel_support.h"

#include "panic_report.h"
#include "objects/channel.h"

#include <numeric>

using namespace zv;

namespace {

// Fixture wrapping the channel syscalls. Create makes both ends through handle 0, and a nonzero
// second pointer receives the read end's id. Channel and State read the kernel object behind a
// handle directly, so tests can check ring sizes and signal bits that the syscalls do not return.
struct ChannelTest : KernelTest {
  // Creates a channel; second receives the read end (null: one handle with both ends).
  i64 Create(u32 entrySize, u32 capacity, u32 maximum, u32* second, u32 flags = 0) {
    return Call(0, ZVSysOp_ChannelCreate, entrySize, capacity, maximum, (u64)(uintptr_t)second,
                flags);
  }
  i64 Write(u32 h, const void* entries, u64 elemSize, u64 count) {
    return Call(h, ZVSysOp_ChannelWrite, (u64)(uintptr_t)entries, elemSize, count);
  }
  i64 Read(u32 h, void* entries, u64 elemSize, u64 count) {
    return Call(h, ZVSysOp_ChannelRead, (u64)(uintptr_t)entries, elemSize, count);
  }
  // A plain cast of the handle's object, so it is only meaningful for channel handles.
  SysChannel* Channel(u32 h) { return (SysChannel*)Get(h)->object; }
  u32 State(u32 h) { return Get(h)->object->state.load(); }
};

// Each row gives the requested capacity and maximum and the ring sizes that result. Capacities
// round up to a power of two, with 2 as the least: 3 becomes 4 and 9 becomes 16. A maximum of 0,
// or one below the capacity, takes the rounded capacity, so {4, 3} gives 4 and 4. Otherwise the
// maximum also rounds up, so {3, 5} gives a ring of 4 with a maximum of 8.
TEST_F(ChannelTest, CapacityAndMaximumRounding) {
  struct Case {
    u32 capacity, maximum;
    u32 ring, ringMaximum;
  } cases[] = {
      {0, 0, 2, 2},   {1, 0, 2, 2},
      {2, 0, 2, 2},   {3, 0, 4, 4},
      {5, 6, 8, 8},   {2, 8, 2, 8},
      {3, 5, 4, 8},   {4, 3, 4, 4}, // a maximum below the capacity
      {9, 0, 16, 16}, {2, 1u << 31, 2, 1u << 31},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.capacity << " max " << c.maximum);
    u32 read = 0;
    i64 write = Create(4, c.capacity, c.maximum, &read);
    ASSERT_GT(write, 0);
    EXPECT_EQ(Channel((u32)write), Channel(read));
    EXPECT_EQ(Channel(read)->ch.w.capacity, c.ring);
    EXPECT_EQ(Channel(read)->ch.r.capacity, c.ring);
    EXPECT_EQ(Channel(read)->maxCapacity, c.ringMaximum);
    // A fresh, empty ring is only writable, never readable.
    EXPECT_EQ(State(read), SysChannelSignal_WRITABLE);
    EXPECT_EQ(Channel(read)->object.handleCount.load(), 2);
    Call((u32)write, ZVSysOp_HandleClose);
    Call(read, ZVSysOp_HandleClose);
  }
}

// Every failing creation must leave the handle table and the out-parameter untouched. maxidx is
// recorded to prove no slot was taken.
TEST_F(ChannelTest, CreationErrorsLeaveNoHandle) {
  u32 highest = th->handleTable->maxidx, read = 0;
  // An entry size of 0 is refused outright.
  EXPECT_EQ(Create(0, 4, 4, &read), ZVSysErr_INVALID);
  // 1u << 31 is accepted as a maximum in the rounding table, but one more is refused as out of
  // memory. The same holds for the capacity on the next line, here with a single handle.
  EXPECT_EQ(Create(4, 2, (1u << 31) + 1, &read), ZVSysErr_NO_MEM);
  EXPECT_EQ(Create(4, (1u << 31) + 1, 0, nullptr), ZVSysErr_NO_MEM);
  EXPECT_EQ(read, 0u);
  EXPECT_EQ(th->handleTable->maxidx, highest);
}

// The table pins the exact rights of each end for each mode flag, with and without a second
// handle. It also checks that the one-handle case sets SysChannelMode_ONE_HANDLE in the channel's
// mode on top of the flags passed.
TEST_F(ChannelTest, RightsOfTheEnds) {
  struct Case {
    u32 flags;
    bool twoHandles;
    u32 first, second;
  } cases[] = {
      {0, true, 0x621, 0x611}, {2, true, 0x623, 0x611}, {4, true, 0x621, 0x613},
      {6, true, 0x623, 0x613}, {0, false, 0x631, 0},    {2, false, 0x633, 0},
      {4, false, 0x633, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "flags " << c.flags << " two " << c.twoHandles);
    u32 second = 0;
    i64 first = Create(4, 4, 4, c.twoHandles ? &second : nullptr, c.flags);
    ASSERT_GT(first, 0);
    EXPECT_EQ(Get((u32)first)->rights, c.first);
    EXPECT_EQ(Channel((u32)first)->mode, c.flags | (c.twoHandles ? 0 : SysChannelMode_ONE_HANDLE));
    if (c.twoHandles) {
      EXPECT_EQ(Get(second)->rights, c.second);
      Call(second, ZVSysOp_HandleClose);
    }
    Call((u32)first, ZVSysOp_HandleClose);
  }
}

// Each end of a split channel is refused the other end's work, and only the write end may disable
// writing. A one-handle channel both writes and reads.
TEST_F(ChannelTest, EachEndDoesOnlyItsOwnPart) {
  u32 read = 0;
  u32 write = (u32)Create(4, 2, 2, &read);
  u32 entry = 7, out = 0;
  EXPECT_EQ(Read(write, &out, 4, 1), ZVSysErr_ACCESS_DENIED);
  EXPECT_EQ(Write(read, &entry, 4, 1), ZVSysErr_ACCESS_DENIED);
  EXPECT_EQ(Call(read, ZVSysOp_ChannelDisableWrite), ZVSysErr_ACCESS_DENIED);
  EXPECT_EQ(Write(write, &entry, 4, 1), 1);
  EXPECT_EQ(Read(read, &out, 4, 1), 1);
  EXPECT_EQ(out, 7u);

  u32 both = (u32)Create(4, 2, 2, nullptr);
  EXPECT_EQ(Write(both, &entry, 4, 1), 1);
  out = 0;
  EXPECT_EQ(Read(both, &out, 4, 1), 1);
  EXPECT_EQ(out, 7u);
}

// The capacity and maximum are both 2, so the ring can never grow. A write of 3 entries stores the
// first 2 and returns 2. A full ring drops WRITABLE, and further writes return 0, not an error.
TEST_F(ChannelTest, AFullFixedRingTakesWhatFitsAndClearsWritable) {
  u32 read = 0;
  u32 write = (u32)Create(4, 2, 2, &read);
  u32 in[3] = {10, 11, 12}, out[5] = {};
  EXPECT_EQ(Write(write, in, 4, 3), 2);
  EXPECT_EQ(State(read), SysChannelSignal_READABLE);
  EXPECT_EQ(Write(write, in, 4, 1), 0);
  // Asking for 5 returns only the 2 stored entries, in the order written. Draining them swaps
  // READABLE back to WRITABLE.
  EXPECT_EQ(Read(read, out, 4, 5), 2);
  EXPECT_EQ(out[0], 10u);
  EXPECT_EQ(out[1], 11u);
  EXPECT_EQ(State(read), SysChannelSignal_WRITABLE);
  // An empty but open channel reads 0 entries rather than failing. A count of 0 also returns 0.
  EXPECT_EQ(Read(read, out, 4, 5), 0);
  EXPECT_EQ(Read(read, out, 4, 0), 0);

  // Writing exactly up to the capacity also leaves the ring full; a count beyond I32_MAX is
  // taken as I32_MAX, not cut to its low 32 bits.
  EXPECT_EQ(Write(write, in, 4, 2), 2);
  EXPECT_EQ(State(read), SysChannelSignal_READABLE);
  // The low 32 bits of (1ull << 32) + 1 are 1, so a result of 2 shows that the count was clamped,
  // not truncated.
  EXPECT_EQ(Read(read, out, 4, (1ull << 32) + 1), 2);
}

// With MANY_WRITERS a full ring still shows WRITABLE. With MANY_READERS a drained ring still shows
// READABLE. Without either flag the ring keeps the plain behaviour of the previous test.
TEST_F(ChannelTest, SeveralReadersOrWritersKeepTheirSignalSet) {
  struct Case {
    u32 flags;
    u32 stateWhenFull, stateWhenDrained;
  } cases[] = {
      {0, SysChannelSignal_READABLE, SysChannelSignal_WRITABLE},
      {SysChannelMode_MANY_WRITERS, SysChannelSignal_READABLE | SysChannelSignal_WRITABLE,
       SysChannelSignal_WRITABLE},
      {SysChannelMode_MANY_READERS, SysChannelSignal_READABLE,
       SysChannelSignal_READABLE | SysChannelSignal_WRITABLE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    u32 read = 0;
    u32 write = (u32)Create(4, 2, 2, &read, c.flags);
    u32 buf[4] = {};
    EXPECT_EQ(Write(write, buf, 4, 3), 2);
    EXPECT_EQ(State(read), c.stateWhenFull);
    EXPECT_EQ(Read(read, buf, 4, 4), 2);
    EXPECT_EQ(State(read), c.stateWhenDrained);
    Call(write, ZVSysOp_HandleClose);
    Call(read, ZVSysOp_HandleClose);
  }
}

// 8-byte entries, starting with 2 slots and a maximum of 8. Writing 10 entries makes the ring grow
// to 16, the first power of two that holds all 10.
TEST_F(ChannelTest, GrowthKeepsEveryEntryInOrder) {
  u32 read = 0;
  u32 write = (u32)Create(8, 2, 8, &read);
  u64 in[20], out[20] = {};
  std::iota(in, in + 20, 100);
  // Ten entries written in one call all land, even though the result passes the maximum of 8.
  EXPECT_EQ(Write(write, in, 8, 10), 10); // one call may grow past the maximum
  EXPECT_EQ(Channel(read)->ch.w.capacity, 16u);
  EXPECT_EQ(Read(read, out, 8, 20), 10);
  for (int i = 0; i < 10; i++)
    EXPECT_EQ(out[i], in[i]);

  // At or above the maximum the ring is fixed: it takes what fits.
  EXPECT_EQ(Write(write, in, 8, 20), 16);
  EXPECT_EQ(State(read), SysChannelSignal_READABLE);
  EXPECT_EQ(Channel(read)->ch.w.capacity, 16u);
}

// The ring starts at 4 slots. After 3 writes and 2 reads, the next 10 entries wrap past the end
// before growth, so the resize must copy the two wrapped parts in order.
TEST_F(ChannelTest, GrowthOfAWrappedRing) {
  u32 read = 0;
  u32 write = (u32)Create(8, 4, 64, &read);
  u64 in[13], out[13] = {};
  std::iota(in, in + 13, 1);
  ASSERT_EQ(Write(write, in, 8, 3), 3);
  ASSERT_EQ(Read(read, out, 8, 2), 2); // head 2: the live entries wrap round the end
  ASSERT_EQ(Write(write, in + 3, 8, 10), 10);
  // 1 live entry plus 10 new ones makes 11, which rounds up to a capacity of 16.
  EXPECT_EQ(Channel(read)->ch.w.capacity, 16u);
  // Reading into out + 2 places the remaining entries 3 to 13 after the 2 read earlier, so out
  // matches in[0..12] as a whole.
  EXPECT_EQ(Read(read, out + 2, 8, 13), 11);
  for (int i = 0; i < 13; i++)
    EXPECT_EQ(out[i], in[i]) << i;
}

// An element size that differs from the channel's entry size of 4 stops the process with an
// assertion message. The condition text is regex-escaped so EXPECT_DEATH matches it literally.
TEST_F(ChannelTest, ElementSizeMismatchAndWrongTypeStop) {
  u32 read = 0;
  u32 write = (u32)Create(4, 2, 2, &read);
  u64 buf[2] = {};
  std::string condition = RegexEscape(std::string(" (") + kSysChannelEntrySizeCheck + ")");
  EXPECT_DEATH(Read(read, buf, 8, 1), "Expect assertion failed: 8 == 4" + condition);
  EXPECT_DEATH(Write(write, buf, 2, 1), "Expect assertion failed: 2 == 4" + condition);
  // Calling SysChannelRead directly with a Gui handle skips the syscall's own checks. The channel
  // code's own type assertion then fires.
  u32 gui = NewObject(SysObjectType_SysGui);
  EXPECT_DEATH(SysChannelRead(th, Get(gui), GuestValueMake((u64)(uintptr_t)buf, 1, 4)),
               "Expect assertion failed: object->type == SysObjectType_SysChannel");
}

// Two entries are queued before writing is disabled. Readers then receive those entries and, once
// the channel is empty, the end.
TEST_F(ChannelTest, DisableWriteEndsWritingAndLetsReadersDrain) {
  u32 read = 0;
  u32 write = (u32)Create(4, 4, 4, &read);
  u32 in[2] = {1, 2}, out[4] = {};
  ASSERT_EQ(Write(write, in, 4, 2), 2);
  // The observer watches WRITABLE and WRITE_DISABLED. Disabling must clear the first and set the
  // second.
  ASSERT_EQ(Call(read, ZVSysOp_ObjectObserve,
                 SysChannelSignal_WRITABLE | SysChannelSignal_WRITE_DISABLED),
            0);
  PollSignals(); // writable is set already: drop the report made at registration
  EXPECT_EQ(Call(write, ZVSysOp_ChannelDisableWrite), 0);
  // WRITABLE is gone, WRITE_DISABLED is set, and READABLE stays because two entries remain.
  EXPECT_EQ(State(read), SysChannelSignal_READABLE | SysChannelSignal_WRITE_DISABLED);
  auto events = PollSignals();
  ASSERT_EQ(events.size(), 1u);
  // Only WRITE_DISABLED is reported as set, since WRITABLE has just cleared.
  EXPECT_EQ(events[0].signals, SysChannelSignal_WRITE_DISABLED);

  // Once writing is disabled, a write returns ZVSysErr_END.
  EXPECT_EQ(Write(write, in, 4, 1), ZVSysErr_END);
  EXPECT_EQ(Read(read, out, 4, 1), 1);
  EXPECT_EQ(Read(read, out + 1, 4, 4), 1); // what is left, then the end
  EXPECT_EQ(out[0], 1u);
  EXPECT_EQ(out[1], 2u);
  // READABLE drops once the last entry is read.
  EXPECT_EQ(State(read) & SysChannelSignal_READABLE, 0u);
  EXPECT_EQ(Read(read, out, 4, 4), ZVSysErr_END);
}

// The extra reference keeps the SysChannel's memory valid after both handles are gone. The raw
// ring functions can then be called as an operation still in progress would call them.
TEST_F(ChannelTest, AfterTheLastHandleClosesEveryOperationEnds) {
  u32 read = 0;
  u32 write = (u32)Create(4, 2, 8, &read);
  u32 entry = 5, out = 0;
  ASSERT_EQ(Write(write, &entry, 4, 1), 1);
  SysChannel* channel = Channel(read);
  SysObjectRetain(&channel->object); // as an operation still running would hold it
  Call(write, ZVSysOp_HandleClose);
  EXPECT_EQ(ChannelWrite(&channel->ch, &entry), 1); // one handle left: still open
  Call(read, ZVSysOp_HandleClose);
  // With no handles left, writes, growing writes and reads all return ZVSysErr_END.
  EXPECT_EQ(ChannelWrite(&channel->ch, &entry), ZVSysErr_END);
  EXPECT_EQ(ChannelWriteGrow(&channel->ch, &entry), ZVSysErr_END);
  EXPECT_EQ(ChannelReadGuest(&channel->ch, &out), ZVSysErr_END); // entries left do not matter
  SysObjectRelease(&channel->object);
}

} // namespace
