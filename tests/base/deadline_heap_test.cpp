// ZVDeadlineHeap: the order of equal deadlines, removal and deadline changes that must move a
// record up as well as down, lookups by the whole key, and growth failures.
#include "test_support.h"

#include "zv/deadline_heap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <utility>
#include <vector>

namespace {

using Record = std::pair<u64, u64>; // deadline, key

struct Heap {
  ZVDeadlineHeap h = {};
  ~Heap() { ZVDeadlineHeapFree(&h, &gZVMemGPA); }

  u64 Push(u64 deadline, u64 key) { return ZVDeadlineHeapPush(&h, &gZVMemGPA, deadline, key); }
  // Pushes records whose key is their deadline.
  void PushAll(std::initializer_list<u64> deadlines) {
    for (u64 d : deadlines)
      ASSERT_NE(Push(d, d), U64_MAX);
  }
  std::vector<Record> Records() const {
    std::vector<Record> out;
    for (u64 i = 0; i < ZVDeadlineHeapCount(&h); i++)
      out.push_back({ZVDeadlineHeapAt(&h, i)->deadline, ZVDeadlineHeapAt(&h, i)->key});
    return out;
  }
  // Empties the heap from the root, as a timer poll does; the keys in the order they came out.
  std::vector<u64> PopAll() {
    std::vector<u64> keys;
    while (ZVDeadlineHeapCount(&h) > 0) {
      keys.push_back(ZVDeadlineHeapAt(&h, 0)->key);
      ZVDeadlineHeapRemoveAt(&h, 0);
    }
    return keys;
  }
  bool Ordered() const {
    for (u64 i = 1; i < ZVDeadlineHeapCount(&h); i++)
      if (ZVDeadlineHeapAt(&h, i)->deadline < ZVDeadlineHeapAt(&h, (i - 1) / 2)->deadline)
        return false;
    return true;
  }
};

TEST(DeadlineHeap, EqualDeadlinesComeOutInTheOrderTheStrictMovesGive) {
  struct Case {
    const char* name;
    std::vector<Record> pushes;
    std::vector<u64> order; // keys
  } cases[] = {
      // A record never passes an equal one: the last record, moved to the root, stays there.
      {"three equal", {{5, 1}, {5, 2}, {5, 3}}, {1, 3, 2}},
      {"four equal", {{5, 1}, {5, 2}, {5, 3}, {5, 4}}, {1, 4, 3, 2}},
      {"equal after an earlier one", {{5, 1}, {1, 2}, {5, 3}}, {2, 3, 1}},
      // Ties between children go left.
      {"equal children", {{1, 1}, {5, 2}, {5, 3}, {9, 4}}, {1, 2, 3, 4}},
      {"a later one and two due", {{200, 3}, {0, 1}, {0, 2}, {60000, 9}}, {1, 2, 3, 9}},
  };
  for (const Case& c : cases) {
    Heap heap;
    for (auto [deadline, key] : c.pushes)
      ASSERT_NE(heap.Push(deadline, key), U64_MAX) << c.name;
    EXPECT_EQ(heap.PopAll(), c.order) << c.name;
  }
}

TEST(DeadlineHeap, PushReportsWhereTheRecordSettled) {
  Heap heap;
  EXPECT_EQ(heap.Push(10, 1), 0u);
  EXPECT_EQ(heap.Push(10, 2), 1u); // equal: not the earliest
  EXPECT_EQ(heap.Push(20, 3), 2u);
  EXPECT_EQ(heap.Push(9, 4), 0u); // up through position 1
  EXPECT_EQ(heap.Records(), (std::vector<Record>{{9, 4}, {10, 1}, {20, 3}, {10, 2}}));
}

// Built from 1, 10, 2, 11, 12, 3, 4 pushed in that order, which no push reorders:
//          1
//      10      2
//    11  12  3   4
TEST(DeadlineHeap, RemovalMovesTheLastRecordUpOrDown) {
  struct Case {
    u64 at;
    std::vector<u64> after; // deadlines (= keys), position by position
  } cases[] = {
      {3, {1, 4, 2, 10, 12, 3}}, // 4 replaces 11 under 10: it must move up
      {1, {1, 4, 2, 11, 12, 3}}, // 4 replaces 10 above 11 and 12: it stays
      {0, {2, 10, 3, 11, 12, 4}},
      {6, {1, 10, 2, 11, 12, 3}}, // the last one: nothing moves
  };
  for (const Case& c : cases) {
    Heap heap;
    heap.PushAll({1, 10, 2, 11, 12, 3, 4});
    ZVDeadlineHeapRemoveAt(&heap.h, c.at);
    std::vector<Record> want;
    for (u64 d : c.after)
      want.push_back({d, d});
    EXPECT_EQ(heap.Records(), want) << "remove at " << c.at;
  }
}

TEST(DeadlineHeap, ADeadlineChangeMovesTheRecordEitherWayAndKeepsItsKey) {
  struct Case {
    u64 at, deadline, settled;
    std::vector<Record> after;
  } cases[] = {
      {5, 0, 0, {{0, 3}, {10, 10}, {1, 1}, {11, 11}, {12, 12}, {2, 2}, {4, 4}}},
      {0, 20, 5, {{2, 2}, {10, 10}, {3, 3}, {11, 11}, {12, 12}, {20, 1}, {4, 4}}},
      // Equal to its parent is not earlier: it stays, and so does an unchanged deadline.
      {2, 1, 2, {{1, 1}, {10, 10}, {1, 2}, {11, 11}, {12, 12}, {3, 3}, {4, 4}}},
      {1, 10, 1, {{1, 1}, {10, 10}, {2, 2}, {11, 11}, {12, 12}, {3, 3}, {4, 4}}},
      {4, 10, 4, {{1, 1}, {10, 10}, {2, 2}, {11, 11}, {10, 12}, {3, 3}, {4, 4}}},
      {4, 9, 1, {{1, 1}, {9, 12}, {2, 2}, {11, 11}, {10, 10}, {3, 3}, {4, 4}}},
      {4, 0, 0, {{0, 12}, {1, 1}, {2, 2}, {11, 11}, {10, 10}, {3, 3}, {4, 4}}},
  };
  for (const Case& c : cases) {
    Heap heap;
    heap.PushAll({1, 10, 2, 11, 12, 3, 4});
    EXPECT_EQ(ZVDeadlineHeapSetDeadline(&heap.h, c.at, c.deadline), c.settled) << c.at;
    EXPECT_EQ(heap.Records(), c.after) << c.at;
  }
}

TEST(DeadlineHeap, FindComparesTheWholeKeyAndSearchesFromTheEnd) {
  Heap heap;
  const u64 sameLow = (7ull << 32) | 5;
  heap.Push(1, sameLow);
  heap.Push(2, 5);
  heap.Push(3, 8);
  heap.Push(4, 8);
  EXPECT_EQ(ZVDeadlineHeapFind(&heap.h, 5), 1u);
  EXPECT_EQ(ZVDeadlineHeapFind(&heap.h, sameLow), 0u);
  EXPECT_EQ(ZVDeadlineHeapFind(&heap.h, 8), 3u); // the later of two equal keys
  EXPECT_EQ(ZVDeadlineHeapFind(&heap.h, 6), U64_MAX);
  Heap empty;
  EXPECT_EQ(ZVDeadlineHeapFind(&empty.h, 0), U64_MAX);
}

TEST(DeadlineHeap, AFailedGrowthLeavesTheHeapAsItWas) {
  RecordingAllocator rec;
  rec.grantsLeft = 0;
  ZVDeadlineHeap h = {};
  EXPECT_EQ(ZVDeadlineHeapPush(&h, &rec.ma, 1, 1), U64_MAX);
  EXPECT_EQ(ZVDeadlineHeapCount(&h), 0u);
  EXPECT_EQ(h.items.ptr, nullptr);

  rec.grantsLeft = 2;
  u64 pushed = 0;
  while (ZVDeadlineHeapPush(&h, &rec.ma, 100 - pushed, pushed) != U64_MAX)
    pushed++;
  ASSERT_GE(pushed, 2u);
  EXPECT_EQ(ZVDeadlineHeapCount(&h), pushed);
  EXPECT_EQ(ZVDeadlineHeapAt(&h, 0)->key, pushed - 1); // the refused record reached nothing
  ZVDeadlineHeapFree(&h, &rec.ma);
  EXPECT_EQ(rec.Frees(), 1u);
  EXPECT_EQ(ZVDeadlineHeapCount(&h), 0u);
  EXPECT_EQ(h.items.ptr, nullptr);
}

// Many pushes, removals anywhere and deadline changes over a few distinct deadlines (so that ties
// abound): the heap stays ordered, holds exactly the records a plain list holds, and comes out
// sorted by deadline.
TEST(DeadlineHeap, MixedOperationsKeepOrderAndRecords) {
  Heap heap;
  std::vector<Record> model;
  u64 seed = 0x9E3779B97F4A7C15ull, key = 0;
  auto next = [&](u64 bound) {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    return (seed >> 33) % bound;
  };
  for (int step = 0; step < 4000; step++) {
    u64 op = next(4);
    if (op <= 1 || model.empty()) {
      Record r{next(16), key++};
      ASSERT_NE(heap.Push(r.first, r.second), U64_MAX);
      model.push_back(r);
    } else {
      u64 at = next(model.size());
      Record r = heap.Records()[at];
      model.erase(std::find(model.begin(), model.end(), r));
      if (op == 2) {
        ZVDeadlineHeapRemoveAt(&heap.h, at);
      } else {
        u64 deadline = next(16);
        u64 settled = ZVDeadlineHeapSetDeadline(&heap.h, at, deadline);
        ASSERT_EQ(heap.Records()[settled], (Record{deadline, r.second}));
        model.push_back({deadline, r.second});
      }
    }
    ASSERT_TRUE(heap.Ordered()) << "step " << step;
    std::vector<Record> have = heap.Records(), want = model;
    std::sort(have.begin(), have.end());
    std::sort(want.begin(), want.end());
    ASSERT_EQ(have, want) << "step " << step;
  }
  u64 last = 0;
  while (ZVDeadlineHeapCount(&heap.h) > 0) {
    u64 d = ZVDeadlineHeapAt(&heap.h, 0)->deadline;
    ASSERT_GE(d, last);
    last = d;
    ZVDeadlineHeapRemoveAt(&heap.h, 0);
  }
}

} // namespace
