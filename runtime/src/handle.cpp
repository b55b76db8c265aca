// Handle tables: adding, resolving, closing and removing entries; close, duplicate and list;
// moving handles between threads directly or through detached system handles.
#include "handle.h"

#include "event_queue.h"
#include "rt_panic.h"
#include "syscall_table.h"
#include "thread.h"
#include "zv/err.h"
#include "zv/slot.h"

#include <string.h>

namespace zv {

namespace {

// The low 28 bits of an id are the slot index; bits 28-30 hold the generation, which this mask
// drops.
u32 IndexOf(u32 handleId) {
  return handleId & kSysHandleIndexMask;
}

// Reads the entry at idx without checking that the slot is in use, so callers check first or
// accept free slots.
SysHandle* Slot(SysThread* th, u32 idx) {
  return (SysHandle*)ZVSlotTableGet1(th->handleTable, sizeof(SysHandle), idx);
}

// A fresh entry for object in a free slot; the slot's previous id gives the generation.
SysHandle* AddEntry(SysThread* th, u32 rights, u16 tag, SysObject* object) {
  u32 idx;
  SysHandle* handle = (SysHandle*)ZVSlotTableAdd1(th->handleTable, sizeof(SysHandle), th->ma, &idx);
  if (!handle) return nullptr;
  // Keeps the generation bits of the id the slot last held and puts in the new index: if slot 5
  // was removed at generation 1, SysThreadHandleRemove left generation 2, so the new id is
  // 0x20000005.
  handle->handleId = (handle->handleId & ~kSysHandleIndexMask) | idx;
  handle->rights = rights;
  handle->observerIdx.store(0);
  handle->tag = tag;
  handle->object = object;
  // The entry takes its own handle count; a caller that allocated the object still drops its own
  // reference afterwards.
  SysObjectRetainHandle(object);
  return handle;
}

// Points a system handle at the closed marker and drops its counts. A close hook's error (a
// transport whose connection had already ended) has nobody to go to, as with HandleClose: the
// object is closed either way.
void DropSystemHandle(SysHandle* handle) {
  SysObject* object = handle->object;
  handle->object = &kSysObjectClosed;
  SysObjectReleaseHandle(object);
}

// Marks a matching signal event cancelled instead of unlinking it, and always returns true. The
// size check keeps handleId from being read out of a record shorter than a signal event.
bool CancelQueuedSignal(SysEventNode* node, void* data) {
  u32 handleId = *(const u32*)data;
  const ZVSysSignalEvent* event = (const ZVSysSignalEvent*)SysEventNodeRecord(node);
  if (!(node->flags & SysEventNodeFlag_CANCELLED) && event->type == ZVSysEventType_SIGNAL &&
      event->size >= sizeof(ZVSysSignalEvent) && event->handleId == handleId)
    node->flags |= SysEventNodeFlag_CANCELLED;
  return true;
}

} // namespace

SysHandle* SysThreadHandleLookup(SysThread* th, u32 handleId) {
  u32 idx = IndexOf(handleId);
  ZVSlotTable* table = th->handleTable;
  // Index 0 never names an entry. A stale id fails the generation test below once its slot has
  // been reused; generations are 3 bits, so they wrap after 8 removals of the same slot.
  if (idx == 0 || idx > table->maxidx || !ZVSlotTableIsUsed(table, idx)) return nullptr;
  SysHandle* handle = Slot(th, idx);
  if ((handle->handleId ^ handleId) & kSysHandleGenMask) return nullptr;
  return handle;
}

bool SysThreadHandleIsValid(SysThread* th, u32 handleId) {
  return SysThreadHandleLookup(th, handleId) != nullptr;
}

// The same checks as SysThreadHandleLookup, but an id that does not resolve panics instead of
// returning null.
SysHandle* SysThreadHandleGet(SysThread* th, u32 handleId) {
  u32 idx = IndexOf(handleId);
  ZVSlotTable* table = th->handleTable;
  if (idx == 0 || idx > table->maxidx || !ZVSlotTableIsUsed(table, idx))
    RT_PANIC("Attempt to use invalid handle %d", (int)handleId);
  SysHandle* handle = Slot(th, idx);
  if ((handle->handleId ^ handleId) & kSysHandleGenMask)
    RT_PANIC("Attempt to use closed handle %d", (int)handleId);
  return handle;
}

SysHandle* SysThreadHandleAdd(SysThread* th, u32 rights, SysObject* object) {
  return AddEntry(th, rights, 0, object);
}

SysHandle* SysThreadHandleAddObject1(SysThread* th, u16 type, u64 size, u32 initialState) {
  SysObject* object = SysObjectAlloc1(type, size);
  if (!object) return nullptr;
  object->state.store(initialState);
  SysHandle* handle = SysThreadHandleAdd(th, SysObjectDefaultRights(object), object);
  // Drops the reference from the allocation, leaving the new entry's handle count holding the
  // object.
  SysObjectRelease(object);
  return handle;
}

// Rolls back an entry just added: it removes no observer and cancels no queued signal. Setting the
// id to 0 means the slot's next entry starts again at generation 0.
void SysThreadHandleUndoAdd(SysThread* th, SysHandle* handle) {
  u32 id = handle->handleId;
  if (!SysThreadHandleIsValid(th, handle->handleId))
    RT_PANIC("Expect assertion failed: attempt to undo addding a handleTable entry "
             "(handle=#%x[%u.%u]) which was not added (%s)",
             id, IndexOf(id), (id & kSysHandleGenMask) >> kSysHandleGenShift,
             "SysThreadHandleIsValid(th, handle->handleId)");
  ZVExpectNotNull(handle->object);
  SysObject* object = handle->object;
  // The entry points at the closed marker before its count is released.
  handle->object = &kSysObjectClosed;
  ZVSlotTableDel(th->handleTable, IndexOf(id));
  handle->handleId = 0;
  i64 r = SysObjectReleaseHandle(object);
  if (r < 0)
    RT_PANIC("SysObjectReleaseHandle(object) failed with error %s (%d)", ZVSysErrStr((i32)r),
             (int)r);
}

// Cancels queued signals for this id, so the thread never reads a signal for a handle it closed.
// The slot stays allocated with the closed marker; SysThreadHandleRemove must follow to free it.
i64 SysThreadHandleClose(SysThread* th, SysHandle* handle) {
  ZVExpectNotNull(handle->object);
  SysObject* object = handle->object;
  ZVExpectMsg(object != &kSysObjectClosed, "handle=%x", handle->handleId);
  SysObjectObserverRemove(handle);
  u32 handleId = handle->handleId;
  SysEventQueueForEach(&th->queue, CancelQueuedSignal, &handleId);
  handle->object = &kSysObjectClosed;
  return SysObjectReleaseHandle(object);
}

void SysThreadHandleRemove(SysThread* th, u32 handleId) {
  ZVExpect(SysThreadHandleIsValid(th, handleId));
  SysHandle* handle = Slot(th, IndexOf(handleId));
  if (handle->object != &kSysObjectClosed)
    RT_PANIC("Expect assertion failed: handle not closed (object=%s@%zx (%s)",
             ZVSysObjectTypeStr(handle->object->type), (size_t)handle->object,
             "handle->object == &kSysObjectClosed");
  // Bumps the generation modulo 8: generation 7 (0x70000000) plus 0x10000000, masked, gives 0.
  u32 gen = ((handleId & kSysHandleGenMask) + (1u << kSysHandleGenShift)) & kSysHandleGenMask;
  handle->handleId = (handleId & ~kSysHandleGenMask) | gen;
  ZVSlotTableDel(th->handleTable, IndexOf(handleId));
}

i32 SysHandleClose(SysThread* th, SysHandle* handle) {
  // The thread's own handle can never be closed. The close result is ignored: the object is closed
  // either way.
  if (handle->handleId == ZVSysHandle_SELF_THREAD) return ZVSysErr_ACCESS_DENIED;
  u32 id = handle->handleId;
  SysThreadHandleClose(th, handle);
  SysThreadHandleRemove(th, id);
  return 0;
}

// A negative request keeps every right; otherwise it must be a subset. With rights 0b0110, a
// request of 0b0010 gives 0b0010 and a request of 0b1000 gives INVALID.
i32 SysRightsDerive(u32 rights, i32 requested, u32* out) {
  if (requested < 0) {
    *out = rights;
    return 0;
  }
  if ((u32)requested & ~rights) return ZVSysErr_INVALID;
  *out = rights & (u32)requested;
  return 0;
}

i32 SysHandleDuplicate(SysThread* th, SysHandle* handle, u32 rights, u16 tag) {
  u32 derived;
  // rights goes through i32, so 0xFFFFFFFF arrives as -1 and keeps every right.
  if (i32 r = SysRightsDerive(handle->rights, (i32)rights, &derived)) return r;
  // The copy always gets TRANSFER, even when the source lacked it.
  SysHandle* copy = AddEntry(th, derived | ZVSysRight_TRANSFER, tag, handle->object);
  return copy ? (i32)copy->handleId : ZVSysErr_NO_MEM;
}

// Kind 0 writes record i-1 for slot i, free and closed slots included, and returns maxidx. Kinds
// 1-3 filter by tag, object id or object type. Matches past the capacity are counted but not
// written, so the result can exceed capacity to report the size needed.
i32 SysHandleList(SysThread* th, u64 records, u64 countAndSize, u32 kind, u64 value) {
  ZVSlotTable* table = th->handleTable;
  ZVExpectMsg(th->handleTable->maxidx >= 1, "missing SELF_THREAD handle");
  u64 capacity = countAndSize >> 32, recordSize = countAndSize & 0xFFFFFFFF;
  // A capacity of 2^31 or more is a broken contract of the guest; the report quotes its count.
  if (capacity > (u32)I32_MAX)
    RT_PANIC("Expect assertion failed: count too large (%s)", "handles.count <= (u32)I32_MAX");
  if (kind > 3) return ZVSysErr_INVALID;
  // A shorter record gets a truncated copy; a longer one keeps its tail bytes untouched.
  u64 copySize = recordSize < sizeof(ZVSysHandleInfo) ? recordSize : sizeof(ZVSysHandleInfo);
  u32 matches = 0;
  for (u32 i = 1; i <= table->maxidx; i++) {
    SysHandle* handle = Slot(th, i);
    // A slot never used may hold a null object; it is reported as the closed marker.
    const SysObject* object = handle->object ? handle->object : &kSysObjectClosed;
    ZVSysHandleInfo info = {handle->handleId, handle->rights, handle->tag, object->type,
                            object->id};
    u64 at;
    if (kind == 0) {
      if (i > capacity) break;
      at = i - 1;
    } else {
      bool match = (kind == 1 && info.tag == (u16)value) ||
                   (kind == 2 && info.objectId == (u32)value) ||
                   (kind == 3 && info.objectType == (u16)value);
      if (!match) continue;
      at = matches++;
      if (at >= capacity) continue;
    }
    // A record size of 0 asks only for the count: its records may well be null.
    if (copySize) memcpy((char*)(uintptr_t)records + at * recordSize, &info, copySize);
  }
  return kind == 0 ? (i32)table->maxidx : (i32)matches;
}

i32 SysHandleTransfer(SysThread* src, SysHandle* srcHandle, SysThread* dst) {
  if (!(srcHandle->rights & ZVSysRight_TRANSFER)) return ZVSysErr_INVALID;
  ZVExpect(srcHandle->handleId != ZVSysHandle_SELF_THREAD);
  // The destination entry is added and retained before the source is closed. On NO_MEM the source
  // is left intact, and the handle count never reaches zero during the move.
  SysHandle* moved = AddEntry(dst, srcHandle->rights, srcHandle->tag, srcHandle->object);
  if (!moved) return ZVSysErr_NO_MEM;
  u32 id = srcHandle->handleId;
  SysThreadHandleClose(src, srcHandle);
  SysThreadHandleRemove(src, id);
  return (i32)moved->handleId;
}

// The first of two phases: it builds a detached entry (id 0, no observer) with its own handle
// count and leaves the source untouched. Commit then closes the source; Abort drops the detached
// entry.
i32 SysHandleTransferToSystemBegin(SysHandle* srcHandle, SysThread*, SysHandle* dstSystemHandle) {
  if (!(srcHandle->rights & ZVSysRight_TRANSFER)) return ZVSysErr_INVALID;
  ZVExpect(srcHandle->handleId != ZVSysHandle_SELF_THREAD);
  ZVExpectNotNull(srcHandle->object);
  dstSystemHandle->handleId = 0;
  dstSystemHandle->rights = srcHandle->rights;
  dstSystemHandle->observerIdx.store(0);
  dstSystemHandle->tag = srcHandle->tag;
  dstSystemHandle->object = srcHandle->object;
  SysObjectRetainHandle(srcHandle->object);
  return 0;
}

void SysHandleTransferToSystemCommit(SysHandle* srcHandle, SysThread* srcThread) {
  // SysHandleClose fails only for SELF_THREAD, which Begin already refused.
  i32 r = SysHandleClose(srcThread, srcHandle);
  if (r < 0)
    RT_PANIC("SysHandleClose(srcThread, srcHandle) failed with error %s (%d)", ZVSysErrStr(r), r);
}

void SysHandleTransferToSystemAbort(SysHandle* dstSystemHandle) {
  ZVExpectNotNull(dstSystemHandle->object);
  // An aborted detached entry must never have gained an observer.
  ZVExpect(SysHandleGetObserverIdx(dstSystemHandle) == 0);
  SysObject* object = dstSystemHandle->object;
  ZVExpect(object != &kSysObjectClosed);
  DropSystemHandle(dstSystemHandle);
}

i32 SysHandleTransferFromSystem(SysHandle* systemHandle, SysThread* dst) {
  // Added before the drop, so the object's handle count does not pass through zero. On NO_MEM the
  // system handle still holds its object.
  SysHandle* added = AddEntry(dst, systemHandle->rights, systemHandle->tag, systemHandle->object);
  if (!added) return ZVSysErr_NO_MEM;
  SysObject* object = systemHandle->object;
  ZVExpect(object != &kSysObjectClosed);
  DropSystemHandle(systemHandle);
  return (i32)added->handleId;
}

void SysHandleSystemDrop(SysHandle* systemHandle) {
  DropSystemHandle(systemHandle);
}

} // namespace zv
