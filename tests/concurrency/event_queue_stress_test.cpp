// Many producers, one consumer: every record arrives once, whole, in each producer's order.
#include "event_queue.h"

#include <gtest/gtest.h>

#include <string.h>
#include <thread>
#include <vector>

using namespace zv;

namespace {

// Sizes run from 8 to 300, and the consumer recomputes them from the source field; e.g. producer
// 1, seq 2 gives 8 + (14 + 13) % 293 = 35.
u16 SizeOf(u32 producer, u32 seq) {
  return (u16)(8 + (seq * 7 + producer * 13) % 293);
}

TEST(EventQueueStress, FourProducersTenThousandEachOfSizes8To300) {
  SysEventQueue q = {};
  SysEventNodePrealloc nodes[kSysEventQueuePreallocCount];
  ASSERT_TRUE(SysEventQueueInit(&q, &gZVMemGPA, nodes));
  constexpr u32 kProducers = 4, kEach = 10000;
  std::vector<std::thread> producers;
  for (u32 p = 0; p < kProducers; p++) {
    producers.emplace_back([&q, p] {
      alignas(8) u8 buf[300];
      for (u32 i = 0; i < kEach; i++) {
        u16 size = SizeOf(p, i);
        // A byte pattern per record, (p * 31 + i) & 0xFF, that the consumer checks past the
        // header.
        memset(buf, (int)(p * 31 + i) & 0xFF, size);
        // The source field carries the producer and its sequence number.
        *(ZVSysEvent*)buf = ZVSysEvent{size, 7, (p << 16) | i};
        // A refused push is retried until it is accepted, so no record is skipped.
        while (!SysEventQueuePush(&q, (ZVSysEvent*)buf)) {
        }
      }
    });
  }
  u32 next[kProducers] = {};
  for (u32 received = 0; received < kProducers * kEach;) {
    SysEventNode* n = SysEventQueuePopNode(&q);
    // An empty pop only means nothing is queued yet; the loop spins until every record has come.
    if (!n) continue;
    received++;
    ZVSysEvent* e = SysEventNodeRecord(n);
    // kEach (10000) stays below 65536, so the sequence fits in the low 16 bits.
    u32 p = e->source >> 16, seq = e->source & 0xFFFF;
    ASSERT_LT(p, kProducers);
    ASSERT_EQ(seq, next[p]) << "producer " << p;
    next[p]++;
    ASSERT_EQ(e->size, SizeOf(p, seq));
    u8 fill = (u8)((p * 31 + seq) & 0xFF);
    for (u32 b = sizeof(ZVSysEvent); b < e->size; b++)
      ASSERT_EQ(((u8*)e)[b], fill);
  }
  for (auto& t : producers)
    t.join();
  EXPECT_EQ(SysEventQueuePopNode(&q), nullptr);
  for (u32 p = 0; p < kProducers; p++)
    EXPECT_EQ(next[p], kEach);
  SysEventQueueFree(&q);
}

} // namespace
