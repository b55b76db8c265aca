// The event poll: renders the windows a frame tick marked, fires due timers, drains the thread's
// queue into the guest buffer (merging consecutive signal events of one handle, dropping those of
// closed handles) and otherwise waits in the thread's run loop until the deadline or the earliest
// timer.
#include "event_poll.h"

#include "guest_value.h"
#include "handle.h"
#include "monotonic_clock.h"
#include "objects/window.h"
#include "rt_panic.h"
#include "runloop.h"
#include "thread.h"
#include "timer.h"
#include "zv/err.h"

#include <string.h>

namespace zv {

namespace {

struct Drain {
  u8* buffer;
  u64 size;
  u64 sum = 0;
  i32 count = 0;
  bool lastWasSignal = false;
  u64 mergeOffset = 0;
  ZVSysSignalEvent merge = {};
};

void Consume(SysThread* th) {
  SysEventQueuePopNode(&th->queue);
  th->consumed.fetch_add(1);
}

// Moves records into the buffer; a negative result when the oldest record does not fit at all.
i32 DrainQueue(SysThread* th, Drain* d) {
  for (SysEventNode* node; (node = SysEventQueuePeekNode(&th->queue));) {
    const ZVSysEvent* event = SysEventNodeRecord(node);
    if ((node->flags & SysEventNodeFlag_CANCELLED) || event->size < sizeof(ZVSysEvent)) {
      Consume(th);
      continue;
    }
    bool isSignal = event->type == ZVSysEventType_SIGNAL && event->size >= sizeof(ZVSysSignalEvent);
    const ZVSysSignalEvent* signal = (const ZVSysSignalEvent*)event;
    if (isSignal && !SysThreadHandleLookup(th, signal->handleId)) {
      Consume(th);
      continue;
    }
    if (isSignal && d->lastWasSignal && signal->handleId == d->merge.handleId) {
      // Each record carries the object's state when it was made, so levels come from the latest;
      // a pulse lasts only in its record and is kept whatever follows.
      d->merge.pulse |= signal->pulse;
      d->merge.signals = signal->signals | d->merge.pulse;
      memcpy(d->buffer + d->mergeOffset, &d->merge, sizeof(d->merge));
      Consume(th);
      continue;
    }
    if (d->sum + event->size > d->size) return d->count == 0 ? ZVSysErr_BUFFER_TOO_SMALL : d->count;
    u16 size = event->size;
    bool shortSignal = event->type == ZVSysEventType_SIGNAL && !isSignal;
    // A consumed node becomes the stub and keeps its record until the next pop.
    Consume(th);
    if (shortSignal) continue;
    memcpy(d->buffer + d->sum, event, size);
    if (isSignal) {
      memcpy(&d->merge, event, sizeof(d->merge));
      d->mergeOffset = d->sum;
    }
    d->lastWasSignal = isSignal;
    d->sum += size;
    d->count++;
  }
  return d->count;
}

u64 WaitTimeout(u64 until) {
  if (until == U64_MAX) return U64_MAX;
  u64 now = SysClockMonotonic();
  return until > now ? until - now : 0;
}

} // namespace

i32 SysEventPoll(SysThread* th, u64 buffer, u64 size, u64 deadline) {
  if (th->state.load() == SysThreadState_EXITED) return ZVSysErr_END;
  if (size == 0) return 0;
  GuestValue events = GuestValueMake(buffer, size, 1);
  ZVExpect(GuestValueIsNull(events) == false);
  SysThreadRenderPendingWindows(th);
  Drain d = {GuestPtr<u8>(buffer), size};
  bool waited = false;
  i32 lastWait = 0;
  for (;;) {
    bool fired;
    u64 nextTimer = SysThreadTimersFire(th, &fired);
    if (i32 n = DrainQueue(th, &d)) return n;
    if (deadline == 0 && waited) return 0;
    // A timer that came due while the poll waited ends the wait, whichever source woke it: one
    // started during the wait may already be due when the wait returns for another reason.
    if (fired && waited) return 0;
    if (th->state.load() == SysThreadState_EXITED) return ZVSysErr_END;
    if (lastWait == ZVSysErr_TIMEOUT) return 0;
    if (lastWait == ZVSysErr_END) return ZVSysErr_END;
    u64 until = nextTimer < deadline ? nextTimer : deadline;
    SysRunLoopResult r = SysThreadRunLoopRunOnce(th, WaitTimeout(until));
    lastWait = r == SysRunLoopResult_TIMED_OUT ? ZVSysErr_TIMEOUT
               : r == SysRunLoopResult_STOPPED ? ZVSysErr_END
                                               : 0;
    waited = true;
  }
}

} // namespace zv
