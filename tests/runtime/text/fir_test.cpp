// The text engine's support layer: saturating reference counts, header-prefixed arrays and their
// contracts, hashing, the stable sort, byte-string and number helpers, rectangles, named colours.
#include "text/fir.h"

#include "child_process.h"
#include "zv/fmt.h"
#include "zv/mem.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

using namespace zv;

namespace {

using ::testing::HasSubstr;

// The report of a broken contract, up to the location.
std::string Broken(const std::string& message, const std::string& condition,
                   const std::string& function) {
  // Only the prefix up to " at " is built, because the report goes on with a file location that
  // would tie the test to source lines; callers match it with HasSubstr.
  return "Expect assertion failed: " + message + " (" + condition + ") (in " + function + " at ";
}

// A plain struct whose only field is the count that ObjectRetain and ObjectRelease read and write
// here.
struct Record {
  ObjectCount referenceCount;
};

// Formats the exact line one saturating call is expected to print, with the record's address
// through %p, so the child's whole output can be compared byte for byte.
std::string SaturatedLine(const void* record, const char* function) {
  char line[256];
  ZVSnprintf(line, sizeof line,
             "error: Object %p's reference count has been saturated. Its memory will be leaked. "
             "(in %s)\n",
             record, function);
  return line;
}

// The count starts at 2147483647, the largest signed 32-bit value, so one more retain would wrap.
// Instead it sticks at kObjectCountSaturated, a release leaves it there and returns false, and
// each of the three calls prints its own line.
TEST(FirObject, ACountThatWouldWrapSaturatesAndSaysSoOncePerCall) {
  // Static so the capture-free lambda run in the child can reach it.
  static Record record;
  record.referenceCount.store(2147483647);
  // Run in a child so what it prints comes back in r.out.
  ChildResult r = RunChild([] {
    ObjectRetain(&record);
    CHILD_CHECK(record.referenceCount.load() == kObjectCountSaturated);
    CHILD_CHECK(!ObjectRelease(&record));
    CHILD_CHECK(record.referenceCount.load() == kObjectCountSaturated);
    ObjectRetain(&record);
    CHILD_CHECK(record.referenceCount.load() == kObjectCountSaturated);
  });
  // Checking the exit first means a failed CHILD_CHECK or a crash is reported with the child's
  // result, not as an output mismatch.
  ASSERT_TRUE(r.Exited(0)) << r;
  EXPECT_EQ(r.out, SaturatedLine(&record, "ObjectRetain") +
                       SaturatedLine(&record, "ObjectRelease") +
                       SaturatedLine(&record, "ObjectRetain"));
}

// From 1 to 2 and back is far from saturation, so the child must print nothing at all.
TEST(FirObject, OrdinaryCountsPrintNothing) {
  static Record record;
  record.referenceCount.store(1);
  ChildResult r = RunChild([] {
    ObjectRetain(&record);
    CHILD_CHECK(record.referenceCount.load() == 2);
    CHILD_CHECK(!ObjectRelease(&record));
    CHILD_CHECK(record.referenceCount.load() == 1);
  });
  ASSERT_TRUE(r.Exited(0)) << r;
  EXPECT_EQ(r.out, "");
}

// A release from 1 reaches 0 and is the only call here that returns true; after it the count reads
// 0, and both retain and release die on the same check.
TEST(FirObject, TheLastReleaseIsTrueOnceAndAReleaseAfterItPanics) {
  Record record;
  record.referenceCount.store(1);
  EXPECT_TRUE(ObjectRelease(&record));
  EXPECT_EQ(record.referenceCount.load(), 0);
  const char* condition = "__atomic_load_n(&object->referenceCount, 0) != 0";
  EXPECT_DEATH(ObjectRelease(&record),
               HasSubstr(Broken("Trying to release an object that has been destroyed or is not "
                                "yet initialized.",
                                condition, "ObjectRelease")));
  EXPECT_DEATH(ObjectRetain(&record),
               HasSubstr(Broken("Trying to retain an object that has been destroyed or is not yet "
                                "initialized.",
                                condition, "ObjectRetain")));
}

// Reads the capacity from the array's header; only used on non-null arrays.
u64 Capacity(const void* array) {
  return FirArrayHeaderOf(array)->capacity;
}

// Copies the used items into a vector so whole contents compare in one expectation.
std::vector<u32> Items(FirArray<u32> array) {
  return std::vector<u32>(array, array + FirArrayLength(array));
}

// A null array has length 0, grows to capacity 1 on its first append, then doubles only when full:
// 1, 2, 4, stays 4 for the fourth item, 8 for the fifth.
TEST(FirArray, GrowsByDoublingAndInsertsWhereAsked) {
  FirArray<u32> array = nullptr;
  EXPECT_EQ(FirArrayLength(array), 0u);
  const u64 capacities[] = {1, 2, 4, 4, 8};
  for (u32 i = 0; i < 5; i++) {
    ASSERT_TRUE(FirArrayAppend(&array, i + 10));
    EXPECT_EQ(Capacity(array), capacities[i]) << "after " << i + 1 << " items";
  }
  EXPECT_EQ(FirArrayHeaderOf(array)->bytesPerItem, sizeof(u32));

  // At used appends; in the middle moves the rest up; no source zero-fills.
  const u32 two[] = {1, 2};
  // Inserting at index used appends: 5 items plus 2 makes 7 of 8.
  ASSERT_TRUE(FirArrayInsert(&array, two, FirArrayLength(array), 2));
  // A null source at index 1 inserts one zeroed item there and moves 11 onwards up one. That makes
  // exactly 8, so the capacity stays at 8.
  ASSERT_TRUE(FirArrayInsert<u32>(&array, nullptr, 1, 1));
  EXPECT_EQ(Items(array), (std::vector<u32>{10, 0, 11, 12, 13, 14, 1, 2}));
  EXPECT_EQ(Capacity(array), 8u);

  // Several at once double until all of them fit: 8 held + 9 new needs 32, not 16.
  std::vector<u32> nine(9, 7);
  // 17 items fit in neither 8 nor 16, so doubling runs twice to 32. The nine 7s take indices 0 to
  // 8, and the old first item 10 lands at 9.
  ASSERT_TRUE(FirArrayInsert(&array, nine.data(), 0, 9));
  EXPECT_EQ(Capacity(array), 32u);
  EXPECT_EQ(FirArrayLength(array), 17u);
  EXPECT_EQ(array[8], 7u);
  EXPECT_EQ(array[9], 10u);

  // Free releases the block and clears the caller's pointer.
  FirArrayFree(&array);
  EXPECT_EQ(array, nullptr);
}

TEST(FirArray, DeleteAndShrink) {
  FirArray<u32> array = nullptr;
  for (u32 i = 0; i < 5; i++)
    ASSERT_TRUE(FirArrayAppend(&array, i));
  // Delete removes the item at that index and closes the gap. {0,1,2,3,4} loses 1, then the item
  // now at index 3, the last, leaving {0,2,3}; deleting never lowers the capacity.
  FirArrayDelete(array, 1);
  FirArrayDelete(array, 3); // the last
  EXPECT_EQ(Items(array), (std::vector<u32>{0, 2, 3}));
  EXPECT_EQ(Capacity(array), 8u);
  // Shrink cuts the capacity to the used count, 3, keeping the items.
  FirArrayShrink(&array);
  EXPECT_EQ(Capacity(array), 3u);
  EXPECT_EQ(Items(array), (std::vector<u32>{0, 2, 3}));
  // Growing again starts from the fitted capacity.
  ASSERT_TRUE(FirArrayAppend(&array, 4u));
  // A full array of 3 doubles to 6 on the next append.
  EXPECT_EQ(Capacity(array), 6u);

  for (int i = 0; i < 4; i++)
    FirArrayDelete(array, 0);
  // Shrinking an empty array keeps its header with capacity 0 rather than freeing it, so the
  // length still reads 0 and appending works from there.
  FirArrayShrink(&array);
  ASSERT_NE(array, nullptr);
  EXPECT_EQ(Capacity(array), 0u);
  EXPECT_EQ(FirArrayLength(array), 0u);
  ASSERT_TRUE(FirArrayAppend(&array, 9u));
  EXPECT_EQ(Items(array), (std::vector<u32>{9}));
  FirArrayFree(&array);

  // Shrinking a null array leaves it null.
  FirArrayShrink(&array);
  EXPECT_EQ(array, nullptr);
}

// Each broken rule ends the process with a report naming the check and the function.
TEST(FirArray, BrokenContractsPanic) {
  FirArray<u64> array = nullptr;
  ASSERT_TRUE(FirArrayAppend(&array, (u64)1));
  ASSERT_TRUE(FirArrayAppend(&array, (u64)2));
  FirArray<u64> drained = nullptr;
  ASSERT_TRUE(FirArrayAppend(&drained, (u64)1));
  FirArrayDelete(drained, 0);
  u32 small = 0;
  const std::string insert = "_FirArrayInsert", del = "_FirArrayDelete";
  const std::string size = "header->bytesPerItem == bytesPerItem";
  // Index 3 is past used 2; inserting at 2 itself would be an append.
  EXPECT_DEATH(FirArrayInsert(&array, &array[0], 3, 1),
               HasSubstr(Broken("Array index out of bounds when inserting item(s).",
                                "index <= header->used", insert)));
  // The untyped form takes the item size, so a 4-byte size can be passed to an array whose header
  // records 8.
  EXPECT_DEATH(_FirArrayInsert((void**)&array, &small, 0, sizeof small, 1),
               HasSubstr(Broken("Adding items of the wrong size to an array.", size, insert)));
  // A null array has no header, so deleting from it fails the null check.
  EXPECT_DEATH(FirArrayDelete<u64>(nullptr, 0),
               HasSubstr(Broken("Array index out of bounds when deleting. The array is empty.",
                                "data", del)));
  // The drained array has a header with used 0, so the count check fails before the index is
  // looked at.
  EXPECT_DEATH(FirArrayDelete(drained, 0),
               HasSubstr(Broken("Array index out of bounds when deleting.",
                                "itemCount <= header->used", del)));
  // With used 2 and one item to delete, the last valid index is 1.
  EXPECT_DEATH(FirArrayDelete(array, 2),
               HasSubstr(Broken("Array index out of bounds when deleting.",
                                "index <= header->used - itemCount", del)));
  // Delete and shrink also check the given size against the header.
  EXPECT_DEATH(_FirArrayDelete(array, 0, sizeof small),
               HasSubstr(Broken("Array item size mismatch.", size, del)));
  EXPECT_DEATH(_FirArrayShrink((void**)&array, sizeof small),
               HasSubstr(Broken("Array item size mismatch.", size, "_FirArrayShrink")));
  FirArrayFree(&array);
  FirArrayFree(&drained);
}

// Each case asks for more than 64 bits can describe, so the insert must return false and leave the
// array exactly as it was.
TEST(FirArray, SizesThatOverflowFailAndLeaveTheArrayAsItWas) {
  // Non-empty cases start from three 8-byte items. Case two: 2^61 items of 8 bytes is 2^64 bytes.
  // Case three: 8 items of 2^62 bytes is 2^65. Case four: one item of U64_MAX - 23 bytes plus the
  // header passes 2^64.
  struct Case {
    const char* name;
    u64 bytesPerItem;
    u64 count;
    bool empty; // start from an empty array instead of one holding three items
  } cases[] = {
      {"doubling the capacity overflows", 8, (1ull << 63) + 1, false},
      {"capacity times item size overflows", 8, 1ull << 61, false},
      {"an empty array's first items overflow", 1ull << 62, 8, true},
      {"the header no longer fits in 64 bits", U64_MAX - 23, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    void* array = nullptr;
    if (!c.empty) {
      const u64 three[] = {1, 2, 3};
      // The item size is 8 in every non-empty case, matching the u64 source.
      ASSERT_TRUE(_FirArrayInsert(&array, three, 0, c.bytesPerItem, 3));
    }
    // Snapshot of pointer, length and capacity, to show a failed insert neither moved, grew nor
    // changed the array.
    void* before = array;
    u64 used = FirArrayLength(array), capacity = array ? Capacity(array) : 0;
    EXPECT_FALSE(_FirArrayInsert(&array, nullptr, used, c.bytesPerItem, c.count));
    EXPECT_EQ(array, before);
    EXPECT_EQ(FirArrayLength(array), used);
    if (array) {
      EXPECT_EQ(Capacity(array), capacity);
      // The third item, read as a u64, still holds 3.
      EXPECT_EQ(((u64*)array)[2], 3u);
    }
    // Also reached for cases left null.
    _FirArrayFree(&array);
  }
}

// An empty input returns the starting value unchanged, since FNV-1a mixes in nothing without
// bytes.
TEST(FirHash, Fnv1a64) {
  EXPECT_EQ(Hash(nullptr, 0), 0xcbf29ce484222325u);
  EXPECT_EQ(Hash("a", 1), 0xaf63dc4c8601ec8cu);
  EXPECT_EQ(Hash("foobar", 6), 0x85944171f73967e8u);
}

// The key is what is sorted on; the tag tells equal keys apart so stability can be checked.
struct Keyed {
  int key;
  char tag;
};

// Counts each call through the context, an int, and orders by key difference: negative, zero or
// positive.
int CompareKeys(const void* a, const void* b, void* context) {
  ++*(int*)context;
  return ((const Keyed*)a)->key - ((const Keyed*)b)->key;
}

// The sorted keys 1,1,2,3,3,3 keep their input order among equals: b before e, and a before c
// before f, giving "bedacf".
TEST(FirSort, SortsInPlaceAndKeepsEqualKeysInOrder) {
  Keyed items[] = {{3, 'a'}, {1, 'b'}, {3, 'c'}, {2, 'd'}, {1, 'e'}, {3, 'f'}};
  int calls = 0;
  Sort(items, ZV_COUNTOF(items), sizeof(Keyed), CompareKeys, &calls);
  std::string order;
  for (const Keyed& k : items)
    order += k.tag;
  EXPECT_EQ(order, "bedacf");
  EXPECT_GT(calls, 0);

  calls = 0;
  // One item or none needs no comparison, even with a null base.
  Sort(items, 1, sizeof(Keyed), CompareKeys, &calls);
  Sort(nullptr, 0, sizeof(Keyed), CompareKeys, &calls);
  EXPECT_EQ(calls, 0);
}

// Inputs of every shape give std::stable_sort's order, equal keys told apart by their tags, and
// a reversed or shuffled input costs O(n log n) comparisons, not a pass per misplaced item.
TEST(FirSort, MatchesStableSortInFewComparisons) {
  // Keys 0 to n-1 in order; tags are the index cut to a char.
  auto sorted = [](int n) {
    std::vector<Keyed> items;
    for (int i = 0; i < n; i++)
      items.push_back({i, (char)i});
    return items;
  };
  auto reversed = [&](int n) {
    std::vector<Keyed> items = sorted(n);
    std::reverse(items.begin(), items.end());
    return items;
  };
  // Keys fall in [0, keys), with equal keys spread through the input rather than side by side.
  auto fewKeys = [](int n, int keys) {
    std::vector<Keyed> items;
    for (int i = 0; i < n; i++)
      items.push_back({(i * 7919) % keys, (char)i});
    return items;
  };
  auto shuffled = [&](int n) {
    std::vector<Keyed> items = sorted(n);
    // A fixed seed gives the same shuffle on every run.
    std::mt19937 random(49);
    std::shuffle(items.begin(), items.end(), random);
    return items;
  };
  struct Case {
    const char* name;
    std::vector<Keyed> items;
  } cases[] = {
      {"empty", {}},
      {"one", sorted(1)},
      {"two out of order", reversed(2)},
      {"sorted", sorted(5000)},
      {"reversed", reversed(5000)},
      {"reversed, one more than a power of two", reversed(4097)},
      {"shuffled", shuffled(5000)},
      {"two keys", fewKeys(5000, 2)},
      {"many equal keys", fewKeys(5000, 13)},
      {"all equal", fewKeys(5000, 1)},
      {"runs of equal keys reversed",
       [&] {
         // Ordering by descending key keeps each run of equal keys in index order, so the input is
         // runs from the highest key to the lowest.
         std::vector<Keyed> items = fewKeys(3000, 5);
         std::stable_sort(items.begin(), items.end(),
                          [](const Keyed& a, const Keyed& b) { return a.key > b.key; });
         return items;
       }()},
  };
  for (Case& c : cases) {
    std::vector<Keyed> expected = c.items;
    // The expected order comes from std::stable_sort with the same ascending key order.
    std::stable_sort(expected.begin(), expected.end(),
                     [](const Keyed& a, const Keyed& b) { return a.key < b.key; });
    int calls = 0;
    Sort(c.items.data(), c.items.size(), sizeof(Keyed), CompareKeys, &calls);
    // Matching tags as well as keys shows that no pair of equal keys was swapped.
    bool same =
        std::equal(c.items.begin(), c.items.end(), expected.begin(), expected.end(),
                   [](const Keyed& a, const Keyed& b) { return a.key == b.key && a.tag == b.tag; });
    EXPECT_TRUE(same) << c.name;
    double n = (double)c.items.size();
    // The bound is 4 n log2 n comparisons. For 5000 items that is about 4 × 5000 × 12.3, near
    // 245,800; below 2 items it is 0.
    EXPECT_LE(calls, n < 2 ? 0 : 4 * n * log2(n)) << c.name;
  }
}

TEST(FirNumbers, StrtoullReadsDigitsOfItsBase) {
  // Digits of the base are read from the first byte, with no sign or space taken, up to the first
  // other byte. "1fG" in base 16 is 1 × 16 + 15 = 31, ending at G, offset 2. Overflow wraps, so
  // 2^64 + 1 reads as 1, and base 0 reads decimal here.
  struct Case {
    const char* text;
    int base;
    u64 value;
    u64 end; // offset of the first character not read
  } cases[] = {
      {"1fG", 16, 31, 2},
      {"ABCdef9", 16, 0xABCDEF9, 7},
      {"123abc", 10, 123, 3},
      {"123", 0, 123, 3},
      {"FFFFFFFFFFFFFFFF", 16, U64_MAX, 16},
      {"18446744073709551617", 10, 1, 20}, // wraps mod 2^64
      {"-5", 10, 0, 0},
      {" 5", 10, 0, 0},
      {"", 16, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const char* end = nullptr;
    // The end pointer lands on the first unread byte; a null end pointer is accepted and gives the
    // same value.
    EXPECT_EQ(fir_strtoull(c.text, &end, c.base), c.value);
    EXPECT_EQ(end, c.text + c.end);
    EXPECT_EQ(fir_strtoull(c.text, nullptr, c.base), c.value);
  }
  // Base 8 is refused with a report naming the two bases taken.
  EXPECT_DEATH(fir_strtoull("17", nullptr, 8),
               HasSubstr("Expect assertion failed: unsupported base in stroull\n (base == 10 || "
                         "base == 16) (in fir_strtoull at "));
}

TEST(FirNumbers, StrToU64ReadsAtMost31LeadingDigits) {
  std::string zeros(29, '0');
  // Only leading decimal digits within the given length are read, and at most 31 of them. So 29
  // zeros then "1234" stops after "12", and 4294967296, which is 2^32, shows the result is not cut
  // to 32 bits.
  struct Case {
    std::string bytes;
    u64 length;
    u64 value;
  } cases[] = {
      {"", 0, 0},
      {"x12", 3, 0},
      {"42abc", 5, 42},
      {"123456", 3, 123}, // the length ends the text, not the terminator
      {zeros + "1234", 33, 12},
      {"4294967296", 10, 4294967296},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(StrToU64(c.bytes.data(), c.length), c.value);
  }
}

// The copy is a new block from gZVMemGPA, freed there, not the source.
TEST(FirStrings, CopiesOwnTheirBytes) {
  char source[] = "abc";
  char* c = CStringAllocate(source, 3);
  ASSERT_NE(c, nullptr);
  EXPECT_NE(c, source);
  EXPECT_STREQ(c, "abc");
  ZVMemFree(&gZVMemGPA, c);
  // A null source with length 0 still gives a terminated empty string.
  char* empty = CStringAllocate(nullptr, 0);
  ASSERT_NE(empty, nullptr);
  EXPECT_STREQ(empty, "");
  ZVMemFree(&gZVMemGPA, empty);
  // Refused before a byte of the (short) source is read.
  EXPECT_EQ(CStringAllocate(source, 0x7FFFFFFF), nullptr);

  // StrCreateBytes copies too: changing the source afterwards leaves "abc".
  FirStr s = StrCreateBytes(source, 3);
  ASSERT_NE(s.pointer, nullptr);
  EXPECT_NE(s.pointer, source);
  source[0] = 'x';
  EXPECT_EQ(std::string(s.pointer, s.length), "abc");
  // StrFree clears both fields, so a freed string reads as empty.
  StrFree(&s);
  EXPECT_EQ(s.pointer, nullptr);
  EXPECT_EQ(s.length, 0u);
  // Zero bytes give the same null, zero-length string that StrFree leaves.
  s = StrCreateBytes(source, 0);
  EXPECT_EQ(s.pointer, nullptr);
  EXPECT_EQ(s.length, 0u);
}

// Bytes compare as unsigned, so 0x80 is above 0x01. The result is -1, 0 or 1 by the first
// difference within the count, and a count of 0 compares nothing, even from null.
TEST(FirStrings, MemoryCompareIsUnsignedByTheFirstDifference) {
  EXPECT_EQ(ZVMemoryCompare("\x80", "\x01", 1), 1);
  EXPECT_EQ(ZVMemoryCompare("ab", "ba", 2), -1);
  EXPECT_EQ(ZVMemoryCompare("abX", "abY", 2), 0);
  EXPECT_EQ(ZVMemoryCompare("abX", "abY", 3), -1);
  EXPECT_EQ(ZVMemoryCompare(nullptr, nullptr, 0), 0);
}

TEST(FirStrings, SplitIteratesOverTokens) {
  // Without keepEmpty, runs of commas count as one gap. With it, a comma right after another ends
  // an empty token, but a trailing comma gives none.
  struct Case {
    std::string text;
    bool keepEmpty;
    std::vector<std::string> tokens;
  } cases[] = {
      {"a,,b", false, {"a", "b"}},
      {"a,,b", true, {"a", "", "b"}},
      {",,a,bc,,", false, {"a", "bc"}},
      {",,a", true, {"", "a"}}, // the first separator is skipped, the second ends an empty token
      {"a,", true, {"a"}},
      {"abc", false, {"abc"}},
      {",,,", false, {}},
      {"", true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + (c.keepEmpty ? " keeping empty tokens" : ""));
    // The token starts as {nullptr, 0} and carries the position between calls; the loop ends when
    // the call returns false.
    FirSpan token = {nullptr, 0};
    std::vector<std::string> tokens;
    while (StrSplitIterate(c.text.data(), c.text.size(), &token, ',', c.keepEmpty)) {
      // Each token must lie inside the text.
      ASSERT_GE(token.pointer, c.text.data());
      ASSERT_LE(token.pointer + token.length, c.text.data() + c.text.size());
      tokens.emplace_back(token.pointer, token.length);
      // More than 8 tokens would mean the iteration never ends.
      ASSERT_LE(tokens.size(), 8u);
    }
    EXPECT_EQ(tokens, c.tokens);
  }
}

// Fields are l, r, t, b. The bounding box takes the smaller left and top and the larger right and
// bottom: {-3, 10, 5, 20}, 13 wide and 15 high.
TEST(FirGeometry, RectanglesAndNamedColours) {
  ZVRectangle a = {0, 10, 5, 8}, b = {-3, 4, 6, 20};
  ZVRectangle u = ZVRectangleFluteBounding(a, b);
  EXPECT_EQ(u.l, -3);
  EXPECT_EQ(u.r, 10);
  EXPECT_EQ(u.t, 5);
  EXPECT_EQ(u.b, 20);
  EXPECT_EQ(ZV_RECT_WIDTH(u), 13);
  EXPECT_EQ(ZV_RECT_HEIGHT(u), 15);
  // A valid rectangle needs l < r and t < b. Zero width, zero height, or either edge pair reversed
  // fails.
  struct Case {
    ZVRectangle rectangle;
    bool valid;
  } cases[] = {
      {{0, 1, 0, 1}, true},  {{0, 0, 0, 1}, false}, {{0, 1, 2, 2}, false},
      {{2, 1, 0, 1}, false}, {{0, 1, 3, 1}, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ZVRectangleFluteValid(c.rectangle), c.valid)
        << c.rectangle.l << " " << c.rectangle.r << " " << c.rectangle.t << " " << c.rectangle.b;

  // A named colour keeps the number in c0 as a float, with alpha 1 and the other channels 0.
  ZVColor named = ZVColorFromName(25);
  EXPECT_EQ(named.colorSpace, ZVColorSpaceID_NAMED);
  EXPECT_EQ(named.alpha, 1.0f);
  EXPECT_EQ(named.c0, 25.0f);
  EXPECT_EQ(named.c1, 0.0f);
  EXPECT_EQ(named.c2, 0.0f);
}

// A new mutex has word 0 and is unlocked. Lock and unlock show through ZVMutexIsLocked, and the
// mutex is freed from gZVMemGPA.
TEST(FirLock, MutexCreateGivesAFreeLock) {
  ZVMutex* mutex = MutexCreate();
  ASSERT_NE(mutex, nullptr);
  EXPECT_EQ(mutex->word, 0u);
  MutexLock(mutex);
  EXPECT_TRUE(ZVMutexIsLocked(mutex));
  MutexUnlock(mutex);
  EXPECT_FALSE(ZVMutexIsLocked(mutex));
  ZVMemFree(&gZVMemGPA, mutex);
}

} // namespace
