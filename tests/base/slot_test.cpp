// Slot tables (stable slots in chained blocks) and pools (one block that doubles).
#include "test_support.h"

#include "zv/slot.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <span>

namespace {

struct Entry {
  u64 id;
  u64 payload[2];
};
// 24 bytes: the id and two payload words.
constexpr u64 kEntry = sizeof(Entry);

// Every table is built on the recording allocator and released in TearDown, so the allocator's
// record covers the whole life of each table.
struct SlotTableTest : testing::Test {
  RecordingAllocator rec;
  ZVSlotTable* table = nullptr;

  void TearDown() override { ZVSlotTableFree(table, &rec.ma); }

  Entry* Add(u32* idx) { return (Entry*)ZVSlotTableAdd1(table, kEntry, &rec.ma, idx); }
  // Writing each entry's index into its id lets later lookups check a slot by its content; with n
  // of 0 this returns 0.
  u32 AddN(u32 n) { // adds n entries whose id is their index; returns the last index
    u32 idx = 0;
    for (u32 i = 0; i < n; i++) {
      Entry* e = Add(&idx);
      EXPECT_NE(e, nullptr);
      if (e) e->id = idx;
    }
    return idx;
  }
};

TEST_F(SlotTableTest, SlotsKeepTheirAddressesAcrossBlockGrowth) {
  DirtyHeap();
  // A capacity of 1 is rounded up to one block of 64 slots.
  table = ZVSlotTableCreate1(kEntry, &rec.ma, 1);
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table->cap, 64u);
  EXPECT_EQ(table->blockCap, 64u);
  EXPECT_EQ(table->maxidx, 0u);

  std::map<u32, Entry*> handedOut;
  for (u32 expected = 1; expected <= 200; expected++) {
    u32 idx = 0;
    Entry* e = Add(&idx);
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(idx, expected); // 1-based, lowest free first
    ASSERT_EQ(e->id, 0u);     // a new block is zero-filled
    e->id = idx;
    handedOut[idx] = e;
    EXPECT_EQ(table->maxidx, idx);
  }
  // 200 entries need four blocks of 64, 256 slots in all.
  EXPECT_EQ(table->cap, 256u); // three further blocks of 64
  // Each address handed out by Add must still be the one Get returns after later blocks were
  // chained on.
  for (auto [idx, e] : handedOut) {
    ASSERT_EQ(ZVSlotTableGet1(table, kEntry, idx), e) << idx;
    ASSERT_EQ(e->id, idx);
  }
}

// Capacity 500 is rounded to 512, the bits of a 64-byte bitmap.
TEST_F(SlotTableTest, TheBitmapGrowsWhenItsBytesRunOut) {
  // 512 slots fill the 64 bitmap bytes; the 513th needs a larger bitmap.
  table = ZVSlotTableCreate1(kEntry, &rec.ma, 500);
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table->cap, 512u);
  EXPECT_EQ(AddN(512), 512u);
  // Cleared so that only the calls made by the 513th add are counted.
  rec.calls.clear();
  EXPECT_EQ(AddN(1), 513u);
  ASSERT_EQ(rec.calls.size(), 2u);
  EXPECT_TRUE(rec.calls[0].hadBlock); // the bitmap, resized exactly
  EXPECT_EQ(rec.calls[0].request, 128u);
  EXPECT_EQ(rec.calls[0].flags, 0u);
  EXPECT_FALSE(rec.calls[1].hadBlock); // the block, zero-filled
  // The new block holds 512 entries of 24 bytes after 8 bytes of its own: 8 + 12288 = 12296.
  EXPECT_EQ(rec.calls[1].request, 8 + kEntry * 512);
  EXPECT_EQ(rec.calls[1].flags, u32(ZVMemFlag_ZERO));
  EXPECT_EQ(table->cap, 1024u);
  // 511 more adds end exactly at index 1024, the new capacity.
  EXPECT_EQ(AddN(511), 1024u);
  for (u32 i = 1; i <= 1024; i++)
    ASSERT_EQ(((Entry*)ZVSlotTableGet1(table, kEntry, i))->id, i);
}

TEST_F(SlotTableTest, DeletedIndicesAreReusedAndTheHighestUsedFollows) {
  table = ZVSlotTableCreate1(kEntry, &rec.ma, 64);
  ASSERT_EQ(AddN(5), 5u);
  // Deleting below the highest used index leaves maxidx where it is.
  ZVSlotTableDel(table, 3);
  EXPECT_FALSE(ZVSlotTableIsUsed(table, 3));
  EXPECT_EQ(table->maxidx, 5u);
  // The lowest free index, 3, is handed out again before any new one.
  EXPECT_EQ(AddN(1), 3u);
  ZVSlotTableDel(table, 5);
  EXPECT_EQ(table->maxidx, 4u);
  for (u32 i = 1; i <= 4; i++)
    ZVSlotTableDel(table, i);
  EXPECT_EQ(table->maxidx, 0u);
  EXPECT_EQ(AddN(1), 1u);
}

// With 64 slots to a bitmap word, indices 1 to 64 sit in word 0, 65 to 128 in word 1 and 129 to
// 130 in word 2.
TEST_F(SlotTableTest, TheHighestUsedIsFoundAcrossBitmapWords) {
  table = ZVSlotTableCreate1(kEntry, &rec.ma, 64);
  ASSERT_EQ(AddN(130), 130u);
  for (u32 i = 66; i <= 129; i++)
    ZVSlotTableDel(table, i);
  EXPECT_EQ(table->maxidx, 130u);
  // The scan for the new highest used index has to continue across word boundaries until it finds
  // 65 in use.
  ZVSlotTableDel(table, 130); // words 2 and 1 down to index 65 are free
  EXPECT_EQ(table->maxidx, 65u);
  ZVSlotTableDel(table, 65);
  EXPECT_EQ(table->maxidx, 64u);
  // Index 64 is still in use, so freeing a lower index moves nothing.
  ZVSlotTableDel(table, 1);
  EXPECT_EQ(table->maxidx, 64u);
}

// Index 0 and indices past the capacity read as used, so an index outside the table never reads as
// free.
TEST_F(SlotTableTest, IsUsedAnswersTrueOutsideTheTable) {
  table = ZVSlotTableCreate1(kEntry, &rec.ma, 64);
  AddN(2);
  EXPECT_TRUE(ZVSlotTableIsUsed(table, 0));
  EXPECT_TRUE(ZVSlotTableIsUsed(table, 1));
  EXPECT_TRUE(ZVSlotTableIsUsed(table, 2));
  EXPECT_FALSE(ZVSlotTableIsUsed(table, 3));
  EXPECT_FALSE(ZVSlotTableIsUsed(table, 64));
  EXPECT_TRUE(ZVSlotTableIsUsed(table, 65));
}

// A second block is chained on by the 65th add.
TEST_F(SlotTableTest, AnInitialCapacityOfZeroMakesOneBlockOf64) {
  table = ZVSlotTableCreate1(kEntry, &rec.ma, 0);
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table->cap, 64u);
  EXPECT_EQ(table->blockCap, 64u);
  EXPECT_EQ(AddN(65), 65u);
}

// Neither overflow reaches the allocator: the size checks come before any request.
TEST_F(SlotTableTest, FailuresReturnNullAndLeakNothing) {
  EXPECT_EQ(ZVSlotTableCreate1(kEntry, &rec.ma, U32_MAX - 10), nullptr); // rounding overflows
  EXPECT_EQ(ZVSlotTableCreate1(1ull << 60, &rec.ma, 64), nullptr);       // bytes overflow
  EXPECT_TRUE(rec.calls.empty());
  rec.grantsLeft = 1; // the header, then the bitmap fails
  EXPECT_EQ(ZVSlotTableCreate1(kEntry, &rec.ma, 64), nullptr);
  EXPECT_EQ(rec.Frees(), 1u);

  // A full table whose growth is refused must report failure and keep its capacity, its highest
  // index and the caller's idx.
  rec.grantsLeft = U64_MAX;
  table = ZVSlotTableCreate1(kEntry, &rec.ma, 64);
  AddN(64);
  rec.grantsLeft = 0;
  u32 idx = 12345;
  EXPECT_EQ(Add(&idx), nullptr);
  EXPECT_EQ(idx, 12345u); // not written
  EXPECT_EQ(table->cap, 64u);
  EXPECT_EQ(table->maxidx, 64u);
  rec.grantsLeft = U64_MAX;
  EXPECT_EQ(AddN(1), 65u); // the failure left the table usable
}

// A call that must stop the process, with the failed assertion's text and the function it names.
struct Misuse {
  // Run in a death-test child, so any state it changes never reaches the parent.
  std::function<void()> call;
  std::string message;
  const char* func;
};

// Each case must end the process with the report PanicReport builds from the assertion text and
// the function named; SCOPED_TRACE names the case that fails.
void ExpectEachStops(std::span<const Misuse> cases) {
  for (const Misuse& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_DEATH(c.call(), PanicReport("Expect assertion failed: " + c.message, c.func));
  }
}

TEST(SlotTableDeathTest, MisuseStopsWithTheAssertionText) {
  // Static, so the capture-free lambdas below can reach it.
  static ZVSlotTable* table;
  table = ZVSlotTableCreate1(kEntry, &gZVMemGPA, 64);
  for (int i = 0; i < 5; i++) {
    u32 idx;
    ZVSlotTableAdd1(table, kEntry, &gZVMemGPA, &idx);
  }
  // Index 2 is now free, so deleting it again hits the freed-bit assertion; the get range is [1,
  // 6) because maxidx is 5.
  ZVSlotTableDel(table, 2);
  const Misuse cases[] = {
      {[] { ZVSlotTableDel(table, 2); }, "(table->freebm[chunkIdx] & ((u64)1 << bitIdx)) == 0",
       "ZVSlotTableDel"},
      {[] { ZVSlotTableDel(table, 0); }, "idx > 0 && idx <= table->cap", "ZVSlotTableDel"},
      {[] { ZVSlotTableDel(table, 65); }, "idx > 0 && idx <= table->cap", "ZVSlotTableDel"},
      {[] { ZVSlotTableGet1(table, kEntry, 0); },
       "0 out of bounds of range [1-6) (index__ >= startIndex__ && index__ < endIndex__)",
       "ZVSlotTableGet1"},
      {[] { ZVSlotTableGet1(table, kEntry, 6); },
       "6 out of bounds of range [1-6) (index__ >= startIndex__ && index__ < endIndex__)",
       "ZVSlotTableGet1"},
      {[] { // a highest index beyond the chain of blocks
         // Makes 100 pass the range check, so the lookup walks past the only block and asserts
         // there.
         table->maxidx = 100;
         ZVSlotTableGet1(table, kEntry, 100);
       },
       "block->next != NULL", "BlockForIdx"},
  };
  ExpectEachStops(cases);
  ZVSlotTableFree(table, &gZVMemGPA);
}

// The cases fit 8 bytes plus 8 per 64 slots, rounded up to 16: 4096 slots give 8 + 512 = 520,
// rounded to 528.
TEST(Pool, HeaderAndAllocationSizes) {
  struct Case {
    u32 cap;
    u64 header;
  } cases[] = {{0, 16}, {64, 16}, {128, 32}, {256, 48}, {1024, 144}, {4096, 528}};
  for (const Case& c : cases) {
    EXPECT_EQ(ZVPoolHeaderSize(c.cap), c.header) << c.cap;
    EXPECT_EQ(ZVPoolMemSize(24, c.cap), 24 * c.cap + c.header) << c.cap;
  }
  // The byte count saturates at U64_MAX when it overflows: 2^40 times 2^30 is 2^70.
  EXPECT_EQ(ZVPoolMemSize(1ull << 40, 1u << 30), U64_MAX);
  EXPECT_EQ(ZVPoolMemSize(U64_MAX - 8, 1), U64_MAX);
}

// Without a pool there is no room: AllocIfRoom zeroes idx and asks the allocator for nothing.
TEST(Pool, NullPoolHasNoRoomAndFirstAllocCreates64) {
  RecordingAllocator rec;
  ZVPool* pool = nullptr;
  u32 idx = 7;
  EXPECT_EQ(ZVPoolEntryAllocIfRoom(pool, kEntry, &rec.ma, &idx), nullptr);
  EXPECT_EQ(idx, 0u);
  EXPECT_TRUE(rec.calls.empty());

  Entry* e = (Entry*)ZVPoolEntryAlloc(&pool, kEntry, &rec.ma, &idx);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(idx, 1u);
  ASSERT_EQ(rec.calls.size(), 1u);
  EXPECT_FALSE(rec.calls[0].hadBlock);
  EXPECT_EQ(rec.calls[0].request, ZVPoolMemSize(kEntry, 64));
  EXPECT_EQ(rec.calls[0].flags, u32(ZVMemFlag_ZERO));
  EXPECT_EQ(pool->cap, 64u);
  EXPECT_EQ(pool->maxidx, 1u);
  EXPECT_EQ(e, ZVPoolEntry(pool, kEntry, 1));
  // Entries begin right after the 16-byte header of a 64-slot pool, and the pool is freed as one
  // block.
  EXPECT_EQ((char*)e, (char*)pool + 16);
  ZVMemFree(&rec.ma, pool);
}

// Every growth resizes the existing block, so only the first request has no block.
TEST(Pool, GrowthDoublesAndKeepsEveryEntryAtItsIndex) {
  DirtyHeap();
  RecordingAllocator rec;
  ZVPool* pool = nullptr;
  for (u32 expected = 1; expected <= 300; expected++) {
    u32 idx = 0;
    Entry* e = (Entry*)ZVPoolEntryAlloc(&pool, kEntry, &rec.ma, &idx);
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(idx, expected);
    ASSERT_EQ(e->id, 0u) << idx; // new entries of a grown pool are zero
    ASSERT_EQ(e->payload[1], 0u) << idx;
    *e = Entry{idx, {idx * 3, idx * 7}};
    for (u32 i = 1; i <= idx; i++) { // the move to the larger header kept every entry
      const Entry* old = (const Entry*)ZVPoolEntry(pool, kEntry, i);
      ASSERT_EQ(old->id, i);
      ASSERT_EQ(old->payload[1], i * 7);
    }
  }
  EXPECT_EQ(pool->cap, 512u);
  const std::vector<AllocCall> requests = rec.Requests();
  // 300 entries take capacities 64, 128, 256 and 512.
  ASSERT_EQ(requests.size(), 4u); // 64, 128, 256, 512
  for (size_t i = 0; i < requests.size(); i++) {
    EXPECT_EQ(requests[i].hadBlock, i > 0);
    EXPECT_EQ(requests[i].request, ZVPoolMemSize(kEntry, 64u << i));
    EXPECT_EQ(requests[i].flags, u32(ZVMemFlag_ZERO));
  }
  ZVMemFree(&rec.ma, pool);
}

TEST(Pool, FreedEntriesAreReusedAndTheHighestUsedFollows) {
  ZVPool* pool = nullptr;
  u32 idx;
  for (int i = 0; i < 70; i++)
    ASSERT_NE(ZVPoolEntryAlloc(&pool, kEntry, &gZVMemGPA, &idx), nullptr);
  ZVPoolEntryFree(pool, 3);
  ZVPoolEntryFree(pool, 66);
  EXPECT_EQ(pool->maxidx, 70u);
  // With a free index below the highest, no growth is needed, so no allocator is passed.
  ASSERT_NE(ZVPoolEntryAllocIfRoom(pool, kEntry, nullptr, &idx), nullptr);
  EXPECT_EQ(idx, 3u);
  // Index 66 was freed earlier, so freeing 70 down to 67 drops maxidx past it to 65.
  for (u32 i = 70; i >= 67; i--)
    ZVPoolEntryFree(pool, i);
  EXPECT_EQ(pool->maxidx, 65u);
  ZVPoolEntryFree(pool, 65);
  EXPECT_EQ(pool->maxidx, 64u);
  for (u32 i = 1; i <= 64; i++)
    ZVPoolEntryFree(pool, i);
  EXPECT_EQ(pool->maxidx, 0u);
  ZVMemFree(&gZVMemGPA, pool);
}

// A full 64-slot pool, with entry 64 marked so that a move or a lost copy would show.
TEST(Pool, AllocIfRoomNeverGrowsAndFailedGrowthKeepsThePool) {
  RecordingAllocator rec;
  ZVPool* pool = nullptr;
  u32 idx;
  for (int i = 0; i < 64; i++)
    ASSERT_NE(ZVPoolEntryAlloc(&pool, kEntry, &rec.ma, &idx), nullptr);
  ((Entry*)ZVPoolEntry(pool, kEntry, 64))->id = 64;
  ZVPool* const full = pool;
  idx = 9;
  // AllocIfRoom never grows a full pool; it returns null and zeroes idx.
  EXPECT_EQ(ZVPoolEntryAllocIfRoom(pool, kEntry, &rec.ma, &idx), nullptr);
  EXPECT_EQ(idx, 0u);

  // A refused growth must leave the caller's pool pointer, capacity and entries as they were.
  rec.grantsLeft = 0;
  idx = 9;
  EXPECT_EQ(ZVPoolEntryAlloc(&pool, kEntry, &rec.ma, &idx), nullptr);
  EXPECT_EQ(idx, 0u);
  EXPECT_EQ(pool, full);
  EXPECT_EQ(pool->cap, 64u);
  EXPECT_EQ(((Entry*)ZVPoolEntry(pool, kEntry, 64))->id, 64u);

  // A byte count past 64 bits fails without asking the allocator.
  size_t calls = rec.calls.size();
  rec.grantsLeft = U64_MAX;
  // An entry size of 2^60 saturates ZVPoolMemSize, so the request is rejected before the allocator
  // sees it.
  EXPECT_EQ(ZVPoolEntryAlloc(&pool, 1ull << 60, &rec.ma, &idx), nullptr);
  EXPECT_EQ(rec.calls.size(), calls);
  EXPECT_EQ(pool, full);
  ZVMemFree(&rec.ma, pool);
}

TEST(PoolDeathTest, MisuseStopsWithTheAssertionText) {
  static ZVPool* pool;
  pool = nullptr;
  u32 idx;
  for (int i = 0; i < 4; i++)
    ZVPoolEntryAlloc(&pool, kEntry, &gZVMemGPA, &idx);
  ZVPoolEntryFree(pool, 2);
  // With four entries maxidx is 4, so the entry range is [1, 5); the capacity is 64.
  const Misuse cases[] = {
      {[] { ZVPoolEntryFree(pool, 2); }, "(p->freebm[chunk_idx] & ((u64)1 << bit_idx)) == 0",
       "ZVPoolEntryFree"},
      {[] { ZVPoolEntryFree(pool, 0); }, "idx > 0 && idx <= p->cap", "ZVPoolEntryFree"},
      {[] { ZVPoolEntryFree(pool, 65); }, "idx > 0 && idx <= p->cap", "ZVPoolEntryFree"},
      {[] { ZVPoolEntry(pool, kEntry, 5); },
       "5 out of bounds of range [1-5) (index__ >= startIndex__ && index__ < endIndex__)",
       "ZVPoolEntry"},
      {[] { ZVPoolEntry(pool, kEntry, 0); },
       "0 out of bounds of range [1-5) (index__ >= startIndex__ && index__ < endIndex__)",
       "ZVPoolEntry"},
  };
  ExpectEachStops(cases);
  ZVMemFree(&gZVMemGPA, pool);
}

} // namespace
