// ZVAnyArray: inline storage, the growth policy, failures that leave the array alone, and the
// panics of misuse.
#include "test_support.h"

#include "zv/array.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <functional>
#include <string>

namespace {

// The element size that every call in these tests passes.
constexpr u64 kU32 = sizeof(u32);

// Four elements of storage that end exactly where the array record begins.
struct InlineU32 {
  u32 storage[4];
  ZVAnyArray arr;

  // len says how many of the four preset values count as held; the capacity is always 4.
  InlineU32(u64 len) : storage{1, 2, 3, 4}, arr{storage, len, 4} {}
};
// Any padding here would separate the storage from the record, and the inline assertions below
// rely on the two being adjacent.
static_assert(offsetof(InlineU32, arr) == sizeof(u32) * 4);

// Reads element i without checking it against len.
u32 At(const ZVAnyArray& a, u64 i) {
  return ((const u32*)a.ptr)[i];
}

std::vector<u32> Elements(const ZVAnyArray& a) {
  return std::vector<u32>((const u32*)a.ptr, (const u32*)a.ptr + a.len);
}

// ZVAnyArrayAlloc with n = 1 grows len by one and returns the new slot past the old elements. It
// returns null when growth is refused.
bool AppendU32(ZVAnyArray* a, const ZVMemAllocator* ma, u32 value) {
  u32* slot = (u32*)ZVAnyArrayAlloc(a, kU32, ma, 1);
  if (!slot) return false;
  *slot = value;
  return true;
}

TEST(ArrayInline, GrowthCopiesOutAndFreeThenFreesTheBlock) {
  RecordingAllocator rec;
  InlineU32 h(3);
  ASSERT_TRUE(ZVAnyArrayIsInline(&h.arr, kU32));
  ASSERT_TRUE(AppendU32(&h.arr, &rec.ma, 4));
  EXPECT_EQ(h.arr.ptr, h.storage);
  EXPECT_TRUE(rec.calls.empty());

  // The inline capacity is 4, so growth asks for at least 4 + 4/2 = 6 elements. That is 24 bytes,
  // rounded up to the next multiple of 16, giving 32.
  ASSERT_TRUE(AppendU32(&h.arr, &rec.ma, 5));
  ASSERT_EQ(rec.calls.size(), 1u);
  EXPECT_FALSE(rec.calls[0].hadBlock);  // a fresh block: inline storage is never resized
  EXPECT_EQ(rec.calls[0].request, 32u); // sized as 1.5 times the inline capacity, rounded
  EXPECT_EQ(rec.calls[0].flags, 0u);
  EXPECT_NE(h.arr.ptr, h.storage);
  EXPECT_FALSE(ZVAnyArrayIsInline(&h.arr, kU32));
  // The capacity comes from the block's usable size, not from the 32 bytes requested, so it can be
  // larger than 8.
  EXPECT_EQ(h.arr.cap, __zv_malloc_usable_size(h.arr.ptr) / kU32);
  EXPECT_EQ(Elements(h.arr), (std::vector<u32>{1, 2, 3, 4, 5}));

  ZVAnyArrayFree(&h.arr, kU32, &rec.ma);
  EXPECT_EQ(rec.Frees(), 1u);
  EXPECT_EQ(h.arr.ptr, nullptr);
  EXPECT_EQ(h.arr.len, 0u);
  EXPECT_EQ(h.arr.cap, 0u);
}

// Inline storage belongs to the enclosing record, so the allocator sees no call.
TEST(ArrayInline, FreeOfInlineStorageOnlyZeroesTheRecord) {
  RecordingAllocator rec;
  InlineU32 h(2);
  ZVAnyArrayFree(&h.arr, kU32, &rec.ma);
  EXPECT_TRUE(rec.calls.empty());
  EXPECT_EQ(h.arr.ptr, nullptr);
  EXPECT_EQ(h.arr.len, 0u);
  EXPECT_EQ(h.arr.cap, 0u);
}

// Both counts fit the inline capacity of 4, so the length is the only thing that changes.
TEST(ArrayInline, ResizeWithinCapacityOnlyClampsTheLength) {
  RecordingAllocator rec;
  InlineU32 h(4);
  EXPECT_TRUE(ZVAnyArrayResize(&h.arr, kU32, &rec.ma, 4, 0));
  EXPECT_TRUE(ZVAnyArrayResize(&h.arr, kU32, &rec.ma, 2, 0));
  EXPECT_TRUE(rec.calls.empty());
  EXPECT_EQ(h.arr.ptr, h.storage);
  EXPECT_EQ(h.arr.cap, 4u);
  EXPECT_EQ(h.arr.len, 2u);
}

TEST(ArrayInline, ResizeAndReserveExactPastCapacityCopyIntoAnExactBlock) {
  DirtyHeap();
  RecordingAllocator rec;
  InlineU32 h(3);
  // Resize asks for exactly 40 * 4 = 160 bytes, with no rounding, and passes the zero flag on to
  // the allocator.
  ASSERT_TRUE(ZVAnyArrayResize(&h.arr, kU32, &rec.ma, 40, ZVMemFlag_ZERO));
  ASSERT_EQ(rec.calls.size(), 1u);
  EXPECT_FALSE(rec.calls[0].hadBlock);
  EXPECT_EQ(rec.calls[0].request, 160u);
  EXPECT_EQ(rec.calls[0].flags, u32(ZVMemFlag_ZERO));
  EXPECT_EQ(Elements(h.arr), (std::vector<u32>{1, 2, 3}));
  // The bytes after the three copied elements, up to the 160 requested, must read as zero.
  EXPECT_TRUE(AllBytesAre(h.arr.ptr, 3 * kU32, 160, 0));
  ZVAnyArrayFree(&h.arr, kU32, &rec.ma);

  InlineU32 h2(4);
  ASSERT_TRUE(ZVAnyArrayReserveExact(&h2.arr, kU32, &rec.ma, 1)); // room for 4 + 1 exactly
  // Five elements of 4 bytes is 20 bytes, not rounded up to 16 the way append growth is.
  EXPECT_EQ(rec.calls.back().request, 20u);
  EXPECT_EQ(rec.calls.back().flags, 0u);
  EXPECT_EQ(Elements(h2.arr), (std::vector<u32>{1, 2, 3, 4}));
  ZVAnyArrayFree(&h2.arr, kU32, &rec.ma);
}

TEST(ArrayInline, FailedGrowthLeavesTheInlineArray) {
  RecordingAllocator rec;
  rec.grantsLeft = 0;
  InlineU32 h(4);
  EXPECT_EQ(ZVAnyArrayAlloc(&h.arr, kU32, &rec.ma, 1), nullptr);
  EXPECT_FALSE(ZVAnyArrayReserve(&h.arr, kU32, &rec.ma, 1));
  EXPECT_FALSE(ZVAnyArrayReserveExact(&h.arr, kU32, &rec.ma, 1));
  EXPECT_FALSE(ZVAnyArrayResize(&h.arr, kU32, &rec.ma, 5, 0));
  EXPECT_EQ(h.arr.ptr, h.storage);
  EXPECT_EQ(h.arr.len, 4u);
  EXPECT_EQ(h.arr.cap, 4u);
  // Each of the four refused calls asked the allocator once, and none of them changed the record.
  EXPECT_EQ(rec.Requests().size(), 4u);
}

TEST(Array, AppendGrowsByHalfTheCapacityAtLeast) {
  RecordingAllocator rec;
  ZVAnyArray a = {};
  for (u32 i = 0; i < 5000; i++) {
    u64 capBefore = a.cap;
    void* ptrBefore = a.ptr;
    size_t callsBefore = rec.calls.size();
    ASSERT_TRUE(AppendU32(&a, &rec.ma, i));
    // Before this append len equals i, so capBefore == i means the array was full.
    if (capBefore == i) { // full: this append grew the array
      ASSERT_EQ(rec.calls.size(), callsBefore + 1);
      const AllocCall& c = rec.calls.back();
      // Only the very first growth starts with no block; every later growth passes the old block.
      EXPECT_EQ(c.hadBlock, ptrBefore != nullptr);
      EXPECT_EQ(c.request % 16, 0u);
      EXPECT_GE(c.request, kU32 * (capBefore + capBefore / 2));
      EXPECT_EQ(a.cap, __zv_malloc_usable_size(a.ptr) / kU32);
    } else {
      ASSERT_EQ(rec.calls.size(), callsBefore);
    }
  }
  for (u32 i = 0; i < 5000; i++)
    ASSERT_EQ(At(a, i), i);
  // Each growth raises the capacity by at least half, so 5000 appends need only a few allocations.
  EXPECT_LT(rec.calls.size(), 20u);
  ZVAnyArrayFree(&a, kU32, &rec.ma);
}

TEST(Array, AllocatOpensGapsAndInsertFillsThem) {
  ZVAnyArray a = {};
  const u32 tail[] = {7, 8};
  ASSERT_TRUE(ZVAnyArrayInsert(&a, kU32, &gZVMemGPA, 0, tail, 2));    // into an empty array
  // Trace: {7,8}, then 9 appended gives {7,8,9}. A gap of 2 at index 0 shifts these to positions
  // 2..4. Inserting 3..6 at index 2 then fills the middle.
  u32* end = (u32*)ZVAnyArrayAllocat(&a, kU32, &gZVMemGPA, a.len, 1); // at the length: append
  ASSERT_NE(end, nullptr);
  *end = 9;
  u32* front = (u32*)ZVAnyArrayAllocat(&a, kU32, &gZVMemGPA, 0, 2); // everything moves up
  ASSERT_EQ(front, (u32*)a.ptr);
  front[0] = 1;
  front[1] = 2;
  const u32 middle[] = {3, 4, 5, 6};
  ASSERT_TRUE(ZVAnyArrayInsert(&a, kU32, &gZVMemGPA, 2, middle, 4));
  EXPECT_EQ(Elements(a), (std::vector<u32>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
  ZVAnyArrayFree(&a, kU32, &gZVMemGPA);
}

TEST(Array, RemoveMovesTheTailDownAndKeepsTheCapacity) {
  ZVAnyArray a = {};
  for (u32 i = 0; i < 10; i++)
    ASSERT_TRUE(AppendU32(&a, &gZVMemGPA, i));
  u64 cap = a.cap;
  // The returned pointer is the removed run's start, where the moved-down tail now begins.
  // Removing 3 at 2 from 0..9 leaves 0,1,5..9.
  EXPECT_EQ(ZVAnyArrayRemove(&a, kU32, 2, 3), (u32*)a.ptr + 2);
  EXPECT_EQ(Elements(a), (std::vector<u32>{0, 1, 5, 6, 7, 8, 9}));
  EXPECT_EQ(ZVAnyArrayRemove(&a, kU32, 6, 1), (u32*)a.ptr + 6); // the last: nothing moves
  // A removal of zero elements moves nothing and returns the start position.
  EXPECT_EQ(ZVAnyArrayRemove(&a, kU32, 0, 0), a.ptr);
  EXPECT_EQ(ZVAnyArrayRemove(&a, kU32, 0, 1), a.ptr);
  EXPECT_EQ(Elements(a), (std::vector<u32>{1, 5, 6, 7, 8}));
  EXPECT_EQ(a.cap, cap);
  ZVAnyArrayFree(&a, kU32, &gZVMemGPA);
}

// Allocating zero elements returns null and leaves even an empty array without a block.
TEST(Array, AllocOfNothingAndReserveWithRoomMakeNoCall) {
  RecordingAllocator rec;
  ZVAnyArray a = {};
  EXPECT_EQ(ZVAnyArrayAlloc(&a, kU32, &rec.ma, 0), nullptr);
  EXPECT_EQ(a.ptr, nullptr);
  EXPECT_TRUE(rec.calls.empty());

  ASSERT_TRUE(ZVAnyArrayReserve(&a, kU32, &rec.ma, 10));
  ASSERT_EQ(rec.calls.size(), 1u);
  EXPECT_GE(a.cap, 10u);
  a.len = 3;
  // The room left is exactly cap - 3, so neither reserve needs the allocator.
  EXPECT_TRUE(ZVAnyArrayReserve(&a, kU32, &rec.ma, a.cap - 3));
  EXPECT_TRUE(ZVAnyArrayReserveExact(&a, kU32, &rec.ma, a.cap - 3));
  EXPECT_EQ(ZVAnyArrayAlloc(&a, kU32, &rec.ma, 0), nullptr);
  EXPECT_EQ(rec.calls.size(), 1u);
  EXPECT_EQ(a.len, 3u);

  // This extra exceeds the room left, so ReserveExact resizes the existing block to exactly 3 +
  // extra elements.
  const u64 extra = a.cap; // more than the room left: exactly len + extra
  ASSERT_TRUE(ZVAnyArrayReserveExact(&a, kU32, &rec.ma, extra));
  EXPECT_TRUE(rec.calls.back().hadBlock);
  EXPECT_EQ(rec.calls.back().request, kU32 * (3 + extra));
  EXPECT_EQ(a.cap, __zv_malloc_usable_size(a.ptr) / kU32);
  ZVAnyArrayFree(&a, kU32, &rec.ma);
}

// Appends around the edge of the room left, for several element sizes: into room the array only
// counts (same block, no allocator call); n = 0 changes nothing even when the array is full; past
// the room it grows once, keeping the elements, or, refused, stays exactly as it was.
TEST(Array, AllocUsesTheRoomLeftAndGrowsOnlyPastIt) {
  constexpr u64 kCap = 8;
  struct AppendCase {
    const char* name;
    u64 room; // free elements before the call; the array holds kCap - room
    u64 n;
    bool refuse; // the allocator refuses to grow
  };
  const AppendCase cases[] = {
      {"one into room", 3, 1, false},
      {"exactly the room", 3, 3, false},
      {"one past the room", 3, 4, false},
      {"the whole capacity into an empty block", kCap, kCap, false},
      {"nothing, with room", 3, 0, false},
      {"nothing, when full", 0, 0, false},
      {"one, when full", 0, 1, false},
      {"one past the room, refused", 3, 4, true},
      {"far past any room, refused", 3, U64_MAX, true},
  };
  for (u64 elemSize : {u64(1), u64(4), u64(24)}) {
    for (const AppendCase& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", element size " + std::to_string(elemSize));
      RecordingAllocator rec;
      if (c.refuse) rec.grantsLeft = 0;
      // The block comes from the general allocator, so rec records only the growth, if there is
      // one.
      ZVAnyArray a = {ZVMemAlloc(&gZVMemGPA, kCap * elemSize, 0), kCap - c.room, kCap};
      ASSERT_NE(a.ptr, nullptr);
      const u64 heldBytes = a.len * elemSize;
      // A pattern that differs byte by byte shows any byte lost or moved by the call.
      for (u64 i = 0; i < heldBytes; i++)
        ((u8*)a.ptr)[i] = (u8)(i * 7 + 1);
      const ZVAnyArray before = a;

      void* p = ZVAnyArrayAlloc(&a, elemSize, &rec.ma, c.n);

      if (c.n == 0 || c.refuse) {
        EXPECT_EQ(p, nullptr);
        EXPECT_EQ(a.ptr, before.ptr);
        EXPECT_EQ(a.len, before.len);
        EXPECT_EQ(a.cap, before.cap);
        // Each refused case, U64_MAX elements included, is expected to reach the allocator exactly
        // once.
        EXPECT_EQ(rec.Requests().size(), c.n == 0 ? 0u : 1u);
      } else {
        // The new elements start right after the held bytes, whether or not the block moved.
        EXPECT_EQ(p, (u8*)a.ptr + heldBytes);
        EXPECT_EQ(a.len, before.len + c.n);
        EXPECT_GE(a.cap, a.len);
        if (c.n <= c.room) {
          EXPECT_EQ(a.ptr, before.ptr);
          EXPECT_EQ(a.cap, kCap);
          EXPECT_TRUE(rec.calls.empty());
        } else {
          EXPECT_EQ(rec.Requests().size(), 1u);
        }
      }
      for (u64 i = 0; i < heldBytes; i++)
        ASSERT_EQ(((u8*)a.ptr)[i], (u8)(i * 7 + 1)) << "byte " << i;
      ZVAnyArrayFree(&a, elemSize, &gZVMemGPA);
    }
  }
}

TEST(Array, ResizeSetsTheCapacityAndClampsTheLength) {
  DirtyHeap();
  RecordingAllocator rec;
  ZVAnyArray a = {};
  for (u32 i = 0; i < 6; i++)
    ASSERT_TRUE(AppendU32(&a, &rec.ma, i));
  u64 usableBefore = __zv_malloc_usable_size(a.ptr);

  ASSERT_TRUE(ZVAnyArrayResize(&a, kU32, &rec.ma, 300, ZVMemFlag_ZERO));
  // Resize asks for exactly 300 * 4 bytes, and keeps the six elements.
  EXPECT_EQ(rec.calls.back().request, 1200u);
  EXPECT_EQ(a.cap, __zv_malloc_usable_size(a.ptr) / kU32);
  EXPECT_EQ(a.len, 6u);
  // Every byte past the old block's usable size, up to the 1200 requested, reads as zero.
  EXPECT_TRUE(AllBytesAre(a.ptr, usableBefore, 1200, 0));

  ASSERT_TRUE(ZVAnyArrayResize(&a, kU32, &rec.ma, 4, 0));
  // Shrinking to 4 elements asks for 16 bytes and cuts len from 6 to 4.
  EXPECT_EQ(rec.calls.back().request, 16u);
  EXPECT_EQ(Elements(a), (std::vector<u32>{0, 1, 2, 3}));

  // A count of zero frees the block and empties the record, and counts as success.
  ASSERT_TRUE(ZVAnyArrayResize(&a, kU32, &rec.ma, 0, 0)); // frees
  EXPECT_EQ(rec.Frees(), 1u);
  EXPECT_EQ(a.ptr, nullptr);
  EXPECT_EQ(a.len, 0u);
  EXPECT_EQ(a.cap, 0u);
}

TEST(Array, FailedCallsLeaveTheArrayAsItWas) {
  RecordingAllocator rec;
  ZVAnyArray a = {};
  for (u32 i = 0; i < 8; i++)
    ASSERT_TRUE(AppendU32(&a, &rec.ma, i));
  // The capacity can exceed 8 after growth, so len is raised to cap. Positions from 8 on are then
  // filled so that every held element has a known value.
  a.len = a.cap; // full, so every call below must allocate
  for (u64 i = 8; i < a.len; i++)
    ((u32*)a.ptr)[i] = (u32)i;
  const ZVAnyArray before = a;
  const std::vector<u32> elements = Elements(a);
  rec.grantsLeft = 0;
  const size_t requests = rec.Requests().size();
  const u32 one = 99;

  EXPECT_EQ(ZVAnyArrayAlloc(&a, kU32, &rec.ma, 1), nullptr);
  EXPECT_EQ(ZVAnyArrayAllocat(&a, kU32, &rec.ma, 0, 1), nullptr);
  EXPECT_FALSE(ZVAnyArrayInsert(&a, kU32, &rec.ma, 1, &one, 1));
  EXPECT_FALSE(ZVAnyArrayGrow(&a, kU32, &rec.ma, 1));
  EXPECT_FALSE(ZVAnyArrayReserve(&a, kU32, &rec.ma, 1));
  EXPECT_FALSE(ZVAnyArrayReserveExact(&a, kU32, &rec.ma, 1));
  EXPECT_FALSE(ZVAnyArrayResize(&a, kU32, &rec.ma, a.cap + 1, 0));
  // Each of the seven refused calls made exactly one request.
  EXPECT_EQ(rec.Requests().size(), requests + 7);
  // Byte counts that overflow fail before the allocator is asked.
  EXPECT_FALSE(ZVAnyArrayReserveExact(&a, kU32, &rec.ma, U64_MAX / 2));
  // U64_MAX / 2 elements of 4 bytes overflow a u64 byte count.
  EXPECT_FALSE(ZVAnyArrayResize(&a, kU32, &rec.ma, U64_MAX / 2, 0));
  EXPECT_EQ(rec.Requests().size(), requests + 7);
  EXPECT_EQ(a.ptr, before.ptr);
  EXPECT_EQ(a.len, before.len);
  EXPECT_EQ(a.cap, before.cap);
  EXPECT_EQ(Elements(a), elements);

  // A failed resize still limits the length to the count.
  EXPECT_FALSE(ZVAnyArrayResize(&a, kU32, &rec.ma, 3, 0));
  EXPECT_EQ(a.ptr, before.ptr);
  EXPECT_EQ(a.cap, before.cap);
  EXPECT_EQ(a.len, 3u);
  ZVAnyArrayFree(&a, kU32, &rec.ma);
}

// message is the assertion text expected in the panic report, and func is the function the report
// names.
struct PanicCase {
  const char* name;
  std::function<void()> call;
  std::string message;
  const char* func;
};

TEST(ArrayDeathTest, MisuseStopsWithTheAssertionText) {
  // The table's lambdas capture nothing, so the arrays they use are statics.
  static u32 storage[4] = {1, 2, 3, 4};
  static ZVAnyArray a;
  // The capacity of 8 is never used, because every call below panics before it would allocate.
  a = ZVAnyArray{storage, 4, 8}; // never grown: the calls below stop first
  const u64 base = (u64)(uintptr_t)storage;
  // Removing 2 elements of 4 bytes at index 3 covers bytes 12 to 20, but a length of 4 holds only
  // bytes 0 to 16.
  char range[160];
  snprintf(range, sizeof range, "subject range [%lx-%lx) not in [%lx-%lx)",
           (unsigned long)(base + 12), (unsigned long)(base + 20), (unsigned long)base,
           (unsigned long)(base + 16));
  static ZVAnyArray huge;
  // 2^62 elements of 8 bytes come to 2^65 bytes, which overflows.
  huge = ZVAnyArray{storage, 1ull << 62, 1ull << 62};
  static ZVAnyArray sizeless;
  // With element size 0 every byte check passes, so removing 5 of 1 fails only on len.
  sizeless = ZVAnyArray{storage, 1, 1};

  // In "run end", 2^62 elements of 2 bytes give a start of 2^63 and a run of 2^63 bytes, whose end
  // overflows. In "start address", the offset of U64_MAX - 64 bytes overflows once the array's
  // address is added to it.
  const PanicCase cases[] = {
      {"index past the length", [] { ZVAnyArrayAllocat(&a, kU32, &gZVMemGPA, 5, 1); },
       "i <= a->len", "ZVAnyArrayAllocat"},
      {"empty gap", [] { ZVAnyArrayAllocat(&a, kU32, &gZVMemGPA, 1, 0); }, "len > 0",
       "ZVAnyArrayAllocat"},
      {"empty insertion", [] { ZVAnyArrayInsert(&a, kU32, &gZVMemGPA, 0, storage, 0); }, "len > 0",
       "ZVAnyArrayAllocat"},
      {"start offset", [] { ZVAnyArrayRemove(&a, 8, 1ull << 62, 0); },
       "startOffset * elemSize overflows (!ZVCheckOverflowMul((startOffset), (elemSize), "
       "(&startOffset)))",
       "ZVAnyArrayRemove"},
      {"run length", [] { ZVAnyArrayRemove(&a, 8, 0, 1ull << 62); },
       "byteLen * elemSize overflows (!ZVCheckOverflowMul((byteLen), (elemSize), (&byteLen)))",
       "ZVAnyArrayRemove"},
      {"run end", [] { ZVAnyArrayRemove(&a, 2, 1ull << 62, 1ull << 62); },
       "endOffset + byteLen overflows (!ZVCheckOverflowAdd((endOffset), (byteLen), (&endOffset)))",
       "ZVAnyArrayRemove"},
      {"start address", [] { ZVAnyArrayRemove(&a, 1, U64_MAX - 64, 1); },
       "startPtrAddr + startOffset overflows (!ZVCheckOverflowAdd((startPtrAddr), (startOffset), "
       "(&startPtrAddr)))",
       "ZVAnyArrayRemove"},
      {"array bytes", [] { ZVAnyArrayRemove(&huge, 8, 0, 1); },
       "totalByteLen * elemSize overflows (!ZVCheckOverflowMul((totalByteLen), (elemSize), "
       "(&totalByteLen)))",
       "ZVAnyArrayRemove"},
      {"run past the length", [] { ZVAnyArrayRemove(&a, kU32, 3, 2); },
       std::string(range) +
           " (!didOverflow && baseStart__ <= subjectStart__ && subjectEnd__ <= baseEnd__)",
       "ZVAnyArrayRemove"},
      {"length underflow", [] { ZVAnyArrayRemove(&sizeless, 0, 0, 5); },
       "a->len - len overflows (!ZVCheckOverflowSub((a->len), (len), (&a->len)))",
       "ZVAnyArrayRemove"},
  };
  for (const PanicCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DEATH(c.call(), PanicReport("Expect assertion failed: " + c.message, c.func));
  }
}

} // namespace
