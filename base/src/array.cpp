// ZVAnyArray: growth through ZVMemGrow, inline storage copied out on first growth.
#include "zv/array.h"

#include "zv/panic.h"

#include <string.h>

namespace {

// Grows so that minAdd more elements than the capacity fit; inline storage is copied out.
bool GrowBy(ZVAnyArray* a, u64 elemSize, const ZVMemAllocator* ma, u64 minAdd) {
  // Heap storage is grown by ZVMemGrow on its own block; inline storage instead needs a fresh
  // block, because it cannot be handed to the allocator.
  if (!ZVAnyArrayIsInline(a, elemSize)) return ZVMemGrow(ma, elemSize, &a->ptr, &a->cap, minAdd, 0);
  // ZVMemGrow gets a null block and a copy of the capacity, so a failed growth leaves a->ptr and
  // a->cap still on the inline storage.
  void* block = NULL;
  u64 cap = a->cap;
  if (!ZVMemGrow(ma, elemSize, &block, &cap, minAdd, 0)) return false;
  memcpy(block, a->ptr, a->len * elemSize);
  a->ptr = block;
  a->cap = cap;
  return true;
}

// A new exact block for inline storage, holding the elements in use.
bool CopyOutExact(ZVAnyArray* a, u64 elemSize, const ZVMemAllocator* ma, u64 count, u32 flags) {
  u64 bytes;
  // A count * elemSize that overflows fails before anything is allocated.
  if (ZVCheckOverflowMul(elemSize, count, &bytes)) return false;
  u64 size = bytes;
  // size is passed by address and read back afterwards, so the capacity comes from what the
  // allocator reports: an 8-byte request for 3-byte elements that comes back as 16 yields cap 5.
  void* block = ma->impl(ma, NULL, &size, flags);
  if (!block) return false;
  memcpy(block, a->ptr, a->len * elemSize);
  a->ptr = block;
  a->cap = size / elemSize;
  return true;
}

} // namespace

extern "C" {

// Only heap storage goes to ZVMemFree; either way the array is left empty with no storage.
void ZVAnyArrayFree(ZVAnyArray* a, u64 elemSize, const ZVMemAllocator* ma) {
  if (a->ptr && !ZVAnyArrayIsInline(a, elemSize)) ZVMemFree(ma, a->ptr);
  a->ptr = NULL;
  a->len = 0;
  a->cap = 0;
}

bool ZVAnyArrayResize(ZVAnyArray* a, u64 elemSize, const ZVMemAllocator* ma, u64 count, u32 flags) {
  bool ok = true;
  // Inline storage moves to an exact heap block only when count exceeds its capacity; a smaller
  // count keeps the inline storage and its capacity.
  if (ZVAnyArrayIsInline(a, elemSize)) {
    if (a->cap < count) ok = CopyOutExact(a, elemSize, ma, count, flags);
  } else if (count != a->cap) {
    // Heap storage is resized to exactly count elements, unless it already has that capacity.
    ok = ZVMemResize(ma, elemSize, &a->ptr, &a->cap, count, flags);
  }
  // len is cut to count whether or not the storage changed, so a count below len drops the tail
  // elements.
  if (a->len > count) a->len = count;
  return ok;
}

bool ZVAnyArrayGrow(ZVAnyArray* a, u64 elemSize, const ZVMemAllocator* ma, u64 extra) {
  // Asks for the shortfall beyond the capacity, e.g. len 6, cap 8 and extra 5 give 3; len + extra
  // must exceed cap, as ZVAnyArrayReserve checks first, or the subtraction wraps.
  return GrowBy(a, elemSize, ma, a->len + extra - a->cap);
}

bool ZVAnyArrayReserve(ZVAnyArray* a, u64 elemSize, const ZVMemAllocator* ma, u64 extra) {
  // cap - len is the free room; when it already holds extra elements nothing changes.
  if (a->cap - a->len >= extra) return true;
  return ZVAnyArrayGrow(a, elemSize, ma, extra);
}

bool ZVAnyArrayReserveExact(ZVAnyArray* a, u64 elemSize, const ZVMemAllocator* ma, u64 extra) {
  if (a->cap - a->len >= extra) return true;
  u64 count;
  // The exact capacity wanted is len + extra; if that sum overflows nothing is allocated.
  if (ZVCheckOverflowAdd(a->len, extra, &count)) return false;
  if (ZVAnyArrayIsInline(a, elemSize)) return CopyOutExact(a, elemSize, ma, count, 0);
  return ZVMemResize(ma, elemSize, &a->ptr, &a->cap, count, 0);
}

void* ZVAnyArrayAllocSlow(ZVAnyArray* a, u64 elemSize, const ZVMemAllocator* ma, u64 n) {
  // A request for no elements gets null, just as a failed growth does.
  if (n == 0) return NULL;
  if (a->cap - a->len < n && !GrowBy(a, elemSize, ma, a->len + n - a->cap)) return NULL;
  // p is the first of the n new, uninitialized elements: with len 3, n 2 and 4-byte elements it is
  // ptr + 12, and len becomes 5.
  void* p = (char*)a->ptr + a->len * elemSize;
  a->len += n;
  return p;
}

void* ZVAnyArrayAllocat(ZVAnyArray* a, u64 elemSize, const ZVMemAllocator* ma, u64 i, u64 len) {
  // i may equal len, which appends; a zero len panics.
  ZVExpect(i <= a->len);
  ZVExpect(len > 0);
  if (a->cap - a->len < len && !GrowBy(a, elemSize, ma, a->len + len - a->cap)) return NULL;
  char* at = (char*)a->ptr + i * elemSize;
  // The tail from i moves right by len elements: with a->len 4, i 1 and len 2, elements 1 to 3 go
  // to 3 to 5, and the gap keeps its old contents.
  if (i < a->len) memmove(at + len * elemSize, at, (a->len - i) * elemSize);
  a->len += len;
  return at;
}

bool ZVAnyArrayInsert(ZVAnyArray* a, u64 elemSize, const ZVMemAllocator* ma, u64 i, const void* src,
                      u64 n) {
  // An n of zero panics inside ZVAnyArrayAllocat rather than returning false.
  void* gap = ZVAnyArrayAllocat(a, elemSize, ma, i, n);
  if (!gap) return false;
  memcpy(gap, src, n * elemSize);
  return true;
}

void ZVExpectSubrange(const char* file, int line, const char* func, u64 base, u64 baseLen,
                      u64 subject, u64 subjectLen) {
  u64 baseStart__ = base, subjectStart__ = subject, baseEnd__, subjectEnd__;
  // A bitwise or, so both sums are always computed and both range ends can be printed in the
  // report.
  bool didOverflow = ZVCheckOverflowAdd(base, baseLen, &baseEnd__) |
                     ZVCheckOverflowAdd(subject, subjectLen, &subjectEnd__);
  if (!didOverflow && baseStart__ <= subjectStart__ && subjectEnd__ <= baseEnd__) return;
  _ZVPanic(file, line, func,
           "Expect assertion failed: subject range [%lx-%lx) not in [%lx-%lx) (%s)",
           (unsigned long)subjectStart__, (unsigned long)subjectEnd__, (unsigned long)baseStart__,
           (unsigned long)baseEnd__,
           "!didOverflow && baseStart__ <= subjectStart__ && subjectEnd__ <= baseEnd__");
}

// The condition text is the check as written, so the report names the operands.
#define EXPECT_NO_OVERFLOW(call, what)                                                             \
  do {                                                                                             \
    if (call)                                                                                      \
      _ZVPanic(__FILE__, __LINE__, __func__, "Expect assertion failed: " what " overflows (%s)",   \
               "!" #call);                                                                         \
  } while (0)

void* ZVAnyArrayRemove(ZVAnyArray* a, u64 elemSize, u64 start, u64 n) {
  // These start as element counts and the pointer, and the checked operations below turn them in
  // place into byte offsets and addresses.
  u64 startOffset = start, byteLen = n, endOffset, totalByteLen = a->len, len = n;
  u64 startPtrAddr = (u64)(uintptr_t)a->ptr, endPtrAddr = startPtrAddr;
  EXPECT_NO_OVERFLOW(ZVCheckOverflowMul((startOffset), (elemSize), (&startOffset)),
                     "startOffset * elemSize");
  EXPECT_NO_OVERFLOW(ZVCheckOverflowMul((byteLen), (elemSize), (&byteLen)), "byteLen * elemSize");
  endOffset = startOffset;
  EXPECT_NO_OVERFLOW(ZVCheckOverflowAdd((endOffset), (byteLen), (&endOffset)),
                     "endOffset + byteLen");
  EXPECT_NO_OVERFLOW(ZVCheckOverflowAdd((startPtrAddr), (startOffset), (&startPtrAddr)),
                     "startPtrAddr + startOffset");
  EXPECT_NO_OVERFLOW(ZVCheckOverflowMul((totalByteLen), (elemSize), (&totalByteLen)),
                     "totalByteLen * elemSize");
  // endPtrAddr still holds the array's base here, so this panics unless the removed bytes lie
  // within the len elements in use.
  ZVExpectSubrange(__FILE__, __LINE__, __func__, endPtrAddr, totalByteLen, startPtrAddr, byteLen);
  EXPECT_NO_OVERFLOW(ZVCheckOverflowAdd((endPtrAddr), (endOffset), (&endPtrAddr)),
                     "endPtrAddr + endOffset");
  // Worked case: 8-byte elements, len 5, start 1 and n 2 give offsets 8 and 24 of 40 bytes; the 16
  // tail bytes move down to offset 8 and len becomes 3.
  EXPECT_NO_OVERFLOW(ZVCheckOverflowSub((a->len), (len), (&a->len)), "a->len - len");
  char* base = (char*)a->ptr;
  // Nothing moves when the removed range reaches the end of the elements.
  if (endOffset < totalByteLen)
    memmove(base + startOffset, base + endOffset, totalByteLen - endOffset);
  // The result points where the removed elements were, now the first of the shifted tail, or the
  // new end.
  return base + startOffset;
}

} // extern "C"
