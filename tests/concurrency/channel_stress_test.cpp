// Channels under concurrent writers and readers: every entry arrives exactly once and in its
// writer's order while the ring grows, the readable and writable signals never go missing, and
// disabling writing cuts off nothing a writer was told it wrote.
#include "kernel_support.h"

#include "objects/channel.h"
#include "objects/clock.h"

#include <gtest/gtest.h>

#include <sched.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <thread>
#include <vector>

using namespace zv;

namespace {

using Clock = std::chrono::steady_clock;

// Stops a stress run that no longer makes progress, so that a lost entry or signal fails the test
// instead of hanging it.
struct Watchdog {
  std::atomic<u64> progress{0};
  std::atomic<bool> stop{false};
  u64 seen = 0;
  Clock::time_point since = Clock::now();
  // True while the run should go on; called by threads that found nothing to do.
  bool Idle() {
    if (stop.load(std::memory_order_relaxed)) return false;
    sched_yield();
    return true;
  }
  void Progress() { progress.fetch_add(1, std::memory_order_relaxed); }
  // Run by the test's own thread while the workers run.
  void Watch(std::vector<std::thread>& threads) {
    std::thread watcher([this] {
      while (!stop.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        u64 now = progress.load();
        if (now != seen) {
          seen = now;
          since = Clock::now();
        } else if (Clock::now() - since > std::chrono::seconds(10)) {
          ADD_FAILURE() << "no progress for 10 s";
          stop = true;
        }
      }
    });
    for (auto& t : threads)
      t.join();
    stop = true;
    watcher.join();
  }
};

// Records every (writer, sequence) tag once and checks each reader's view of each writer's order.
struct Tally {
  u32 writers, each;
  std::vector<std::atomic<u8>> seen;
  std::atomic<u32> received{0};
  std::atomic<u32> errors{0};
  Tally(u32 w, u32 e) : writers(w), each(e), seen((size_t)w * e) {}
  bool Done() const { return received.load() >= writers * each; }
  // last: this reader's previous sequence of each writer, +1 (0 = none yet).
  void Take(u32 writer, u32 seq, std::vector<u32>& last) {
    if (writer >= writers || seq >= each || seq + 1 <= last[writer]) {
      errors.fetch_add(1);
      return;
    }
    last[writer] = seq + 1;
    seen[(size_t)writer * each + seq].fetch_add(1);
    received.fetch_add(1);
  }
  void Check() {
    EXPECT_EQ(errors.load(), 0u);
    u32 wrong = 0;
    for (auto& s : seen)
      wrong += s.load() != 1;
    EXPECT_EQ(wrong, 0u) << "entries not seen exactly once";
  }
};

TEST(ChannelStress, FourWritersTwoReadersWhileTheRingGrows) {
  constexpr u32 kWriters = 4, kReaders = 2, kEach = 25000;
  Channel ring{};
  ASSERT_EQ(ChannelInit(&ring, &gZVMemGPA, sizeof(u64), 2), 0);
  Tally tally(kWriters, kEach);
  Watchdog dog;
  std::vector<std::thread> threads;
  for (u32 w = 0; w < kWriters; w++)
    threads.emplace_back([&, w] {
      for (u32 seq = 0; seq < kEach; seq++) {
        u64 entry = (u64)w << 32 | seq;
        if (ChannelWriteGrow(&ring, &entry) != 1) {
          tally.errors.fetch_add(1);
          return;
        }
        dog.Progress();
      }
    });
  for (u32 r = 0; r < kReaders; r++)
    threads.emplace_back([&] {
      std::vector<u32> last(kWriters, 0);
      while (!tally.Done()) {
        u64 entry;
        i32 got = ChannelReadGuest(&ring, &entry);
        if (got == 1) {
          tally.Take((u32)(entry >> 32), (u32)entry, last);
          dog.Progress();
        } else if (got != 0 || !dog.Idle()) {
          break;
        }
      }
    });
  dog.Watch(threads);
  tally.Check();
  EXPECT_GT(ChannelCapacity(&ring), 2u);
  EXPECT_TRUE(ChannelIsProbablyEmpty(&ring));
  ChannelFree(&ring);
}

struct Tagged {
  u32 writer, seq;
  u64 check;
};
u64 CheckOf(u32 writer, u32 seq) {
  return (seq * 0x9E3779B97F4A7C15ull) ^ writer;
}
constexpr u32 kMostTagged = 8; // the most entries per call

// Writes the writer's entries from seq on, n of them, in one call; its result (an error counts).
i64 WriteTagged(u32 handle, u32 writer, u32 seq, u32 n, Tally& tally) {
  Tagged batch[kMostTagged];
  for (u32 i = 0; i < n; i++)
    batch[i] = {writer, seq + i, CheckOf(writer, seq + i)};
  i64 r =
      zv_syscall(handle, ZVSysOp_ChannelWrite, (u64)(uintptr_t)batch, sizeof(Tagged), n, 0, 0, 0);
  if (r < 0) tally.errors.fetch_add(1);
  return r;
}

// Reads as many entries as one call gives and tallies them; its result (an error counts).
i64 ReadTagged(u32 handle, Tally& tally, std::vector<u32>& last) {
  Tagged batch[kMostTagged];
  i64 got = zv_syscall(handle, ZVSysOp_ChannelRead, (u64)(uintptr_t)batch, sizeof(Tagged),
                       kMostTagged, 0, 0, 0);
  if (got < 0) tally.errors.fetch_add(1);
  for (i64 i = 0; i < got; i++) {
    if (batch[i].check != CheckOf(batch[i].writer, batch[i].seq)) tally.errors.fetch_add(1);
    tally.Take(batch[i].writer, batch[i].seq, last);
  }
  return got;
}

// A runtime thread on the calling OS thread with its own handle to object.
u32 JoinRuntime(SysObject* object, u32 rights) {
  SysThread* th = TestThreadStart();
  return SysThreadHandleAdd(th, rights, object)->handleId;
}

// A channel of tagged entries that the test's own runtime thread makes, with the tally of what its
// writers send and a watchdog for their threads and the readers'.
struct TaggedRun {
  SysThread* owner = TestThreadStart();
  SysChannel* channel = nullptr;
  Tally tally;
  Watchdog dog;
  std::vector<std::thread> threads;

  TaggedRun(u32 capacity, u32 maximum, u32 flags, u32 writers, u32 each) : tally(writers, each) {
    u32 read = 0;
    i64 write = zv_syscall(0, ZVSysOp_ChannelCreate, sizeof(Tagged), capacity, maximum,
                           (u64)(uintptr_t)&read, flags, 0);
    if (write > 0) channel = (SysChannel*)SysThreadHandleGet(owner, (u32)write)->object;
  }
  ~TaggedRun() { TestThreadEnd(owner); }
  // Waits for the threads and checks that every entry arrived once, in its writer's order.
  void Finish() {
    dog.Watch(threads);
    tally.Check();
  }
};

// A ring that grows, and one that never does (its calls skip the growth gate).
struct RingSize {
  u32 capacity, maximum;
};

// Writers and readers in batches of system calls; every entry arrives once, in its writer's order.
void RunBatches(RingSize size) {
  constexpr u32 kWriters = 4, kReaders = 2, kEach = 10000;
  TaggedRun run(size.capacity, size.maximum,
                SysChannelMode_MANY_WRITERS | SysChannelMode_MANY_READERS, kWriters, kEach);
  ASSERT_NE(run.channel, nullptr);
  for (u32 w = 0; w < kWriters; w++)
    run.threads.emplace_back([&, w] {
      u32 h = JoinRuntime(&run.channel->object, 0x621);
      for (u32 seq = 0; seq < kEach && !run.dog.stop.load();) {
        u32 n = 1 + seq % 7;
        if (n > kEach - seq) n = kEach - seq;
        i64 r = WriteTagged(h, w, seq, n, run.tally);
        if (r < 0) break;
        seq += (u32)r;
        if (r > 0)
          run.dog.Progress();
        else
          run.dog.Idle();
      }
      TestThreadEnd(SysThreadCurrent());
    });
  for (u32 r = 0; r < kReaders; r++)
    run.threads.emplace_back([&] {
      u32 h = JoinRuntime(&run.channel->object, 0x611);
      std::vector<u32> last(kWriters, 0);
      while (!run.tally.Done()) {
        i64 got = ReadTagged(h, run.tally, last);
        if (got < 0) break;
        if (got > 0)
          run.dog.Progress();
        else if (!run.dog.Idle())
          break;
      }
      TestThreadEnd(SysThreadCurrent());
    });
  run.Finish();
  EXPECT_EQ(ChannelCapacity(&run.channel->ch) > size.capacity, size.maximum > size.capacity);
}

TEST(ChannelStress, SystemCallsInBatchesOnGrowingAndFixedRings) {
  for (RingSize size : {RingSize{2, 256}, RingSize{16, 16}}) {
    SCOPED_TRACE(size.maximum);
    RunBatches(size);
  }
}

// One writer and one reader that act only on the signals: a clear that lands after the other
// side's set must not leave an entry (or room) without its signal.
TEST(ChannelStress, SignalsNeverGoMissingBetweenOneWriterAndOneReader) {
  constexpr u32 kEntries = 50000;
  SysThread* owner = TestThreadStart();
  u32 read = 0;
  i64 write = zv_syscall(0, ZVSysOp_ChannelCreate, sizeof(u32), 4, 4, (u64)(uintptr_t)&read, 0, 0);
  ASSERT_GT(write, 0);
  SysChannel* channel = (SysChannel*)SysThreadHandleGet(owner, (u32)write)->object;
  std::atomic<u32>& state = channel->object.state;
  Watchdog dog;
  std::atomic<u32> errors{0};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    u32 h = JoinRuntime(&channel->object, 0x621);
    for (u32 next = 0; next < kEntries && !dog.stop.load();) {
      if (!(state.load() & SysChannelSignal_WRITABLE)) {
        dog.Idle();
        continue;
      }
      u32 batch[3] = {next, next + 1, next + 2};
      u32 n = kEntries - next < 3 ? kEntries - next : 3;
      i64 r = zv_syscall(h, ZVSysOp_ChannelWrite, (u64)(uintptr_t)batch, sizeof(u32), n, 0, 0, 0);
      if (r < 0) errors.fetch_add(1);
      if (r > 0) {
        next += (u32)r;
        dog.Progress();
      }
    }
    TestThreadEnd(SysThreadCurrent());
  });
  threads.emplace_back([&] {
    u32 h = JoinRuntime(&channel->object, 0x611);
    for (u32 next = 0; next < kEntries && !dog.stop.load();) {
      if (!(state.load() & SysChannelSignal_READABLE)) {
        dog.Idle();
        continue;
      }
      u32 batch[3];
      i64 r = zv_syscall(h, ZVSysOp_ChannelRead, (u64)(uintptr_t)batch, sizeof(u32), 3, 0, 0, 0);
      if (r < 0) errors.fetch_add(1);
      for (i64 i = 0; i < r; i++)
        errors.fetch_add(batch[i] != next++);
      if (r > 0) dog.Progress();
    }
    TestThreadEnd(SysThreadCurrent());
  });
  dog.Watch(threads);
  EXPECT_EQ(errors.load(), 0u);
  TestThreadEnd(owner);
}

// Sleeps in the event poll until the handle's signal is set (at once when it already is), or for
// a while when it is not, so that the caller can see whether the run was stopped.
void WaitSignal(u32 handle, u32 signal) {
  zv_syscall(handle, ZVSysOp_ObjectObserve, signal, SignalObserverFlag_ONE_SHOT, 0, 0, 0, 0);
  alignas(8) u8 events[256];
  zv_syscall(0, ZVSysOp_EventPoll, (u64)(uintptr_t)events, sizeof events,
             SysClockMonotonic() + 100000000, 0, 0, 0);
}

// Three writers and a reader that reads only when the readable signal is set and otherwise waits
// for it in its event poll, as a guest would. A writer that finds the signal still set leaves it
// be; the reader that clears it then looks at the ring again. Unless each side's barrier orders its
// look after its own step, both can miss the other's; when that write filled the ring (each write
// fills the two slots the reader emptied), the reader sleeps on while the writers find no room.
TEST(ChannelStress, AReaderThatWaitsForTheReadableSignalIsWokenForEveryEntry) {
  constexpr u32 kWriters = 3, kEach = 50000, kSlots = 2;
  TaggedRun run(kSlots, kSlots, SysChannelMode_MANY_WRITERS, kWriters, kEach);
  ASSERT_NE(run.channel, nullptr);
  for (u32 w = 0; w < kWriters; w++)
    run.threads.emplace_back([&, w] {
      u32 h = JoinRuntime(&run.channel->object, 0x621);
      for (u32 seq = 0; seq < kEach && !run.dog.stop.load();) {
        i64 r = WriteTagged(h, w, seq, kEach - seq < kSlots ? kEach - seq : kSlots, run.tally);
        if (r < 0) break;
        seq += (u32)r;
        if (r > 0) run.dog.Progress(); // a full ring is tried again at once, to meet the clear
      }
      TestThreadEnd(SysThreadCurrent());
    });
  run.threads.emplace_back([&] {
    u32 h = JoinRuntime(&run.channel->object, 0x611);
    std::vector<u32> last(kWriters, 0);
    while (!run.tally.Done() && !run.dog.stop.load()) {
      if (!(run.channel->object.state.load() & SysChannelSignal_READABLE)) {
        WaitSignal(h, SysChannelSignal_READABLE);
        continue;
      }
      i64 got = ReadTagged(h, run.tally, last);
      if (got < 0) break;
      if (got > 0) run.dog.Progress();
    }
    TestThreadEnd(SysThreadCurrent());
  });
  run.Finish();
}

// One writer writes batches until END; one reader disables writing (ChannelDisableWrite) as soon
// as the writer has claimed its first batch, which the size of its entries keeps on its way into
// the ring for a while, and then reads until END.
struct CloseRow {
  u32 capacity, maximum, batch, entrySize, rounds;
};

// The rounds that leave entries the writer was told were written unread at the reader's END.
u32 RoundsThatStrandEntries(CloseRow row) {
  std::barrier sync(3);
  Watchdog dog;
  SysChannel* channel = nullptr;
  bool going = false;
  std::atomic<u32> written{0}, taken{0}, errors{0};
  u32 stranded = 0;
  // A thread that joins each round's channel with a handle of its own and plays its part there.
  auto role = [&](u32 rights, auto part) {
    return std::thread([&, rights, part] {
      SysThread* th = TestThreadStart();
      std::vector<u8> entries((size_t)row.batch * row.entrySize);
      for (;;) {
        sync.arrive_and_wait(); // the round's channel is made
        if (!going) break;
        u32 h = SysThreadHandleAdd(th, rights, &channel->object)->handleId;
        sync.arrive_and_wait(); // every part holds its handle
        part(h, entries.data());
        zv_syscall(h, ZVSysOp_HandleClose, 0, 0, 0, 0, 0, 0);
        sync.arrive_and_wait(); // the round is over
      }
      TestThreadEnd(th);
    });
  };
  // Moves a batch of entries, each tagged with its number, until END; true while it goes on.
  auto move = [&](u32 h, u8* entries, u32 op, std::atomic<u32>& count) {
    i64 r = zv_syscall(h, op, (u64)(uintptr_t)entries, row.entrySize, row.batch, 0, 0, 0);
    if (r < 0) {
      errors.fetch_add(r != ZVSysErr_END);
      return false;
    }
    if (r > 0) dog.Progress();
    count.fetch_add((u32)r);
    return r > 0 || dog.Idle();
  };
  std::vector<std::thread> threads;
  threads.push_back(role(0x621, [&](u32 h, u8* entries) {
    do {
      for (u32 i = 0; i < row.batch; i++) {
        u32 tag = written.load() + i;
        memcpy(entries + (u64)i * row.entrySize, &tag, sizeof tag);
      }
    } while (move(h, entries, ZVSysOp_ChannelWrite, written));
  }));
  threads.push_back(role(0x631, [&](u32 h, u8* entries) {
    while (channel->ch.w.tail.load(std::memory_order_relaxed) == 0 && !dog.stop.load())
      continue;
    EXPECT_EQ(zv_syscall(h, ZVSysOp_ChannelDisableWrite, 0, 0, 0, 0, 0, 0), 0);
    for (u32 first = 0; move(h, entries, ZVSysOp_ChannelRead, taken); first = taken.load()) {
      for (u32 tag = first; tag < taken.load(); tag++) {
        u32 got;
        memcpy(&got, entries + (u64)(tag - first) * row.entrySize, sizeof got);
        errors.fetch_add(got != tag);
      }
    }
  }));
  threads.emplace_back([&] {
    SysThread* th = TestThreadStart();
    for (u32 round = 0;; round++) {
      going = round < row.rounds && !dog.stop.load();
      u32 read = 0;
      i64 write = 0;
      if (going) {
        write = zv_syscall(0, ZVSysOp_ChannelCreate, row.entrySize, row.capacity, row.maximum,
                           (u64)(uintptr_t)&read, 0, 0);
        channel = (SysChannel*)SysThreadHandleGet(th, (u32)write)->object;
        written = taken = 0;
      }
      sync.arrive_and_wait();
      if (!going) break;
      sync.arrive_and_wait();
      sync.arrive_and_wait();
      // Nothing the writer was told was written may be left for a read after the END.
      std::vector<u8> left(row.entrySize);
      i64 after = zv_syscall(read, ZVSysOp_ChannelRead, (u64)(uintptr_t)left.data(), row.entrySize,
                             1, 0, 0, 0);
      stranded += taken.load() != written.load() || after != ZVSysErr_END;
      zv_syscall((u32)write, ZVSysOp_HandleClose, 0, 0, 0, 0, 0, 0);
      zv_syscall(read, ZVSysOp_HandleClose, 0, 0, 0, 0, 0, 0);
    }
    TestThreadEnd(th);
  });
  dog.Watch(threads);
  EXPECT_EQ(errors.load(), 0u);
  return stranded;
}

// Disabling writing must not cut off a batch on its way into the ring: a reader answers END only
// once nothing is claimed and unpublished. Fixed rings with batches of half and of the whole
// ring, and a ring that may grow, whose calls go through the growth gate.
TEST(ChannelStress, EverythingWrittenIsReadBeforeTheEndWhenWritingIsDisabledMidBatch) {
  for (CloseRow row : {CloseRow{1024, 1024, 512, 4096, 20}, CloseRow{65536, 65536, 65536, 4, 20},
                       CloseRow{1024, 2048, 512, 4096, 20}}) {
    SCOPED_TRACE(testing::Message() << "ring " << row.capacity << " of at most " << row.maximum);
    EXPECT_EQ(RoundsThatStrandEntries(row), 0u) << "of " << row.rounds << " rounds";
  }
}

} // namespace
