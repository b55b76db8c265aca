/* ZVAnyArray: the growable array whose element size and allocator are passed to each call. */
#pragma once

#include "zv/mem.h"

ZV_BEGIN_C

typedef struct ZVAnyArray {
  void* ptr;
  u64 len;
  u64 cap;
} ZVAnyArray;

ZV_STATIC_ASSERT(sizeof(ZVAnyArray) == 24, "ZVAnyArray layout");

/* Storage that ends where the record begins belongs to the record's holder and is never freed. */
static inline bool ZVAnyArrayIsInline(const ZVAnyArray* a, u64 elemSize) {
  return a->ptr != NULL && (const char*)a->ptr + elemSize * a->cap == (const char*)a;
}

void ZVAnyArrayFree(ZVAnyArray* a, u64 elemSize, const ZVMemAllocator* ma);
bool ZVAnyArrayResize(ZVAnyArray* a, u64 elemSize, const ZVMemAllocator* ma, u64 count, u32 flags);
bool ZVAnyArrayGrow(ZVAnyArray* a, u64 elemSize, const ZVMemAllocator* ma, u64 extra);
bool ZVAnyArrayReserve(ZVAnyArray* a, u64 elemSize, const ZVMemAllocator* ma, u64 extra);
bool ZVAnyArrayReserveExact(ZVAnyArray* a, u64 elemSize, const ZVMemAllocator* ma, u64 extra);
/* ZVAnyArrayAlloc's out-of-line part: the same contract, for any n. */
void* ZVAnyArrayAllocSlow(ZVAnyArray* a, u64 elemSize, const ZVMemAllocator* ma, u64 n);
/* Appends n uninitialised elements and returns a pointer to the first; null when n is 0 or growth
   fails, which leaves the array unchanged. Appending into room is the common case and stays inline;
   everything else goes to ZVAnyArrayAllocSlow. */
static inline void* ZVAnyArrayAlloc(ZVAnyArray* a, u64 elemSize, const ZVMemAllocator* ma, u64 n) {
  if (n - 1 < a->cap - a->len) { /* 1 <= n <= room: n - 1 wraps to U64_MAX when n is 0 */
    void* p = (char*)a->ptr + a->len * elemSize;
    a->len += n;
    return p;
  }
  return ZVAnyArrayAllocSlow(a, elemSize, ma, n);
}
void* ZVAnyArrayAllocat(ZVAnyArray* a, u64 elemSize, const ZVMemAllocator* ma, u64 i, u64 n);
bool ZVAnyArrayInsert(ZVAnyArray* a, u64 elemSize, const ZVMemAllocator* ma, u64 i, const void* src,
                      u64 n);
void* ZVAnyArrayRemove(ZVAnyArray* a, u64 elemSize, u64 start, u64 n);

/* Checks that [subject, subject + subjectLen) lies in [base, base + baseLen); shared by arrays
   and pools, it stops with the "subject range" message otherwise. */
void ZVExpectSubrange(const char* file, int line, const char* func, u64 base, u64 baseLen,
                      u64 subject, u64 subjectLen);

ZV_END_C
