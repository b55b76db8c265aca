// The general-purpose allocator: size classes, zero fill, failure results, ZVMemResize and
// ZVMemGrow.
#include "test_support.h"

#include "zv/mem.h"

#include <gtest/gtest.h>

#include <cerrno>

#if defined(__SANITIZE_ADDRESS__)
// The failure tests ask the heap for impossible sizes; the sanitizer must answer null as glibc
// does.
extern "C" const char* __asan_default_options() {
  return "allocator_may_return_null=1";
}
#endif

namespace {

constexpr u64 kImpossible = 1ull << 62;

// A block's usable size covers the request; glibc adds at most its chunk and page overhead.
void ExpectUsableCovers(u64 usable, u64 requested) {
  if (kHeapReportsRequestedSize) {
    EXPECT_EQ(usable, requested);
  } else {
    EXPECT_GE(usable, requested);
    EXPECT_LT(usable, requested + 4096);
  }
}

TEST(MemSizeClass, RoundsUpToTheMultipleOfItsRange) {
  struct Case {
    u64 n, rounded;
  } cases[] = {
      {1, 16},
      {16, 16},
      {17, 32},
      {64, 64},
      {65, 128},
      {129, 192},
      {256, 256},
      {257, 512},
      {4096, 4096},
      {4097, 16384},
      {16385, 32768},
      {1048576, 1048576},
      {1048577, 1114112},
      {4194304, 4194304},
      {4194305, 5242880},
      {U64_MAX - 5, U64_MAX},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ZVMemGPASizeClass(c.n), c.rounded) << "n=" << c.n;
}

TEST(MemGPA, AllocationAsksTheHeapForTheRoundedSize) {
  struct Case {
    u64 n;
    u32 flags;
    u64 asked;
  } cases[] = {
      {1, 0, 16},
      {17, 0, 32},
      {65, 0, 80},
      {65, ZVMemFlag_ROUND_UP, 128},
      {4097, ZVMemFlag_ROUND_UP, 16384},
      {1048577, ZVMemFlag_ROUND_UP, 1114112},
      {4194305, ZVMemFlag_ROUND_UP, 5242880},
      {4194305, ZVMemFlag_ROUND_UP | ZVMemFlag_ZERO, 5242880},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "n=" << c.n << " flags=" << c.flags);
    u64 size = c.n;
    void* p = gZVMemGPA.impl(&gZVMemGPA, nullptr, &size, c.flags);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(size, __zv_malloc_usable_size(p));
    ExpectUsableCovers(size, c.asked);
    ZVMemFree(&gZVMemGPA, p);
  }
}

TEST(MemGPA, ResizeWithRoundUpAsksForTheSizeClass) {
  u64 size = 100;
  void* p = gZVMemGPA.impl(&gZVMemGPA, nullptr, &size, 0);
  ASSERT_NE(p, nullptr);
  size = 4097;
  p = gZVMemGPA.impl(&gZVMemGPA, p, &size, ZVMemFlag_ROUND_UP);
  ASSERT_NE(p, nullptr);
  ExpectUsableCovers(size, 16384);
  size = 4097; // without the flag a resize is exact
  p = gZVMemGPA.impl(&gZVMemGPA, p, &size, 0);
  ASSERT_NE(p, nullptr);
  ExpectUsableCovers(size, 4097);
  ZVMemFree(&gZVMemGPA, p);
}

TEST(MemGPA, NullBlockWithoutSizeDoesNothing) {
  EXPECT_EQ(gZVMemGPA.impl(&gZVMemGPA, nullptr, nullptr, ZVMemFlag_ZERO), nullptr);
  u64 zero = 0;
  EXPECT_EQ(gZVMemGPA.impl(&gZVMemGPA, nullptr, &zero, ZVMemFlag_ROUND_UP), nullptr);
  EXPECT_EQ(zero, 0u);
}

TEST(MemGPA, FailuresReportThroughTheResultAndKeepErrno) {
  errno = EDOM;
  u64 size = kImpossible;
  EXPECT_EQ(gZVMemGPA.impl(&gZVMemGPA, nullptr, &size, 0), nullptr);
  EXPECT_EQ(size, 0u);
  size = kImpossible;
  EXPECT_EQ(gZVMemGPA.impl(&gZVMemGPA, nullptr, &size, ZVMemFlag_ZERO), nullptr);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(errno, EDOM);

  char* p = (char*)ZVMemAlloc(&gZVMemGPA, 64, 0);
  ASSERT_NE(p, nullptr);
  memset(p, 0x3C, 64);
  size = kImpossible;
  EXPECT_EQ(gZVMemGPA.impl(&gZVMemGPA, p, &size, ZVMemFlag_ZERO), nullptr);
  EXPECT_TRUE(AllBytesAre(p, 0, 64, 0x3C)); // the old block is still the caller's
  EXPECT_EQ(errno, EDOM);
  EXPECT_EQ(__zv_calloc(1ull << 33, 1ull << 33), nullptr); // the product overflows
  EXPECT_EQ(errno, EDOM);
  ZVMemFree(&gZVMemGPA, p);
}

TEST(MemZero, FreshBlocksAreZeroOverTheRoundedRequest) {
  const u64 sizes[] = {1, 16, 17, 100, 1000, 4097, 20000, 65536, 70000, 300000};
  const u32 flagSets[] = {ZVMemFlag_ZERO, ZVMemFlag_ZERO | ZVMemFlag_ROUND_UP};
  for (u32 flags : flagSets) {
    DirtyHeap();
    std::vector<void*> blocks;
    for (u64 n : sizes) {
      SCOPED_TRACE(testing::Message() << "n=" << n << " flags=" << flags);
      u64 size = n;
      void* p = gZVMemGPA.impl(&gZVMemGPA, nullptr, &size, flags);
      ASSERT_NE(p, nullptr);
      u64 rounded = (flags & ZVMemFlag_ROUND_UP) ? ZVMemGPASizeClass(n) : (n + 15) / 16 * 16;
      EXPECT_TRUE(AllBytesAre(p, 0, rounded, 0));
      blocks.push_back(p);
    }
    for (void* p : blocks)
      ZVMemFree(&gZVMemGPA, p);
  }
  DirtyHeap();
  void* p = ZVMemAllocz(&gZVMemGPA, 333);
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(AllBytesAre(p, 0, 336, 0));
  ZVMemFree(&gZVMemGPA, p);
}

TEST(MemZero, ResizeKeepsTheOldBytesAndClearsFromTheOldUsableSize) {
  struct Case {
    u64 from, to;
  } cases[] = {{16, 100}, {100, 3000}, {1000, 70000}, {24, 24000}, {5000, 300000}, {3000, 100}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.from << " -> " << c.to);
    DirtyHeap();
    char* p = (char*)ZVMemAlloc(&gZVMemGPA, c.from, 0);
    ASSERT_NE(p, nullptr);
    u64 oldUsable = __zv_malloc_usable_size(p);
    memset(p, 0x5A, oldUsable);
    // A dirty free neighbour lets the heap grow the block in place over patterned bytes.
    void* neighbour = __zv_malloc(c.to);
    memset(neighbour, 0xA5, c.to);
    __zv_free(neighbour);

    u64 size = c.to;
    char* q = (char*)gZVMemGPA.impl(&gZVMemGPA, p, &size, ZVMemFlag_ZERO);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(size, __zv_malloc_usable_size(q));
    EXPECT_TRUE(AllBytesAre(q, 0, std::min(oldUsable, size), 0x5A));
    if (size > oldUsable) {
      EXPECT_TRUE(AllBytesAre(q, oldUsable, size, 0));
    }
    ZVMemFree(&gZVMemGPA, q);
  }
}

TEST(MemResize, SetsTheBufferToExactlyTheCount) {
  RecordingAllocator rec;
  void* ptr = nullptr;
  u64 cap = 0;
  ASSERT_TRUE(ZVMemResize(&rec.ma, 8, &ptr, &cap, 10, ZVMemFlag_ZERO | ZVMemFlag_ROUND_UP));
  ASSERT_EQ(rec.calls.size(), 1u);
  EXPECT_FALSE(rec.calls[0].hadBlock);
  EXPECT_EQ(rec.calls[0].request, 80u);
  EXPECT_EQ(rec.calls[0].flags, u32(ZVMemFlag_ZERO | ZVMemFlag_ROUND_UP)); // passed through
  EXPECT_EQ(cap, __zv_malloc_usable_size(ptr) / 8);
  EXPECT_GE(cap, 10u);

  // The current capacity needs no call.
  void* before = ptr;
  ASSERT_TRUE(ZVMemResize(&rec.ma, 8, &ptr, &cap, cap, 0));
  EXPECT_EQ(rec.calls.size(), 1u);
  EXPECT_EQ(ptr, before);

  ASSERT_TRUE(ZVMemResize(&rec.ma, 8, &ptr, &cap, 500, 0));
  ASSERT_EQ(rec.calls.size(), 2u);
  EXPECT_TRUE(rec.calls[1].hadBlock);
  EXPECT_EQ(rec.calls[1].request, 4000u);
  EXPECT_EQ(cap, __zv_malloc_usable_size(ptr) / 8);

  // Zero frees and reports an empty buffer.
  ASSERT_TRUE(ZVMemResize(&rec.ma, 8, &ptr, &cap, 0, 0));
  EXPECT_EQ(ptr, nullptr);
  EXPECT_EQ(cap, 0u);
  EXPECT_EQ(rec.Frees(), 1u);
  ASSERT_TRUE(ZVMemResize(&rec.ma, 8, &ptr, &cap, 0, 0)); // nothing to do
  EXPECT_EQ(ptr, nullptr);
}

TEST(MemResize, FailureAndOverflowLeaveTheBufferAsItWas) {
  RecordingAllocator rec;
  void* ptr = nullptr;
  u64 cap = 0;
  ASSERT_TRUE(ZVMemResize(&rec.ma, 4, &ptr, &cap, 16, 0));
  memset(ptr, 0x77, 64);
  void* const oldPtr = ptr;
  const u64 oldCap = cap;

  rec.grantsLeft = 0;
  EXPECT_FALSE(ZVMemResize(&rec.ma, 4, &ptr, &cap, 1000, 0));
  EXPECT_FALSE(ZVMemResize(&rec.ma, 4, &ptr, &cap, 1, 0)); // a failed shrink too
  EXPECT_EQ(ptr, oldPtr);
  EXPECT_EQ(cap, oldCap);
  EXPECT_TRUE(AllBytesAre(ptr, 0, 64, 0x77));

  size_t calls = rec.calls.size();
  EXPECT_FALSE(ZVMemResize(&rec.ma, 1ull << 40, &ptr, &cap, 1ull << 30, 0));
  EXPECT_EQ(rec.calls.size(), calls); // the byte count overflowed: the allocator is not asked
  EXPECT_EQ(ptr, oldPtr);
  EXPECT_EQ(cap, oldCap);
  ZVMemFree(&gZVMemGPA, ptr);
}

// The growth examples: (element size, capacity, elements to add) and the byte count asked for.
struct GrowCase {
  u64 elemSize, cap, minAdd;
  u64 askedByOther; // another allocator: rounded to a multiple of 16
  u64 askedByGPA;   // gZVMemGPA: rounded to its size class
};
const GrowCase kGrowCases[] = {
    {1, 0, 1, 16, 16},        // an empty byte buffer grown by one
    {1, 0, 0, 16, 16},        // minAdd 0 still makes room for one
    {1, 16, 1, 32, 32},       // max(24, 17) = 24 bytes
    {24, 100, 1, 3600, 3840}, // 150 elements of 24 bytes
    {8, 10, 100, 880, 1024},  // need (110) beats 1.5 times (15)
    {1, 4096, 1, 6144, 16384},
};

// A buffer of `cap` elements (cap may be below what the heap reports) filled with a pattern.
void* PatternedBuffer(const GrowCase& c) {
  if (c.cap == 0) return nullptr;
  void* p = ZVMemAlloc(&gZVMemGPA, c.elemSize * c.cap, 0);
  memset(p, 0x11, c.elemSize * c.cap);
  return p;
}

TEST(MemGrow, AsksForOneAndAHalfTimesRoundedUp) {
  for (const GrowCase& c : kGrowCases) {
    SCOPED_TRACE(testing::Message()
                 << "elemSize=" << c.elemSize << " cap=" << c.cap << " minAdd=" << c.minAdd);
    RecordingAllocator rec;
    void* ptr = PatternedBuffer(c);
    u64 cap = c.cap;
    ASSERT_TRUE(
        ZVMemGrow(&rec.ma, c.elemSize, &ptr, &cap, c.minAdd, ZVMemFlag_ZERO | ZVMemFlag_ROUND_UP));
    ASSERT_EQ(rec.calls.size(), 1u);
    EXPECT_EQ(rec.calls[0].hadBlock, c.cap != 0);
    EXPECT_EQ(rec.calls[0].request, c.askedByOther);
    EXPECT_EQ(rec.calls[0].flags, u32(ZVMemFlag_ZERO)); // the rounding is already done
    EXPECT_EQ(cap, __zv_malloc_usable_size(ptr) / c.elemSize);
    EXPECT_TRUE(AllBytesAre(ptr, 0, c.elemSize * c.cap, 0x11));
    ZVMemFree(&gZVMemGPA, ptr);
  }
}

TEST(MemGrow, UsesTheSizeClassesOfTheGeneralPurposeAllocator) {
  for (const GrowCase& c : kGrowCases) {
    SCOPED_TRACE(testing::Message()
                 << "elemSize=" << c.elemSize << " cap=" << c.cap << " minAdd=" << c.minAdd);
    DirtyHeap();
    void* ptr = PatternedBuffer(c);
    u64 cap = c.cap;
    ASSERT_TRUE(ZVMemGrow(&gZVMemGPA, c.elemSize, &ptr, &cap, c.minAdd, 0));
    u64 usable = __zv_malloc_usable_size(ptr);
    ExpectUsableCovers(usable, c.askedByGPA);
    EXPECT_EQ(cap, usable / c.elemSize);
    EXPECT_EQ(((unsigned char*)ptr)[usable - 1], 0); // the last byte is cleared
    EXPECT_TRUE(AllBytesAre(ptr, 0, c.elemSize * c.cap, 0x11));
    ZVMemFree(&gZVMemGPA, ptr);
  }
}

TEST(MemGrow, FailureAndOverflowLeaveTheBufferAsItWas) {
  RecordingAllocator rec;
  void* ptr = ZVMemAlloc(&gZVMemGPA, 64, 0);
  memset(ptr, 0x22, 64);
  void* const oldPtr = ptr;
  u64 cap = 8;

  rec.grantsLeft = 0;
  EXPECT_FALSE(ZVMemGrow(&rec.ma, 8, &ptr, &cap, 1, 0));
  EXPECT_EQ(rec.Requests().size(), 1u);

  struct Case {
    u64 elemSize, cap, minAdd;
  } overflows[] = {
      {1ull << 63, 8, 1},  // element size × the needed count
      {8, 8, U64_MAX},     // capacity + minAdd
      {1, U64_MAX - 1, 1}, // 1.5 times the capacity
      {32, 1ull << 59, 1}, // element size × 1.5 times the capacity
  };
  rec.grantsLeft = U64_MAX;
  for (const Case& c : overflows) {
    SCOPED_TRACE(testing::Message() << "elemSize=" << c.elemSize << " cap=" << c.cap);
    u64 capIn = c.cap;
    EXPECT_FALSE(ZVMemGrow(&rec.ma, c.elemSize, &ptr, &capIn, c.minAdd, 0));
    EXPECT_EQ(capIn, c.cap);
  }
  EXPECT_EQ(ptr, oldPtr);
  EXPECT_TRUE(AllBytesAre(ptr, 0, 64, 0x22));
  ZVMemFree(&gZVMemGPA, ptr);
}

} // namespace
