// The text engine's support layer: reference counts that saturate instead of wrapping, growable
// arrays whose bookkeeping header sits in front of the first item, FNV-1a hashing, a stable sort,
// byte-string and number helpers, integer rectangles, named colours and the engine's lock.
// Every allocation goes to gZVMemGPA; nothing here takes an allocator.
#pragma once

#include "zv/base.h"
#include "zv/mutex.h"

#include <atomic>

namespace zv {

// ---- Reference-counted records ----
// Documents, styles and plans start with an atomic i32 `referenceCount`, 1 at creation. A count
// that would wrap is pinned at this value instead: the record is then leaked, never freed.
constexpr i32 kObjectCountSaturated = (i32)0xC0000000;

// The first field of every reference-counted record.
using ObjectCount = std::atomic<i32>;

// Panics on a count of 0 (a record already destroyed or never made); a count that turns negative
// saturates, with a message on stdout.
void ObjectRetain(void* record);
// True exactly once: when this was the last reference, after a full fence; the caller then frees
// the record and what it owns. Panics on a count of 0; saturates like ObjectRetain.
bool ObjectRelease(void* record);

// ---- Arrays ----
// An array is one pointer to its first item (null: empty, no storage); the header below lies
// directly in front of it, and header and items are one gZVMemGPA block.
struct FirArrayHeader {
  u64 used;
  u64 capacity;
  u64 bytesPerItem; // fixed when the header is made; every call passes it and is checked
};
static_assert(sizeof(FirArrayHeader) == 24);

template <typename T> using FirArray = T*;

inline FirArrayHeader* FirArrayHeaderOf(const void* array) {
  return (FirArrayHeader*)((u8*)array - sizeof(FirArrayHeader));
}
inline u64 FirArrayLength(const void* array) {
  return array ? FirArrayHeaderOf(array)->used : 0;
}

// Inserts count items at index, copied from items or zero-filled when items is null; the capacity
// doubles from max(capacity, 1) until the items fit. False on an allocation failure or a size
// overflow, with the array unchanged. Panics when index > used or the item size differs.
bool _FirArrayInsert(void** array, const void* items, u64 index, u64 bytesPerItem, u64 count);
// Removes the item at index. Panics on an empty array, an index past the end, a size mismatch.
void _FirArrayDelete(void* array, u64 index, u64 bytesPerItem);
// Resizes the block to exactly the used items; a failed resize leaves the array as it was.
// Panics on a size mismatch.
void _FirArrayShrink(void** array, u64 bytesPerItem);
// Frees the block, header included, and nulls the array.
void _FirArrayFree(void** array);

template <typename T>
bool FirArrayInsert(FirArray<T>* array, const T* items, u64 index, u64 count) {
  return _FirArrayInsert((void**)array, items, index, sizeof(T), count);
}
template <typename T> bool FirArrayAppend(FirArray<T>* array, const T& item) {
  return _FirArrayInsert((void**)array, &item, FirArrayLength(*array), sizeof(T), 1);
}
template <typename T> void FirArrayDelete(FirArray<T> array, u64 index) {
  _FirArrayDelete(array, index, sizeof(T));
}
template <typename T> void FirArrayShrink(FirArray<T>* array) {
  _FirArrayShrink((void**)array, sizeof(T));
}
template <typename T> void FirArrayFree(FirArray<T>* array) {
  _FirArrayFree((void**)array);
}

// ---- Hashing and sorting ----
// FNV-1a, 64 bits.
u64 Hash(const void* bytes, u64 length);
// Stable, in place and without allocating: items that compare equal keep their order.
// O(n log n) comparisons, whatever the input's order.
void Sort(void* items, u64 count, u64 bytesPerItem,
          int (*compare)(const void* a, const void* b, void* context), void* context);

// ---- Byte strings and numbers ----
// An owned byte string, not NUL-terminated.
struct FirStr {
  char* pointer;
  u64 length;
};
// A borrowed run of bytes.
struct FirSpan {
  const char* pointer;
  u64 length;
};

// Whether the span holds exactly these bytes (the text's, up to its terminator).
bool FirSpanEquals(FirSpan span, const char* bytes, u64 length);
bool FirSpanEquals(FirSpan span, const char* text);

// A NUL-terminated copy; null when length > 0x7FFFFFFE or the allocation fails.
char* CStringAllocate(const char* bytes, u64 length);
// A copy without terminator; {null, 0} for length 0 or a failed allocation.
FirStr StrCreateBytes(const char* bytes, u64 length);
// Frees the bytes and zeroes both fields.
void StrFree(FirStr* str);
// -1, 0 or 1 by the first differing byte, compared unsigned.
int ZVMemoryCompare(const void* a, const void* b, u64 length);
// The next token of text between separators; token is {null, 0} before the first call. Without
// keepEmpty a run of separators counts as one; with it, two adjacent separators give an empty
// token. False at the end of the text.
bool StrSplitIterate(const char* text, u64 length, FirSpan* token, char separator, bool keepEmpty);
// Unsigned digits of base 10 (or 0) or 16, wrapping mod 2^64, up to the first other character,
// whose address goes to end when given. Any other base panics.
u64 fir_strtoull(const char* text, const char** end, int base);
// Leading decimal digits of at most 31 bytes; 0 when there are none.
u64 StrToU64(const char* bytes, u64 length);

// ---- Rectangles and colours ----
// Right and bottom exclusive.
struct ZVRectangle {
  i32 l, r, t, b;
};
#define ZV_RECT_WIDTH(rectangle) ((rectangle).r - (rectangle).l)
#define ZV_RECT_HEIGHT(rectangle) ((rectangle).b - (rectangle).t)

ZVRectangle ZVRectangleFluteBounding(ZVRectangle a, ZVRectangle b);
bool ZVRectangleFluteValid(ZVRectangle rectangle);

enum : u8 {
  ZVColorSpaceID_SRGB = 1,
  ZVColorSpaceID_NAMED = 2, // a colour known by number, held in c0
};

// A colour whose colour space is 0 stands for the current text colour where a decoration names it.
struct ZVColor {
  u8 colorSpace;
  f32 alpha;
  f32 c0, c1, c2; // red, green, blue in 0..1 for sRGB
};
static_assert(sizeof(ZVColor) == 20);

ZVColor ZVColorFromName(u32 name);

// ---- The engine's lock ----
// A zero-filled ZVMutex from gZVMemGPA; null when the allocation fails.
ZVMutex* MutexCreate();
void MutexLock(ZVMutex* mutex);
void MutexUnlock(ZVMutex* mutex);

} // namespace zv
