// Guest threads: the thread record, the current thread of an OS thread, and the kernel services
// other parts of the runtime call on a thread's behalf.
#pragma once

#include "event_queue.h"
#include "guest_value.h"
#include "inbox.h"
#include "runloop+linux.h"
#include "objects/object.h"
#include "zv/deadline_heap.h"
#include "zv/slot.h"

#include <pthread.h>

#include <atomic>

struct SysRunLoop;
struct SysWindow;

enum SysThreadState : u32 {
  SysThreadState_STARTING = 0,
  SysThreadState_RUNNING = 1,
  SysThreadState_EXITED = 2,
};

enum : u32 {
  SysThreadSignal_RUNNING = 1,
  SysThreadSignal_EXITED = 2,
  SysThreadSignal_INBOX_ROOM = 4,
  SysThreadSignal_MESSAGE = 8,
};

constexpr u64 kSysThreadFlagHeadless = 1;
constexpr u32 kSysThreadDefaultRights = 0x7F3;

typedef u64 (*SysThreadEntry)(u64 first, u64 second);

struct SysThreadPlatform {
  pthread_t pthread;
  pthread_mutex_t mutex; // guards state changes others wait for, and the run-loop reference
  pthread_cond_t cond;
  SysRunLoop* runloop;
};

struct SysThread {
  SysObject object;
  SysThread* parent;
  const ZVMemAllocator* ma;
  ZVSlotTable* handleTable;
  SysEventQueue queue;
  SysEventNodePrealloc preallocated[kSysEventQueuePreallocCount];
  std::atomic<u64> pushed;
  std::atomic<u64> consumed;
  SysThreadEntry entry;
  u64 first;
  u64 second;
  u64 flags;
  std::atomic<u32> state;
  std::atomic<i32> exitStatus;
  Inbox inbox;
  SysWindow* windows;
  ZVPool* timerPool;
  ZVDeadlineHeap timerHeap; // keys: timer ids
  SysThreadPlatform platform;
};

// The calling OS thread's runtime thread; null when it has none (or its thread has ended).
extern "C" SysThread* SysThreadCurrent(void);
void SysThreadSetCurrent(SysThread* th);

i32 SysThreadInit(SysThread* th, u32 selfRights, u64 flags);
i32 SysThreadClose(SysThread* th);
// Free hook; false when the record is static and must not be freed.
bool SysThreadFree(SysThread* th);

void SysThreadEventQueuePush(SysThread* th, const ZVSysEvent* event);
i32 SysThreadWakeUp(SysThread* th);

void SysThreadClearCurrent(void);
void SysThreadTeardownOnOSThread(SysThread* th);
// Closes the thread's handles, frees its table and timers, drains the inbox (except on the main
// thread) and drops its own handle's reference.
void SysThreadReleaseTable(SysThread* th);
void SysThreadRetireCurrent(void);
void SysThreadPrepareMain(u64 flags);
SysThread* SysThreadMainThread(void);
// Stores the status and moves the thread to exited, stopping its run loop when it was running.
i32 SysThreadTellExit(SysThread* th, i32 status);
i32 SysThreadExitProcessPlatform(SysThread* th);

// Platform half: the run loop on the thread's OS thread, posting, waking and stopping.
bool SysThreadSetupOnOSThreadPlatform(SysThread* th);
i32 SysThreadPostTask(SysThread* th, SysTaskFn fn, u64 a, u64 b, u64 c, u64 d);
void SysThreadStopRunLoop(SysThread* th);
i32 SysThreadFreePlatform(SysThread* th);
i32 SysThreadIOWatcherAdd(SysThread* owner, SysThreadIOWatcher* watcher, u32 events);
i32 SysThreadIOWatcherUpdate(SysThread* owner, SysThreadIOWatcher* watcher, u32 events);
void SysThreadIOWatcherRemove(SysThread* owner, SysThreadIOWatcher* watcher);

// Timers: one-shot, fired by the event poll on their own thread.
typedef void (*SysThreadTimerFn)(SysThread* th, void* data);
u64 SysThreadTimerStart(SysThread* th, u64 deadline, u64 secondValue, SysThreadTimerFn callback, void* data);
i32 SysThreadTimerUpdate(SysThread* th, u64 id, u64 deadline, u64 secondValue);
i32 SysThreadTimerCancel(SysThread* th, u64 id);
// Fires the due timers; returns the earliest remaining deadline (U64_MAX when none).
u64 SysThreadTimersFire(SysThread* th);
u64 SysThreadTimersNextDeadline(SysThread* th);
void SysThreadTimersFree(SysThread* th);

// The OS-thread body of every guest thread, and its set-up with the default handles.
void SysThreadMain(SysThread* th);
bool SysThreadSetupOnOSThread(SysThread* th);

// Thread system calls.
i32 SysThreadStart(SysThread* th, SysHandle* handle, u64 flags, const ZVSysThreadConfig* config);
i32 SysThreadExit(SysThread* th, SysHandle* handle, i32 status);
i32 SysThreadExitProcess(SysThread* th, SysHandle* handle, i32 status);
i32 SysThreadExitStatus(SysThread* th, SysHandle* handle);
i32 SysThreadLogWrite(SysThread* th, SysHandle* handle, GuestValue iovecs, u64 flags);
i32 SysThreadNetConnect(SysThread* th, SysHandle* handle, u32 address, u16 port);
i32 SysThreadReadRandom(SysThread* th, SysHandle* handle, GuestValue buffer);
