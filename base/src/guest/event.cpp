// The guest's event loop: runtime records in batches of up to 32 KiB from EventPoll, turned into
// the guest's own layout, with the guest library's timer events interleaved.
#include "thread_data.h"

#include "zv/err.h"
#include "zv/guest.h"
#include "zv/mem.h"
#include "zv/panic.h"

#include <string.h>

namespace {

// Passed to EventPoll as the deadline when no guest timer is armed.
constexpr u64 kNoDeadline = U64_MAX;

// The size a record of the given type takes in the guest's layout. Types 2 to 7 have two sizes,
// chosen by the runtime's size: a 120-byte record maps to 104 bytes and an 80-byte one to 64. A
// type not listed keeps only the 8-byte header.
u64 GuestSize(u16 type, u16 runtimeSize) {
  if (type == 1) return 24;
  if (type >= 2 && type <= 7) return runtimeSize > 103 ? 104 : 64;
  if (type == 8) return 56;
  if (type >= 9 && type <= 11) return 64;
  if (type == 12 || type == 13) return 72;
  if (type == 14) return 16;
  if (type >= 15 && type <= 19) return 48;
  return 8;
}

// A record is whole when its header fits before end, its size is at least 8 and it ends by end.
bool RecordFits(const u8* batch, u32 at, u32 end) {
  // Needs at <= end, since end - at is unsigned.
  if (end - at < 8) return false;
  u16 size = ((const ZVSysEvent*)(batch + at))->size;
  return size >= 8 && size <= end - at;
}

// Nothing checks the index, so it must name an entry of the pool, as the heap's keys do.
ZVGuestTimer* TimerOf(u32 index) {
  return (ZVGuestTimer*)ZVPoolEntry(gZVThreadData.timerPool, sizeof(ZVGuestTimer), index);
}

} // namespace

void ZVGuestTimersFree(ZVThreadData* d) {
  ZVMemFree(&gZVMemGPA, d->timerPool);
  d->timerPool = nullptr;
  ZVDeadlineHeapFree(&d->timerHeap, &gZVMemGPA);
}

extern "C" {

// Copies the common prefix and zero-fills the rest: a type-1 record of 16 bytes becomes 24 bytes
// with its last 8 zero, while a type-14 record of 24 bytes is cut to 16. Returns 0 and writes
// nothing when capacity cannot hold the guest size.
u64 ZVEventOfSysEvent(void* dst, u64 capacity, const ZVSysEvent* event) {
  if (capacity < 8 || event->size < 8) return 0;
  u64 size = GuestSize(event->type, event->size);
  if (capacity < size) return 0;
  u64 copy = size < event->size ? size : event->size;
  memcpy(dst, event, copy);
  memset((u8*)dst + copy, 0, size - copy);
  ((ZVEvent*)dst)->size = (u16)size;
  return size;
}

// Delivers at most one due timer per call, taken from the heap's top, and returns 1 only when it
// wrote dst.
i32 ZVTimerPoll(u64 now, ZVTimerEvent* dst) {
  ZVThreadData& d = gZVThreadData;
  ZVDeadlineHeap* heap = &d.timerHeap;
  if (ZVDeadlineHeapCount(heap) == 0 || ZVDeadlineHeapAt(heap, 0)->deadline > now) return 0;
  ZVGuestTimer* timer = TimerOf((u32)ZVDeadlineHeapAt(heap, 0)->key);
  *dst = ZVTimerEvent{
      sizeof(ZVTimerEvent), ZVEventType_TIMER, 0, ((u64)timer->generation << 32) | timer->index,
      timer->user1,         timer->user2};
  // Example: deadline 1000 with period 250 rearms at 1250 even if now is 1400, so the next poll
  // finds it due at once.
  if (timer->period > 0) {
    // The next deadline counts from the old one, not from now.
    ZVDeadlineHeapSetDeadline(heap, 0, ZVDeadlineHeapAt(heap, 0)->deadline + (u64)timer->period);
  } else {
    // A one-shot timer leaves both the heap and the pool. The bumped generation makes its old id
    // fail ZVTimerCancel's check once the entry is reused.
    ZVDeadlineHeapRemoveAt(heap, 0);
    timer->generation++;
    ZVPoolEntryFree(d.timerPool, timer->index);
  }
  return 1;
}

// Exposes the next run of whole records in place, up to maxCount, without consuming them.
// ZVEventPoll advances d.batchStart by what it converted, so records it could not fit come back on
// the next call. Returns ZVSysErr_END at the end, and 0 when EventPoll returns no records.
i32 ZVEventPollSysInternal(const ZVSysEvent** records, u32* byteLength, u32 maxCount) {
  if (maxCount == 0) return 0;
  ZVThreadData& d = gZVThreadData;
  for (;;) {
    if (d.batchStart < d.batchEnd) {
      u32 at = d.batchStart, taken = 0;
      while (taken < maxCount && RecordFits(d.events, at, d.batchEnd)) {
        at += ((const ZVSysEvent*)(d.events + at))->size;
        taken++;
      }
      if (taken > 0) {
        *records = (const ZVSysEvent*)(d.events + d.batchStart);
        *byteLength = at - d.batchStart;
        return (i32)taken;
      }
      // Leftover bytes that form no whole record are discarded before a new poll.
      d.batchStart = d.batchEnd = 0;
    }
    // A fresh poll lets ZVEventPoll check timers again before the next runtime record.
    d.timerChecked = 0;
    u64 deadline = ZVDeadlineHeapCount(&d.timerHeap) ? ZVDeadlineHeapAt(&d.timerHeap, 0)->deadline
                                                     : kNoDeadline;
    // The heap's top deadline goes with the call. A return of 0 sends ZVEventPoll back to its
    // timer check.
    i64 sysEventsLen = zv_syscall(0, ZVSysOp_EventPoll, (u64)(uintptr_t)d.events, kZVEventBatchSize,
                                  deadline, 0, 0, 0);
    if (sysEventsLen == ZVSysErr_END) return ZVSysErr_END;
    if (sysEventsLen < 0)
      ZVPanic("Expect assertion failed: %s (%s)", ZVSysErrStr((i32)sysEventsLen),
              "sysEventsLen == ZVSysErr_END");
    if (sysEventsLen == 0) return 0;
    u32 at = 0;
    bool whole = true;
    // The return is counted as records: each step checks one record against the whole buffer and
    // advances by its size, and a single bad record clears whole.
    for (i64 i = 0; i < sysEventsLen && whole; i++) {
      whole = at <= kZVEventBatchSize - 8 && RecordFits(d.events, at, kZVEventBatchSize);
      if (whole) at += ((const ZVSysEvent*)(d.events + at))->size;
    }
    // A batch whose records do not check out is dropped whole.
    d.batchStart = 0;
    d.batchEnd = whole ? at : 0;
  }
}

// Fills buffer with either one timer event or runtime records converted in order. Returns how many
// it wrote, 0 at the end, or ZVSysErr_NO_MEM when not even the first fits.
i32 ZVEventPoll(void* buffer, u32 size, u32 maxCount) {
  if (size == 0 || maxCount == 0) return 0;
  if (size < 8) return ZVSysErr_NO_MEM;
  ZVThreadData& d = gZVThreadData;
  for (;;) {
    // Once a timer event is returned, timerChecked holds further timers back until the current
    // batch is drained and a new poll starts, so at most one timer event comes between batches.
    if (ZVDeadlineHeapCount(&d.timerHeap) != 0 && !d.timerChecked) {
      if (size < sizeof(ZVTimerEvent)) return ZVSysErr_NO_MEM;
      if (ZVTimerPoll(ZVTimeNow(), (ZVTimerEvent*)buffer)) {
        d.timerChecked = 1;
        return 1;
      }
    }
    const ZVSysEvent* records;
    u32 length;
    i32 n = ZVEventPollSysInternal(&records, &length, maxCount);
    if (n == ZVSysErr_END) return 0;
    // With no records, go round to the timer check, which may now find a due timer.
    if (n == 0) continue;
    u8* out = (u8*)buffer;
    u32 used = 0, consumed = 0;
    i32 converted = 0;
    const u8* in = (const u8*)records;
    for (i32 i = 0; i < n; i++) {
      const ZVSysEvent* e = (const ZVSysEvent*)(in + consumed);
      // Stops at the first record that does not fit; the records before it are delivered and the
      // rest stay in the batch.
      u64 written = size - used < 8 ? 0 : ZVEventOfSysEvent(out + used, size - used, e);
      if (written == 0) break;
      used += (u32)written;
      consumed += e->size;
      converted++;
    }
    // Not even one record fits, so nothing is consumed and the same record waits for a larger
    // buffer.
    if (converted == 0) return ZVSysErr_NO_MEM;
    d.batchStart += consumed;
    if (d.batchStart >= d.batchEnd) d.batchStart = d.batchEnd = 0;
    return converted;
  }
}

// Returns the id, with the generation in the high 32 bits and the pool index in the low 32, or 0
// when memory runs out.
u64 ZVTimerStart(u64 deadline, i64 period, u64 user1, u64 user2) {
  ZVThreadData& d = gZVThreadData;
  // Room in the heap first, so that a timer entry is taken only when its record will fit.
  if (!ZVAnyArrayReserve(&d.timerHeap.items, sizeof(ZVDeadline), &gZVMemGPA, 1)) return 0;
  u32 index;
  ZVGuestTimer* timer =
      (ZVGuestTimer*)ZVPoolEntryAlloc(&d.timerPool, sizeof(ZVGuestTimer), &gZVMemGPA, &index);
  if (!timer) return 0;
  // A reused entry still holds its own index and the generation bumped when it was freed, so an
  // old id for that index no longer matches. An entry whose index field differs starts at 1.
  u32 generation = timer->index == index ? timer->generation : 1;
  *timer = ZVGuestTimer{index, generation, deadline, period, 0, user1, user2};
  ZVDeadlineHeapPush(&d.timerHeap, &gZVMemGPA, deadline, index); // cannot fail: room was made
  return ((u64)generation << 32) | index;
}

// Looks the index up among armed timers first, so a fired or cancelled one-shot timer returns
// false before its pool entry is read. The generation check then rejects an id whose index now
// belongs to a newer timer.
bool ZVTimerCancel(u64 id) {
  ZVThreadData& d = gZVThreadData;
  u32 index = (u32)id;
  u64 i = ZVDeadlineHeapFind(&d.timerHeap, index);
  if (i == U64_MAX) return false;
  ZVGuestTimer* timer = TimerOf(index);
  if (timer->generation != (u32)(id >> 32)) return false;
  ZVDeadlineHeapRemoveAt(&d.timerHeap, i);
  timer->generation++;
  ZVPoolEntryFree(d.timerPool, index);
  return true;
}

// Panics on any negative result, so callers only ever see non-negative values.
i64 ZVObserve(u32 handle, u32 signals) {
  i64 r = zv_syscall(handle, ZVSysOp_ObjectObserve, signals, 0, 0, 0, 0, 0);
  if (r < 0)
    ZVPanic("ZVSysObjectObserve(handle, signals, 0) failed with error %s (%d)", ZVSysErrStr((i32)r),
            (int)r);
  return r;
}

u32 ZVWindowMain(void) {
  return gZVThreadData.window;
}

f32 ZVWindowScaleFactor(u32 window) {
  alignas(8) u8 info[72];
  i64 r = zv_syscall(window, ZVSysOp_WindowInfoGet, (u64)(uintptr_t)info, sizeof info, 0, 0, 0, 0);
  if (r < 0)
    ZVPanic("ZVSysWindowInfoGet(window.handle, &info, sizeof(info)) failed with error %s (%d)",
            ZVSysErrStr((i32)r), (int)r);
  f32 scale;
  // The scale is copied from byte 48 of the info record with memcpy rather than read through a
  // cast pointer.
  memcpy(&scale, info + 48, sizeof scale);
  return scale;
}

u64 ZVTimeNow(void) {
  return (u64)zv_syscall(0, ZVSysOp_MonotonicTime, 0, 0, 0, 0, 0, 0);
}

} // extern "C"
