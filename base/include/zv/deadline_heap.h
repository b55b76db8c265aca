/* ZVDeadlineHeap: a binary min-heap of {deadline, key} records kept in a ZVAnyArray, the earliest
   deadline at position 0 and the children of position k at 2k + 1 and 2k + 2. Records move only
   past strictly earlier deadlines, so the order in which records with equal deadlines come out is
   fixed by the sequence of operations alone; timer users rely on that order. */
#pragma once

#include "zv/array.h"

ZV_BEGIN_C

typedef struct ZVDeadline {
  u64 deadline;
  u64 key; /* the owner's name for the record; the heap only carries it along */
} ZVDeadline;

ZV_STATIC_ASSERT(sizeof(ZVDeadline) == 16, "ZVDeadline layout");

typedef struct ZVDeadlineHeap {
  ZVAnyArray items; /* ZVDeadline records; all zero is an empty heap */
} ZVDeadlineHeap;

static inline u64 ZVDeadlineHeapCount(const ZVDeadlineHeap* h) {
  return h->items.len;
}

/* The record at position i, which must be below the count; position 0 holds the earliest. */
static inline ZVDeadline* ZVDeadlineHeapAt(const ZVDeadlineHeap* h, u64 i) {
  return (ZVDeadline*)h->items.ptr + i;
}

/* Adds a record, growing the array through ma. Returns its position once in order (0: it is now
   the earliest), or U64_MAX when the array cannot grow, with the heap unchanged. */
u64 ZVDeadlineHeapPush(ZVDeadlineHeap* h, const ZVMemAllocator* ma, u64 deadline, u64 key);
/* Removes the record at i: the last record takes its place and moves up or down into order. */
void ZVDeadlineHeapRemoveAt(ZVDeadlineHeap* h, u64 i);
/* Gives the record at i a new deadline and moves it into order; returns its new position. */
u64 ZVDeadlineHeapSetDeadline(ZVDeadlineHeap* h, u64 i, u64 deadline);
/* The position of the record whose key equals key, searched from the last position towards the
   root; U64_MAX when there is none. */
u64 ZVDeadlineHeapFind(const ZVDeadlineHeap* h, u64 key);
void ZVDeadlineHeapFree(ZVDeadlineHeap* h, const ZVMemAllocator* ma);

ZV_END_C
