// The access-point connection's pump and transport: connection attempts (resolution, connected
// UDP socket, QUIC client), the QUIC events, disconnection and reconnection with back-off, the
// one timer, sending, failure and close. Everything runs on the owner thread under the
// connection's mutex, except the requests other threads post and the close at process exit.
#include "ap_conn+posix.h"

#include "net_addr+posix.h"
#include "objects/clock.h"
#include "objects/net_session.h"
#include "objects/net_transport.h"
#include "objects/stream.h"
#include "rt_panic.h"
#include "thread.h"
#include "timer.h"
#include "zv/err.h"
#include "zv/fmt.h"
#include "zv/rand.h"

#include <errno.h>
#include <stdarg.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zv {

namespace {

constexpr u32 kPassesPerPump = 3;
constexpr u32 kPacketsPerFlush = 16;
// At most this many datagrams are received in a pass: a server that keeps the socket full holds
// the owner no longer than that, and the rest is read at the next readable event.
constexpr u32 kPacketsPerReceive = 64;
constexpr u64 kPacketSize = kRTQuicMaxPacketSize;
constexpr u64 kSecond = 1'000'000'000ull;
constexpr u64 kTimerCap = 60 * kSecond;
// A connection that stayed up for its time-out counts as working.
constexpr u64 kConnectionTimeout = kAPConnTimeout;
constexpr u64 kFirstDelay = kSecond / 2;
constexpr u64 kLongestDelay = 4 * kSecond;
constexpr u64 kJitterValues = kSecond + 1; // 0 to 1 s inclusive
constexpr u64 kPortDigitsMax = 15;
constexpr u64 kDefaultKeepAlive = U64_MAX; // negative as i64: the library's default
constexpr char kAlpn[] = "zv.ap";
constexpr u32 kSessionBits = ZVSysNetSessionSignal_READY | ZVSysNetSessionSignal_REACHABLE;

SysStream* StreamAt(const APConn* conn, u64 i) {
  return ((SysStream**)conn->streams.ptr)[i];
}

const sockaddr* PeerOf(const APConn* conn) {
  return (const sockaddr*)conn->platform.peerAddr.storage;
}

bool OnOwner(const APConn* conn) {
  return SysThreadCurrent() == conn->ownerThread;
}

// Network trouble that ends the attempt without failing the connection.
bool IsNetworkLoss(int err) {
  switch (err) {
  case EADDRNOTAVAIL:
  case ENETDOWN:
  case ENETUNREACH:
  case ECONNRESET:
  case ETIMEDOUT:
  case ECONNREFUSED:
  case EHOSTUNREACH:
    return true;
  default:
    return false;
  }
}

void RecordErrorv(APConn* conn, i32 code, const char* format, va_list args) {
  if (conn->errorCode) return;
  ZVVsnprintf(conn->errorMessage, sizeof conn->errorMessage, format, args);
  conn->errorCode = code;
}

// Leading blanks, then 1 to 15 characters in all of decimal digits, within 32 bits.
bool ParsePort(const ZVStr* text, u32* port) {
  if (text->len == 0 || text->len > kPortDigitsMax) return false;
  u64 i = 0;
  while (i < text->len && (text->ptr[i] == ' ' || (text->ptr[i] >= '\t' && text->ptr[i] <= '\r')))
    i++;
  if (i == text->len) return false;
  u64 value = 0;
  for (; i < text->len; i++) {
    char c = text->ptr[i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (u64)(c - '0');
  }
  if (value > U32_MAX) return false;
  *port = (u32)value;
  return true;
}

// A new attempt starts with a fresh protocol state.
void ResetAttemptLocked(APConn* conn) {
  conn->connected = conn->closeSent = conn->disconnected = 0;
  conn->helloSent = conn->controlHandedOver = conn->controlEnded = 0;
  conn->controlStreamId = -1;
  conn->nextStreamId = 0;
  conn->loginDeadline = 0;
  conn->state = APConnState_CONNECTING;
  APConnSignalSessionsLocked(conn);
}

// The delay before the next attempt, and the back-off it leaves. Only a connection that stayed
// up for the idle time-out reconnects at once: one the server drops right after its handshake
// would otherwise be retried at handshake speed.
u64 NextDelayLocked(APConn* conn) {
  u64 now = SysClockMonotonic();
  if (conn->connected && now - conn->connectedAt >= kConnectionTimeout) {
    conn->backoff = 0;
    return 0;
  }
  if (conn->backoff == 0) {
    conn->backoff = kFirstDelay;
    return kFirstDelay;
  }
  u64 delay = 2 * conn->backoff < kLongestDelay ? 2 * conn->backoff : kLongestDelay;
  conn->backoff = delay;
  return delay > kSecond ? delay + ZVRand() % kJitterValues : delay;
}

// Engine callbacks may fail the connection, but not free the engine they run in: the transport
// goes once the call has returned.
void EngineCallDoneLocked(APConn* conn) {
  conn->inEngineCall = 0;
  if (conn->state == APConnState_FAILED && conn->platform.engine) APConnCloseTransportLocked(conn);
}

// The open stream carrying a QUIC stream id; null when none does.
SysStream* OpenStreamOfId(APConn* conn, u64 streamId) {
  for (u64 i = 0; i < conn->streams.len; i++) {
    SysStream* s = StreamAt(conn, i);
    ZVMutexGuard lock(&s->object.mutex);
    if (s->open && s->quicStreamId >= 0 && (u64)s->quicStreamId == streamId) return s;
  }
  return nullptr;
}

// The control stream, while no session stream has taken it over.
bool IsControlStream(const APConn* conn, u64 streamId) {
  return (i64)streamId == conn->controlStreamId && !conn->controlHandedOver;
}

// Bytes of a session stream wait for the guest, who gives their credit back as it reads them.
// Control bytes are read in the same pump, and a message is at most a mebibyte: their credit goes
// back at once, as does that of bytes nobody will read.
int OnStreamBytes(APConn* conn, u64 streamId, const u8* bytes, u64 length, bool fin) {
  if (IsControlStream(conn, streamId)) {
    if (length &&
        !ZVAnyArrayInsert(&conn->controlRecv, 1, &gZVMemGPA, conn->controlRecv.len, bytes, length))
      return APConnFailfLocked(conn, ZVSysErr_NO_MEM, "control buffer OOM");
    if (fin) conn->controlEnded = 1;
    RTQuicConnExtendCredit(conn->platform.cnx, streamId, length);
    return 0;
  }
  SysStream* s = OpenStreamOfId(conn, streamId);
  if (!s) {
    RTQuicConnExtendCredit(conn->platform.cnx, streamId, length);
    return 0;
  }
  if (NetTransportStreamDeliver(s, bytes, length, false, fin)) return 0;
  return APConnFailfLocked(conn, ZVSysErr_NO_MEM, "stream recv OOM");
}

int APConnQuicCallback(RTQuicConn* cnx, u64 streamId, const u8* bytes, u64 length,
                       RTQuicEvent event, void* user, void*) {
  APConn* conn = (APConn*)user;
  if (!conn) RT_PANIC("Expect assertion failed: %s", "conn != NULL");
  if (conn->platform.cnx != cnx)
    RT_PANIC("Expect assertion failed: %s", "conn->platform.cnx == cnx");
  switch (event) {
  case RTQuicEvent_READY:
    // The back-off is settled when the connection ends, by how long it lasted.
    conn->reconnectAt = 0;
    conn->connected = 1;
    conn->connectedAt = SysClockMonotonic();
    if (conn->state == APConnState_CONNECTING) conn->state = APConnState_GREETING;
    APConnSignalSessionsLocked(conn);
    return 0;
  case RTQuicEvent_DATA:
  case RTQuicEvent_FIN:
    return OnStreamBytes(conn, streamId, bytes, length, event == RTQuicEvent_FIN);
  case RTQuicEvent_RESET:
  case RTQuicEvent_STOP_SENDING:
    // Without its control stream a login cannot go on.
    if (IsControlStream(conn, streamId) && conn->state != APConnState_READY)
      return APConnLoginFailedLocked(conn, ZVSysErr_CANCELED,
                                     event == RTQuicEvent_RESET ? "control stream reset"
                                                                : "control stream stopped");
    // What the stream holds unread is owed to the server no more.
    if (SysStream* s = OpenStreamOfId(conn, streamId))
      RTQuicConnExtendCredit(conn->platform.cnx, streamId, APConnStreamFail(s));
    return 0;
  case RTQuicEvent_CLOSE:
  case RTQuicEvent_APP_CLOSE:
  case RTQuicEvent_STATELESS_RESET:
    APConnNoteDisconnectLocked(conn);
    return 0;
  default:
    return 0;
  }
}

// The datagrams waiting on the socket go to the engine, up to kPacketsPerReceive. NONE or the
// failure.
i32 ReceiveLocked(APConn* conn) {
  u8 packet[kPacketSize];
  for (u32 i = 0; i < kPacketsPerReceive && conn->platform.engine && conn->platform.fd >= 0 &&
                  !conn->disconnected;
       i++) {
    ssize_t n = recv(conn->platform.fd, packet, sizeof packet, 0);
    if (n < 0) {
      int err = errno;
      if (err == EINTR) continue;
      if (err == EAGAIN || err == EWOULDBLOCK) return 0;
      if (!IsNetworkLoss(err))
        return APConnFailfLocked(conn, ZVSysErrOfErrno(err), "recv: %s", strerror(err));
      APConnNoteDisconnectLocked(conn);
      return 0;
    }
    if (n == 0) continue;
    conn->inEngineCall = 1;
    i32 r = RTQuicEngineIncomingPacket(conn->platform.engine, packet, (u64)n, PeerOf(conn),
                                       (const sockaddr*)conn->platform.localAddr.storage);
    EngineCallDoneLocked(conn);
    if (r != 0)
      return APConnFailfLocked(conn, ZVSysErr_IO_ERR, "RTQuicEngineIncomingPacket: %d", r);
    if (conn->state == APConnState_FAILED) return conn->errorCode;
  }
  return 0;
}

void APConnTimerCallback(SysThread*, void* data) {
  APConn* conn = (APConn*)data;
  ZVMutexGuard lock(&conn->mutex);
  conn->platform.timer = 0;
  APConnPumpLocked(conn);
}

void APConnSocketCallback(SysThreadIOWatcher* watcher, u32) {
  APConn* conn = (APConn*)((char*)watcher - offsetof(APConn, platform.watcher));
  ZVMutexGuard lock(&conn->mutex);
  APConnPumpLocked(conn);
}

// Resolution or the UDP socket failed: idle until the back-off has passed. Nothing is recorded.
void APConnConnectAttemptFailedLocked(APConn* conn) {
  APConnCloseTransportLocked(conn);
  conn->state = APConnState_IDLE;
  APConnSignalSessionsLocked(conn);
  conn->reconnectAt = APConnHasUsersLocked(conn) ? SysClockMonotonic() + NextDelayLocked(conn) : 0;
  APConnUpdateTimerLocked(conn);
}

// After the resolution: the socket, the engine, the watcher and the started client.
void ConnectResolvedLocked(APConn* conn, i32 error, const RTNetAddressInfo* entries, u32 count) {
  // An error recorded without a failure (a state save) does not stop the connection.
  if (conn->state == APConnState_FAILED) return;
  if (!APConnHasUsersLocked(conn)) {
    conn->started = 0;
    return;
  }
  if (error != 0 || !entries || count == 0) return APConnConnectAttemptFailedLocked(conn);
  SysNetTransportAddressSet(&conn->platform.peerAddr, entries[0].addr, entries[0].addrLen,
                            "peerAddrSize <= sizeof(conn->platform.peerAddr.storage)");
  int fd = -1;
  if (RTQuicSocketCreateConnected(&fd, &conn->platform.localAddr, PeerOf(conn)) != 0)
    return APConnConnectAttemptFailedLocked(conn);
  conn->platform.fd = fd;
  RTQuicEngine** engine = &conn->platform.engine;
  if (i32 r = RTQuicEngineCreate(engine, conn->rootCertPath.len ? conn->rootCertPath.ptr : nullptr))
    return (void)APConnFailfLocked(conn, r, "RTQuicEngineCreate");
  RTQuicEngineEnforceClientOnly(*engine, 1);
  RTQuicEngineSetDefaultHandshakeTimeout(*engine, kConnectionTimeout);
  RTQuicEngineSetDefaultIdleTimeout(*engine, kConnectionTimeout);
  if (i32 r = RTQuicConnCreateClient(&conn->platform.cnx, *engine, PeerOf(conn), conn->sni.ptr,
                                     kAlpn, APConnQuicCallback, conn))
    return (void)APConnFailfLocked(conn, r, "RTQuicConnCreateClient");
  if (!conn->ownerThread) RT_PANIC("Expect assertion failed: %s != NULL", "conn->ownerThread");
  conn->platform.watcher.fd = fd;
  conn->platform.watcher.callback = APConnSocketCallback;
  if (i32 r = SysThreadIOWatcherAdd(conn->ownerThread, &conn->platform.watcher, SysIOEvent_READ))
    return (void)APConnFailfLocked(conn, r, "SysThreadIOWatcherAdd");
  APConnUpdateTimerLocked(conn);
  if (i32 r = RTQuicConnStartClient(conn->platform.cnx))
    return (void)APConnFailfLocked(conn, ZVSysErr_IO_ERR, "RTQuicConnStartClient: %d", r);
  RTQuicConnSetKeepAlive(conn->platform.cnx, kDefaultKeepAlive);
  ResetAttemptLocked(conn);
  APConnPumpLocked(conn);
}

// The resolution's answer, on the owner.
void APConnResolveCallback(const char*, u64, u32, i32 error, const RTNetAddressInfo* entries,
                           u32 count, void* user) {
  APConn* conn = (APConn*)user;
  ZVMutexGuard lock(&conn->mutex);
  ConnectResolvedLocked(conn, error, entries, count);
}

// Starts an attempt: its resolution answers later, as a task. NONE or the failure.
i32 StartAttemptLocked(APConn* conn) {
  u32 port;
  if (!ParsePort(&conn->port, &port))
    return APConnFailfLocked(conn, ZVSysErr_INVALID, "invalid AP port %s", conn->port.ptr);
  conn->started = 1;
  ResetAttemptLocked(conn);
  i32 r = RTNetAddressInfoFetch(conn->host.ptr, conn->host.len, port, RTNetProtocol_UDP,
                                RTNetFamily_ANY, &gZVMemGPA, APConnResolveCallback, nullptr, conn);
  if (r == 0) return 0;
  conn->started = 0;
  return APConnFailfLocked(conn, r, "resolve %.*s", (int)conn->address.len, conn->address.ptr);
}

// The drive step; true when the pass ends with it.
bool DriveLocked(APConn* conn, i32* result) {
  *result = APConnDriveStateLocked(conn);
  // The server ends the control stream only when it is done with the client; what it said
  // before the end has been acted on now.
  if (conn->controlEnded) APConnNoteDisconnectLocked(conn);
  return *result || conn->disconnected;
}

// One pass; true when the pump goes on with another.
bool PassLocked(APConn* conn, i32* result) {
  *result = 0;
  if (conn->disconnected && conn->platform.engine) APConnCloseTransportLocked(conn);
  if (conn->errorCode && conn->state == APConnState_FAILED) {
    *result = conn->errorCode;
    return false;
  }
  if (!conn->started) {
    if (!APConnHasUsersLocked(conn)) {
      // Nobody waits for the reconnection: a time kept here would wake the timer for ever.
      conn->reconnectAt = 0;
      return false;
    }
    if (conn->reconnectAt) {
      if (SysClockMonotonic() < conn->reconnectAt) return false;
      conn->reconnectAt = 0;
    }
    if ((*result = StartAttemptLocked(conn))) return false;
  }
  if ((*result = ReceiveLocked(conn))) return true;
  if (conn->disconnected) return true;
  if (DriveLocked(conn, result)) return true;
  if ((*result = APConnFlushSendQueueLocked(conn)) || conn->disconnected) return true;
  // After the flush, which runs the engine's timers: a loss of the connection comes first.
  if (conn->loginDeadline && SysClockMonotonic() >= conn->loginDeadline) {
    *result = APConnLoginFailedLocked(conn, ZVSysErr_TIMEOUT, "login timed out");
    return true;
  }
  return DriveLocked(conn, result);
}

void ReleaseSocketHereLocked(APConn* conn, int fd) {
  if (conn->platform.watcher.active && conn->platform.watcher.fd == fd)
    SysThreadIOWatcherRemove(conn->ownerThread, &conn->platform.watcher);
  if (fd >= 0) close(fd);
}

void ReleaseSocketTask(SysThread*, u64 connBits, u64 fd, u64, u64) {
  APConn* conn = (APConn*)(uintptr_t)connBits;
  ZVMutexGuard lock(&conn->mutex);
  ReleaseSocketHereLocked(conn, (int)(i64)fd);
}

void APConnOwnerTask(SysThread*, u64 connBits, u64, u64, u64) {
  APConn* conn = (APConn*)(uintptr_t)connBits;
  ZVMutexGuard lock(&conn->mutex);
  APConnPumpLocked(conn);
}

// The connection closes once the server has taken every byte and end the streams sent (each end
// acknowledged and answered by the server's), or has taken none of it for the connection's
// time-out; a new user keeps it. After a pump, on the owner; true when the close went out.
bool CloseWhenTakenLocked(APConn* conn) {
  if (APConnHasUsersLocked(conn) || !conn->platform.cnx || conn->disconnected) {
    conn->closeBy = 0;
    return false;
  }
  u64 owed = RTQuicConnOwed(conn->platform.cnx);
  // QUIC's owed falls as the server acknowledges: no count of its own is needed.
  if (NetLingerWaitGoesOn(&conn->closeWait, owed, 0, SysClockMonotonic(), kConnectionTimeout)) {
    conn->closeBy = NetLingerWaitNextLook(&conn->closeWait, kConnectionTimeout);
    return false;
  }
  conn->closeBy = 0;
  APConnSendCloseLocked(conn);
  return true;
}

// The close of the last user's request, on the owner: the server takes what the streams sent
// first, for as long as it keeps taking it, then the close goes out, and a later pump takes the
// transport down.
void CloseRequestLocked(APConn* conn) {
  if (APConnHasUsersLocked(conn)) return;
  if (conn->platform.cnx && !conn->disconnected && !conn->closeBy) {
    u64 now = SysClockMonotonic();
    NetLingerWaitStart(&conn->closeWait, RTQuicConnOwed(conn->platform.cnx), 0, now);
    conn->closeBy = NetLingerWaitNextLook(&conn->closeWait, kConnectionTimeout);
  }
  APConnPumpLocked(conn);
}

void APConnCloseTask(SysThread*, u64 connBits, u64, u64, u64) {
  APConn* conn = (APConn*)(uintptr_t)connBits;
  ZVMutexGuard lock(&conn->mutex);
  CloseRequestLocked(conn);
}

} // namespace

bool APConnHasUsersLocked(const APConn* conn) {
  return conn->sessions.len != 0 || conn->streams.len != 0;
}

void APConnSignalSessionsLocked(APConn* conn) {
  i32 state = conn->state;
  bool loggingIn = state == APConnState_AWAITING_INPUT || state == APConnState_REGISTERING ||
                   state == APConnState_READY;
  u32 set =
      (state == APConnState_READY ? (u32)ZVSysNetSessionSignal_READY : 0u) |
      (conn->connected && !conn->disconnected && loggingIn ? (u32)ZVSysNetSessionSignal_REACHABLE
                                                           : 0u);
  for (u64 i = 0; i < conn->sessions.len; i++) {
    SysNetSession* session = ((SysNetSession**)conn->sessions.ptr)[i];
    SysObjectUpdateState(&session->object, kSessionBits & ~set, set, 0);
  }
}

u64 APConnStreamFail(SysStream* stream) {
  u64 uncredited;
  {
    ZVMutexGuard lock(&stream->object.mutex);
    if (!stream->open) return 0;
    stream->open = 0;
    stream->failed = 1;
    stream->readEnded = 1;
    uncredited = NetTransportStreamTakeCreditLocked(stream);
  }
  // Bytes already received stay readable.
  SysObjectUpdateState(&stream->object, ZVSysStreamSignal_WRITABLE,
                       ZVSysStreamSignal_WRITE_CLOSED | ZVSysStreamSignal_READ_CLOSED, 0);
  return uncredited;
}

void APConnNoteDisconnectLocked(APConn* conn) {
  if (conn->disconnected) return;
  conn->disconnected = 1;
  for (u64 i = 0; i < conn->streams.len; i++)
    APConnStreamFail(StreamAt(conn, i));
  if (conn->state == APConnState_FAILED) return APConnSignalSessionsLocked(conn);
  conn->reconnectAt = APConnHasUsersLocked(conn) ? SysClockMonotonic() + NextDelayLocked(conn) : 0;
  bool awaitingInput = conn->state == APConnState_AWAITING_INPUT &&
                       (conn->codeNeeded || conn->challenge.len || conn->promptPending ||
                        conn->authState.email.len == 0);
  if (!awaitingInput) {
    ZVMemFree(&gZVMemGPA, conn->challenge.ptr);
    ZVMemFree(&gZVMemGPA, conn->enteredCode.ptr);
    conn->challenge = conn->enteredCode = {};
    conn->challengeOffered = conn->codeNeeded = conn->inputAvailable = 0;
    conn->state = APConnState_IDLE;
  }
  APConnSignalSessionsLocked(conn);
}

i32 APConnFlushSendQueueLocked(APConn* conn) {
  if (!conn->platform.engine || conn->platform.fd < 0) return 0;
  u8 packet[kPacketSize];
  for (u32 i = 0; i < kPacketsPerFlush; i++) {
    u64 length = 0;
    conn->inEngineCall = 1;
    i32 r = RTQuicEnginePrepareNextPacket(conn->platform.engine, packet, sizeof packet, &length);
    EngineCallDoneLocked(conn);
    if (r != 0)
      return APConnFailfLocked(conn, ZVSysErr_IO_ERR, "RTQuicEnginePrepareNextPacket: %d", r);
    if (conn->state == APConnState_FAILED) return conn->errorCode;
    if (length == 0) return 0;
    ssize_t sent;
    do {
      sent = send(conn->platform.fd, packet, length, 0);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) {
      int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK) return 0; // the engine sends again what was lost
      if (!IsNetworkLoss(err))
        return APConnFailfLocked(conn, ZVSysErrOfErrno(err), "send: %s", strerror(err));
      APConnNoteDisconnectLocked(conn);
      return 0;
    }
    if ((u64)sent != length)
      return APConnFailfLocked(conn, ZVSysErr_IO_ERR, "short UDP send (%zd/%zu)", sent,
                               (size_t)length);
  }
  return 0;
}

void APConnUpdateTimerLocked(APConn* conn) {
  SysThread* owner = conn->ownerThread;
  if (owner && (conn->platform.engine || conn->reconnectAt)) {
    u64 now = SysClockMonotonic();
    u64 delay = kTimerCap;
    if (conn->platform.engine)
      delay = RTQuicEngineWakeDelayMicros(conn->platform.engine, now + kTimerCap);
    for (u64 at : {conn->reconnectAt, conn->closeBy, conn->loginDeadline}) {
      if (!at) continue;
      u64 left = at > now ? at - now : 0;
      if (left < delay) delay = left;
    }
    u64 deadline = now + delay;
    if (conn->platform.timer && SysThreadTimerUpdate(owner, conn->platform.timer, deadline, 0) == 0)
      return;
    conn->platform.timer = SysThreadTimerStart(owner, deadline, 0, APConnTimerCallback, conn);
    if (!conn->platform.timer) APConnFailfLocked(conn, ZVSysErr_NO_MEM, "SysThreadTimerStart");
    return;
  }
  if (conn->platform.timer) SysThreadTimerCancel(owner, conn->platform.timer);
  conn->platform.timer = 0;
}

void APConnCloseTransportLocked(APConn* conn) {
  // The connection record first: it silences the engine's events.
  RTQuicConnFree(conn->platform.cnx);
  conn->platform.cnx = nullptr;
  RTQuicEngineFree(conn->platform.engine);
  conn->platform.engine = nullptr;
  int fd = conn->platform.fd;
  conn->platform.fd = -1;
  if (OnOwner(conn)) {
    ReleaseSocketHereLocked(conn, fd);
    if (!APConnHasUsersLocked(conn) && !conn->reconnectAt && conn->platform.timer) {
      SysThreadTimerCancel(conn->ownerThread, conn->platform.timer);
      conn->platform.timer = 0;
    }
  } else if (fd >= 0 && !SysThreadPostTask(conn->ownerThread, ReleaseSocketTask,
                                           (u64)(uintptr_t)conn, (u64)(i64)fd, 0, 0)) {
    // The owner has stopped: its loop turns no more, and its timers went with it.
    conn->platform.timer = 0;
    ReleaseSocketHereLocked(conn, fd);
  }
  conn->closeSent = conn->started = conn->connected = 0;
  conn->helloSent = conn->controlHandedOver = conn->controlEnded = 0;
  conn->controlStreamId = -1;
  conn->nextStreamId = 0;
  conn->loginDeadline = 0;
  // Half a message of a lost connection must not prefix the next connection's first reply (whole
  // ones were acted on before the loss).
  conn->controlRecv.len = 0;
  APConnSignalSessionsLocked(conn);
}

void APConnSendCloseLocked(APConn* conn) {
  if (!conn->closeSent) {
    if (i32 r = RTQuicConnClose(conn->platform.cnx, 0))
      return (void)APConnFailfLocked(conn, ZVSysErr_IO_ERR, "RTQuicConnClose: %d", r);
    conn->closeSent = 1;
  }
  APConnFlushSendQueueLocked(conn);
}

i32 APConnFailfLocked(APConn* conn, i32 code, const char* format, ...) {
  va_list args;
  va_start(args, format);
  RecordErrorv(conn, code, format, args);
  va_end(args);
  conn->state = APConnState_FAILED;
  // The transport is gone for good: no stream carries data any more.
  for (u64 i = 0; i < conn->streams.len; i++)
    APConnStreamFail(StreamAt(conn, i));
  if (conn->inEngineCall)
    APConnSignalSessionsLocked(conn); // the transport goes once the engine call returns
  else
    APConnCloseTransportLocked(conn);
  return conn->errorCode;
}

i32 APConnLoginFailedLocked(APConn* conn, i32 code, const char* message) {
  if (APConnHasUsersLocked(conn)) return APConnFailfLocked(conn, code, "%s", message);
  APConnNoteDisconnectLocked(conn);
  return 0;
}

i32 APConnSetErrorfLocked(APConn* conn, i32 code, const char* format, ...) {
  va_list args;
  va_start(args, format);
  RecordErrorv(conn, code, format, args);
  va_end(args);
  return conn->errorCode;
}

i32 APConnPumpLocked(APConn* conn) {
  i32 result = 0;
  for (u32 pass = 0; pass < kPassesPerPump && PassLocked(conn, &result); pass++) {
  }
  // Once the close is out, one more pass takes the transport down.
  if (conn->closeBy && CloseWhenTakenLocked(conn)) PassLocked(conn, &result);
  if (conn->platform.watcher.active)
    SysThreadIOWatcherUpdate(conn->ownerThread, &conn->platform.watcher, SysIOEvent_READ);
  APConnUpdateTimerLocked(conn);
  return result;
}

i32 APConnRequestPump(APConn* conn) {
  if (!conn->ownerThread) return ZVSysErr_NOT_SUPPORTED;
  if (OnOwner(conn)) {
    ZVMutexGuard lock(&conn->mutex);
    return APConnPumpLocked(conn);
  }
  if (APConnPostPump(conn)) return 0;
  ZVMutexGuard lock(&conn->mutex);
  return APConnFailfLocked(conn, ZVSysErr_CANCELED, "owner thread stopped");
}

bool APConnPostPump(APConn* conn) {
  return SysThreadPostTask(conn->ownerThread, APConnOwnerTask, (u64)(uintptr_t)conn, 0, 0, 0);
}

void APConnRequestClose(APConn* conn) {
  if (OnOwner(conn)) {
    ZVMutexGuard lock(&conn->mutex);
    return CloseRequestLocked(conn);
  }
  if (SysThreadPostTask(conn->ownerThread, APConnCloseTask, (u64)(uintptr_t)conn, 0, 0, 0)) return;
  ZVMutexGuard lock(&conn->mutex);
  APConnFailfLocked(conn, ZVSysErr_CANCELED, "owner thread stopped");
}

i32 SysAPConnKick(APConn* conn) {
  if (!conn) return ZVSysErr_INVALID;
  return APConnRequestPump(conn);
}

} // namespace zv
