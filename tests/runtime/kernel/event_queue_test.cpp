// The event queue's nodes: preallocated for small records, sized allocations for the rest.
#include "event_queue.h"

#include <gtest/gtest.h>

#include <string.h>

using namespace zv;

namespace {

// The fixture hands its own array to the queue as the preallocated nodes. IsPreallocated can
// therefore tell those nodes from allocated ones by address alone.
struct QueueTest : ::testing::Test {
  SysEventQueue q = {};
  SysEventNodePrealloc nodes[kSysEventQueuePreallocCount];
  void SetUp() override { ASSERT_TRUE(SysEventQueueInit(&q, &gZVMemGPA, nodes)); }
  void TearDown() override { SysEventQueueFree(&q); }

  void Push(u16 size, u16 type) {
    // The record is zeroed at the largest event size. Push copies it, so only size and type need
    // setting.
    alignas(8) u8 buf[ZVSysEventSize_MAX] = {};
    ZVSysEvent* e = (ZVSysEvent*)buf;
    e->size = size;
    e->type = type;
    ASSERT_TRUE(SysEventQueuePush(&q, e));
  }
  bool IsPreallocated(SysEventNode* n) {
    return n >= &nodes[0].node && n <= &nodes[kSysEventQueuePreallocCount - 1].node;
  }
};

// A record of up to 256 bytes goes in a preallocated node with cap 256. Larger records get a node
// of their own. Both 257 and 300 get cap 304, that is 320 - 16, so allocations are rounded up.
// 16384 gives 16432 in the same way.
TEST_F(QueueTest, NodeSizes) {
  struct Case {
    u16 size;
    bool preallocated;
    u32 cap;
  } cases[] = {{256, true, 256},
               {300, false, 320 - 16},
               {257, false, 320 - 16},
               {8, true, 256},
               {16384, false, 16448 - 16}};
  for (const Case& c : cases) {
    Push(c.size, 5);
    SysEventNode* n = SysEventQueuePeekNode(&q);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(IsPreallocated(n), c.preallocated) << c.size;
    EXPECT_EQ(n->cap, c.cap) << c.size;
    EXPECT_EQ(SysEventNodeRecord(n)->size, c.size);
    // Popping returns the peeked node, which empties the queue for the next case.
    EXPECT_EQ(SysEventQueuePopNode(&q), n);
  }
}

// The fifth small push finds no free preallocated node and allocates one. Pops still return the
// records in push order, types 1 to 5.
TEST_F(QueueTest, FiveSmallRecordsUseTheFourPreallocatedNodesThenAllocate) {
  for (int i = 0; i < 5; i++)
    Push(24, (u16)(i + 1));
  int preallocated = 0;
  for (int i = 0; i < 5; i++) {
    SysEventNode* n = SysEventQueuePopNode(&q);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(SysEventNodeRecord(n)->type, i + 1); // in order
    preallocated += IsPreallocated(n);
  }
  EXPECT_EQ(preallocated, 4);
  // An empty queue pops null.
  EXPECT_EQ(SysEventQueuePopNode(&q), nullptr);
  // Consumed preallocated nodes go back to the free list (the last stays as the stub).
  for (int i = 0; i < 3; i++)
    Push(24, 9);
  // All three reused nodes come from the preallocated array, so the popped preallocated nodes were
  // recycled.
  for (int i = 0; i < 3; i++)
    EXPECT_TRUE(IsPreallocated(SysEventQueuePopNode(&q)));
}

// Record 1 has been popped, so only 2 and 3 are visited. The callback folds types as decimal
// digits: 0*10+2 = 2, then 2*10+3 = 23. Returning true lets the walk reach the next node, which 23
// needs.
TEST_F(QueueTest, ForEachVisitsUnreadNodesOnly) {
  Push(24, 1);
  Push(24, 2);
  Push(24, 3);
  SysEventQueuePopNode(&q);
  int seen = 0;
  SysEventQueueForEach(
      &q,
      [](SysEventNode* n, void* data) {
        (*(int*)data) = (*(int*)data) * 10 + SysEventNodeRecord(n)->type;
        return true;
      },
      &seen);
  EXPECT_EQ(seen, 23);
}

} // namespace
