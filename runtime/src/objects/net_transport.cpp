// Network transports: the object, its options, its state and signals, and the streams attached
// to it. Sockets, resolution and the owner's run loop are the platform half's.
#include "objects/net_transport.h"

#include "handle.h"
#include "io+posix.h"
#include "objects/stream.h"
#include "rt_panic.h"
#include "thread.h"
#include "zv/err.h"

#include <string.h>

namespace zv {

namespace {

constexpr u32 kReady = ZVSysNetTransportSignal_READY;
constexpr u32 kClosed = ZVSysNetTransportSignal_CLOSED;
constexpr u64 kStreamDuplex = ZVSysNetTransportStreamFlag_READ | ZVSysNetTransportStreamFlag_WRITE;
constexpr u64 kStreamDuplexDatagrams = kStreamDuplex | ZVSysNetTransportStreamFlag_DATAGRAM;
constexpr u32 kStreamEnded = ZVSysStreamSignal_WRITE_CLOSED | ZVSysStreamSignal_READ_CLOSED;
constexpr u32 kStreamReady = ZVSysStreamSignal_READABLE | ZVSysStreamSignal_WRITABLE;
constexpr u64 kAlpnMax = 255;
// The credit a reader lets build up before the owner gives it to the peer: a quarter of a QUIC
// stream's window, so that a steady sender never waits on it.
constexpr u64 kCreditBatch = 64 * 1024;

// A guest text: absent when its length is 0, whatever its pointer.
struct GuestText {
  u64 ptr;
  u32 len;
};

bool IsBadText(GuestText text) {
  return text.len != 0 && GuestPtrIsNull(text.ptr);
}

// False when memory runs out.
bool CopyText(ZVStr* out, GuestText text) {
  if (text.len == 0) return true;
  *out = ZVStrFromSlice(&gZVMemGPA, GuestPtr<const char>(text.ptr), text.len);
  return out->ptr != nullptr;
}

// One protocol name: neither empty, nor 256 bytes or longer, nor a ';'-separated list.
i32 SysNetTransportValidateSingleAlpn(const ZVStr* alpn) {
  if (alpn->len == 0) return ZVSysErr_INVALID;
  if (alpn->len > kAlpnMax) return ZVSysErr_TOO_LARGE;
  if (memchr(alpn->ptr, ';', alpn->len)) return ZVSysErr_NOT_SUPPORTED;
  return 0;
}

// The ALPN rule and the server name's default, by kind.
i32 CheckSecurity(SysNetTransport* t) {
  if (!SysNetTransportIsSecure(t)) return 0;
  bool required = t->platform.kind == SysNetTransportKind_QUIC;
  if (required || t->alpn.len != 0) {
    if (i32 r = SysNetTransportValidateSingleAlpn(&t->alpn)) return r;
  }
  if (t->serverName.len == 0) {
    t->serverName = ZVStrFromSlice(&gZVMemGPA, t->host.ptr, t->host.len);
    if (!t->serverName.ptr) return ZVSysErr_NO_MEM;
  }
  return 0;
}

// Steps 3 onward of the open, on a transport with its handle; the handle is taken back by the
// caller when they fail.
i32 OpenTransport(SysThread* th, SysNetTransport* t, GuestValue address,
                  const ZVSysNetTransportOptions* options) {
  SysObjectRetain(&th->object);
  t->ownerThread = th;
  t->optionFlags = options->flags;
  t->timeoutMs = options->timeoutMs;
  if (!CopyText(&t->alpn, {options->alpn, options->alpnLen}) ||
      !CopyText(&t->serverName, {options->serverName, options->serverNameLen}))
    return ZVSysErr_NO_MEM;
  if (options->rootCertsLen != 0) {
    void* certs = ZVAnyArrayAlloc(&t->rootCerts, 1, &gZVMemGPA, options->rootCertsLen);
    if (!certs) return ZVSysErr_NO_MEM;
    memcpy(certs, GuestPtr<const void>(options->rootCerts), options->rootCertsLen);
  }
  if (i32 r = SysNetTransportOpenPlatform(t, GuestValuePtr<const u8>(address),
                                          GuestValueCount(address)))
    return r;
  if (options->flags > ZVSysNetTransportOption_SECURE) return ZVSysErr_INVALID;
  if (i32 r = CheckSecurity(t)) return r;
  return SysNetTransportPump(t);
}

// Appends to the transport's stream list: capacity 4, doubling.
bool StreamListAppend(SysNetTransportStreams* list, SysStream* stream) {
  if (list->count == list->capacity) {
    u64 capacity = list->capacity ? list->capacity * 2 : 4;
    u64 size = capacity * sizeof(SysStream*);
    SysStream** grown = (SysStream**)gZVMemGPA.impl(&gZVMemGPA, list->ptr, &size, 0);
    if (!grown) return false;
    list->ptr = grown;
    list->capacity = capacity;
  }
  list->ptr[list->count++] = stream;
  return true;
}

void StreamListRemove(SysNetTransportStreams* list, SysStream* stream) {
  for (u64 i = 0; i < list->count; i++) {
    if (list->ptr[i] != stream) continue;
    memmove(&list->ptr[i], &list->ptr[i + 1], (list->count - i - 1) * sizeof(SysStream*));
    list->count--;
    return;
  }
}

// Which flags a kind takes; INVALID and NOT_SUPPORTED as the open of a stream answers.
i32 CheckStreamFlags(u32 kind, u64 flags) {
  if (flags > kStreamDuplexDatagrams || !(flags & kStreamDuplex)) return ZVSysErr_INVALID;
  switch (kind) {
  case SysNetTransportKind_QUIC:
    return (flags & ZVSysNetTransportStreamFlag_WRITE) ? 0 : ZVSysErr_NOT_SUPPORTED;
  case SysNetTransportKind_TCP:
    return flags == kStreamDuplex ? 0 : ZVSysErr_NOT_SUPPORTED;
  default: // UDP: every read and write is one datagram, with or without the flag
    return (flags == kStreamDuplex || flags == kStreamDuplexDatagrams) ? 0 : ZVSysErr_NOT_SUPPORTED;
  }
}

bool IsDatagramStream(SysStream* stream) {
  ZVMutexGuard lock(&stream->object.mutex);
  return stream->flags & ZVSysNetTransportStreamFlag_DATAGRAM;
}

i32 SysNetTransportAttachStream(SysNetTransport* t, SysStream* stream) {
  i32 result = 0;
  {
    ZVMutexGuard lock(&t->object.mutex);
    bool datagram = stream->flags & ZVSysNetTransportStreamFlag_DATAGRAM;
    if (t->closed || t->failed) return ZVSysErr_CANCELED;
    if (t->platform.kind != SysNetTransportKind_QUIC && t->streams.count != 0)
      return ZVSysErr_NOT_SUPPORTED;
    if (t->platform.kind == SysNetTransportKind_QUIC && datagram) {
      for (u64 i = 0; i < t->streams.count; i++)
        if (IsDatagramStream(t->streams.ptr[i])) return ZVSysErr_NOT_SUPPORTED;
    }
    if (!StreamListAppend(&t->streams, stream)) return ZVSysErr_NO_MEM;
    SysObjectRetain(&t->object);
    {
      ZVMutexGuard streamLock(&stream->object.mutex);
      stream->transport = t;
      stream->pendingOpen = 1;
      // A UDP stream reads one datagram at a time, also once its transport is gone.
      if (t->platform.kind == SysNetTransportKind_UDP)
        stream->flags |= ZVSysNetTransportStreamFlag_DATAGRAM;
    }
    // QUIC streams open once the connection is ready, and the pump opens them on the engine;
    // TCP and UDP streams open now or when the socket connects.
    if (t->platform.kind == SysNetTransportKind_QUIC) {
      NetTransportOpenPendingStreamsLocked(t);
      result = NetTransportPumpLocked(t);
    } else if (t->ready) {
      NetTransportOpenStreamLocked(stream);
      NetTransportWatchLocked(t, SysIOEvent_READ | SysIOEvent_WRITE);
    }
  }
  SysNetTransportFlushSignals(t);
  return result;
}

// An open QUIC byte stream that may still write ends its QUIC stream when detached. Under the
// stream's lock.
bool OwesFin(const SysStream* stream) {
  return stream->open && !stream->detached && !stream->writeClosed &&
         (stream->flags & ZVSysNetTransportStreamFlag_WRITE) &&
         !(stream->flags & ZVSysNetTransportStreamFlag_DATAGRAM);
}

// The transport of a stream, with a reference for the caller; null once detached.
SysNetTransport* RetainLink(SysStream* stream) {
  ZVMutexGuard lock(&stream->object.mutex);
  SysNetTransport* t = stream->transport;
  if (t) SysObjectRetain(&t->object);
  return t;
}

// Copies the front of the receive buffer into the iovecs: one whole record for a datagram
// stream, else as many bytes as fit. Under the stream's lock.
i64 ReadBufferedLocked(SysStream* stream, bool datagram, const ZVSysIoVec* iovecs, i64 count) {
  if (!(stream->flags & ZVSysNetTransportStreamFlag_READ)) return ZVSysErr_NOT_SUPPORTED;
  ZVByteQueue* buf = &stream->receiveBuffer;
  u64 held = ZVByteQueueLen(buf);
  if (held == 0) return stream->readEnded ? 0 : ZVSysErr_AGAIN;
  const u8* bytes = ZVByteQueueFront(buf);
  u64 take = held;
  u64 skip = 0;
  if (datagram) {
    u32 recordLen;
    if (held < sizeof recordLen) return ZVSysErr_IO_ERR;
    memcpy(&recordLen, bytes, sizeof recordLen);
    if (held - sizeof recordLen < recordLen) return ZVSysErr_IO_ERR;
    if (IoPosixIovecTotalSize(iovecs, count) < recordLen) return ZVSysErr_BUFFER_TOO_SMALL;
    take = recordLen;
    skip = sizeof recordLen;
  } else if (count <= 0) {
    return ZVSysErr_NO_MEM;
  }
  u64 copied = 0;
  for (i64 i = 0; i < count && copied < take; i++) {
    u64 n = iovecs[i].len < take - copied ? iovecs[i].len : take - copied;
    if (n) memcpy(GuestPtr<u8>(iovecs[i].ptr), bytes + skip + copied, n);
    copied += n;
  }
  if (!datagram && copied == 0) return ZVSysErr_NO_MEM;
  ZVByteQueueTake(buf, skip + copied);
  stream->read.fetch_add(copied);
  if (!datagram && stream->quicStreamId >= 0) {
    u64 stale = copied < stream->staleBytes ? copied : stream->staleBytes;
    stream->staleBytes -= stale;
    stream->creditOwed += copied - stale;
  }
  return (i64)copied;
}

// Appends one record, the iovecs' bytes gathered behind their length (total, below 2^32);
// false, with the buffer unchanged, when it cannot grow.
bool NetTransportBufAppendDatagram(ZVByteQueue* buf, const ZVSysIoVec* iovecs, i64 count,
                                   u64 total) {
  u32 recordLen = (u32)total;
  u8* at = ZVByteQueueAlloc(buf, &gZVMemGPA, sizeof recordLen + total);
  if (!at) return false;
  memcpy(at, &recordLen, sizeof recordLen);
  at += sizeof recordLen;
  for (i64 i = 0; i < count; i++) {
    if (iovecs[i].len) memcpy(at, GuestPtr<const u8>(iovecs[i].ptr), iovecs[i].len);
    at += iovecs[i].len;
  }
  return true;
}

// A stream whose data the owner's pump moves: append, then kick the owner.
i64 WriteBuffered(SysNetTransport* t, SysStream* stream, const ZVSysIoVec* iovecs, i64 count) {
  i64 result;
  {
    ZVMutexGuard lock(&stream->object.mutex);
    if (!(stream->flags & ZVSysNetTransportStreamFlag_WRITE)) return ZVSysErr_NOT_SUPPORTED;
    if (stream->detached || stream->writeClosed) return ZVSysErr_CANCELED;
    if (!stream->open) return ZVSysErr_AGAIN;
    if (count <= 0) return 0;
    u64 total = IoPosixIovecTotalSize(iovecs, count);
    if (total == U64_MAX) return ZVSysErr_NO_MEM;
    if (total == 0) return 0;
    bool datagram = stream->flags & ZVSysNetTransportStreamFlag_DATAGRAM; // every UDP stream's
    bool secureStream = t->platform.kind != SysNetTransportKind_QUIC;
    if ((datagram || secureStream) && total > U32_MAX) return ZVSysErr_TOO_LARGE;
    result = NetTransportQueueWriteLocked(stream, datagram, iovecs, count, total);
    if (result < 0) return result;
  }
  i32 kicked = SysNetTransportKick(t);
  return kicked ? kicked : result;
}

} // namespace

u64 NetTransportStreamTakeCreditLocked(SysStream* stream) {
  u64 held = ZVByteQueueLen(&stream->receiveBuffer);
  u64 credit = held - stream->staleBytes + stream->creditOwed;
  stream->creditOwed = 0;
  stream->staleBytes = held;
  return credit;
}

i64 NetTransportReadBuffered(SysStream* stream, const ZVSysIoVec* iovecs, i64 count,
                             bool* pumpDue) {
  i64 result;
  bool emptied;
  {
    ZVMutexGuard lock(&stream->object.mutex);
    bool datagram = stream->flags & ZVSysNetTransportStreamFlag_DATAGRAM;
    result = ReadBufferedLocked(stream, datagram, iovecs, count);
    u64 held = ZVByteQueueLen(&stream->receiveBuffer);
    emptied = result >= 0 && held == 0;
    // A pump that stopped at the window reads on in batches of half of it.
    bool resume = stream->receivePaused && held <= kNetTransportReceiveWindow / 2;
    if (resume) stream->receivePaused = 0;
    *pumpDue = resume || stream->creditOwed >= kCreditBatch || (emptied && stream->creditOwed != 0);
  }
  if (!emptied) return result;
  SysObjectUpdateState(&stream->object, ZVSysStreamSignal_READABLE, 0, 0);
  // Bytes delivered on the owner since the read may have set the signal just before this clear:
  // look again, so that they never wait without it.
  bool refilled;
  {
    ZVMutexGuard lock(&stream->object.mutex);
    refilled = ZVByteQueueLen(&stream->receiveBuffer) != 0;
  }
  if (refilled) SysObjectUpdateState(&stream->object, 0, ZVSysStreamSignal_READABLE, 0);
  return result;
}

i64 NetTransportQueueWriteLocked(SysStream* stream, bool datagram, const ZVSysIoVec* iovecs,
                                 i64 count, u64 total) {
  ZVByteQueue* buf = &stream->sendBuffer;
  if (datagram)
    return NetTransportBufAppendDatagram(buf, iovecs, count, total) ? (i64)total
                                                                    : (i64)ZVSysErr_NO_MEM;
  u64 appended = 0;
  for (i64 i = 0; i < count; i++) {
    if (iovecs[i].len == 0) continue;
    if (!ZVByteQueueAppend(buf, &gZVMemGPA, GuestPtr<const u8>(iovecs[i].ptr), iovecs[i].len)) {
      ZVByteQueueDropBack(buf, appended); // nothing of a failed write is sent
      return ZVSysErr_NO_MEM;
    }
    appended += iovecs[i].len;
  }
  return (i64)total;
}

void NetTransportOpenStreamLocked(SysStream* stream) {
  u32 set;
  {
    ZVMutexGuard lock(&stream->object.mutex);
    stream->pendingOpen = 0;
    stream->open = 1;
    stream->writeClosed = 0;
    stream->readEnded = !(stream->flags & ZVSysNetTransportStreamFlag_READ);
    set = ((stream->flags & ZVSysNetTransportStreamFlag_WRITE) ? ZVSysStreamSignal_WRITABLE : 0) |
          (stream->readEnded ? ZVSysStreamSignal_READ_CLOSED : 0);
  }
  SysObjectUpdateState(&stream->object, kStreamEnded, set, 0);
}

void NetTransportEndStream(SysStream* stream) {
  {
    ZVMutexGuard lock(&stream->object.mutex);
    stream->pendingOpen = 0;
    stream->open = 0;
    stream->writeClosed = 1;
    stream->readEnded = 1;
  }
  SysObjectUpdateState(&stream->object, kStreamReady, kStreamEnded, 0);
}

u64 NetTransportStreamReceiveRoom(SysStream* stream) {
  ZVMutexGuard lock(&stream->object.mutex);
  u64 held = ZVByteQueueLen(&stream->receiveBuffer);
  u64 room = held < kNetTransportReceiveWindow ? kNetTransportReceiveWindow - held : 0;
  if (room == 0) stream->receivePaused = 1;
  return room;
}

bool NetTransportStreamDeliver(SysStream* stream, const u8* bytes, u64 length, bool record,
                               bool end) {
  {
    ZVMutexGuard lock(&stream->object.mutex);
    ZVByteQueue* buf = &stream->receiveBuffer;
    if (record) {
      if (length > U32_MAX) return false;
      u32 recordLen = (u32)length;
      // A datagram may be lost anywhere: one that finds the buffer full is, here.
      if (ZVByteQueueLen(buf) + sizeof recordLen + length > kNetTransportReceiveWindow) return true;
      u8* at = ZVByteQueueAlloc(buf, &gZVMemGPA, sizeof recordLen + length);
      if (!at) return false;
      memcpy(at, &recordLen, sizeof recordLen);
      if (length) memcpy(at + sizeof recordLen, bytes, length);
    } else if (!ZVByteQueueAppend(buf, &gZVMemGPA, bytes, length)) {
      return false;
    }
    stream->received.fetch_add(length);
    if (end) stream->readEnded = 1;
  }
  u32 set = (record || length ? ZVSysStreamSignal_READABLE : 0) |
            (end ? ZVSysStreamSignal_READ_CLOSED : 0);
  if (set) SysObjectUpdateState(&stream->object, 0, set, 0);
  return true;
}

SysNetTransport* SysNetTransportOfObject(SysObject* object) {
  if (object->type != SysObjectType_SysNetTransport)
    RT_PANIC("Expect assertion failed: %s", "object->type == SysObjectType_SysNetTransport");
  return (SysNetTransport*)object;
}

i32 SysNetTransportOpen(SysThread* th, SysHandle*, GuestValue address, u64 options,
                        u64 optionsSize) {
  if (optionsSize < sizeof(ZVSysNetTransportOptions) || GuestPtrIsNull(options))
    return ZVSysErr_INVALID;
  u64 length = GuestValueCount(address);
  if (length == 0 || GuestValueIsNull(address)) return ZVSysErr_INVALID;
  const ZVSysNetTransportOptions* o = GuestPtr<const ZVSysNetTransportOptions>(options);
  if (IsBadText({o->alpn, o->alpnLen}) || IsBadText({o->serverName, o->serverNameLen}) ||
      IsBadText({o->rootCerts, o->rootCertsLen}))
    return ZVSysErr_INVALID;
  SysHandle* handle =
      SysThreadHandleAddObject1(th, SysObjectType_SysNetTransport, sizeof(SysNetTransport), 0);
  if (!handle) return ZVSysErr_NO_MEM;
  SysNetTransport* t = SysNetTransportOfObject(handle->object);
  t->platform.socket = -1;
  if (i32 r = OpenTransport(th, t, address, o)) {
    SysThreadHandleUndoAdd(th, handle);
    return r;
  }
  return (i32)handle->handleId;
}

i32 SysNetTransportSetKeepAlive(SysThread*, SysHandle* handle, u64 interval) {
  SysNetTransport* t = SysNetTransportOfObject(handle->object);
  {
    ZVMutexGuard lock(&t->object.mutex);
    if (interval != 0 && t->platform.kind != SysNetTransportKind_QUIC)
      return ZVSysErr_NOT_SUPPORTED;
    t->keepAlive = interval;
    if (t->platform.conn) {
      RTQuicConnSetKeepAlive(t->platform.conn, interval);
      // The engine's next wake-up may now come sooner than the timer.
      NetTransportUpdateTimerLocked(t);
    }
  }
  SysNetTransportFlushSignals(t);
  return 0;
}

i32 SysNetTransportOpenStream(SysThread* th, SysHandle* handle, u64 flags) {
  SysNetTransport* t = SysNetTransportOfObject(handle->object);
  if (i32 r = CheckStreamFlags(t->platform.kind, flags)) return r;
  SysHandle* streamHandle =
      SysThreadHandleAddObject1(th, SysObjectType_SysStream, sizeof(SysStream), 0);
  if (!streamHandle) return ZVSysErr_NO_MEM;
  SysStream* stream = SysStreamOf(streamHandle->object);
  stream->kind = SysStreamKind_NET_TRANSPORT;
  stream->fd = -1;
  stream->quicStreamId = -1;
  stream->flags = flags;
  if (i32 r = SysNetTransportAttachStream(t, stream)) {
    SysThreadHandleUndoAdd(th, streamHandle);
    return r;
  }
  return (i32)streamHandle->handleId;
}

void SysNetTransportDetachStream(SysStream* stream) {
  SysNetTransport* t = RetainLink(stream);
  if (!t) return;
  bool singleStream = t->platform.kind != SysNetTransportKind_QUIC; // TCP and UDP
  bool detachedHere = false;
  {
    ZVMutexGuard lock(&t->object.mutex);
    i64 finStreamId = -1; // the QUIC stream that is owed its end
    ZVByteQueue queued = {};
    i64 creditStreamId = -1; // the QUIC stream whose unread bytes nobody will read now
    u64 unread = 0;
    {
      ZVMutexGuard streamLock(&stream->object.mutex);
      // The transport's close hook and the stream's holder may both be detaching it.
      if (stream->transport == t) {
        detachedHere = true;
        // What the pump has not handed over yet still goes: before the QUIC stream's end, or
        // before the TLS session's.
        bool secureSingle = singleStream && SysNetTransportIsSecure(t);
        if (OwesFin(stream) || (secureSingle && stream->open && !stream->writeClosed)) {
          finStreamId = singleStream ? -1 : stream->quicStreamId;
          queued = stream->sendBuffer;
          stream->sendBuffer = {};
        }
        if (!singleStream && !(stream->flags & ZVSysNetTransportStreamFlag_DATAGRAM)) {
          creditStreamId = stream->quicStreamId;
          unread = NetTransportStreamTakeCreditLocked(stream);
        }
        stream->pendingOpen = 0;
        stream->open = 0;
        stream->writeClosed = 1;
        stream->readEnded = 1;
        stream->detached = 1;
        stream->transport = nullptr;
      }
    }
    if (detachedHere) {
      StreamListRemove(&t->streams, stream);
      // The peer may send in their place: what it sends from now on is dropped.
      if (creditStreamId >= 0 && t->platform.conn)
        RTQuicConnExtendCredit(t->platform.conn, (u64)creditStreamId, unread);
      if (!singleStream) {
        NetTransportQuicStreamDetachedLocked(t, finStreamId, &queued);
      } else {
        // TLS and DTLS send the rest first, then the session's end; plain TCP has sent it all.
        t->lingerBytes = queued;
        queued = {};
        if (!SysNetTransportIsSecure(t)) NetTransportShutSendingLocked(t);
        NetTransportLingerLocked(t);
      }
    }
    ZVByteQueueFree(&queued, &gZVMemGPA);
  }
  if (detachedHere) {
    SysNetTransportFlushSignals(t);
    SysObjectUpdateState(&stream->object, kStreamReady, kStreamEnded, 0);
    SysObjectRelease(&t->object); // the link's
  }
  SysObjectRelease(&t->object);
}

i64 SysNetTransportStreamRead(SysThread* th, SysStream* stream, const ZVSysIoVec* iovecs,
                              i64 count) {
  SysNetTransport* t = RetainLink(stream);
  bool direct = t && !SysNetTransportIsSecure(t);
  i64 result;
  if (direct) {
    result = NetTransportSocketRead(th, t, stream, iovecs, count);
  } else {
    bool pumpDue;
    result = NetTransportReadBuffered(stream, iovecs, count, &pumpDue);
    // The owner gives the peer the credit of what was read, or reads on into the room made.
    if (pumpDue && t) SysNetTransportKick(t);
  }
  if (t) SysObjectRelease(&t->object);
  return result;
}

i64 SysNetTransportStreamWrite(SysThread* th, SysStream* stream, const ZVSysIoVec* iovecs,
                               i64 count) {
  SysNetTransport* t = RetainLink(stream);
  if (!t) return ZVSysErr_CANCELED;
  i64 result = SysNetTransportIsSecure(t) ? WriteBuffered(t, stream, iovecs, count)
                                          : NetTransportSocketWrite(th, t, stream, iovecs, count);
  SysObjectRelease(&t->object);
  return result;
}

void SysNetTransportAddressSet(SysNetTransportAddress* to, const void* addr, u32 size,
                               const char* sizeCheck) {
  if (!addr) RT_PANIC("Expect assertion failed: %s", "peerAddr != NULL");
  if (size > sizeof to->storage) RT_PANIC("Expect assertion failed: %s", sizeCheck);
  memset(to->storage, 0, sizeof to->storage);
  memcpy(to->storage, addr, size);
  to->len = size;
}

void SysNetTransportQueueSignalsLocked(SysNetTransport* t, u32 clear, u32 set) {
  // The latest change of a bit wins.
  t->pendingClear = (t->pendingClear & ~set) | clear;
  t->pendingSet = (t->pendingSet & ~clear) | set;
}

void SysNetTransportFlushSignals(SysNetTransport* t) {
  u32 clear, set;
  {
    ZVMutexGuard lock(&t->object.mutex);
    clear = t->pendingClear;
    set = t->pendingSet;
    t->pendingClear = t->pendingSet = 0;
  }
  if (clear | set) SysObjectUpdateState(&t->object, clear, set, 0);
}

void SysNetTransportFailLocked(SysNetTransport* t) {
  if (t->failed) return;
  t->closed = 1;
  t->failed = 1;
  SysNetTransportQueueSignalsLocked(t, kReady, kClosed);
  for (u64 i = 0; i < t->streams.count; i++)
    NetTransportEndStream(t->streams.ptr[i]);
}

void NetTransportCloseAfterIOLocked(SysNetTransport* t) {
  SysNetTransportFailLocked(t);
  SysNetTransportCloseTransportLocked(t);
}

void NetTransportBecomeReadyLocked(SysNetTransport* t) {
  t->ready = 1;
  SysNetTransportQueueSignalsLocked(t, kClosed, kReady);
  for (u64 i = 0; i < t->streams.count; i++)
    NetTransportOpenStreamLocked(t->streams.ptr[i]);
}

extern const SysObjectTypeInfo kSysNetTransportType = {
    .close = [](SysObject* object) -> i64 {
      SysNetTransport* t = SysNetTransportOfObject(object);
      // The streams are closed as if their holders had, each handing its last bytes and its
      // end over: after the lock, since each detach takes it again. Then the connection closes
      // once those are out.
      SysNetTransportStreams streams = {};
      i32 result = 0;
      {
        ZVMutexGuard lock(&t->object.mutex);
        for (u64 i = 0; i < t->streams.count; i++) {
          if (!StreamListAppend(&streams, t->streams.ptr[i])) {
            result = ZVSysErr_NO_MEM;
            break;
          }
          SysObjectRetain(&t->streams.ptr[i]->object);
        }
      }
      for (u64 i = 0; i < streams.count; i++) {
        i32 r = SysStreamClose(streams.ptr[i]);
        if (result == 0) result = r;
        SysObjectRelease(&streams.ptr[i]->object);
      }
      ZVMemFree(&gZVMemGPA, streams.ptr);
      {
        ZVMutexGuard lock(&t->object.mutex);
        i32 closed = NetTransportLingerLocked(t);
        if (result == 0) result = closed;
      }
      SysNetTransportFlushSignals(t);
      return result;
    },
    .free =
        [](SysObject* object) {
          SysNetTransport* t = SysNetTransportOfObject(object);
          ZVMemFree(&gZVMemGPA, t->alpn.ptr);
          ZVMemFree(&gZVMemGPA, t->serverName.ptr);
          ZVAnyArrayFree(&t->rootCerts, 1, &gZVMemGPA);
          ZVMemFree(&gZVMemGPA, t->host.ptr);
          ZVMemFree(&gZVMemGPA, t->port.ptr);
          ZVMemFree(&gZVMemGPA, t->streams.ptr);
          if (t->ownerThread) SysObjectRelease(&t->ownerThread->object);
          return true;
        },
    .defaultRights = kSysObjectRightsCommon,
    .observable = true,
};

} // namespace zv
