// The slot protocol of a sequence-numbered bounded ring, written once for rings that keep their
// words in different places (the inbox, the channel). Each slot carries a sequence number that
// tells whose turn the slot is:
//
//   for position p in slot p & mask,
//   - seq == p:            the slot is free for the writer of p;
//   - seq == p + 1:        it holds the entry of p for the reader of p;
//   - seq == p + capacity: the reader of p has released it for the writer one lap later.
//
// Positions and sequences are u32 and wrap, so they are compared by their signed 32-bit
// difference. A writer (or a reader) that sees a difference the other way round has a stale
// position: someone else claimed it meanwhile, and it reads the position again.
//
// Entries travel on the sequence word: the writer fills the slot and then stores p + 1 with
// release, the reader loads it with acquire before reading the slot; likewise the reader's release
// store of p + capacity hands the emptied slot back to the next lap's writer. Claiming a position
// is a relaxed compare-and-swap, since the sequence word carries all the ordering.
//
// A ring that no writer may write any more ends for its readers only once it is drained: every
// claimed position read (tail == head), so that no entry is still on its way. A reader that finds
// it so seals it by moving the tail a lap and one position ahead, onto the slot after head, which
// no writer can claim any more: every writer finds the ring full from then on (at worst once the
// reader of the lap before has released that slot). The seal and the writers' claims are
// compare-and-swaps of the same tail, so a claim comes either before the seal, and the seal
// succeeds only after its entries are read, or after it, and fails: an end of data given on the
// seal cuts off nothing a writer was told it wrote. A live ring never has its tail more than
// capacity ahead of its head (a writer claims a position only once the reader of the lap before
// has taken it), so a tail capacity + 1 ahead is the seal, and a reader that finds it there knows
// the ring ended as surely as the reader that sealed it. Writers that must learn from a sealed ring
// that writing is over read the tail with acquire.
//
// `seq` is any callable that gives a slot's sequence word as something with atomic load and
// store: a std::atomic<u32>& in a record, or a std::atomic_ref<u32> over plain storage.
#pragma once

#include "zv/base.h"

#include <atomic>

namespace zv {

// Where the slot of position p stands for its writer: < 0 it still holds the entry of the lap
// before (the ring is full), 0 free, > 0 another writer has claimed p already.
template <typename Seq> inline i32 RTSeqRingWriteState(Seq&& seq, u32 mask, u32 p) {
  return (i32)(seq(p & mask).load(std::memory_order_acquire) - p);
}

// Where the slot of position p stands for its reader: < 0 nothing written yet (the ring is empty
// or the entry not yet published), 0 ready, > 0 another reader has taken p already.
template <typename Seq> inline i32 RTSeqRingReadState(Seq&& seq, u32 mask, u32 p) {
  return (i32)(seq(p & mask).load(std::memory_order_acquire) - (p + 1));
}

// Any number of writers: claims the next free position from tail into *position; false when the
// ring is full. tailOrder is how the tail is read (the ordering the caller has always used there).
template <typename Seq>
inline bool RTSeqRingClaimWrite(std::atomic<u32>& tail, u32 mask, Seq&& seq, u32* position,
                                std::memory_order tailOrder = std::memory_order_relaxed) {
  for (;;) {
    u32 p = tail.load(tailOrder);
    i32 state = RTSeqRingWriteState(seq, mask, p);
    if (state < 0) return false;
    if (state > 0 || !tail.compare_exchange_weak(p, p + 1, std::memory_order_relaxed)) continue;
    *position = p;
    return true;
  }
}

// Claims up to `most` (at least 1) consecutive positions from `position` with one compare-and-swap,
// the first into *first, where stateOf(p) (RTSeqRingWriteState or RTSeqRingReadState) is 0 for
// each; returns how many, 0 when the first is not ready. A slot found ready stays so until its
// position is claimed, and the compare-and-swap succeeds only while no position of the run is
// claimed, so the whole run belongs to the caller.
template <typename StateOf>
inline u32 RTSeqRingClaimRun(std::atomic<u32>& position, u32 mask, u32 most, u32* first,
                             StateOf stateOf,
                             std::memory_order positionOrder = std::memory_order_relaxed) {
  for (;;) {
    u32 p = position.load(positionOrder);
    i32 state = stateOf(p);
    if (state < 0) return 0;
    if (state > 0) continue;
    u32 n = 1;
    while (n < most && n <= mask && stateOf(p + n) == 0)
      n++;
    if (!position.compare_exchange_weak(p, p + n, std::memory_order_relaxed)) continue;
    *first = p;
    return n;
  }
}

// Any number of writers: a run of up to `most` free positions from tail (0 when full).
template <typename Seq>
inline u32 RTSeqRingClaimWriteRun(std::atomic<u32>& tail, u32 mask, Seq&& seq, u32 most, u32* first,
                                  std::memory_order tailOrder = std::memory_order_relaxed) {
  auto stateOf = [&](u32 p) { return RTSeqRingWriteState(seq, mask, p); };
  return RTSeqRingClaimRun(tail, mask, most, first, stateOf, tailOrder);
}

// The writer of p, once the slot holds its entry: hands it to the reader of p.
template <typename Seq> inline void RTSeqRingPublish(Seq&& seq, u32 mask, u32 p) {
  seq(p & mask).store(p + 1, std::memory_order_release);
}

// Any number of readers: claims the next ready position from head into *position; false when the
// ring is empty (or its next entry is not yet published).
template <typename Seq>
inline bool RTSeqRingClaimRead(std::atomic<u32>& head, u32 mask, Seq&& seq, u32* position) {
  for (;;) {
    u32 p = head.load(std::memory_order_relaxed);
    i32 state = RTSeqRingReadState(seq, mask, p);
    if (state < 0) return false;
    if (state > 0 || !head.compare_exchange_weak(p, p + 1, std::memory_order_relaxed)) continue;
    *position = p;
    return true;
  }
}

// Any number of readers: a run of up to `most` published positions from head (0 when none is);
// the reader releases each slot once it has copied its entry out.
template <typename Seq>
inline u32 RTSeqRingClaimReadRun(std::atomic<u32>& head, u32 mask, Seq&& seq, u32 most,
                                 u32* first) {
  auto stateOf = [&](u32 p) { return RTSeqRingReadState(seq, mask, p); };
  return RTSeqRingClaimRun(head, mask, most, first, stateOf);
}

// A single reader, which alone moves head: the next position when its entry is ready. Nothing
// else claims positions, so there is no compare-and-swap; RTSeqRingAdvance takes the entry.
template <typename Seq>
inline bool RTSeqRingPeekSingle(const std::atomic<u32>& head, u32 mask, Seq&& seq, u32* position) {
  u32 p = head.load(std::memory_order_relaxed);
  if (RTSeqRingReadState(seq, mask, p) != 0) return false;
  *position = p;
  return true;
}

// A reader of a ring that no writer may write any more: true once it is sealed (above), by this
// call when it is drained or by another reader before; false when a position is still claimed and
// unread, or the head read was stale. A head of h means every position before h is claimed by a
// reader, so the seal succeeds only while the ring holds nothing; its release hands the writers
// that find the sealed tail what the reader knew of the end of writing. A tail found capacity + 1
// ahead of a head read after it is a seal: the head only moves on, so a live ring's tail read
// before it is never that far ahead.
inline bool RTSeqRingSealDrained(std::atomic<u32>& tail, const std::atomic<u32>& head,
                                 u32 capacity) {
  u32 p = head.load(std::memory_order_relaxed), t = p;
  if (tail.compare_exchange_strong(t, p + capacity + 1, std::memory_order_release,
                                   std::memory_order_acquire))
    return true;
  return t - head.load(std::memory_order_relaxed) == capacity + 1;
}

// The reader of p, done with the slot: frees it for the writer one lap later.
template <typename Seq> inline void RTSeqRingRelease(Seq&& seq, u32 mask, u32 p, u32 capacity) {
  seq(p & mask).store(p + capacity, std::memory_order_release);
}

// The single reader: moves past the position RTSeqRingPeekSingle gave and releases its slot.
template <typename Seq>
inline void RTSeqRingAdvanceSingle(std::atomic<u32>& head, u32 mask, Seq&& seq, u32 capacity) {
  u32 p = head.load(std::memory_order_relaxed);
  head.store(p + 1, std::memory_order_relaxed);
  RTSeqRingRelease(seq, mask, p, capacity);
}

} // namespace zv
