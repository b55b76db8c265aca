// Thread timers: a pool of entries and a deadline heap keyed by timer id, owned by one thread.
#include "timer.h"

#include "monotonic_clock.h"
#include "rt_panic.h"
#include "runloop.h"
#include "thread.h"
#include "zv/err.h"

namespace zv {

namespace {

struct TimerEntry {
  u32 index;
  u32 generation;
  u64 deadline;
  u64 secondValue;
  SysThreadTimerFn callback;
  void* data;
};

u64 IdOf(const TimerEntry* e) {
  return ((u64)e->generation << 32) | e->index;
}

// The live entry of an id, or null when the id is stale or was never given.
TimerEntry* Lookup(SysThread* th, u64 id) {
  u32 idx = (u32)id;
  ZVPool* pool = th->timerPool;
  if (idx == 0 || !pool || idx > pool->maxidx) return nullptr;
  if (pool->freebm[(idx - 1) / 64] & ((u64)1 << ((idx - 1) % 64))) return nullptr;
  TimerEntry* e = (TimerEntry*)ZVPoolEntry(pool, sizeof(TimerEntry), idx);
  return IdOf(e) == id ? e : nullptr;
}

void Retire(SysThread* th, TimerEntry* e) {
  e->generation++;
  ZVPoolEntryFree(th->timerPool, e->index);
}

} // namespace

u64 SysThreadTimerStart(SysThread* th, u64 deadline, u64 secondValue, SysThreadTimerFn callback,
                        void* data) {
  ZVExpect(callback != NULL);
  u32 idx;
  TimerEntry* e = (TimerEntry*)ZVPoolEntryAlloc(&th->timerPool, sizeof(TimerEntry), th->ma, &idx);
  if (!e) return 0;
  if (e->index != idx) e->generation = 1;
  *e = TimerEntry{idx, e->generation, deadline, secondValue, callback, data};
  u64 id = IdOf(e);
  u64 at = ZVDeadlineHeapPush(&th->timerHeap, th->ma, deadline, id);
  if (at == U64_MAX) {
    Retire(th, e);
    return 0;
  }
  if (at == 0) SysThreadWakeUp(th); // the earliest now: a wait in progress must end sooner
  return id;
}

i32 SysThreadTimerUpdate(SysThread* th, u64 id, u64 deadline, u64 secondValue) {
  TimerEntry* e = Lookup(th, id);
  if (!e) return ZVSysErr_NOT_FOUND;
  e->deadline = deadline;
  e->secondValue = secondValue;
  ZVDeadlineHeap* heap = &th->timerHeap;
  u64 i = ZVDeadlineHeapFind(heap, id);
  ZVExpectMsg(i != U64_MAX, "timer #%llu not found", (unsigned long long)id);
  u64 oldRoot = ZVDeadlineHeapAt(heap, 0)->deadline;
  ZVDeadlineHeapSetDeadline(heap, i, deadline);
  if (ZVDeadlineHeapAt(heap, 0)->deadline < oldRoot) SysThreadWakeUp(th);
  return 0;
}

i32 SysThreadTimerCancel(SysThread* th, u64 id) {
  TimerEntry* e = Lookup(th, id);
  if (!e) return 0;
  u64 i = ZVDeadlineHeapFind(&th->timerHeap, id);
  if (i != U64_MAX) ZVDeadlineHeapRemoveAt(&th->timerHeap, i);
  Retire(th, e);
  return 1;
}

u64 SysThreadTimersFire(SysThread* th, bool* fired) {
  if (fired) *fired = false;
  u64 now = SysClockMonotonic();
  ZVDeadlineHeap* heap = &th->timerHeap;
  while (ZVDeadlineHeapCount(heap) > 0 && ZVDeadlineHeapAt(heap, 0)->deadline <= now) {
    u64 id = ZVDeadlineHeapAt(heap, 0)->key;
    ZVDeadlineHeapRemoveAt(heap, 0);
    TimerEntry* e = Lookup(th, id);
    if (!e) continue;
    SysThreadTimerFn callback = e->callback;
    void* data = e->data;
    // The entry is free before its callback runs, so the callback may start timers of its own.
    Retire(th, e);
    if (fired) *fired = true;
    callback(th, data);
    now = SysClockMonotonic();
  }
  return SysThreadTimersNextDeadline(th);
}

u64 SysThreadTimersNextDeadline(SysThread* th) {
  const ZVDeadlineHeap* heap = &th->timerHeap;
  return ZVDeadlineHeapCount(heap) > 0 ? ZVDeadlineHeapAt(heap, 0)->deadline : U64_MAX;
}

void SysThreadTimersFree(SysThread* th) {
  ZVMemFree(th->ma, th->timerPool);
  th->timerPool = nullptr;
  ZVDeadlineHeapFree(&th->timerHeap, th->ma);
}

} // namespace zv
