// The guest side's per-thread record: remembered handles, guest timers and the event batch.
#pragma once

#include "zv/deadline_heap.h"
#include "zv/slot.h"

struct ZVGuestTimer {
  u32 index;
  u32 generation;
  u64 deadline; // as armed; the heap holds the live one
  i64 period;   // > 0: periodic
  u64 reserved;
  u64 user1;
  u64 user2;
};
static_assert(sizeof(ZVGuestTimer) == 48);

constexpr u32 kZVEventBatchSize = 32768;

struct ZVThreadData {
  u32 threadId;
  u8 timerChecked;
  ZVPool* timerPool;
  ZVDeadlineHeap timerHeap; // keys: the timers' pool indices; empty when no timer is armed
  alignas(8) u8 events[kZVEventBatchSize];
  u32 batchEnd;
  u32 batchStart;
  u32 audio;
  u32 stdoutHandle;
  u32 clock;
  u32 window;
  u32 net;
  u32 rootFs;
  u32 gui;
  u32 hid;
};

extern thread_local ZVThreadData gZVThreadData;

// Frees the thread's guest timers, armed or not, as its entry returns: the record is thread-local
// and its destructor frees nothing.
void ZVGuestTimersFree(ZVThreadData* d);
