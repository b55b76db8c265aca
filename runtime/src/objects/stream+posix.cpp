// Descriptor streams: standard output and sockets, with the readiness watcher of a socket on the
// thread that made it.
#include "objects/stream.h"

#include "handle.h"
#include "io+posix.h"
#include "rt_panic.h"
#include "runloop.h"
#include "thread.h"
#include "zv/err.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zv {

// A watcher's event bits are the stream's readable and writable signals.
static_assert((u32)SysIOEvent_READ == (u32)ZVSysStreamSignal_READABLE);
static_assert((u32)SysIOEvent_WRITE == (u32)ZVSysStreamSignal_WRITABLE);

namespace {

constexpr u32 kReadyBits = ZVSysStreamSignal_READABLE | ZVSysStreamSignal_WRITABLE;

SysStream* StreamOfWatcher(SysThreadIOWatcher* watcher) {
  return (SysStream*)((char*)watcher - offsetof(SysStream, watcher));
}

void WatchChangeTask(SysThread* owner, u64 stream, u64 add, u64 drop, u64) {
  SysThreadIOWatcherChange(owner, &((SysStream*)(uintptr_t)stream)->watcher, (u32)add, (u32)drop);
  SysObjectRelease(&((SysStream*)(uintptr_t)stream)->object);
}

// A watched stream's watcher changes only on its owner thread.
void WatchChange(SysStream* stream, u32 add, u32 drop) {
  SysThread* current = SysThreadCurrent();
  if (stream->owner == current)
    return SysThreadIOWatcherChange(current, &stream->watcher, add, drop);
  SysObjectRetain(&stream->object);
  // An owner that has exited turns its run loop no more; there is nothing left to change.
  if (!SysThreadPostTask(stream->owner, WatchChangeTask, (u64)(uintptr_t)stream, add, drop, 0))
    SysObjectRelease(&stream->object);
}

// Readiness was not there: the signal goes and the watcher reports the event again. A stream
// without a watcher keeps its signal, since nothing would set it again.
void AwaitReadiness(SysStream* stream, u32 signal) {
  if (!stream->owner) return;
  SysObjectUpdateState(&stream->object, signal, 0, 0);
  WatchChange(stream, signal, 0);
}

i32 CloseDescriptor(SysStream* stream) {
  SysRunLoopWatcherRemove(&stream->watcher);
  if (stream->fd == 1) return 0;
  return close(stream->fd) == 0 ? 0 : ZVSysErrOfErrno(errno);
}

void CloseTask(SysThread*, u64 stream, u64, u64, u64) {
  CloseDescriptor((SysStream*)(uintptr_t)stream);
  SysObjectRelease(&((SysStream*)(uintptr_t)stream)->object);
}

// The watcher is removed, and the descriptor closed after it, on the owner's run loop, even when
// the owner has exited but its teardown has yet to run what is left. The task holds the calling
// thread, not the owner, so the owner can still be freed. False when the owner's loop is
// finished: the caller closes, since nothing else ever would while the owner's record lives.
bool PostCloseToOwner(SysStream* stream) {
  SysThread* current = SysThreadCurrent();
  ZVExpectNotNull(current);
  SysObjectRetain(&stream->object);
  if (SysThreadPostTaskToLoop(stream->owner, CloseTask, current, (u64)(uintptr_t)stream, 0, 0, 0))
    return true;
  SysObjectRelease(&stream->object);
  return false;
}

// The peer is gone: which is 1 read, 2 write, 3 both.
void StreamPeerClosed(SysStream* stream, u32 which) {
  SysObjectUpdateState(&stream->object, which, ZVSysStreamSignal_WRITE_CLOSED, 0);
  if (stream->owner) WatchChange(stream, 0, which);
}

void StreamIOWatcherCallback(SysThreadIOWatcher* watcher, u32 events) {
  SysStream* stream = StreamOfWatcher(watcher);
  if (stream->isSocket) {
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(watcher->fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
      StreamPeerClosed(stream, ZVSysStreamSignal_WRITABLE);
      return;
    }
  }
  // Interest in an event ends when it fires; a read or write that meets AGAIN renews it.
  SysThreadIOWatcherChange(SysThreadCurrent(), watcher, 0, events);
  SysObjectUpdateState(&stream->object, 0, events & kReadyBits, 0);
}

// Writes everything, blocking; a socket is made blocking for the duration.
i64 SyncWrite(SysThread* thread, SysStream* stream, const ZVSysIoVec* iovecs, i64 count) {
  if (!stream->isSocket) return IoPosixWritevAll(thread, stream->fd, iovecs, count);
  int flags = fcntl(stream->fd, F_GETFL);
  if (flags < 0) RT_PANIC("fcntl(%d): %s", stream->fd, strerror(errno));
  int r = fcntl(stream->fd, F_SETFL, flags & ~O_NONBLOCK);
  ZVExpectMsg(r == 0, "fcntl");
  i64 result = IoPosixWritevAll(thread, stream->fd, iovecs, count);
  r = fcntl(stream->fd, F_SETFL, flags);
  ZVExpectMsg(r == 0, "fcntl");
  return result;
}

// One look at the new socket: readable and writable as it reports them, nothing on an error or
// hang-up (the watcher's first report then sets what it finds).
u32 InitialSignals(int fd) {
  pollfd p = {fd, POLLIN | POLLOUT, 0};
  int n;
  do {
    n = poll(&p, 1, 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0 || (p.revents & (POLLERR | POLLHUP | POLLNVAL))) return 0;
  return ((p.revents & POLLIN) ? (u32)ZVSysStreamSignal_READABLE : 0u) |
         ((p.revents & POLLOUT) ? (u32)ZVSysStreamSignal_WRITABLE : 0u);
}

} // namespace

i32 SysStreamCloseDescriptor(SysStream* stream) {
  if (stream->fd < 0) return 0; // creation failed; the descriptor stayed the caller's
  if (stream->isSocket) shutdown(stream->fd, SHUT_RDWR);
  SysThread* owner = stream->owner;
  if (!owner) return CloseDescriptor(stream);
  i32 result = 0;
  if (owner == SysThreadCurrent() || !PostCloseToOwner(stream)) result = CloseDescriptor(stream);
  SysObjectRelease(&owner->object);
  return result;
}

i64 SysStreamReadDescriptor(SysThread* thread, SysStream* stream, const ZVSysIoVec* iovecs,
                            i64 count, u32 flags) {
  if (flags & ZVSysStreamFlag_SYNC) return ZVSysErr_NOT_SUPPORTED;
  i64 n = IoPosixReadv(thread, stream->fd, iovecs, count);
  if (n > 0) {
    stream->received.fetch_add((u64)n);
    stream->read.fetch_add((u64)n);
    return n;
  }
  switch (n) {
  case 0:
    StreamPeerClosed(stream, ZVSysStreamSignal_READABLE);
    return 0;
  case ZVSysErr_BUFFER_TOO_SMALL:
    return 0;
  case ZVSysErr_AGAIN:
    AwaitReadiness(stream, ZVSysStreamSignal_READABLE);
    return n;
  case ZVSysErr_CANCELED:
    StreamPeerClosed(stream, ZVSysStreamSignal_READABLE);
    return n;
  default:
    StreamPeerClosed(stream, kReadyBits);
    return n;
  }
}

i64 SysStreamWriteDescriptor(SysThread* thread, SysStream* stream, const ZVSysIoVec* iovecs,
                             i64 count, u32 flags) {
  if (flags & ZVSysStreamFlag_SYNC) return SyncWrite(thread, stream, iovecs, count);
  i64 n = IoPosixWritev(thread, stream->fd, iovecs, count);
  if (n >= 0) return n;
  switch (n) {
  case ZVSysErr_AGAIN:
    AwaitReadiness(stream, ZVSysStreamSignal_WRITABLE);
    return n;
  case ZVSysErr_CANCELED:
    StreamPeerClosed(stream, ZVSysStreamSignal_WRITABLE);
    return n;
  default:
    StreamPeerClosed(stream, kReadyBits);
    return n;
  }
}

i32 SysStreamCreate(SysThread* thread, SysHandle** out, int fd) {
  if (i32 r = IoPosixFdSetCloseOnExec(fd)) return r;
  if (i32 r = IoPosixFdSetNonBlocking(fd)) return r;
  if (i32 r = IoPosixDisableSigPipe(fd)) return r;
  SysHandle* handle = SysThreadHandleAddObject1(thread, SysObjectType_SysStream, sizeof(SysStream),
                                                InitialSignals(fd));
  if (!handle) return ZVSysErr_NO_MEM;
  SysStream* stream = SysStreamOf(handle->object);
  stream->kind = SysStreamKind_DESCRIPTOR;
  stream->isSocket = 1;
  stream->fd = -1; // the caller's until the stream is complete
  stream->watcher.callback = StreamIOWatcherCallback;
  stream->watcher.fd = fd;
  if (i32 r = SysThreadIOWatcherAdd(thread, &stream->watcher, SysIOEvent_READ | SysIOEvent_WRITE)) {
    SysThreadHandleUndoAdd(thread, handle);
    return r;
  }
  stream->fd = fd;
  stream->owner = thread;
  SysObjectRetain(&thread->object);
  *out = handle;
  return 0;
}

i32 SysStreamCreateSocket(SysThread* thread, SysHandle** out, int family) {
  int fd = socket(family, SOCK_STREAM, IPPROTO_TCP);
  if (fd < 0) return ZVSysErrOfErrno(errno);
  i32 r = SysStreamCreate(thread, out, fd);
  if (r < 0) close(fd);
  return r;
}

} // namespace zv
