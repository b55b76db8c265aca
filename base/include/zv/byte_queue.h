/* ZVByteQueue: bytes appended at the back and taken from the front, as a stream's buffers are.
   Taking moves nothing: the front only advances, and an emptied queue starts again at the start
   of its storage. An append that finds no room moves the bytes still held to the start when the
   taken front is at least as large as they are, so that each byte moved is paid for by a byte
   taken before; otherwise the storage grows. A take costs nothing and an append what it
   appends, however large the queue. */
#pragma once

#include "zv/array.h"

ZV_BEGIN_C

typedef struct ZVByteQueue {
  ZVAnyArray bytes; /* bytes[head, len) are held; all zero is an empty queue */
  u64 head;
} ZVByteQueue;

static inline u64 ZVByteQueueLen(const ZVByteQueue* q) {
  return q->bytes.len - q->head;
}

/* The first byte held; ZVByteQueueLen bytes follow it. */
static inline u8* ZVByteQueueFront(const ZVByteQueue* q) {
  return (u8*)q->bytes.ptr + q->head;
}

/* Appends n uninitialised bytes and returns where they begin; null when n is 0 or the storage
   cannot grow, with the queue unchanged. */
u8* ZVByteQueueAlloc(ZVByteQueue* q, const ZVMemAllocator* ma, u64 n);
/* Appends n bytes; false when the storage cannot grow, with the queue unchanged. */
bool ZVByteQueueAppend(ZVByteQueue* q, const ZVMemAllocator* ma, const void* bytes, u64 n);
/* Drops the last n bytes appended (at most what is held). */
void ZVByteQueueDropBack(ZVByteQueue* q, u64 n);
/* Takes n bytes (at most what is held) from the front. */
void ZVByteQueueTake(ZVByteQueue* q, u64 n);
/* Empties the queue and keeps its storage. */
void ZVByteQueueClear(ZVByteQueue* q);
void ZVByteQueueFree(ZVByteQueue* q, const ZVMemAllocator* ma);

ZV_END_C
