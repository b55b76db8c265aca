/* The guest library: thread start-up bindings, events, guest timers and small system-call helpers.
 */
#pragma once

#include "zv/syscall.h"

ZV_BEGIN_C

/* The remembered clock handle of the calling thread, 0 when it has none. */
u32 ZVSystemClock(void);
/* HandleList on handle 0 with kind 0 (all handles). */
i64 ZVHandleList(ZVSysHandleInfo* buffer, u64 capacity);
/* ThreadLogWrite on handle 1: one log line from 16-byte I/O vectors. */
i64 ZVLogWrite(const ZVSysIoVec* iovecs, u64 count);
/* The main thread's entry: runs main(), then exits the process with status 0. */
u64 ZVMainThread(u64 guestMain, u64 unused);
/* Fills the calling thread's remembered handles from its handle list. */
void ZVSetupInitialHandles(void);

/* The guest's copy of a runtime event record; its size is fixed by its type. */
typedef struct ZVEvent {
  u16 size;
  u16 type;
  u32 source;
} ZVEvent;

enum { ZVEventType_TIMER = 0x8000 };

/* The guest library's own timer event. */
typedef struct ZVTimerEvent {
  u16 size;
  u16 type;
  u32 source;
  u64 timerId; /* pool index in bits 0-31, generation in bits 32-63, as they were when it fired */
  u64 user1;
  u64 user2;
} ZVTimerEvent;
ZV_STATIC_ASSERT(sizeof(ZVTimerEvent) == 32, "ZVTimerEvent layout");

/* Writes up to maxCount events one after the other; waits for at least one. 0: the thread is
   ending, or size or maxCount was 0; -2: the buffer cannot hold the first record. */
i32 ZVEventPoll(void* buffer, u32 size, u32 maxCount);
/* Converts one runtime record into its guest form; the guest size, or 0 when it does not fit. */
u64 ZVEventOfSysEvent(void* dst, u64 capacity, const ZVSysEvent* event);
/* Fires the earliest guest timer if due at now: writes its 32-byte event and returns 1. */
i32 ZVTimerPoll(u64 now, ZVTimerEvent* dst);
/* A run of up to maxCount raw runtime records from the batch: the count, 0, or -10 (END). */
i32 ZVEventPollSysInternal(const ZVSysEvent** records, u32* byteLength, u32 maxCount);

/* Arms a guest timer due at deadline (monotonic ns); period > 0 repeats it. Returns its id
   (pool index | generation << 32), or 0 when out of memory. */
u64 ZVTimerStart(u64 deadline, i64 period, u64 user1, u64 user2);
/* Disarms a timer; false when the id names no armed timer. */
bool ZVTimerCancel(u64 id);

i64 ZVObserve(u32 handle, u32 signals);
u32 ZVWindowMain(void);
f32 ZVWindowScaleFactor(u32 window);
u64 ZVTimeNow(void);

ZV_END_C
