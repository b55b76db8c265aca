// Object lifetime (references, handles, close and free by type) and signal delivery to observers.
#include "objects/object.h"

#include "event_queue.h"
#include "handle.h"
#include "objects/object_ids.h"
#include "rt_panic.h"
#include "runloop.h"
#include "syscall_table.h"
#include "thread_current.h"
#include "zv/err.h"
#include "zv/mem.h"
#include "zv/panic.h"

namespace zv {

SysObject kSysObjectClosed;

namespace {

// Called after every change to the observer list, with the object's mutex held. Free entries have
// mask 0 and add nothing, so masks 0x1 and 0x4 plus one free slot give observed 0x5.
void RecomputeObservedLocked(SysObject* object) {
  u32 observed = 0;
  for (u32 i = 0; i < object->observersLen; i++)
    observed |= object->observers[i].mask;
  object->observed.store(observed);
}

// idx is 1-based, as kept in handle->observerIdx, where 0 means the handle has no entry. An idx of
// 0 wraps to U32_MAX after the subtraction and fails the range check.
SignalObserver* ObserverAt(SysObject* object, u32 idx) {
  ZVExpectInRange(idx - 1, 0, object->observersLen);
  return &object->observers[idx - 1];
}

// Drops an entry: its thread reference goes, the slot becomes free.
void ClearObserverLocked(SysObject* object, SignalObserver* observer) {
  // The thread is read before the entry is wiped, and its reference is dropped last, once nothing
  // in the list points at it any more.
  SysThread* thread = observer->thread;
  *observer = SignalObserver{};
  RecomputeObservedLocked(object);
  if (thread) SysObjectRelease(SysObjectOf(thread));
}

ZVSysSignalEvent SignalEvent(SysObject* object, u32 handleId, u32 signals, u32 pulse) {
  return ZVSysSignalEvent{sizeof(ZVSysSignalEvent),
                          ZVSysEventType_SIGNAL,
                          object->id,
                          handleId,
                          signals,
                          pulse,
                          object->type,
                          0};
}

// Observers told of a change are woken once the object's lock is released: one woken under it
// would mostly meet the lock at once (reading the object's signals is its first move) and sleep
// again until the waker is out. Each is held until woken. Past the first few, the rest are woken
// at once, under the lock.
struct WakeAfterUnlock {
  // At most this many wake-ups wait for the unlock. From the ninth on, NotifyLocked wakes the
  // thread straight away.
  static constexpr u32 kMax = 8;
  SysThread* threads[kMax];
  u32 count = 0;
};

// The event is queued without a wake-up. A deferred thread gets an extra reference, which
// SysObjectUpdateState drops after waking it. That reference keeps the thread alive when a
// one-shot entry's own reference is released right after this call.
void NotifyLocked(WakeAfterUnlock* wakes, SysThread* thread, const ZVSysSignalEvent& event) {
  SysThreadEventQueuePushQuietly(thread, (const ZVSysEvent*)&event);
  if (wakes->count == WakeAfterUnlock::kMax) {
    SysThreadWakeUp(thread);
    return;
  }
  SysObjectRetain(SysObjectOf(thread));
  wakes->threads[wakes->count++] = thread;
}

// Takes the object's mutex itself despite the name. The guard unlocks on return, before
// SysObjectUpdateState wakes anyone. Example: old 0b0110, clear 0b0010, set 0b1000 gives next
// 0b1100.
void UpdateStateLocked(SysObject* object, u32 clear, u32 set, u32 pulse, WakeAfterUnlock* wakes) {
  ZVMutexGuard lock(&object->mutex);
  ZVExpect(SysObjectIsObservable(object));
  u32 old = object->state.load(), next;
  do {
    next = (old & ~clear) | set;
  } while (!object->state.compare_exchange_weak(old, next));
  // With no pulse and no bit changed, nobody is told. Clearing bits that were already clear ends
  // here too.
  if (pulse == 0 && next == old) return;
  u32 len = object->observersLen;
  for (u32 i = 0; i < len; i++) {
    SignalObserver* observer = &object->observers[i];
    // A cleared bit also counts. Example: mask READABLE with clear READABLE matches, and the event
    // then carries signals mask & (next | pulse) = 0, so the observer learns the signal went.
    if (!(observer->mask & (next | pulse | clear))) continue;
    SysHandle* handle = observer->handle;
    bool oneShot = observer->flags & SignalObserverFlag_ONE_SHOT;
    // A one-shot entry is used up by this event: the handle forgets its index now, and the entry
    // itself is wiped after the event is queued.
    if (oneShot) handle->observerIdx.store(0);
    ZVExpect(handle->object != (SysObject*)&kSysObjectClosed);
    NotifyLocked(wakes, observer->thread,
                 SignalEvent(object, handle->handleId, observer->mask & (next | pulse), pulse));
    if (oneShot) ClearObserverLocked(object, observer);
  }
}

// Signal events for the calling thread itself, whose wake-up costs nothing while it runs.
void PushSignalEvent(SysThread* thread, SysObject* object, u32 handleId, u32 signals, u32 pulse) {
  ZVSysSignalEvent event = SignalEvent(object, handleId, signals, pulse);
  SysThreadEventQueuePush(thread, (const ZVSysEvent*)&event);
}

} // namespace

// The record is zero-filled, so every field past the header starts at 0, including handleCount.
// The caller owns the single reference. Returns null when the allocation fails, or when no id can
// be had, in which case the memory is given back.
SysObject* SysObjectAlloc1(u16 type, u64 size) {
  ZVExpect(size >= sizeof(SysObject));
  SysObject* object = (SysObject*)ZVMemAllocz(&gZVMemGPA, size);
  if (!object) return nullptr;
  object->id = SysObjectIdTake();
  if (object->id == 0) {
    ZVMemFree(&gZVMemGPA, object);
    return nullptr;
  }
  object->type = type;
  object->refCount.store(1);
  return object;
}

// A previous count of 0 means the object was already freed; retaining it is caught here.
void SysObjectRetain(SysObject* object) {
  i32 prevRefCount = object->refCount.fetch_add(1);
  ZVExpectMsg(prevRefCount > 0, "object %p is dead", (void*)object);
}

// Only the release that moves the count from 1 to 0 sees prevRefCount == 1, so exactly one caller
// frees the object.
void SysObjectRelease(SysObject* object) {
  i32 prevRefCount = object->refCount.fetch_sub(1);
  ZVExpectMsg(prevRefCount > 0, "object %p is dead", (void*)object);
  if (prevRefCount == 1) SysObjectFree(object);
}

// Each handle also holds a reference, so the object outlives all of its handles.
void SysObjectRetainHandle(SysObject* object) {
  object->handleCount.fetch_add(1);
  SysObjectRetain(object);
}

i64 SysObjectReleaseHandle(SysObject* object) {
  i64 result = 0;
  // The last handle runs the type's close while the handle's reference still keeps the object
  // alive; the release after it may then free it.
  if (object->handleCount.fetch_sub(1) == 1) result = SysObjectClose(object);
  SysObjectRelease(object);
  return result;
}

i64 SysObjectClose(SysObject* object) {
  // Types without a close hook return 0, as do unknown type numbers, whose record is all zero.
  i64 (*close)(SysObject*) = SysObjectTypeInfoOf(object->type)->close;
  return close ? close(object) : 0;
}

void SysObjectFree(SysObject* object) {
  u32 handles = (u32)object->handleCount.load();
  if (handles != 0)
    RT_PANIC("Expect assertion failed: object %s@%zx freed while there are %u handle(s) -- there's "
             "probably a missing ReleaseHandle call somewhere (%s)",
             ZVSysObjectTypeStr(object->type), (size_t)object, handles, "object->handleCount == 0");
  bool (*free)(SysObject*) = SysObjectTypeInfoOf(object->type)->free;
  // The type's hook runs first. The observer list is then emptied even for a static record that is
  // kept.
  bool freeRecord = free ? free(object) : true;
  for (u32 i = 0; i < object->observersLen; i++) {
    if (object->observers[i].thread) SysObjectRelease(SysObjectOf(object->observers[i].thread));
  }
  ZVMemFree(&gZVMemGPA, object->observers);
  object->observers = nullptr;
  object->observersCap = object->observersLen = 0;
  if (!freeRecord) return; // a static record keeps its id for good
  SysObjectIdGiveBack(object->id);
  ZVMemFree(&gZVMemGPA, object);
}

i32 SysObjectObserve(SysThread* thread, SysHandle* handle, u32 mask, u32 flags) {
  // A nonzero mask sets or changes the entry. A zero mask with ADD would add nothing, so it is
  // rejected. A zero mask without ADD removes the entry, and gives NOT_FOUND when there was none.
  if (mask != 0) return SysObjectObserverSet(handle, thread, mask, flags);
  if (flags & SignalObserverFlag_ADD) return ZVSysErr_INVALID;
  return SysObjectObserverRemove(handle) ? 0 : ZVSysErr_NOT_FOUND;
}

i32 SysObjectObserverSet(SysHandle* handle, SysThread* th, u32 signals, u32 flags) {
  ZVExpect(signals != 0);
  ZVExpectNotNull(handle->object);
  SysObject* object = handle->object;
  if (!SysObjectIsObservable(object)) return ZVSysErr_NOT_SUPPORTED;

  ZVMutexGuard lock(&object->mutex);
  u32 idx = handle->observerIdx.load();
  u32 state = object->state.load();
  i32 result = 0;
  // An existing entry is updated in place. Signals already set are reported at once through the
  // calling thread's own queue, and a one-shot entry is used up by that report.
  if (idx != 0) {
    SignalObserver* observer = ObserverAt(object, idx);
    ZVExpect(observer->handle == handle);
    ZVExpect(SysObjectOf(observer->thread)->id == SysObjectOf(th)->id);
    // Example: an entry with mask 0x1 given signals 0x2 becomes 0x3 with ADD, and 0x2 without it.
    u32 mask = (flags & SignalObserverFlag_ADD) ? signals | observer->mask : signals;
    observer->mask = mask;
    observer->flags = flags;
    if (state & mask) {
      PushSignalEvent(th, object, handle->handleId, state & mask, 0);
      if (flags & SignalObserverFlag_ONE_SHOT) {
        handle->observerIdx.store(0);
        ClearObserverLocked(object, observer);
      }
    }
  } else {
    if (state & signals) {
      ZVExpect(th == SysThreadCurrent());
      PushSignalEvent(th, object, handle->handleId, state & signals, 0);
      // A one-shot watch already satisfied gets its event and never takes an entry.
      if (flags & SignalObserverFlag_ONE_SHOT) return 0;
    }
    u32 pos = 0;
    // The first entry with mask 0 is reused before the list grows.
    while (pos < object->observersLen && object->observers[pos].mask != 0)
      pos++;
    if (pos == object->observersLen) {
      // Capping the list at 65534 entries keeps the stored 1-based index pos + 1 within u16.
      if (object->observersLen >= 65534) return ZVSysErr_NO_MEM;
      if (object->observersLen == object->observersCap) {
        void* list = object->observers;
        u64 cap = object->observersCap, want = (u64)object->observersLen + 2;
        if (want > 65535) want = 65535;
        if (!ZVMemResize(&gZVMemGPA, sizeof(SignalObserver), &list, &cap, want, 0))
          return ZVSysErr_NO_MEM;
        object->observers = (SignalObserver*)list;
        object->observersCap = (u16)(cap > 65535 ? 65535 : cap);
      }
      object->observersLen++;
    }
    // This thread reference belongs to the entry. ClearObserverLocked or SysObjectFree drops it.
    SysObjectRetain(SysObjectOf(th));
    object->observers[pos] = SignalObserver{handle, th, signals, flags};
    handle->observerIdx.store((u16)(pos + 1));
  }
  RecomputeObservedLocked(object);
  return result;
}

bool SysObjectObserverRemove(SysHandle* handle) {
  SysObject* object = handle->object;
  ZVMutexGuard lock(&object->mutex);
  // The index is taken and zeroed in one step under the lock, so a second remove finds 0 and
  // returns false.
  u32 idx = handle->observerIdx.exchange(0);
  if (idx == 0) return false;
  ClearObserverLocked(object, ObserverAt(object, idx));
  return true;
}

void SysObjectUpdateState(SysObject* object, u32 clear, u32 set, u32 pulse) {
  WakeAfterUnlock wakes;
  UpdateStateLocked(object, clear, set, pulse, &wakes);
  // These wake-ups run after UpdateStateLocked has returned and its lock guard has released the
  // mutex.
  for (u32 i = 0; i < wakes.count; i++) {
    SysThreadWakeUp(wakes.threads[i]);
    SysObjectRelease(SysObjectOf(wakes.threads[i]));
  }
}

namespace {

// A full barrier, then the state. ThreadSanitizer does not model fences (GCC refuses them under
// it); there a read-modify-write of the state, which it does model, stands in.
u32 StateAfterBarrier(SysObject* object) {
#if defined(ZV_TSAN)
  return object->state.fetch_or(0, std::memory_order_seq_cst);
#else
  std::atomic_thread_fence(std::memory_order_seq_cst);
  return object->state.load(std::memory_order_relaxed);
#endif
}

} // namespace

void SysObjectUpdateSignals(SysObject* object, u32 clear, u32 set) {
  // The first barrier puts the caller's queue change before this read. Example: now 0x1, clear 0,
  // set 0x1 leaves 0x1 unchanged, so the lock is skipped.
  u32 now = StateAfterBarrier(object); // the caller's queue operation first
  if (((now & ~clear) | set) != now) SysObjectUpdateState(object, clear, set, 0);
  // After a clear, the second barrier puts the cleared state before the caller's next look at the
  // queue.
  if (clear) StateAfterBarrier(object); // before the caller looks again
}

} // namespace zv
