// The text engine's support layer: saturating reference counts, header-prefixed arrays, hashing,
// sorting, byte strings and numbers, rectangles, named colours and the engine's lock.
#include "text/fir.h"

#include "rt_panic.h"
#include "zv/mem.h"

#include <string.h>

namespace zv {

namespace {

constexpr const char* kSaturatedMessage =
    "error: Object %p's reference count has been saturated. Its memory will be leaked. (in %s)\n";
constexpr const char* kCountCondition = "__atomic_load_n(&object->referenceCount, 0) != 0";

// A record whose count would wrap is pinned and leaked: freeing it could free it while in use.
void Saturate(ObjectCount* count, void* record, const char* function) {
  // The count is pinned at a negative value, so every later retain or release sees a negative
  // result and lands here again instead of reaching zero.
  count->store(kObjectCountSaturated);
  RTPrintf(kSaturatedMessage, record, function);
}

// The header and items block; a request of exactly 0 bytes would free it, so none is ever made.
FirArrayHeader* ResizeBlock(FirArrayHeader* header, u64 bytes) {
  return (FirArrayHeader*)gZVMemGPA.impl(&gZVMemGPA, header, &bytes, 0);
}

// Sorting works in place and never allocates, so it cannot fail: sorted blocks are merged by
// rotations. O(n log n) comparisons; equal items keep their order, since an item only ever passes
// one that compares strictly greater.
struct SortItems {
  u8* base;
  u64 size;
  int (*compare)(const void* a, const void* b, void* context);
  void* context;
};

constexpr u64 kSortBlock = 16; // insertion-sorted before any merge

u8* SortItem(const SortItems& s, u64 index) {
  return s.base + index * s.size;
}

bool SortLess(const SortItems& s, u64 i, u64 j) {
  return s.compare(SortItem(s, i), SortItem(s, j), s.context) < 0;
}

// Swaps two items of any size through a 64-byte buffer, a chunk at a time, so no allocation is
// needed; with an item size of 100 the loop moves 64 bytes, then the last 36.
void SortSwap(const SortItems& s, u64 i, u64 j) {
  u8* a = SortItem(s, i);
  u8* b = SortItem(s, j);
  u8 chunk[64];
  for (u64 done = 0; done < s.size; done += sizeof chunk) {
    u64 n = s.size - done < sizeof chunk ? s.size - done : sizeof chunk;
    memcpy(chunk, a + done, n);
    memcpy(a + done, b + done, n);
    memcpy(b + done, chunk, n);
  }
}

// Reverses [from, to) by swapping its ends inward; an empty or one-item range is left alone.
void SortReverse(const SortItems& s, u64 from, u64 to) {
  while (from + 1 < to)
    SortSwap(s, from++, --to);
}

// [from, middle) and [middle, to) trade places.
void SortRotate(const SortItems& s, u64 from, u64 middle, u64 to) {
  // Reversing each part and then the whole is a rotation: [a b | c] becomes [b a | c], and
  // reversing that gives [c a b].
  SortReverse(s, from, middle);
  SortReverse(s, middle, to);
  SortReverse(s, from, to);
}

// The swap stops at the first item not strictly greater, so equal items never pass each other.
void InsertionSort(const SortItems& s, u64 from, u64 to) {
  for (u64 i = from + 1; i < to; i++)
    for (u64 j = i; j > from && SortLess(s, j, j - 1); j--)
      SortSwap(s, j, j - 1);
}

// The first index in [from, to) whose item is not less than (lower) or greater than (upper) the
// item at key.
u64 SortLowerBound(const SortItems& s, u64 from, u64 to, u64 key) {
  // The key index may lie outside [from, to): MergeRuns passes an item of the other run.
  while (from < to) {
    u64 half = from + (to - from) / 2;
    if (SortLess(s, half, key))
      from = half + 1;
    else
      to = half;
  }
  return from;
}

u64 SortUpperBound(const SortItems& s, u64 from, u64 to, u64 key) {
  while (from < to) {
    u64 half = from + (to - from) / 2;
    // Moves past items equal to the key, so the upper bound lands after every equal item.
    if (!SortLess(s, key, half))
      from = half + 1;
    else
      to = half;
  }
  return from;
}

// Merges the sorted runs [from, middle) and [middle, to) (both non-empty): split at the pivot
// that balances the two halves, rotate the middle parts into place, merge each side.
void MergeRuns(const SortItems& s, u64 from, u64 middle, u64 to) {
  // When the left run's last item is not greater than the right run's first, the two already form
  // one sorted run.
  if (!SortLess(s, middle, middle - 1)) return; // already in order
  // A single left item is rotated to just before the first right item not less than it, so it
  // stays ahead of equal items.
  if (middle - from == 1) {
    u64 at = SortLowerBound(s, middle, to, from);
    SortRotate(s, from, middle, at);
    return;
  }
  // A single right item goes after every left item not greater than it, keeping left-run items
  // ahead of equal ones.
  if (to - middle == 1) {
    u64 at = SortUpperBound(s, from, middle, middle);
    SortRotate(s, at, middle, to);
    return;
  }
  // Otherwise the output splits at half: low is found so that [from, low) and [middle, end) hold
  // the half - from smallest items. With left [1,4,6] and right [2,3,5,7,8] at 0..8, half is 4 and
  // sum 7, and the search ends at low 2, end 5. Rotating [6] with [2,3] gives 1,4,2,3,6,5,7,8, and
  // the two recursive merges sort 0..4 and 4..8.
  u64 half = from + (to - from) / 2;
  u64 sum = half + middle;
  // These bounds keep low and end inside their runs: with a left run longer than half, low starts
  // at sum - to, so end never passes to.
  u64 low = middle > half ? sum - to : from;
  u64 high = middle > half ? half : middle;
  while (low < high) {
    u64 c = low + (high - low) / 2;
    // Stops at the first c whose left item is strictly greater than its mirrored right item at sum
    // - 1 - c; equal pairs move low up, which keeps left items ahead.
    if (!SortLess(s, sum - 1 - c, c))
      low = c + 1;
    else
      high = c;
  }
  u64 end = sum - low;
  // The range tests skip empty rotations and recursions.
  if (low < middle && middle < end) SortRotate(s, low, middle, end);
  if (from < low && low < half) MergeRuns(s, from, low, half);
  if (half < end && end < to) MergeRuns(s, half, end, to);
}

} // namespace

void ObjectRetain(void* record) {
  ObjectCount* count = (ObjectCount*)record;
  if (count->load() == 0)
    RT_PANIC("Expect assertion failed: %s (%s)",
             "Trying to retain an object that has been destroyed or is not yet initialized.",
             kCountCondition);
  i32 previous = count->fetch_add(1);
  // Adding in unsigned avoids signed overflow: a previous count of 0x7FFFFFFF becomes 0x80000000,
  // which is negative, and so does any count already saturated.
  if ((i32)((u32)previous + 1) < 0) Saturate(count, record, "ObjectRetain");
}

bool ObjectRelease(void* record) {
  ObjectCount* count = (ObjectCount*)record;
  if (count->load() == 0)
    RT_PANIC("Expect assertion failed: %s (%s)",
             "Trying to release an object that has been destroyed or is not yet initialized.",
             kCountCondition);
  // Sequentially consistent, a full fence: every other holder's writes are visible to the caller
  // that frees the record.
  i32 previous = count->fetch_sub(1, std::memory_order_seq_cst);
  // Only the caller that took the count from 1 to 0 gets true.
  if (previous == 1) return true;
  // A negative result means the count was already saturated; it is pinned again and the record is
  // never freed.
  if ((i32)((u32)previous - 1) < 0) Saturate(count, record, "ObjectRelease");
  return false;
}

bool _FirArrayInsert(void** array, const void* items, u64 index, u64 bytesPerItem, u64 count) {
  // A null array has no header yet: a bare header with no capacity is made first, and the item
  // size is fixed in it.
  bool fresh = !*array;
  FirArrayHeader* header;
  if (fresh) {
    header = ResizeBlock(nullptr, sizeof(FirArrayHeader));
    if (!header) return false;
    *header = {0, 0, bytesPerItem};
    *array = header + 1;
  } else {
    header = FirArrayHeaderOf(*array);
  }
  if (index > header->used)
    RT_PANIC("Expect assertion failed: %s (%s)",
             "Array index out of bounds when inserting item(s).", "index <= header->used");
  if (header->bytesPerItem != bytesPerItem)
    RT_PANIC("Expect assertion failed: %s (%s)", "Adding items of the wrong size to an array.",
             "header->bytesPerItem == bytesPerItem");

  // Written as subtractions so that used + count cannot overflow; the test holds exactly when used
  // + count exceeds the capacity.
  if (header->capacity < count || header->capacity - count < header->used) {
    // Doubling starts from 1 for a new array: inserting 3 items into an empty one tries 1, 2, then
    // 4.
    u64 capacity = header->capacity ? header->capacity : 1;
    bool fits = true;
    while (capacity < count || capacity - count < header->used) {
      // One more doubling would overflow, so the growth fails instead.
      if (capacity > U64_MAX / 2) {
        fits = false;
        break;
      }
      capacity *= 2;
    }
    u64 bytes;
    if (fits && ZVCheckOverflowMul(capacity, bytesPerItem, &bytes)) fits = false;
    // The header's 24 bytes must still fit in 64 bits.
    if (fits && bytes > U64_MAX - sizeof(FirArrayHeader)) fits = false;
    // The block may move, so the header and the caller's pointer are taken from the result; on
    // failure the old block and its items stay as they were.
    FirArrayHeader* grown = fits ? ResizeBlock(header, sizeof(FirArrayHeader) + bytes) : nullptr;
    if (!grown) {
      // An array that was empty is left empty, not holding a bare header.
      if (fresh) {
        ZVMemFree(&gZVMemGPA, header);
        *array = nullptr;
      }
      return false;
    }
    header = grown;
    header->capacity = capacity;
    *array = header + 1;
  }

  u8* data = (u8*)(header + 1);
  u8* at = data + index * bytesPerItem;
  // Opens a gap of count items at index by moving the tail up, with memmove because the ranges
  // overlap; an append moves nothing, since used - index is 0.
  memmove(at + count * bytesPerItem, at, (header->used - index) * bytesPerItem);
  if (items)
    memcpy(at, items, count * bytesPerItem);
  else
    memset(at, 0, count * bytesPerItem);
  header->used += count;
  return true;
}

void _FirArrayDelete(void* array, u64 index, u64 bytesPerItem) {
  if (!array)
    RT_PANIC("Expect assertion failed: %s (%s)",
             "Array index out of bounds when deleting. The array is empty.", "data");
  FirArrayHeader* header = FirArrayHeaderOf(array);
  if (header->used < 1)
    RT_PANIC("Expect assertion failed: %s (%s)", "Array index out of bounds when deleting.",
             "itemCount <= header->used");
  if (index > header->used - 1)
    RT_PANIC("Expect assertion failed: %s (%s)", "Array index out of bounds when deleting.",
             "index <= header->used - itemCount");
  if (header->bytesPerItem != bytesPerItem)
    RT_PANIC("Expect assertion failed: %s (%s)", "Array item size mismatch.",
             "header->bytesPerItem == bytesPerItem");
  u8* at = (u8*)array + index * bytesPerItem;
  // Items after index shift down one; the capacity stays and the freed slot is not cleared.
  memmove(at, at + bytesPerItem, (header->used - index - 1) * bytesPerItem);
  header->used--;
}

void _FirArrayShrink(void** array, u64 bytesPerItem) {
  // An empty array has no block to fit.
  if (!*array) return;
  FirArrayHeader* header = FirArrayHeaderOf(*array);
  if (header->bytesPerItem != bytesPerItem)
    RT_PANIC("Expect assertion failed: %s (%s)", "Array item size mismatch.",
             "header->bytesPerItem == bytesPerItem");
  // There is nothing to give back when the block already holds exactly the used items.
  if (header->used == header->capacity) return;
  // The header's bytes keep the request above 0 even when no items are used, so the block is
  // resized and never freed.
  FirArrayHeader* fitted =
      ResizeBlock(header, sizeof(FirArrayHeader) + header->used * bytesPerItem);
  if (!fitted) return;
  // The block may have moved, so the caller's pointer is updated along with the capacity.
  fitted->capacity = fitted->used;
  *array = fitted + 1;
}

void _FirArrayFree(void** array) {
  // The block starts at the header, 24 bytes before the pointer the caller holds.
  if (*array) ZVMemFree(&gZVMemGPA, FirArrayHeaderOf(*array));
  *array = nullptr;
}

u64 Hash(const void* bytes, u64 length) {
  const u8* p = (const u8*)bytes;
  u64 hash = 0xcbf29ce484222325;
  // Each byte is mixed in by xor and then multiplied, in FNV-1a's order; an empty input returns
  // the starting value unchanged.
  for (u64 i = 0; i < length; i++) {
    hash ^= p[i];
    hash *= 0x100000001b3;
  }
  return hash;
}

void Sort(void* items, u64 count, u64 bytesPerItem,
          int (*compare)(const void* a, const void* b, void* context), void* context) {
  if (count < 2) return;
  SortItems s = {(u8*)items, bytesPerItem, compare, context};
  // Blocks of 16 are insertion-sorted first; the last block may be shorter.
  for (u64 from = 0; from < count; from += kSortBlock)
    InsertionSort(s, from, from + kSortBlock < count ? from + kSortBlock : count);
  // Each pass merges neighbouring sorted runs of length run into runs of twice that, and a
  // trailing run with no partner waits for a later pass. For 40 items the blocks are 0-16, 16-32
  // and 32-40; run 16 merges 0-16 with 16-32, then run 32 merges 0-32 with 32-40.
  for (u64 run = kSortBlock; run < count; run *= 2)
    for (u64 from = 0; from + run < count; from += 2 * run)
      MergeRuns(s, from, from + run, count - from - run > run ? from + 2 * run : count);
}

char* CStringAllocate(const char* bytes, u64 length) {
  // The copy's length plus its terminator stays within 0x7FFFFFFF bytes.
  if (length > 0x7FFFFFFE) return nullptr;
  char* copy = (char*)ZVMemAlloc(&gZVMemGPA, length + 1, 0);
  if (!copy) return nullptr;
  // With length 0 only the terminator is written, and bytes is not read.
  if (length) memcpy(copy, bytes, length);
  copy[length] = 0;
  return copy;
}

FirStr StrCreateBytes(const char* bytes, u64 length) {
  // An empty string holds no block; callers tell a failed allocation from an empty string by the
  // length they asked for.
  if (!length) return {nullptr, 0};
  char* copy = (char*)ZVMemAlloc(&gZVMemGPA, length, 0);
  if (!copy) return {nullptr, 0};
  memcpy(copy, bytes, length);
  return {copy, length};
}

void StrFree(FirStr* str) {
  ZVMemFree(&gZVMemGPA, str->pointer);
  *str = {nullptr, 0};
}

int ZVMemoryCompare(const void* a, const void* b, u64 length) {
  const u8* x = (const u8*)a;
  const u8* y = (const u8*)b;
  for (u64 i = 0; i < length; i++)
    if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
  return 0;
}

bool FirSpanEquals(FirSpan span, const char* bytes, u64 length) {
  return span.length == length && ZVMemoryCompare(span.pointer, bytes, length) == 0;
}

bool FirSpanEquals(FirSpan span, const char* text) {
  return FirSpanEquals(span, text, strlen(text));
}

bool StrSplitIterate(const char* text, u64 length, FirSpan* token, char separator, bool keepEmpty) {
  // The scan resumes just after the previous token, found from its pointer into text; a null
  // pointer starts at 0. For "a,,b" with keepEmpty the tokens are "a", an empty one at 2, then
  // "b"; without keepEmpty they are "a" then "b".
  u64 position = token->pointer ? (u64)(token->pointer - text) + token->length : 0;
  if (keepEmpty) {
    // Only one separator is stepped over, the one that ended the previous token; a leading
    // separator is skipped the same way, and a trailing one gives no empty token.
    if (position < length && text[position] == separator) position++;
  } else {
    while (position < length && text[position] == separator)
      position++;
  }
  if (position >= length) return false;
  u64 end = position;
  while (end < length && text[end] != separator)
    end++;
  *token = {text + position, end - position};
  return true;
}

u64 fir_strtoull(const char* text, const char** end, int base) {
  // Base 0 means decimal; no 0x prefix, sign or space is recognised, and the first other character
  // stops the scan.
  if (base == 0) base = 10;
  if (base != 10 && base != 16)
    RT_PANIC("Expect assertion failed: unsupported base in stroull\n (%s)",
             "base == 10 || base == 16");
  u64 value = 0;
  for (;; text++) {
    char c = *text;
    u64 digit;
    if (c >= '0' && c <= '9')
      digit = (u64)(c - '0');
    else if (base == 16 && c >= 'a' && c <= 'f')
      digit = (u64)(c - 'a' + 10);
    else if (base == 16 && c >= 'A' && c <= 'F')
      digit = (u64)(c - 'A' + 10);
    else
      break;
    // There is no overflow check: the value wraps modulo 2^64.
    value = value * (u64)base + digit;
  }
  if (end) *end = text;
  return value;
}

u64 StrToU64(const char* bytes, u64 length) {
  char buffer[32];
  // The bytes are not terminated, so at most 31 of them are copied into a terminated buffer, and
  // digits past the 31st are ignored; "12px" gives 12.
  u64 n = length < sizeof buffer - 1 ? length : sizeof buffer - 1;
  if (n) memcpy(buffer, bytes, n);
  buffer[n] = 0;
  return fir_strtoull(buffer, nullptr, 10);
}

ZVRectangle ZVRectangleFluteBounding(ZVRectangle a, ZVRectangle b) {
  // The smallest rectangle holding both, from the lesser left and top and the greater right and
  // bottom; an empty input rectangle is not treated specially.
  return {a.l < b.l ? a.l : b.l, a.r > b.r ? a.r : b.r, a.t < b.t ? a.t : b.t,
          a.b > b.b ? a.b : b.b};
}

bool ZVRectangleFluteValid(ZVRectangle rectangle) {
  // Valid means positive width and height; a rectangle with l == r has no area.
  return rectangle.l < rectangle.r && rectangle.t < rectangle.b;
}

ZVColor ZVColorFromName(u32 name) {
  // The colour's number is stored in c0 as a float, with full alpha and c1 and c2 at zero.
  return {ZVColorSpaceID_NAMED, 1.0f, (f32)name, 0, 0};
}

ZVMutex* MutexCreate() {
  // Zero-filled memory is the mutex's starting state; nothing else initialises it here.
  return (ZVMutex*)ZVMemAllocz(&gZVMemGPA, sizeof(ZVMutex));
}

void MutexLock(ZVMutex* mutex) {
  ZVMutexLock(mutex);
}

void MutexUnlock(ZVMutex* mutex) {
  ZVMutexUnlock(mutex);
}

} // namespace zv
