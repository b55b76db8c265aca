// QUIC transports: the connection made after the resolution, the pump that moves datagrams
// between the socket and the engine and stream data into the engine, the engine's events, and
// the owner's timer that calls the engine when it is due. Everything here runs under the
// transport lock; the engine calls the event handler from inside the pump's engine calls.
#include "objects/net_transport.h"

#include "monotonic_clock.h"
#include "objects/stream.h"
#include "rt_panic.h"
#include "thread.h"
#include "timer.h"
#include "zv/err.h"

#include <string.h>

namespace zv {

namespace {

constexpr u32 kPassesPerPump = 3;
constexpr u32 kPacketsPerFlush = 16;
// At most this many datagrams are received in a pass: a peer that keeps the socket full holds
// the owner no longer than that, and the rest is read at the next readable event.
constexpr u32 kPacketsPerReceive = 64;
constexpr u64 kPacketSize = kRTQuicMaxPacketSize;
constexpr u64 kTimerCapNs = 60'000'000'000ull;
constexpr u32 kRecordHeader = sizeof(u32);

const sockaddr* PeerOf(SysNetTransport* t) {
  return (const sockaddr*)t->platform.addr.storage;
}

bool CanRead(const SysStream* stream) {
  return stream->flags & ZVSysNetTransportStreamFlag_READ;
}

bool IsDatagram(const SysStream* stream) {
  return stream->flags & ZVSysNetTransportStreamFlag_DATAGRAM;
}

// The open stream carrying a QUIC stream id; null for streams the peer opened itself.
SysStream* StreamOfId(SysNetTransport* t, u64 streamId) {
  for (u64 i = 0; i < t->streams.count; i++) {
    SysStream* s = t->streams.ptr[i];
    ZVMutexGuard lock(&s->object.mutex);
    if (s->open && s->quicStreamId >= 0 && (u64)s->quicStreamId == streamId) return s;
  }
  return nullptr;
}

// The open stream that reads datagrams; null when none does.
SysStream* DatagramReader(SysNetTransport* t) {
  for (u64 i = 0; i < t->streams.count; i++) {
    SysStream* s = t->streams.ptr[i];
    ZVMutexGuard lock(&s->object.mutex);
    if (s->open && IsDatagram(s) && CanRead(s)) return s;
  }
  return nullptr;
}

// Stream data or its end arrives: buffered for the guest's reads, whose credit goes back to the
// peer as the guest reads. Bytes nobody will read are dropped, and their credit goes back now.
int OnStreamData(SysNetTransport* t, u64 streamId, const u8* bytes, u64 length, bool fin) {
  SysStream* s = StreamOfId(t, streamId);
  if (!s) {
    RTQuicConnExtendCredit(t->platform.conn, streamId, length);
    return 0;
  }
  if (NetTransportStreamDeliver(s, bytes, length, false, fin)) return 0;
  SysNetTransportFailLocked(t);
  return ZVSysErr_NO_MEM;
}

int OnDatagram(SysNetTransport* t, const u8* bytes, u64 length) {
  SysStream* s = DatagramReader(t);
  if (!s || NetTransportStreamDeliver(s, bytes, length, true, false)) return 0;
  SysNetTransportFailLocked(t);
  return ZVSysErr_NO_MEM;
}

// The connection ended (closed by either side, timed out, or forgotten by the peer).
void OnConnectionClosed(SysNetTransport* t) {
  t->closed = 1;
  SysNetTransportQueueSignalsLocked(t, ZVSysNetTransportSignal_READY,
                                    ZVSysNetTransportSignal_CLOSED);
  for (u64 i = 0; i < t->streams.count; i++)
    NetTransportEndStream(t->streams.ptr[i]);
}

int NetTransportQuicCallback(RTQuicConn* conn, u64 streamId, const u8* bytes, u64 length,
                             RTQuicEvent event, void* user, void*) {
  SysNetTransport* t = (SysNetTransport*)user;
  if (!t) RT_PANIC("Expect assertion failed: %s", "transport != NULL");
  if (t->platform.conn != conn)
    RT_PANIC("Expect assertion failed: %s", "transport->platform.conn == conn");
  switch (event) {
  case RTQuicEvent_READY:
    t->ready = 1;
    SysNetTransportQueueSignalsLocked(t, ZVSysNetTransportSignal_CLOSED,
                                      ZVSysNetTransportSignal_READY);
    NetTransportOpenPendingStreamsLocked(t);
    return 0;
  case RTQuicEvent_DATA:
  case RTQuicEvent_FIN:
    return OnStreamData(t, streamId, bytes, length, event == RTQuicEvent_FIN);
  case RTQuicEvent_RESET:
  case RTQuicEvent_STOP_SENDING:
    // Only that stream ends; the connection goes on.
    if (SysStream* s = StreamOfId(t, streamId)) NetTransportEndStream(s);
    return 0;
  case RTQuicEvent_DATAGRAM:
    return OnDatagram(t, bytes, length);
  case RTQuicEvent_CLOSE:
  case RTQuicEvent_APP_CLOSE:
  case RTQuicEvent_STATELESS_RESET:
    OnConnectionClosed(t);
    return 0;
  default:
    return 0;
  }
}

// The datagrams waiting on the socket go to the engine, up to kPacketsPerReceive. 0, or the error
// that failed the transport; a closed port fails it too, but the pass goes on.
i32 ReceiveLocked(SysNetTransport* t) {
  u8 packet[kPacketSize];
  for (u32 i = 0; i < kPacketsPerReceive && t->platform.engine && t->platform.socket >= 0; i++) {
    i64 n = NetTransportDatagramReceive(t->platform.socket, packet, sizeof packet);
    if (n == ZVSysErr_AGAIN) return 0;
    if (n == ZVSysErr_CANCELED) { // the peer's port is closed
      SysNetTransportFailLocked(t);
      return 0;
    }
    if (n < 0) {
      SysNetTransportFailLocked(t);
      return (i32)n;
    }
    if (n == 0) continue;
    if (RTQuicEngineIncomingPacket(t->platform.engine, packet, (u64)n, PeerOf(t),
                                   (const sockaddr*)t->platform.localAddr.storage) != 0) {
      SysNetTransportFailLocked(t);
      return ZVSysErr_IO_ERR;
    }
  }
  return 0;
}

// Queues a datagram stream's records as DATAGRAM frames. Under the stream's lock.
i32 HandOverDatagramsLocked(RTQuicConn* conn, ZVByteQueue* buf) {
  while (ZVByteQueueLen(buf) >= kRecordHeader) {
    u32 recordLen;
    memcpy(&recordLen, ZVByteQueueFront(buf), kRecordHeader);
    if (ZVByteQueueLen(buf) - kRecordHeader < recordLen) return ZVSysErr_IO_ERR;
    if (RTQuicConnSendDatagram(conn, ZVByteQueueFront(buf) + kRecordHeader, recordLen) != 0)
      return ZVSysErr_IO_ERR;
    ZVByteQueueTake(buf, kRecordHeader + recordLen);
  }
  return ZVByteQueueLen(buf) == 0 ? 0 : ZVSysErr_IO_ERR;
}

// Queues what the guest wrote on one stream with the engine, and gives the peer the credit of
// what the guest read.
i32 HandOverStream(RTQuicConn* conn, SysStream* s) {
  ZVMutexGuard lock(&s->object.mutex);
  if (s->creditOwed && s->quicStreamId >= 0)
    RTQuicConnExtendCredit(conn, (u64)s->quicStreamId, s->creditOwed);
  s->creditOwed = 0;
  ZVByteQueue* buf = &s->sendBuffer;
  if (!s->open || ZVByteQueueLen(buf) == 0) return 0;
  if (IsDatagram(s)) return HandOverDatagramsLocked(conn, buf);
  if (RTQuicConnAddToStream(conn, (u64)s->quicStreamId, ZVByteQueueFront(buf), ZVByteQueueLen(buf),
                            0) != 0)
    return ZVSysErr_IO_ERR;
  ZVByteQueueClear(buf);
  return 0;
}

// 0, or the error that failed the transport.
i32 HandOverLocked(SysNetTransport* t) {
  for (u64 i = 0; i < t->streams.count; i++) {
    if (i32 r = HandOverStream(t->platform.conn, t->streams.ptr[i])) {
      SysNetTransportFailLocked(t);
      return r;
    }
  }
  return 0;
}

// One pass: receive, open streams, hand over their data, send. 1 when the pass ran to its end,
// 0 when there is nothing (more) to do; *result holds the error that failed the transport.
bool PassLocked(SysNetTransport* t, i32* result) {
  *result = 0;
  if ((t->closed && !t->lingering) || t->failed || !t->platform.conn) return false;
  if ((*result = ReceiveLocked(t))) return false;
  NetTransportOpenPendingStreamsLocked(t);
  if ((*result = HandOverLocked(t))) return false;
  if ((*result = NetTransportFlushSendQueueLocked(t))) {
    SysNetTransportFailLocked(t);
    return false;
  }
  return true;
}

} // namespace

i32 NetTransportConnectQuicLocked(SysNetTransport* t) {
  int fd = -1;
  if (i32 r = RTQuicSocketCreateConnected(&fd, &t->platform.localAddr, PeerOf(t))) return r;
  t->platform.socket = fd;
  if (i32 r = NetTransportQuicEngineCreate(t, &t->platform.engine)) return r;
  RTQuicEngine* engine = t->platform.engine;
  RTQuicEngineEnforceClientOnly(engine, 1);
  u64 timeout = NetTransportTimeoutNs(t);
  RTQuicEngineSetDefaultHandshakeTimeout(engine, timeout);
  RTQuicEngineSetDefaultIdleTimeout(engine, timeout);
  // Both texts exist here: the open requires an ALPN and defaults the name to the host.
  if (i32 r = RTQuicConnCreateClient(&t->platform.conn, engine, PeerOf(t), t->serverName.ptr,
                                     t->alpn.ptr, NetTransportQuicCallback, t))
    return r;
  if (i32 r = NetTransportInstallRunloopLocked(t)) return r;
  if (RTQuicConnStartClient(t->platform.conn) != 0) return ZVSysErr_IO_ERR;
  RTQuicConnSetKeepAlive(t->platform.conn, t->keepAlive);
  t->failed = t->connected = t->ready = t->closeSent = t->closed = 0;
  return 0;
}

i32 NetTransportQuicPumpLocked(SysNetTransport* t) {
  i32 r = 0;
  for (u32 pass = 0; pass < kPassesPerPump && PassLocked(t, &r); pass++) {
  }
  return r;
}

void NetTransportOpenPendingStreamsLocked(SysNetTransport* t) {
  if (!t->ready || !t->platform.conn) return;
  for (u64 i = 0; i < t->streams.count; i++) {
    SysStream* s = t->streams.ptr[i];
    {
      ZVMutexGuard lock(&s->object.mutex);
      if (!s->pendingOpen || s->open) continue;
      // The id is reserved at once: the next stream takes the following one.
      if (!IsDatagram(s))
        s->quicStreamId = (i64)RTQuicConnNextLocalStreamId(t->platform.conn, !CanRead(s));
    }
    NetTransportOpenStreamLocked(s);
  }
}

i32 NetTransportFlushSendQueueLocked(SysNetTransport* t) {
  if (!t->platform.engine || t->platform.socket < 0) return 0;
  u8 packet[kPacketSize];
  for (u32 i = 0; i < kPacketsPerFlush; i++) {
    u64 length = 0;
    if (RTQuicEnginePrepareNextPacket(t->platform.engine, packet, sizeof packet, &length) != 0)
      return ZVSysErr_IO_ERR;
    if (length == 0) return 0;
    i64 sent = NetTransportDatagramSend(t->platform.socket, packet, length);
    if (sent == ZVSysErr_AGAIN) return 0; // the engine sends again when it finds it lost
    if (sent < 0) return (i32)sent;
    if ((u64)sent != length) return ZVSysErr_IO_ERR;
  }
  return 0;
}

void NetTransportUpdateTimerLocked(SysNetTransport* t) {
  bool live = t->platform.engine && (!t->closed || t->lingering) && !t->failed;
  if (SysThreadCurrent() != t->ownerThread) {
    // Only the owner touches its timers: it pumps next, and sets the timer there.
    if (live && !NetTransportPostPump(t)) SysNetTransportFailLocked(t);
    return;
  }
  if (!live) {
    if (t->timer) SysThreadTimerCancel(t->ownerThread, t->timer);
    t->timer = 0;
    return;
  }
  u64 now = SysClockMonotonic();
  u64 deadline = now + RTQuicEngineWakeDelayMicros(t->platform.engine, now + kTimerCapNs);
  NetTransportArmTimerLocked(t, deadline);
}

i32 NetTransportSendCloseLocked(SysNetTransport* t) {
  if (!t->platform.conn || t->closeSent) return 0;
  i32 r = RTQuicConnClose(t->platform.conn, 0) == 0 ? 0 : ZVSysErr_IO_ERR;
  t->closeSent = 1;
  NetTransportFlushSendQueueLocked(t); // the close leaves now: the socket goes next
  return r;
}

void NetTransportQuicStreamDetachedLocked(SysNetTransport* t, i64 quicStreamId,
                                          const ZVByteQueue* queued) {
  if (quicStreamId >= 0 && t->platform.conn) {
    // What the guest wrote before the close goes out before the end, whether or not a pump
    // came in between.
    RTQuicConnAddToStream(t->platform.conn, (u64)quicStreamId, ZVByteQueueFront(queued),
                          ZVByteQueueLen(queued), 1);
  }
  NetTransportFlushSendQueueLocked(t);
  NetTransportUpdateTimerLocked(t);
}

} // namespace zv
