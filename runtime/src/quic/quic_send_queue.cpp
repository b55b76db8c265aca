// The QUIC client's send queues: stream bytes in chunks that stay where they are until every byte
// in them is acknowledged, and DATAGRAM frames in a list.
#include "quic/quic_send_queue.h"

#include "zv/mem.h"

#include <string.h>

namespace zv {

// Small writes share a chunk; a large one gets a chunk of its own size.
constexpr u64 kChunkMinCapacity = 16384;

// Chunks are never resized or moved, so the pointers RTQuicSendQueueUnsent gives out stay valid
// until RTQuicSendQueueAck frees the chunk.
struct RTQuicSendChunk {
  RTQuicSendChunk* next;
  u64 offset; // the stream offset of data[0]
  u64 length;
  u64 capacity;
  u8 data[];
};

// Fills the tail's room first, then puts the rest in one new chunk of at least kChunkMinCapacity.
// For example, a tail holding 16000 of 16384 bytes, given 1000, takes 384, and a new chunk at
// offset queued + 384 takes 616.
bool RTQuicSendQueueAppend(RTQuicSendQueue* q, const u8* bytes, u64 length) {
  if (length == 0) return true;
  RTQuicSendChunk* tail = q->tail;
  u64 room = tail ? tail->capacity - tail->length : 0;
  u64 rest = length > room ? length - room : 0;
  RTQuicSendChunk* added = nullptr;
  if (rest) {
    u64 capacity = rest > kChunkMinCapacity ? rest : kChunkMinCapacity;
    added = (RTQuicSendChunk*)ZVMemAlloc(&gZVMemGPA, sizeof(RTQuicSendChunk) + capacity, 0);
    // The allocation comes before any copy, so a failure leaves the queue unchanged.
    if (!added) return false;
    *added = {nullptr, q->queued + (length - rest), 0, capacity};
  }
  if (length > rest) {
    memcpy(tail->data + tail->length, bytes, length - rest);
    tail->length += length - rest;
  }
  if (added) {
    memcpy(added->data, bytes + (length - rest), rest);
    added->length = rest;
    if (tail)
      tail->next = added;
    else
      q->head = added;
    q->tail = added;
  }
  q->queued += length;
  return true;
}

// Chunks wholly below sent are skipped. With chunks [0,16384) and [16384,20000) and sent 10000, it
// gives 6384 bytes at data + 10000, then 3616. *toEnd is false when maxVecs stops the walk early.
u32 RTQuicSendQueueUnsent(const RTQuicSendQueue* q, ngtcp2_vec* vecs, u32 maxVecs, bool* toEnd) {
  u32 count = 0;
  u64 at = q->sent;
  for (RTQuicSendChunk* c = q->head; c && count < maxVecs; c = c->next) {
    u64 end = c->offset + c->length;
    if (end <= at) continue;
    vecs[count++] = {c->data + (at - c->offset), (size_t)(end - at)};
    at = end;
  }
  *toEnd = at == q->queued;
  return count;
}

void RTQuicSendQueueAck(RTQuicSendQueue* q, u64 offset) {
  // Acks that are stale or out of order never move acked back.
  if (offset > q->acked) q->acked = offset;
  // A tail with room left stays even when it is acknowledged, so it can take the next Append.
  while (q->head && q->head->offset + q->head->length <= q->acked &&
         (q->head != q->tail || q->head->length == q->head->capacity)) {
    RTQuicSendChunk* done = q->head;
    q->head = done->next;
    if (!q->head) q->tail = nullptr;
    ZVMemFree(&gZVMemGPA, done);
  }
}

void RTQuicSendQueueFree(RTQuicSendQueue* q) {
  while (RTQuicSendChunk* c = q->head) {
    q->head = c->next;
    ZVMemFree(&gZVMemGPA, c);
  }
  *q = {};
}

bool RTQuicDatagramQueuePush(RTQuicDatagramQueue* q, const u8* bytes, u64 length) {
  RTQuicDatagram* d = (RTQuicDatagram*)ZVMemAlloc(&gZVMemGPA, sizeof(RTQuicDatagram) + length, 0);
  if (!d) return false;
  d->next = nullptr;
  d->length = length;
  // A zero-length frame is queued without reading bytes.
  if (length) memcpy(d->bytes, bytes, length);
  if (q->tail)
    q->tail->next = d;
  else
    q->head = d;
  q->tail = d;
  return true;
}

void RTQuicDatagramQueuePop(RTQuicDatagramQueue* q) {
  RTQuicDatagram* d = q->head;
  if (!d) return;
  q->head = d->next;
  if (!q->head) q->tail = nullptr;
  ZVMemFree(&gZVMemGPA, d);
}

void RTQuicDatagramQueueFree(RTQuicDatagramQueue* q) {
  while (q->head)
    RTQuicDatagramQueuePop(q);
}

} // namespace zv
