// ZVByteQueue: a front that advances over a growable array, compacted by an append that needs
// room once the taken front outweighs what is held.
#include "zv/byte_queue.h"

#include <string.h>

namespace {

// Moves what is held to the start of the storage.
void Compact(ZVByteQueue* q) {
  u64 held = ZVByteQueueLen(q);
  if (held) memmove(q->bytes.ptr, ZVByteQueueFront(q), held);
  q->bytes.len = held;
  q->head = 0;
}

} // namespace

u8* ZVByteQueueAlloc(ZVByteQueue* q, const ZVMemAllocator* ma, u64 n) {
  if (n == 0) return nullptr;
  if (n > q->bytes.cap - q->bytes.len && q->head >= ZVByteQueueLen(q)) Compact(q);
  return (u8*)ZVAnyArrayAlloc(&q->bytes, 1, ma, n);
}

bool ZVByteQueueAppend(ZVByteQueue* q, const ZVMemAllocator* ma, const void* bytes, u64 n) {
  if (n == 0) return true;
  u8* at = ZVByteQueueAlloc(q, ma, n);
  if (!at) return false;
  memcpy(at, bytes, n);
  return true;
}

void ZVByteQueueDropBack(ZVByteQueue* q, u64 n) {
  u64 held = ZVByteQueueLen(q);
  q->bytes.len -= n < held ? n : held;
  if (q->bytes.len == q->head) ZVByteQueueClear(q);
}

void ZVByteQueueTake(ZVByteQueue* q, u64 n) {
  u64 held = ZVByteQueueLen(q);
  if (n >= held) return ZVByteQueueClear(q);
  q->head += n;
}

void ZVByteQueueClear(ZVByteQueue* q) {
  q->bytes.len = 0;
  q->head = 0;
}

void ZVByteQueueFree(ZVByteQueue* q, const ZVMemAllocator* ma) {
  ZVAnyArrayFree(&q->bytes, 1, ma);
  q->head = 0;
}
