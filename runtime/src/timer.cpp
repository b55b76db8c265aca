// Thread timers: a pool of entries and a binary min-heap of {deadline, id}, owned by one thread.
#include "timer.h"

#include "objects/clock.h"
#include "rt_panic.h"
#include "runloop.h"
#include "thread.h"
#include "zv/err.h"

namespace {

struct TimerEntry {
  u32 index;
  u32 generation;
  u64 deadline;
  u64 secondValue;
  SysThreadTimerFn callback;
  void* data;
};

struct HeapItem {
  u64 deadline;
  u64 id;
};

u64 IdOf(const TimerEntry* e) { return ((u64)e->generation << 32) | e->index; }

HeapItem* Heap(SysThread* th) { return (HeapItem*)th->timerHeap.ptr; }

void Swap(HeapItem* h, u64 a, u64 b) {
  HeapItem t = h[a];
  h[a] = h[b];
  h[b] = t;
}

u64 SiftUp(SysThread* th, u64 i) {
  HeapItem* h = Heap(th);
  while (i > 0 && h[i].deadline < h[(i - 1) / 2].deadline) {
    Swap(h, i, (i - 1) / 2);
    i = (i - 1) / 2;
  }
  return i;
}

void SiftDown(SysThread* th, u64 i) {
  HeapItem* h = Heap(th);
  u64 n = th->timerHeap.len;
  for (;;) {
    u64 l = 2 * i + 1, r = l + 1, c = l;
    if (l >= n) return;
    if (r < n && h[r].deadline < h[l].deadline) c = r;
    if (!(h[c].deadline < h[i].deadline)) return;
    Swap(h, i, c);
    i = c;
  }
}

// Moves the last element into position i and restores the heap there.
void RemoveAt(SysThread* th, u64 i) {
  HeapItem* h = Heap(th);
  u64 last = --th->timerHeap.len;
  if (i == last) return;
  h[i] = h[last];
  if (i > 0 && h[i].deadline < h[(i - 1) / 2].deadline) SiftUp(th, i);
  else SiftDown(th, i);
}

u64 FindInHeap(SysThread* th, u64 id) {
  HeapItem* h = Heap(th);
  for (u64 i = th->timerHeap.len; i-- > 0;)
    if (h[i].id == id) return i;
  return U64_MAX;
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
  HeapItem* item = (HeapItem*)ZVAnyArrayAlloc(&th->timerHeap, sizeof(HeapItem), th->ma, 1);
  if (!item) {
    Retire(th, e);
    return 0;
  }
  *item = HeapItem{deadline, id};
  if (SiftUp(th, th->timerHeap.len - 1) == 0) SysThreadWakeUp(th);
  return id;
}

i32 SysThreadTimerUpdate(SysThread* th, u64 id, u64 deadline, u64 secondValue) {
  TimerEntry* e = Lookup(th, id);
  if (!e) return ZVSysErr_NOT_FOUND;
  e->deadline = deadline;
  e->secondValue = secondValue;
  u64 i = FindInHeap(th, id);
  if (i == U64_MAX) RT_PANIC("Expect assertion failed: timer #%llu not found (%s)", (unsigned long long)id, "i != U32_MAX");
  HeapItem* h = Heap(th);
  u64 oldRoot = h[0].deadline;
  h[i].deadline = deadline;
  if (i == 0 || !(deadline < h[(i - 1) / 2].deadline)) SiftDown(th, i);
  else SiftUp(th, i);
  if (Heap(th)[0].deadline < oldRoot) SysThreadWakeUp(th);
  return 0;
}

i32 SysThreadTimerCancel(SysThread* th, u64 id) {
  TimerEntry* e = Lookup(th, id);
  if (!e) return 0;
  u64 i = FindInHeap(th, id);
  if (i != U64_MAX) RemoveAt(th, i);
  Retire(th, e);
  return 1;
}

u64 SysThreadTimersFire(SysThread* th) {
  u64 now = SysClockMonotonic();
  while (th->timerHeap.len > 0 && Heap(th)[0].deadline <= now) {
    u64 id = Heap(th)[0].id;
    RemoveAt(th, 0);
    TimerEntry* e = Lookup(th, id);
    if (!e) continue;
    SysThreadTimerFn callback = e->callback;
    void* data = e->data;
    // The entry is free before its callback runs, so the callback may start timers of its own.
    Retire(th, e);
    callback(th, data);
    now = SysClockMonotonic();
  }
  return SysThreadTimersNextDeadline(th);
}

u64 SysThreadTimersNextDeadline(SysThread* th) {
  return th->timerHeap.len > 0 ? Heap(th)[0].deadline : U64_MAX;
}

void SysThreadTimersFree(SysThread* th) {
  ZVMemFree(th->ma, th->timerPool);
  th->timerPool = nullptr;
  ZVAnyArrayFree(&th->timerHeap, sizeof(HeapItem), th->ma);
}
