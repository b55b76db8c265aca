// Network sessions and their streams: the session object, NetSessionOpen, NetSessionOpenStream and
// NetSessionId, and how sessions and access-point streams attach to and leave their connection. A
// stream's bytes wait in its buffers; the connection's pump on the owner thread moves them to and
// from QUIC.
#include "objects/net_session.h"

#include "ap_conn+posix.h"
#include "handle.h"
#include "io+posix.h"
#include "objects/net_transport.h"
#include "objects/stream.h"
#include "rt_panic.h"
#include "thread.h"
#include "zv/err.h"

#include <string.h>

namespace zv {

namespace {

// Access-point streams read and write, and share the buffered reads of the transport streams.
constexpr u64 kStreamDirections =
    ZVSysNetTransportStreamFlag_READ | ZVSysNetTransportStreamFlag_WRITE;
constexpr u32 kStreamReadyBits = ZVSysStreamSignal_READABLE | ZVSysStreamSignal_WRITABLE;
constexpr u32 kStreamEndedBits = ZVSysStreamSignal_WRITE_CLOSED | ZVSysStreamSignal_READ_CLOSED;

bool ListAppend(ZVAnyArray* list, void* item) {
  return ZVAnyArrayInsert(list, sizeof item, &gZVMemGPA, list->len, &item, 1);
}

void ListRemove(ZVAnyArray* list, void* item) {
  void** items = (void**)list->ptr;
  for (u64 i = 0; i < list->len; i++) {
    if (items[i] != item) continue;
    ZVAnyArrayRemove(list, sizeof item, i, 1);
    return;
  }
}

// An id or a name: 1 to 64 bytes from a guest buffer.
bool IsGoodName(GuestValue name) {
  u64 length = GuestValueCount(name);
  return length >= 1 && length <= kSysNetSessionIdMax && !GuestValueIsNull(name);
}

bool CopyName(ZVStr* out, GuestValue name) {
  *out = ZVStrFromSlice(&gZVMemGPA, GuestValuePtr<const u8>(name), GuestValueCount(name));
  return out->ptr != nullptr;
}

// Steps after the session has its handle; on an error the caller takes the handle back.
i32 OpenSession(SysThread* th, SysNetSession* session, GuestValue id,
                const ZVSysNetSessionOptions* options) {
  if (!CopyName(&session->id, id)) return ZVSysErr_NO_MEM;
  if (options->addressLen) {
    if (GuestPtrIsNull(options->address)) return ZVSysErr_INVALID;
    session->address =
        ZVStrFromSlice(&gZVMemGPA, GuestPtr<const u8>(options->address), options->addressLen);
    if (!session->address.ptr) return ZVSysErr_NO_MEM;
  }
  session->namespaceKey = options->namespaceKey;
  APConn* conn;
  if (i32 r = SysAPConnAcquire(th, (const u8*)session->address.ptr, session->address.len,
                               session->namespaceKey, &conn))
    return r;
  return SysAPConnAttachSession(conn, session);
}

} // namespace

SysNetSession* SysNetSessionOf(SysObject* object) {
  if (object->type != SysObjectType_SysNetSession)
    RT_PANIC("Expect assertion failed: %s", "object->type == SysObjectType_SysNetSession");
  return (SysNetSession*)object;
}

i32 SysNetSessionOpen(SysThread* th, SysHandle*, GuestValue id, u64 options, u64 optionsSize) {
  if (!IsGoodName(id)) return ZVSysErr_INVALID;
  ZVSysNetSessionOptions o = {};
  if (optionsSize != 0) {
    // A shorter record would be read past its end.
    if (GuestPtrIsNull(options) || optionsSize < sizeof o) return ZVSysErr_INVALID;
    memcpy(&o, GuestPtr<const void>(options), sizeof o);
  }
  SysHandle* handle =
      SysThreadHandleAddObject1(th, SysObjectType_SysNetSession, sizeof(SysNetSession), 0);
  if (!handle) return ZVSysErr_NO_MEM;
  if (i32 r = OpenSession(th, SysNetSessionOf(handle->object), id, &o)) {
    SysThreadHandleUndoAdd(th, handle);
    return r;
  }
  return (i32)handle->handleId;
}

i32 SysNetSessionOpenStream(SysThread* th, SysHandle* handle, GuestValue name, u64 flags) {
  SysNetSession* session = SysNetSessionOf(handle->object);
  if (!IsGoodName(name) || flags != 0 || !session->conn) return ZVSysErr_INVALID;
  SysHandle* streamHandle =
      SysThreadHandleAddObject1(th, SysObjectType_SysStream, sizeof(SysStream), 0);
  if (!streamHandle) return ZVSysErr_NO_MEM;
  SysStream* stream = SysStreamOf(streamHandle->object);
  stream->kind = SysStreamKind_ACCESS_POINT;
  stream->fd = -1;
  stream->quicStreamId = -1;
  stream->flags = kStreamDirections;
  i32 r = CopyName(&stream->name, name) ? SysAPConnAttachStream(session, stream) : ZVSysErr_NO_MEM;
  if (r) {
    SysThreadHandleUndoAdd(th, streamHandle);
    return r;
  }
  return (i32)streamHandle->handleId;
}

i32 SysNetSessionId(SysThread*, SysHandle* handle, GuestValue buffer) {
  SysNetSession* session = SysNetSessionOf(handle->object);
  if (GuestValueCount(buffer) < session->id.len) return ZVSysErr_BUFFER_TOO_SMALL;
  if (GuestValueIsNull(buffer)) return ZVSysErr_INVALID;
  memcpy(GuestValuePtr<u8>(buffer), session->id.ptr, session->id.len);
  return 0;
}

i32 SysAPConnAttachSession(APConn* conn, SysNetSession* session) {
  {
    ZVMutexGuard lock(&conn->mutex);
    if (!ListAppend(&conn->sessions, session)) return ZVSysErr_NO_MEM;
    session->conn = conn;
    APConnSignalSessionsLocked(conn);
  }
  return APConnRequestPump(conn);
}

void SysAPConnDetachSession(SysNetSession* session) {
  APConn* conn = session->conn;
  if (!conn) return;
  bool lastUser;
  {
    ZVMutexGuard lock(&conn->mutex);
    ListRemove(&conn->sessions, session);
    session->conn = nullptr;
    lastUser = !APConnHasUsersLocked(conn);
  }
  if (lastUser) APConnRequestClose(conn);
}

i32 SysAPConnCloseSession(SysNetSession* session) {
  APConn* conn = session->conn;
  if (!conn) return 0;
  ZVAnyArray ours = {};
  i32 result = 0;
  {
    ZVMutexGuard lock(&conn->mutex);
    for (u64 i = 0; i < conn->streams.len; i++) {
      SysStream* stream = ((SysStream**)conn->streams.ptr)[i];
      bool mine;
      {
        ZVMutexGuard streamLock(&stream->object.mutex);
        mine = stream->session == session;
      }
      if (!mine) continue;
      if (!ListAppend(&ours, stream)) {
        result = ZVSysErr_NO_MEM;
        break;
      }
      SysObjectRetain(&stream->object);
    }
  }
  // Each close takes the connection's mutex again.
  for (u64 i = 0; i < ours.len; i++) {
    SysStream* stream = ((SysStream**)ours.ptr)[i];
    i32 r = SysStreamClose(stream);
    if (result == 0) result = r;
    SysObjectRelease(&stream->object);
  }
  ZVAnyArrayFree(&ours, sizeof(SysStream*), &gZVMemGPA);
  SysAPConnDetachSession(session);
  return result;
}

i32 SysAPConnAttachStream(SysNetSession* session, SysStream* stream) {
  if (!session || !session->conn) return ZVSysErr_INVALID;
  APConn* conn = session->conn;
  {
    ZVMutexGuard lock(&conn->mutex);
    if (!ListAppend(&conn->streams, stream)) return ZVSysErr_NO_MEM;
    ZVMutexGuard streamLock(&stream->object.mutex);
    ZVByteQueueClear(&stream->receiveBuffer);
    ZVByteQueueClear(&stream->sendBuffer);
    stream->apConn = conn;
    stream->session = session;
  }
  return APConnRequestPump(conn);
}

void SysAPConnDetachStream(SysStream* stream) {
  APConn* conn;
  {
    ZVMutexGuard streamLock(&stream->object.mutex);
    conn = stream->apConn;
  }
  if (!conn) return;
  bool onOwner = SysThreadCurrent() == conn->ownerThread;
  bool ownerSends = false, lastUser;
  {
    ZVMutexGuard lock(&conn->mutex);
    bool owesFin;
    i64 quicStreamId;
    ZVByteQueue queued = {};
    u64 unread = 0;
    {
      ZVMutexGuard streamLock(&stream->object.mutex);
      if (stream->apConn != conn) return; // closed meanwhile by another holder
      owesFin = stream->open && !stream->detached && !stream->failed;
      quicStreamId = stream->quicStreamId;
      if (owesFin) {
        queued = stream->sendBuffer;
        stream->sendBuffer = {};
        unread = NetTransportStreamTakeCreditLocked(stream);
      }
      stream->open = 0;
      stream->detached = 1;
      stream->failed = 1;
      stream->readEnded = 1;
      stream->apConn = nullptr;
      stream->session = nullptr;
    }
    ListRemove(&conn->streams, stream);
    if (owesFin && conn->platform.cnx) {
      // What was written before the close goes out before the end, whether or not a pump came
      // in between. The QUIC connection only records it: any thread may, under the mutex. What
      // the server sends from now on is dropped: it may send in place of what was not read.
      RTQuicConnAddToStream(conn->platform.cnx, (u64)quicStreamId, ZVByteQueueFront(&queued),
                            ZVByteQueueLen(&queued), 1);
      RTQuicConnExtendCredit(conn->platform.cnx, (u64)quicStreamId, unread);
      if (onOwner) {
        APConnFlushSendQueueLocked(conn);
        APConnUpdateTimerLocked(conn);
      } else {
        ownerSends = true;
      }
    }
    ZVByteQueueFree(&queued, &gZVMemGPA);
    lastUser = !APConnHasUsersLocked(conn);
  }
  SysObjectUpdateState(&stream->object, kStreamReadyBits, kStreamEndedBits, 0);
  // An owner that has stopped sends nothing any more.
  if (ownerSends) APConnPostPump(conn);
  if (lastUser) APConnRequestClose(conn);
}

i64 SysAPConnStreamRead(SysStream* stream, const ZVSysIoVec* iovecs, i64 count) {
  bool pumpDue;
  i64 result = NetTransportReadBuffered(stream, iovecs, count, &pumpDue);
  if (!pumpDue) return result;
  APConn* conn;
  {
    ZVMutexGuard lock(&stream->object.mutex);
    conn = stream->apConn;
  }
  // The owner gives the server the credit of what was read; the read has its bytes either way.
  if (conn) APConnRequestPump(conn);
  return result;
}

i64 SysAPConnStreamWrite(SysStream* stream, const ZVSysIoVec* iovecs, i64 count) {
  APConn* conn;
  i64 written;
  {
    ZVMutexGuard lock(&stream->object.mutex);
    if (stream->detached || stream->failed) return ZVSysErr_CANCELED;
    if (!stream->open) return ZVSysErr_AGAIN;
    if (count <= 0) return 0;
    u64 total = IoPosixIovecTotalSize(iovecs, count);
    if (total == U64_MAX) return ZVSysErr_NO_MEM;
    if (total == 0) return 0;
    written = NetTransportQueueWriteLocked(stream, false, iovecs, count, total);
    if (written < 0) return written;
    conn = stream->apConn;
  }
  if (!conn) return ZVSysErr_INVALID;
  i32 pumped = APConnRequestPump(conn);
  return pumped ? pumped : written;
}

namespace {

i64 SysNetSessionClose(SysObject* object) {
  return SysAPConnCloseSession(SysNetSessionOf(object));
}

bool SysNetSessionFree(SysObject* object) {
  SysNetSession* session = SysNetSessionOf(object);
  ZVMemFree(&gZVMemGPA, session->id.ptr);
  ZVMemFree(&gZVMemGPA, session->address.ptr);
  return true;
}

} // namespace

extern const SysObjectTypeInfo kSysNetSessionType = {
    .close = SysNetSessionClose,
    .free = SysNetSessionFree,
    .defaultRights = kSysObjectRightsCommon,
    .observable = true,
};

} // namespace zv
