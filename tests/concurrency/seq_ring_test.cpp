// The sequence-numbered ring protocol on a bare ring whose positions start just before they wrap:
// full and empty are told apart on every lap, entries come out in order, and under contention
// every entry is taken exactly once, with one reader or several.
#include "seq_ring.h"

#include <gtest/gtest.h>

#include <sched.h>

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

// Writers each send their numbers in order; the readers together must see each one exactly once,
// and a lone reader must see each writer's numbers in order.
TEST(SeqRing, ContendedWritersAndReadersTakeEveryEntryOnce) {
  constexpr u32 kWriters = 3, kEach = 20000;
  for (u32 readers : {1u, 3u}) {
    Ring ring(0xFFFFFFFF - 5000); // wraps early in the run
    std::vector<std::atomic<u32>> seen(kWriters * kEach);
    std::atomic<u32> taken{0}, errors{0};
    auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    auto late = [&] { return std::chrono::steady_clock::now() > giveUp; };
    std::vector<std::thread> threads;
    for (u32 w = 0; w < kWriters; w++)
      threads.emplace_back([&, w] {
        for (u32 i = 0; i < kEach && !late();)
          if (ring.Write((u64)w << 32 | i))
            i++;
          else
            sched_yield();
      });
    for (u32 r = 0; r < readers; r++)
      threads.emplace_back([&] {
        std::vector<u32> next(kWriters, 0);
        u64 v;
        while (taken.load() < kWriters * kEach && !late()) {
          if (!ring.Read(readers == 1, &v)) {
            sched_yield();
            continue;
          }
          u32 w = (u32)(v >> 32), i = (u32)v;
          if (w >= kWriters || i >= kEach || seen[w * kEach + i].fetch_add(1) != 0) errors++;
          if (readers == 1 && w < kWriters && i != next[w]++) errors++;
          taken++;
        }
      });
    for (auto& t : threads)
      t.join();
    EXPECT_EQ(taken.load(), kWriters * kEach) << readers << " readers";
    EXPECT_EQ(errors.load(), 0u) << readers << " readers";
    u64 v;
    EXPECT_FALSE(ring.ReadMany(&v));
  }
}

} // namespace
