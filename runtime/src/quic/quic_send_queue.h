// What the QUIC client keeps for sending: a stream's bytes until the peer acknowledges them, and
// DATAGRAM frames until they are written. ngtcp2 copies no stream data: it refers to sent bytes in
// place until they are acknowledged (to send them again after a loss), so queued bytes never move.
#pragma once

#include "zv/base.h"

#include <ngtcp2/ngtcp2.h>

namespace zv {

struct RTQuicSendChunk;

// Stream offsets: [acked, sent) is in flight, [sent, queued) waits to be written.
struct RTQuicSendQueue {
  RTQuicSendChunk* head; // holds the oldest unacknowledged byte
  RTQuicSendChunk* tail; // takes new bytes while it has room
  u64 acked;
  u64 sent;
  u64 queued;
};

// Appends a copy of the bytes: false (nothing appended) when memory runs out.
bool RTQuicSendQueueAppend(RTQuicSendQueue* q, const u8* bytes, u64 length);
// Describes the unsent bytes in at most maxVecs pieces; *toEnd tells whether they reach the end
// of what is queued. Returns the number of pieces.
u32 RTQuicSendQueueUnsent(const RTQuicSendQueue* q, ngtcp2_vec* vecs, u32 maxVecs, bool* toEnd);
// Every byte below offset is acknowledged: the chunks that hold only such bytes go.
void RTQuicSendQueueAck(RTQuicSendQueue* q, u64 offset);
void RTQuicSendQueueFree(RTQuicSendQueue* q);

struct RTQuicDatagram {
  RTQuicDatagram* next;
  u64 length;
  u8 bytes[];
};

// Frames in the order they were queued.
struct RTQuicDatagramQueue {
  RTQuicDatagram* head;
  RTQuicDatagram* tail;
};

bool RTQuicDatagramQueuePush(RTQuicDatagramQueue* q, const u8* bytes, u64 length);
// Drops the first frame.
void RTQuicDatagramQueuePop(RTQuicDatagramQueue* q);
void RTQuicDatagramQueueFree(RTQuicDatagramQueue* q);

} // namespace zv
