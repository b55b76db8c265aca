// The sequence-numbered ring protocol on a bare ring whose positions start just before they wrap:
// full and empty are told apart on every lap, entries come out in order, a seal waits for every
// claimed entry, and under contention every entry is taken exactly once, with one reader or
// several.
#include "seq_ring.h"

#include <gtest/gtest.h>

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

using namespace zv;

namespace {

constexpr u32 kSlots = 8, kMask = kSlots - 1;

// The ring's words in a plain record, positions starting at `start`.
struct Ring {
  std::atomic<u32> head, tail;
  std::atomic<u32> seq[kSlots];
  u64 entries[kSlots];

  explicit Ring(u32 start) : head(start), tail(start) {
    for (u32 i = 0; i < kSlots; i++)
      seq[(start + i) & kMask].store(start + i);
  }
  auto Seq() {
    return [this](u32 slot) -> std::atomic<u32>& { return seq[slot]; };
  }
  bool Write(u64 value) {
    u32 p;
    if (!RTSeqRingClaimWrite(tail, kMask, Seq(), &p)) return false;
    entries[p & kMask] = value;
    RTSeqRingPublish(Seq(), kMask, p);
    return true;
  }
  bool ReadMany(u64* value) { // any number of readers
    u32 p;
    if (!RTSeqRingClaimRead(head, kMask, Seq(), &p)) return false;
    *value = entries[p & kMask];
    RTSeqRingRelease(Seq(), kMask, p, kSlots);
    return true;
  }
  bool ReadSingle(u64* value) { // the one reader
    u32 p;
    if (!RTSeqRingPeekSingle(head, kMask, Seq(), &p)) return false;
    *value = entries[p & kMask];
    RTSeqRingAdvanceSingle(head, kMask, Seq(), kSlots);
    return true;
  }
  bool Read(bool single, u64* value) { return single ? ReadSingle(value) : ReadMany(value); }
  // Runs of up to `most` entries under one claim each; the number written or read.
  u32 WriteRun(const u64* values, u32 most) {
    u32 p, n = RTSeqRingClaimWriteRun(tail, kMask, Seq(), most, &p);
    for (u32 i = 0; i < n; i++)
      entries[(p + i) & kMask] = values[i];
    for (u32 i = 0; i < n; i++)
      RTSeqRingPublish(Seq(), kMask, p + i);
    return n;
  }
  u32 ReadRun(u64* values, u32 most) {
    u32 p, n = RTSeqRingClaimReadRun(head, kMask, Seq(), most, &p);
    for (u32 i = 0; i < n; i++)
      values[i] = entries[(p + i) & kMask];
    for (u32 i = 0; i < n; i++)
      RTSeqRingRelease(Seq(), kMask, p + i, kSlots);
    return n;
  }
};

constexpr u32 kStarts[] = {0, 0x7FFFFFFC, 0xFFFFFFFD, 0xFFFFFFF8};

TEST(SeqRing, FullAndEmptyOnEveryLapAcrossTheWrap) {
  for (u32 start : kStarts) {
    for (bool single : {false, true}) {
      Ring ring(start);
      u64 next = 0, expect = 0, v;
      for (int lap = 0; lap < 3; lap++) {
        // The states first: a wrong one would send the claim loops round for ever.
        ASSERT_LT(RTSeqRingReadState(ring.Seq(), kMask, ring.head.load()), 0) << start;
        EXPECT_FALSE(ring.Read(single, &v)) << start << " lap " << lap;
        for (u32 i = 0; i < kSlots; i++)
          ASSERT_TRUE(ring.Write(next++)) << start << " " << i;
        ASSERT_LT(RTSeqRingWriteState(ring.Seq(), kMask, ring.tail.load()), 0) << start;
        EXPECT_FALSE(ring.Write(99)) << start << " lap " << lap;
        EXPECT_EQ(RTSeqRingReadState(ring.Seq(), kMask, ring.head.load()), 0);
        // Half out, half in again: the ring is full once more, in order.
        for (u32 i = 0; i < kSlots / 2; i++) {
          ASSERT_TRUE(ring.Read(single, &v));
          EXPECT_EQ(v, expect++);
        }
        for (u32 i = 0; i < kSlots / 2; i++)
          ASSERT_TRUE(ring.Write(next++));
        EXPECT_FALSE(ring.Write(99));
        while (ring.Read(single, &v))
          EXPECT_EQ(v, expect++) << start;
        EXPECT_EQ(expect, next);
      }
      EXPECT_EQ(ring.tail.load() - start, (u32)next);
    }
  }
}

TEST(SeqRing, AStalePositionIsSeenAsClaimedNotAsFullOrEmpty) {
  for (u32 start : kStarts) {
    Ring ring(start);
    ASSERT_TRUE(ring.Write(1));
    // A writer still holding the position just claimed finds it taken, not full.
    EXPECT_GT(RTSeqRingWriteState(ring.Seq(), kMask, start), 0);
    u64 v;
    ASSERT_TRUE(ring.ReadMany(&v));
    // Likewise a reader that lost the race for the entry it looked at.
    EXPECT_GT(RTSeqRingReadState(ring.Seq(), kMask, start), 0);
  }
}

// A run claims as many positions as are ready, up to the most asked for, and stops at the first
// one that is not: at the full or empty end, and where a slot is still held by a lagging claim.
TEST(SeqRing, ARunStopsAtTheFirstPositionNotReady) {
  for (u32 start : kStarts) {
    Ring ring(start);
    u64 values[kSlots] = {10, 11, 12, 13, 14, 15, 16, 17}, out[kSlots] = {};
    EXPECT_EQ(ring.WriteRun(values, 3), 3u) << start;
    EXPECT_EQ(ring.ReadRun(out, kSlots), 3u) << start;
    EXPECT_EQ(out[2], 12u);
    EXPECT_EQ(ring.ReadRun(out, kSlots), 0u) << start;
    // Free slots: 8, across the wrap of the slots; one more is full.
    EXPECT_EQ(ring.WriteRun(values, kSlots + 1), kSlots) << start;
    EXPECT_EQ(ring.WriteRun(values, 1), 0u) << start;
    // A reader that claimed one position and has not released it holds back the next lap.
    u32 p;
    ASSERT_TRUE(RTSeqRingClaimRead(ring.head, kMask, ring.Seq(), &p));
    EXPECT_EQ(ring.ReadRun(out, 2), 2u);
    EXPECT_EQ(out[1], 12u) << start;
    EXPECT_EQ(ring.WriteRun(values, kSlots), 0u) << start; // the oldest slot is still held
    RTSeqRingRelease(ring.Seq(), kMask, p, kSlots);
    EXPECT_EQ(ring.WriteRun(values, kSlots), 3u) << start;
    EXPECT_EQ(ring.tail.load() - start, 3 + kSlots + 3) << start;
  }
}

// The end of a ring its writers are done with: the seal fails while a claimed entry is on its way
// or unread, also when the ring is full; once it holds every writer finds the ring full, also while
// the reader of the lap before still holds the slot the tail moved onto, and every other reader
// finds it sealed.
TEST(SeqRing, ASealWaitsForEveryClaimedEntryAndThenTurnsEveryWriterAway) {
  for (u32 start : kStarts) {
    Ring ring(start);
    u64 values[kSlots] = {}, out[kSlots];
    u32 onItsWay, held;
    ASSERT_EQ(ring.WriteRun(values, kSlots), kSlots);
    EXPECT_FALSE(RTSeqRingSealDrained(ring.tail, ring.head, kSlots)) << start;
    ASSERT_EQ(ring.ReadRun(out, 1), 1u);
    ASSERT_EQ(ring.WriteRun(values, 1), 1u);
    EXPECT_FALSE(RTSeqRingSealDrained(ring.tail, ring.head, kSlots)) << start;
    ASSERT_EQ(ring.ReadRun(out, kSlots), kSlots);
    ASSERT_EQ(ring.WriteRun(values, kSlots - 1), kSlots - 1);
    ASSERT_TRUE(RTSeqRingClaimWrite(ring.tail, kMask, ring.Seq(), &onItsWay));
    ASSERT_TRUE(RTSeqRingClaimRead(ring.head, kMask, ring.Seq(), &held));
    EXPECT_EQ(ring.ReadRun(out, kSlots), kSlots - 2) << start;
    EXPECT_FALSE(RTSeqRingSealDrained(ring.tail, ring.head, kSlots)) << start;
    RTSeqRingPublish(ring.Seq(), kMask, onItsWay);
    EXPECT_FALSE(RTSeqRingSealDrained(ring.tail, ring.head, kSlots)) << start;
    EXPECT_EQ(ring.ReadRun(out, kSlots), 1u) << start;
    ASSERT_TRUE(RTSeqRingSealDrained(ring.tail, ring.head, kSlots)) << start;
    EXPECT_TRUE(RTSeqRingSealDrained(ring.tail, ring.head, kSlots)) << start;
    EXPECT_FALSE(ring.Write(1)) << start;
    EXPECT_EQ(ring.WriteRun(values, kSlots), 0u) << start;
    RTSeqRingRelease(ring.Seq(), kMask, held, kSlots);
    EXPECT_FALSE(ring.Write(1)) << start;
    EXPECT_EQ(ring.WriteRun(values, kSlots), 0u) << start;
    EXPECT_EQ(ring.ReadRun(out, kSlots), 0u) << start;
    EXPECT_TRUE(RTSeqRingSealDrained(ring.tail, ring.head, kSlots)) << start;
  }
}

// Writers each send their numbers in order, a position per claim or runs of several; the readers
// together must see each one exactly once, each reader must see each writer's numbers rising, and a
// lone reader must see them one after the other.
TEST(SeqRing, ContendedWritersAndReadersTakeEveryEntryOnce) {
  constexpr u32 kWriters = 3, kEach = 20000, kRun = 5;
  for (u32 run : {1u, kRun})
    for (u32 readers : {1u, 3u}) {
      Ring ring(0xFFFFFFFF - 5000); // wraps early in the run
      std::vector<std::atomic<u32>> seen(kWriters * kEach);
      std::atomic<u32> taken{0}, errors{0};
      auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      auto late = [&] { return std::chrono::steady_clock::now() > giveUp; };
      std::vector<std::thread> threads;
      for (u32 w = 0; w < kWriters; w++)
        threads.emplace_back([&, w] {
          u64 values[kRun];
          for (u32 i = 0; i < kEach && !late();) {
            u32 most = std::min(run, kEach - i);
            for (u32 k = 0; k < most; k++)
              values[k] = (u64)w << 32 | (i + k);
            u32 n = run == 1 ? ring.Write(values[0]) : ring.WriteRun(values, most);
            if (n == 0) sched_yield();
            i += n;
          }
        });
      for (u32 r = 0; r < readers; r++)
        threads.emplace_back([&] {
          std::vector<u32> next(kWriters, 0);
          u64 values[kRun];
          while (taken.load() < kWriters * kEach && !late()) {
            u32 n = run == 1 ? ring.Read(readers == 1, values)
                             : ring.ReadRun(values, 1 + taken.load() % run);
            if (n == 0) sched_yield();
            for (u32 k = 0; k < n; k++) {
              u32 w = (u32)(values[k] >> 32), i = (u32)values[k];
              if (w >= kWriters || i >= kEach || seen[w * kEach + i].fetch_add(1) != 0) errors++;
              if (w >= kWriters) continue;
              if (i < next[w] || (readers == 1 && i != next[w])) errors++;
              next[w] = i + 1;
            }
            taken += n;
          }
        });
      for (auto& t : threads)
        t.join();
      EXPECT_EQ(taken.load(), kWriters * kEach) << readers << " readers, runs of " << run;
      EXPECT_EQ(errors.load(), 0u) << readers << " readers, runs of " << run;
      u64 v;
      EXPECT_FALSE(ring.ReadMany(&v));
    }
}

} // namespace
