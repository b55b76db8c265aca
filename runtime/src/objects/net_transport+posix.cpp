// Network transports on the platform's sockets: the address, the resolution and the connect, the
// socket's watcher on the owner's run loop, plain TCP and UDP reads and writes, and the datagrams
// and root-certificate file of QUIC.
//
// The watcher and the timer belong to the owner's thread: they are added, changed and removed
// only there. Other threads post the change to the owner with a reference on the transport; once
// the owner has ended its loop turns no more, and what is left of the socket is released where
// the close happens.
#include "objects/net_transport.h"

#include "io+posix.h"
#include "net_addr+posix.h"
#include "objects/stream.h"
#include "rt_panic.h"
#include "thread.h"
#include "timer.h"
#include "zv/err.h"
#include "zv/write_all.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zv {

namespace {

constexpr u64 kPortDigitsMax = 15;
// What a lingering plain TCP transport reads and drops in one pump: at most a mebibyte.
constexpr u64 kDrainReadSize = 16384;
constexpr u32 kDrainReadsPerPump = 64;

bool HasPrefix(const u8* bytes, u64 length, const char* prefix) {
  u64 n = strlen(prefix);
  return length >= n && memcmp(bytes, prefix, n) == 0;
}

// Host and port of "host:port" or "[host]:port"; INVALID when malformed.
i32 SplitHostPort(const u8* rest, u64 length, u64* hostAt, u64* hostLen, u64* portAt) {
  if (length == 0) return ZVSysErr_INVALID;
  if (rest[0] == '[') {
    const u8* close = (const u8*)memchr(rest, ']', length);
    if (!close) return ZVSysErr_INVALID;
    u64 end = (u64)(close - rest);
    if (end == 1 || end + 1 == length || rest[end + 1] != ':' || end + 2 == length)
      return ZVSysErr_INVALID;
    *hostAt = 1;
    *hostLen = end - 1;
    *portAt = end + 2;
    return 0;
  }
  u64 colon = length;
  u32 colons = 0;
  for (u64 i = 0; i < length; i++) {
    if (rest[i] != ':') continue;
    colon = i;
    colons++;
  }
  if (colons != 1 || colon == 0 || colon + 1 == length) return ZVSysErr_INVALID;
  *hostAt = 0;
  *hostLen = colon;
  *portAt = colon + 1;
  return 0;
}

// 1 to 15 decimal digits whose value fits in 32 bits.
bool ParsePort(const ZVStr* text, u32* port) {
  if (text->len == 0 || text->len > kPortDigitsMax) return false;
  u64 value = 0;
  for (u64 i = 0; i < text->len; i++) {
    char c = text->ptr[i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (u64)(c - '0');
  }
  if (value > U32_MAX) return false;
  *port = (u32)value;
  return true;
}

SysNetTransport* TransportOfWatcher(SysThreadIOWatcher* watcher) {
  return (SysNetTransport*)((char*)watcher - offsetof(SysNetTransport, watcher));
}

void NetTransportSocketCallback(SysThreadIOWatcher* watcher, u32 events);

// On the owner, under the lock.
void ReleaseSocketHereLocked(SysNetTransport* t) {
  NetTransportCancelTimerLocked(t);
  SysThreadIOWatcherRemove(t->ownerThread, &t->watcher);
  if (t->platform.socket >= 0) close(t->platform.socket);
  t->platform.socket = -1;
}

void ReleaseSocketTask(SysThread*, u64 transport, u64, u64, u64) {
  SysNetTransport* t = (SysNetTransport*)(uintptr_t)transport;
  {
    ZVMutexGuard lock(&t->object.mutex);
    ReleaseSocketHereLocked(t);
  }
  SysObjectRelease(&t->object);
}

void WatchHereLocked(SysNetTransport* t, u32 add, u32 drop) {
  SysThreadIOWatcherChange(t->ownerThread, &t->watcher, add, drop);
}

void WatchTask(SysThread*, u64 transport, u64 events, u64, u64) {
  SysNetTransport* t = (SysNetTransport*)(uintptr_t)transport;
  {
    ZVMutexGuard lock(&t->object.mutex);
    if (!t->closed) WatchHereLocked(t, (u32)events, 0);
  }
  SysObjectRelease(&t->object);
}

void NetTransportOwnerTask(SysThread*, u64 transport, u64, u64, u64) {
  SysNetTransport* t = (SysNetTransport*)(uintptr_t)transport;
  SysNetTransportPump(t);
  SysObjectRelease(&t->object);
}

void NetTransportTimerCallback(SysThread*, void* data) {
  SysNetTransport* t = (SysNetTransport*)data;
  // A timer is cancelled before its transport can go; the reference covers the pump that follows.
  SysObjectRetain(&t->object);
  {
    ZVMutexGuard lock(&t->object.mutex);
    t->timer = 0;
  }
  SysNetTransportPump(t);
  SysObjectRelease(&t->object);
}

// Posts fn(transport, a) to the owner with a reference on the transport, which the task drops;
// false, with nothing posted or kept, when the owner has ended.
bool PostToOwner(SysNetTransport* t, SysTaskFn fn, u64 a) {
  SysObjectRetain(&t->object);
  if (SysThreadPostTask(t->ownerThread, fn, (u64)(uintptr_t)t, a, 0, 0)) return true;
  SysObjectRelease(&t->object);
  return false;
}

// Fails the transport from outside its lock.
void FailAndFlush(SysNetTransport* t) {
  {
    ZVMutexGuard lock(&t->object.mutex);
    SysNetTransportFailLocked(t);
  }
  SysNetTransportFlushSignals(t);
}

// A non-blocking socket of the peer's family, connecting; 0 or the error that fails the
// transport.
i32 ConnectPlainLocked(SysNetTransport* t) {
  bool tcp = t->platform.kind == SysNetTransportKind_TCP;
  const sockaddr* peer = (const sockaddr*)t->platform.addr.storage;
  int fd = socket(peer->sa_family, tcp ? SOCK_STREAM : SOCK_DGRAM, tcp ? IPPROTO_TCP : IPPROTO_UDP);
  if (fd < 0) return ZVSysErrOfErrno(errno);
  i32 r = IoPosixFdSetCloseOnExec(fd);
  if (r == 0) r = IoPosixFdSetNonBlocking(fd);
  if (r == 0) r = IoPosixDisableSigPipe(fd);
  bool connectedNow = false;
  if (r == 0) {
    if (connect(fd, peer, t->platform.addr.len) == 0)
      connectedNow = true;
    else if (errno != EINPROGRESS && errno != EINTR) // interrupted, it goes on in the background
      r = ZVSysErrOfErrno(errno);
  }
  if (r != 0) {
    close(fd);
    return r;
  }
  t->platform.socket = fd;
  if (i32 added = NetTransportInstallRunloopLocked(t)) {
    close(fd);
    t->platform.socket = -1;
    return added;
  }
  t->connected = connectedNow || !tcp;
  t->ready = t->closed = t->failed = 0;
  return 0;
}

// Connects to the first address of the answer.
void ConnectResolvedLocked(SysNetTransport* t, i32 error, const RTNetAddressInfo* entries,
                           u32 count) {
  if (t->closed || t->failed) return; // closed by its holder meanwhile: the answer is late
  // An owner that ended before the answer ran (it runs among the owner's last tasks) turns its
  // run loop no more: a socket watched there would never connect or signal.
  if (t->ownerThread->state.load() == SysThreadState_EXITED) return SysNetTransportFailLocked(t);
  if (error != 0 || !entries || count == 0) return SysNetTransportFailLocked(t);
  SysNetTransportAddressSet(&t->platform.addr, entries[0].addr, entries[0].addrLen,
                            "peerAddrSize <= sizeof(transport->platform.addr.storage)");
  bool quic = t->platform.kind == SysNetTransportKind_QUIC;
  if ((quic ? NetTransportConnectQuicLocked(t) : ConnectPlainLocked(t)) != 0)
    return SysNetTransportFailLocked(t);
  if (t->connected && !SysNetTransportIsSecure(t)) NetTransportBecomeReadyLocked(t);
  // QUIC sends its first packets; TLS and DTLS on a connected socket begin their handshake. An
  // error has failed the transport.
  NetTransportPumpLocked(t);
}

// The resolution's answer, on the owner.
void NetTransportResolveCallback(const char*, u64, u32, i32 error, const RTNetAddressInfo* entries,
                                 u32 count, void* user) {
  SysNetTransport* t = (SysNetTransport*)user;
  {
    ZVMutexGuard lock(&t->object.mutex);
    ConnectResolvedLocked(t, error, entries, count);
  }
  SysNetTransportFlushSignals(t);
  SysObjectRelease(&t->object); // the request's
}

// The owner ended before the answer came: nobody will connect the transport, so it fails (a
// holder elsewhere sees it closed) and the request's reference goes. On a pool worker.
void NetTransportResolveDropped(void* user) {
  SysNetTransport* t = (SysNetTransport*)user;
  FailAndFlush(t);
  SysObjectRelease(&t->object);
}

i32 StartResolutionLocked(SysNetTransport* t) {
  u32 port;
  if (!ParsePort(&t->port, &port)) {
    SysNetTransportFailLocked(t);
    return ZVSysErr_INVALID;
  }
  t->resolveStarted = 1;
  t->ready = t->closed = t->failed = 0;
  SysObjectRetain(&t->object);
  i32 protocol =
      t->platform.kind == SysNetTransportKind_TCP ? RTNetProtocol_TCP : RTNetProtocol_UDP;
  i32 r =
      RTNetAddressInfoFetch(t->host.ptr, t->host.len, port, protocol, RTNetFamily_ANY, &gZVMemGPA,
                            NetTransportResolveCallback, NetTransportResolveDropped, t);
  if (r == 0) return 0;
  SysObjectRelease(&t->object);
  t->resolveStarted = 0;
  SysNetTransportFailLocked(t);
  return r;
}

// One datagram: received into the iovecs (cut to fit), or sent from all of them. Nothing for no
// room or no bytes.
i64 NetTransportUdpTransfer(int fd, const ZVSysIoVec* iovecs, i64 count, bool send) {
  if (count <= 0 || IoPosixIovecTotalSize(iovecs, count) == 0) return 0;
  msghdr msg = {};
  msg.msg_iov = (iovec*)iovecs; // {pointer, length}, as the guest's records
  msg.msg_iovlen = (size_t)count;
  ssize_t n;
  do {
    n = send ? sendmsg(fd, &msg, 0) : recvmsg(fd, &msg, 0);
  } while (n < 0 && errno == EINTR);
  if (n >= 0) return n;
  switch (errno) {
  case EAGAIN:
    return ZVSysErr_AGAIN;
  case EPIPE:
  case ECONNREFUSED:
  case ECONNRESET:
  case ECONNABORTED:
    return ZVSysErr_CANCELED;
  default:
    return ZVSysErr_IO_ERR;
  }
}

static_assert(sizeof(iovec) == sizeof(ZVSysIoVec) && offsetof(iovec, iov_len) == 8,
              "guest iovecs are handed to the kernel as they are");

// Readiness was not there: the signal goes, and the watcher looks again.
void AwaitLocked(SysNetTransport* t, SysStream* stream, u32 signal) {
  SysObjectUpdateState(&stream->object, signal, 0, 0);
  NetTransportWatchLocked(t, signal);
}

// The stream may move data: open, and not closed at this end.
i32 CheckStreamOpen(SysStream* stream) {
  ZVMutexGuard lock(&stream->object.mutex);
  if (stream->detached || stream->writeClosed) return ZVSysErr_CANCELED;
  return stream->open ? 0 : ZVSysErr_AGAIN;
}

// Under the lock: QUIC datagrams go to the pump; a TCP connect completes as writability; TLS and
// DTLS move on; a plain stream learns it may read or write.
void OnSocketEventsLocked(SysNetTransport* t, u32 events) {
  if (t->lingering) {
    NetTransportPumpLocked(t);
    return;
  }
  if (t->closed || t->failed) return WatchHereLocked(t, 0, SysIOEvent_READ | SysIOEvent_WRITE);
  if (t->platform.kind == SysNetTransportKind_QUIC) {
    NetTransportPumpLocked(t);
    return;
  }
  if (t->platform.kind == SysNetTransportKind_TCP && !t->connected) {
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(t->platform.socket, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) return NetTransportCloseAfterIOLocked(t);
    t->connected = 1;
    if (!SysNetTransportIsSecure(t) && !t->ready) NetTransportBecomeReadyLocked(t);
  }
  if (SysNetTransportIsSecure(t)) {
    // The TLS pump sets the watcher's interest itself.
    if (NetTransportTLSPumpLocked(t) != 0) NetTransportCloseAfterIOLocked(t);
    return;
  }
  if (t->ready && t->streams.count != 0)
    SysObjectUpdateState(&t->streams.ptr[0]->object, 0, events, 0);
  // Interest ends when the event fires (a socket is nearly always writable): a read or write
  // that meets AGAIN renews it, and so does a stream that opens.
  WatchHereLocked(t, 0, events);
}

// The socket's watcher, on the owner.
void NetTransportSocketCallback(SysThreadIOWatcher* watcher, u32 events) {
  SysNetTransport* t = TransportOfWatcher(watcher);
  {
    ZVMutexGuard lock(&t->object.mutex);
    OnSocketEventsLocked(t, events);
  }
  SysNetTransportFlushSignals(t);
}

} // namespace

i32 NetTransportPumpLocked(SysNetTransport* t) {
  i32 r = 0;
  bool quic = t->platform.kind == SysNetTransportKind_QUIC;
  if (t->lingering) {
    r = quic                         ? NetTransportQuicPumpLocked(t)
        : SysNetTransportIsSecure(t) ? NetTransportTLSDrainLocked(t)
                                     : NetTransportPlainDrainLocked(t);
    if (r != 0) SysNetTransportFailLocked(t);
  } else if (t->closed || t->failed) {
    // Nothing moves any more.
  } else if (!t->resolveStarted) {
    r = StartResolutionLocked(t);
  } else if (t->platform.kind == SysNetTransportKind_QUIC) {
    r = NetTransportQuicPumpLocked(t);
  } else if (SysNetTransportIsSecure(t)) {
    r = NetTransportTLSPumpLocked(t);
    if (r != 0) SysNetTransportFailLocked(t);
  }
  // QUIC always reads its socket (the TLS pump sets its own interest, plain sockets need none);
  // off the owner, the owner's own pump comes next.
  bool quicLive = quic && (!t->closed || t->lingering) && !t->failed;
  if (quicLive && SysThreadCurrent() == t->ownerThread) WatchHereLocked(t, SysIOEvent_READ, 0);
  // The TLS pump sets the timer for its handshake itself.
  if (quic) NetTransportUpdateTimerLocked(t);
  if (t->lingering) NetTransportLingerCheckLocked(t);
  return r;
}

void NetTransportShutSendingLocked(SysNetTransport* t) {
  if (t->platform.kind != SysNetTransportKind_TCP || t->platform.socket < 0 || !t->connected ||
      t->sendShut)
    return;
  // A peer that has reset the connection meanwhile shows at the next read.
  shutdown(t->platform.socket, SHUT_WR);
  t->sendShut = 1;
}

i32 NetTransportPlainDrainLocked(SysNetTransport* t) {
  u8 bytes[kDrainReadSize];
  for (u32 i = 0; i < kDrainReadsPerPump; i++) {
    ssize_t n = recv(t->platform.socket, bytes, sizeof bytes, MSG_DONTWAIT);
    if (n > 0 || (n < 0 && errno == EINTR)) continue;
    if (n < 0 && errno == EAGAIN) break;
    SysNetTransportFailLocked(t); // the peer's end, or a reset
    return 0;
  }
  // Bounded per pump: a peer that keeps sending is read on at the next readable event.
  if (SysThreadCurrent() == t->ownerThread) WatchHereLocked(t, SysIOEvent_READ, SysIOEvent_WRITE);
  return 0;
}

bool NetTransportPostPump(SysNetTransport* t) {
  return PostToOwner(t, NetTransportOwnerTask, 0);
}

i32 NetTransportInstallRunloopLocked(SysNetTransport* t) {
  if (t->platform.socket < 0 || t->watcher.active) return 0;
  if (!t->ownerThread) RT_PANIC("Expect assertion failed: %s != NULL", "transport->ownerThread");
  t->watcher.fd = t->platform.socket;
  t->watcher.callback = NetTransportSocketCallback;
  // QUIC reads datagrams; a TCP connect completes as writability, and a plain stream learns it
  // may write.
  bool quic = t->platform.kind == SysNetTransportKind_QUIC;
  u32 events = quic ? SysIOEvent_READ : SysIOEvent_READ | SysIOEvent_WRITE;
  if (i32 r = SysThreadIOWatcherAdd(t->ownerThread, &t->watcher, events)) return r;
  if (quic) NetTransportUpdateTimerLocked(t);
  return 0;
}

i32 NetTransportQuicEngineCreate(SysNetTransport* t, RTQuicEngine** out) {
  if (t->rootCerts.len == 0) return RTQuicEngineCreate(out, t->testRootCert);
  // The engine reads its roots from a file: a private one, gone again once the engine is made.
  char path[] = "/tmp/zv-nettransport-cert-XXXXXX";
  int fd = mkostemp(path, O_CLOEXEC);
  if (fd < 0) return ZVSysErrOfErrno(errno);
  i32 r = ZVWriteAll(fd, t->rootCerts.ptr, t->rootCerts.len);
  if (close(fd) != 0 && r == 0) r = ZVSysErrOfErrno(errno);
  if (r == 0) r = RTQuicEngineCreate(out, path);
  unlink(path);
  return r;
}

i64 NetTransportDatagramReceive(int socket, u8* buffer, u64 size) {
  ssize_t n;
  do {
    n = recv(socket, buffer, size, 0);
  } while (n < 0 && errno == EINTR);
  if (n >= 0) return n;
  if (errno == EAGAIN) return ZVSysErr_AGAIN;
  if (errno == ECONNREFUSED) return ZVSysErr_CANCELED;
  return ZVSysErrOfErrno(errno);
}

i64 NetTransportDatagramSend(int socket, const u8* bytes, u64 length) {
  ssize_t n;
  do {
    n = send(socket, bytes, length, 0);
  } while (n < 0 && errno == EINTR);
  if (n >= 0) return n;
  return errno == EAGAIN ? (i64)ZVSysErr_AGAIN : (i64)ZVSysErrOfErrno(errno);
}

u64 NetTransportSocketUnacked(int socket) {
  int held = 0;
  if (socket < 0 || ioctl(socket, SIOCOUTQ, &held) != 0 || held < 0) return 0;
  return (u64)held;
}

u64 NetTransportSocketAcked(int socket) {
  tcp_info info = {};
  socklen_t length = sizeof info;
  if (socket < 0 || getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
      length < offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked)
    return 0;
  return info.tcpi_bytes_acked;
}

i32 SysNetTransportOpenPlatform(SysNetTransport* t, const u8* address, u64 length) {
  const char* testRoot = getenv("ZV_QUIC_TEST_ROOT_CERT");
  t->testRootCert = testRoot && testRoot[0] ? testRoot : nullptr;
  u64 skip;
  if (HasPrefix(address, length, "quic:")) {
    t->platform.kind = SysNetTransportKind_QUIC;
    skip = 5;
  } else if (HasPrefix(address, length, "tcp:")) {
    t->platform.kind = SysNetTransportKind_TCP;
    skip = 4;
  } else if (HasPrefix(address, length, "udp:")) {
    t->platform.kind = SysNetTransportKind_UDP;
    skip = 4;
  } else {
    return ZVSysErr_NOT_SUPPORTED;
  }
  const u8* rest = address + skip;
  u64 hostAt, hostLen, portAt;
  if (i32 r = SplitHostPort(rest, length - skip, &hostAt, &hostLen, &portAt)) return r;
  t->host = ZVStrFromSlice(&gZVMemGPA, rest + hostAt, hostLen);
  t->port = ZVStrFromSlice(&gZVMemGPA, rest + portAt, length - skip - portAt);
  if (!t->host.ptr || !t->port.ptr) return ZVSysErr_NO_MEM;
  return 0;
}

i32 SysNetTransportPump(SysNetTransport* t) {
  i32 r;
  {
    ZVMutexGuard lock(&t->object.mutex);
    r = NetTransportPumpLocked(t);
  }
  SysNetTransportFlushSignals(t);
  return r;
}

i32 SysNetTransportKick(SysNetTransport* t) {
  if (SysThreadCurrent() == t->ownerThread) return SysNetTransportPump(t);
  if (PostToOwner(t, NetTransportOwnerTask, 0)) return 0;
  FailAndFlush(t);
  return ZVSysErr_CANCELED;
}

void NetTransportArmTimerLocked(SysNetTransport* t, u64 deadline) {
  if (t->timer && SysThreadTimerUpdate(t->ownerThread, t->timer, deadline, 0) == 0) return;
  t->timer = SysThreadTimerStart(t->ownerThread, deadline, 0, NetTransportTimerCallback, t);
  if (!t->timer) SysNetTransportFailLocked(t);
}

void NetTransportCancelTimerLocked(SysNetTransport* t) {
  if (t->timer) SysThreadTimerCancel(t->ownerThread, t->timer);
  t->timer = 0;
}

void NetTransportWatchLocked(SysNetTransport* t, u32 events) {
  if (SysThreadCurrent() == t->ownerThread) return WatchHereLocked(t, events, 0);
  // An owner that has ended turns its run loop no more; there is nothing left to watch.
  PostToOwner(t, WatchTask, events);
}

void SysNetTransportCloseTransportLocked(SysNetTransport* t) {
  // The connection record first: it silences the engine's events.
  RTQuicConnFree(t->platform.conn);
  t->platform.conn = nullptr;
  NetTransportTLSFreeLocked(t);
  RTQuicEngineFree(t->platform.engine);
  t->platform.engine = nullptr;
  t->closed = 1;
  t->connected = 0;
  t->ready = 0;
  SysNetTransportQueueSignalsLocked(t, ZVSysNetTransportSignal_READY,
                                    ZVSysNetTransportSignal_CLOSED);
  if (t->platform.socket < 0 && !t->watcher.active && !t->timer) return;
  if (SysThreadCurrent() == t->ownerThread) return ReleaseSocketHereLocked(t);
  if (PostToOwner(t, ReleaseSocketTask, 0)) return;
  // The owner has ended: its loop fires no watcher or timer any more, and nothing else can run
  // there.
  t->timer = 0;
  ReleaseSocketHereLocked(t);
}

i64 NetTransportSocketRead(SysThread* th, SysNetTransport* t, SysStream* stream,
                           const ZVSysIoVec* iovecs, i64 count) {
  // Before the socket is connected there is nothing to read, and a read must not end the
  // transport.
  if (i32 r = CheckStreamOpen(stream)) return r == ZVSysErr_CANCELED ? 0 : r;
  i64 n;
  bool ended = false;
  {
    // Under the lock, so that a close on another thread cannot hand the descriptor's number to
    // a new file in between.
    ZVMutexGuard lock(&t->object.mutex);
    if (t->platform.socket < 0) return 0;
    bool tcp = t->platform.kind == SysNetTransportKind_TCP;
    n = tcp ? IoPosixReadv(th, t->platform.socket, iovecs, count)
            : NetTransportUdpTransfer(t->platform.socket, iovecs, count, false);
    if (n > 0) {
      stream->received.fetch_add((u64)n);
      stream->read.fetch_add((u64)n);
    } else if (n == ZVSysErr_AGAIN) {
      AwaitLocked(t, stream, ZVSysStreamSignal_READABLE);
    } else if (n < 0 || tcp) {
      NetTransportCloseAfterIOLocked(t);
      ended = true;
    }
  }
  if (ended) SysNetTransportFlushSignals(t);
  return n;
}

i64 NetTransportSocketWrite(SysThread* th, SysNetTransport* t, SysStream* stream,
                            const ZVSysIoVec* iovecs, i64 count) {
  if (i32 r = CheckStreamOpen(stream)) return r;
  i64 n;
  bool ended = false;
  {
    ZVMutexGuard lock(&t->object.mutex);
    if (t->platform.socket < 0) return ZVSysErr_CANCELED;
    n = t->platform.kind == SysNetTransportKind_TCP
            ? IoPosixWritev(th, t->platform.socket, iovecs, count)
            : NetTransportUdpTransfer(t->platform.socket, iovecs, count, true);
    if (n == ZVSysErr_AGAIN) {
      AwaitLocked(t, stream, ZVSysStreamSignal_WRITABLE);
    } else if (n < 0) {
      NetTransportCloseAfterIOLocked(t);
      ended = true;
    }
  }
  if (ended) SysNetTransportFlushSignals(t);
  return n;
}

} // namespace zv
