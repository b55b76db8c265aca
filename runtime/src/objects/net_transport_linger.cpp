// The linger of a closed transport. A guest has no flush: it writes, then closes, and expects what
// the writes accepted to arrive. So the close hands each stream's last bytes and end over, and the
// owner keeps the connection, holding a reference, until the peer has them (QUIC: acknowledged,
// and each end answered by the peer's, since a QUIC peer drops what its application has not read
// yet when the connection closes; TCP: the peer's end after ours, since a socket closed with
// bytes unread answers the peer with a reset, which drops what the peer has not read yet); then
// the connection closes. The linger ends at once when the peer ends or resets the connection or
// when the owner ends, and once the peer has taken nothing for the transport's time-out (5 s by
// default): no acknowledgement came and no byte moved on. A slow link keeps it as long as the
// peer takes bytes, up to a bound for a peer that never ends.
#include "objects/net_transport.h"

#include "objects/clock.h"
#include "thread.h"
#include "timer.h"

namespace zv {

namespace {

bool OnOwner(const SysNetTransport* t) {
  return SysThreadCurrent() == t->ownerThread;
}

// What the peer has yet to get (on TCP and UDP the socket's unacknowledged bytes too), ends (its
// own, on TCP, once ours went) counting as one; 0 when nothing can reach it any more, and when it
// has ended.
u64 OwedLocked(SysNetTransport* t) {
  if (t->failed) return 0;
  if (t->platform.kind == SysNetTransportKind_QUIC)
    return t->platform.conn ? RTQuicConnOwed(t->platform.conn) : 0;
  u64 peerEnd = t->sendShut ? 1 : 0;
  u64 inSocket = NetTransportSocketUnacked(t->platform.socket);
  if (!t->platform.tlsSession || !(t->ready || t->lingering)) return inSocket + peerEnd;
  return ZVByteQueueLen(&t->lingerBytes) + (t->closeNotifySent ? 0 : 1) + inSocket + peerEnd;
}

void DropLingerReference(SysThread*, u64 transport, u64, u64, u64) {
  SysObjectRelease(&((SysNetTransport*)(uintptr_t)transport)->object);
}

// The connection closes (QUIC: after its streams' ends, the connection's own) and the linger's
// reference goes; the caller holds another. On the owner that reference goes in a task of its
// own: the transport may end inside its own watcher's callback, which must not free it.
void EndLocked(SysNetTransport* t) {
  t->lingering = 0;
  if (OnOwner(t)) {
    if (t->lingerTimer) SysThreadTimerCancel(t->ownerThread, t->lingerTimer);
    SysThreadExitHookRemove(t->ownerThread, &t->ownerExit);
  }
  t->lingerTimer = 0;
  NetTransportSendCloseLocked(t);
  SysNetTransportCloseTransportLocked(t);
  SysThread* owner = t->ownerThread;
  bool later = OnOwner(t) && SysThreadPostTaskToLoop(owner, DropLingerReference, owner,
                                                     (u64)(uintptr_t)t, 0, 0, 0);
  if (!later) SysObjectRelease(&t->object);
}

void LingerTimerCallback(SysThread*, void* data);

// On the owner: the timer for the wait's next look; the linger ends when none can be started.
void ArmLookLocked(SysNetTransport* t) {
  u64 at = NetLingerWaitNextLook(&t->lingerWait, NetTransportTimeoutNs(t));
  t->lingerTimer = SysThreadTimerStart(t->ownerThread, at, 0, LingerTimerCallback, t);
  if (!t->lingerTimer) EndLocked(t);
}

void LingerTimerCallback(SysThread*, void* data) {
  SysNetTransport* t = (SysNetTransport*)data;
  SysObjectRetain(&t->object);
  {
    ZVMutexGuard lock(&t->object.mutex);
    t->lingerTimer = 0;
    NetTransportPumpLocked(t); // its check ends the linger once the peer has stalled
    if (t->lingering) ArmLookLocked(t);
  }
  SysNetTransportFlushSignals(t);
  SysObjectRelease(&t->object);
}

void OwnerEnded(SysThreadExitHook* hook) {
  SysNetTransport* t = (SysNetTransport*)((char*)hook - offsetof(SysNetTransport, ownerExit));
  SysObjectRetain(&t->object);
  {
    ZVMutexGuard lock(&t->object.mutex);
    if (t->lingering) EndLocked(t);
  }
  SysNetTransportFlushSignals(t);
  SysObjectRelease(&t->object);
}

// On the owner: the timer, the owner's end, and a first pump.
void StartHereLocked(SysNetTransport* t) {
  // An owner that is ending turns its loop no more.
  if (t->ownerThread->state.load() == SysThreadState_EXITED) return EndLocked(t);
  ArmLookLocked(t);
  if (!t->lingering) return;
  t->ownerExit.ended = OwnerEnded;
  SysThreadExitHookAdd(t->ownerThread, &t->ownerExit);
  NetTransportPumpLocked(t);
}

void StartTask(SysThread*, u64 transport, u64, u64, u64) {
  SysNetTransport* t = (SysNetTransport*)(uintptr_t)transport;
  {
    ZVMutexGuard lock(&t->object.mutex);
    if (t->lingering && !t->lingerTimer) StartHereLocked(t);
  }
  SysNetTransportFlushSignals(t);
  SysObjectRelease(&t->object); // the task's
}

} // namespace

i32 NetTransportLingerLocked(SysNetTransport* t) {
  if (t->lingering) return 0;
  u64 owed = OwedLocked(t);
  if (owed == 0) {
    i32 r = NetTransportSendCloseLocked(t);
    SysNetTransportCloseTransportLocked(t);
    return r;
  }
  t->lingering = 1;
  SysObjectRetain(&t->object); // the linger's
  NetLingerWaitStart(&t->lingerWait, owed, NetTransportSocketAcked(t->platform.socket),
                     SysClockMonotonic());
  // Closed to its holders: nothing more is written or read.
  t->closed = 1;
  t->ready = 0;
  SysNetTransportQueueSignalsLocked(t, ZVSysNetTransportSignal_READY,
                                    ZVSysNetTransportSignal_CLOSED);
  if (OnOwner(t)) {
    StartHereLocked(t);
    return 0;
  }
  SysObjectRetain(&t->object);
  if (SysThreadPostTask(t->ownerThread, StartTask, (u64)(uintptr_t)t, 0, 0, 0)) return 0;
  SysObjectRelease(&t->object);
  EndLocked(t); // the owner has ended
  return 0;
}

void NetTransportLingerCheckLocked(SysNetTransport* t) {
  if (!t->lingering || !OnOwner(t)) return;
  if (!NetLingerWaitGoesOn(&t->lingerWait, OwedLocked(t),
                           NetTransportSocketAcked(t->platform.socket), SysClockMonotonic(),
                           NetTransportTimeoutNs(t)))
    EndLocked(t);
}

void NetLingerWaitStart(NetLingerWait* w, u64 owed, u64 acked, u64 now) {
  w->lowestOwed = owed;
  w->acked = acked;
  w->progressAt = now;
  w->endBy = now + kNetLingerMaxNs;
}

bool NetLingerWaitGoesOn(NetLingerWait* w, u64 owed, u64 acked, u64 now, u64 stallNs) {
  if (owed < w->lowestOwed || acked > w->acked) {
    w->lowestOwed = owed < w->lowestOwed ? owed : w->lowestOwed;
    w->acked = acked > w->acked ? acked : w->acked;
    w->progressAt = now;
  }
  return owed != 0 && now < w->progressAt + stallNs && now < w->endBy;
}

u64 NetLingerWaitNextLook(const NetLingerWait* w, u64 stallNs) {
  u64 stallEnd = w->progressAt + stallNs;
  return stallEnd < w->endBy ? stallEnd : w->endBy;
}

} // namespace zv
