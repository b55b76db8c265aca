// ZVByteQueue: bytes come out in the order they went in through any mix of appends and takes,
// a take moves nothing, steady use through a window keeps the storage near the window, and an
// append that cannot grow leaves the queue as it was.
#include "test_support.h"

#include "zv/byte_queue.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

namespace {

struct Queue {
  ZVByteQueue q = {};
  ~Queue() { ZVByteQueueFree(&q, &gZVMemGPA); }
  std::string Held() const {
    return std::string((const char*)ZVByteQueueFront(&q), ZVByteQueueLen(&q));
  }
};

// Byte i of an endless run whose pieces never line up with each other.
char RunByte(u64 i) {
  return (char)('a' + i % 23);
}

TEST(ByteQueueTest, BytesComeOutInOrderThroughAppendsAndTakes) {
  // Each step appends, then takes, that many bytes; the queue holds what a deque would.
  const struct {
    const char* name;
    std::vector<std::pair<u64, u64>> steps;
  } cases[] = {
      {"all in, all out", {{1000, 0}, {0, 1000}}},
      {"takes of one byte", {{64, 1}, {0, 1}, {0, 30}, {5, 1}, {0, 37}}},
      {"a take larger than what is held empties it", {{10, 4}, {0, 100}, {3, 0}}},
      {"takes that keep the front ahead of what is held",
       {{100, 90}, {50, 40}, {200, 10}, {1, 211}}},
      {"appends that find no room after takes",
       {{16, 15}, {16, 16}, {100, 1}, {1000, 500}, {0, 600}}},
      {"a steady window", {{256, 0}, {64, 64}, {64, 64}, {64, 64}, {64, 64}, {64, 64}, {0, 256}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Queue queue;
    std::deque<char> model;
    u64 next = 0;
    for (auto [append, take] : c.steps) {
      std::string bytes;
      for (u64 i = 0; i < append; i++)
        bytes += RunByte(next++);
      ASSERT_TRUE(ZVByteQueueAppend(&queue.q, &gZVMemGPA, bytes.data(), bytes.size()));
      model.insert(model.end(), bytes.begin(), bytes.end());
      ZVByteQueueTake(&queue.q, take);
      model.erase(model.begin(), model.begin() + (ptrdiff_t)std::min<u64>(take, model.size()));
      ASSERT_EQ(queue.Held(), std::string(model.begin(), model.end()));
    }
  }
}

// Reading a large queue out in small takes moves no byte: each take only advances the front.
TEST(ByteQueueTest, ATakeMovesNothing) {
  Queue queue;
  std::string bytes(1 << 20, 0);
  for (u64 i = 0; i < bytes.size(); i++)
    bytes[i] = RunByte(i);
  ASSERT_TRUE(ZVByteQueueAppend(&queue.q, &gZVMemGPA, bytes.data(), bytes.size()));
  const u8* start = ZVByteQueueFront(&queue.q);
  for (u64 taken = 0; taken + 4096 < bytes.size(); taken += 4096) {
    ASSERT_EQ(ZVByteQueueFront(&queue.q), start + taken);
    ASSERT_EQ(*ZVByteQueueFront(&queue.q), (u8)RunByte(taken));
    ZVByteQueueTake(&queue.q, 4096);
  }
  ZVByteQueueTake(&queue.q, bytes.size());
  EXPECT_EQ(ZVByteQueueLen(&queue.q), 0u);
  EXPECT_EQ(queue.q.bytes.len, 0u) << "an emptied queue starts again at the start";
}

// A window of 256 KiB kept full while 64 MiB pass through, in pieces that do not divide it: the
// storage stays within a few windows, and every byte comes out in order.
TEST(ByteQueueTest, SteadyUseKeepsTheStorageNearWhatIsHeld) {
  constexpr u64 kWindow = 256 << 10, kPiece = 12345, kTotal = 64 << 20;
  Queue queue;
  std::string piece(kPiece, 0);
  u64 in = 0, out = 0;
  while (out < kTotal) {
    while (ZVByteQueueLen(&queue.q) + kPiece <= kWindow) {
      for (u64 i = 0; i < kPiece; i++)
        piece[i] = RunByte(in + i);
      ASSERT_TRUE(ZVByteQueueAppend(&queue.q, &gZVMemGPA, piece.data(), kPiece));
      in += kPiece;
    }
    u64 take = std::min<u64>(5000, ZVByteQueueLen(&queue.q));
    ASSERT_EQ(*ZVByteQueueFront(&queue.q), (u8)RunByte(out));
    ZVByteQueueTake(&queue.q, take);
    out += take;
    ASSERT_LE(queue.q.bytes.cap, 4 * kWindow);
  }
}

// An allocator that gives nothing: an append that needs room fails and leaves the queue as it
// was; one that fits in the room there is still succeeds.
void* Refuse(const ZVMemAllocator*, void* block, u64* size, u32 flags) {
  if (block && (!size || *size == 0)) return gZVMemGPA.impl(&gZVMemGPA, block, size, flags);
  return nullptr;
}
const ZVMemAllocator kRefusing = {Refuse};

TEST(ByteQueueTest, AnAppendThatCannotGrowChangesNothing) {
  Queue queue;
  ASSERT_TRUE(ZVByteQueueAppend(&queue.q, &gZVMemGPA, "abcdefgh", 8));
  ZVByteQueueTake(&queue.q, 3);
  u64 room = queue.q.bytes.cap - queue.q.bytes.len;
  std::string big(queue.q.bytes.cap + 1, 'x');
  EXPECT_FALSE(ZVByteQueueAppend(&queue.q, &kRefusing, big.data(), big.size()));
  EXPECT_EQ(queue.Held(), "defgh");
  if (room > 0) {
    EXPECT_TRUE(ZVByteQueueAppend(&queue.q, &kRefusing, "i", 1));
    EXPECT_EQ(queue.Held(), "defghi");
  }
  ZVByteQueueDropBack(&queue.q, 2);
  EXPECT_EQ(queue.Held(), room > 0 ? "defg" : "def");
}

} // namespace
