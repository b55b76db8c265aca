// Guest threads: the thread record, its states and signals, its life on its OS thread, and its
// system calls.
#pragma once

#include "event_queue.h"
#include "guest_value.h"
#include "inbox.h"
#include "objects/object.h"
#include "runloop.h"
#include "thread_current.h"
#include "zv/deadline_heap.h"
#include "zv/slot.h"

#include <atomic>

namespace zv {

struct SysRunLoop;
struct SysThreadOS;
struct SysWindow;

// The thread's ties to the platform: its run loop, made on its own OS thread, and the platform
// half's record of the OS thread with the lock and condition that guard the state changes others
// wait for and the run-loop reference.
struct SysThreadPlatform {
  SysRunLoop* runloop;
  SysThreadOS* os;
};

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
constexpr u32 kSysThreadDefaultRights =
    ZVSysRight_TRANSFER | ZVSysRight_DUPLICATE | ZVSysRight_READ | ZVSysRight_WRITE |
    ZVSysRight_EXIT_PROCESS | ZVSysRight_MANAGE_THREAD | ZVSysRight_NET_CONNECT |
    ZVSysRight_OBSERVE | ZVSysRight_RESERVED;

typedef u64 (*SysThreadEntry)(u64 first, u64 second);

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
  SysWindow* windows; // the windows it opened, in order; each listed one holds a reference
  ZVPool* timerPool;
  ZVDeadlineHeap timerHeap; // keys: timer ids
  SysThreadExitHook* exitHooks;
  SysThreadPlatform platform;
};
static_assert(offsetof(SysThread, object) == 0, "thread records begin with their object header");

i32 SysThreadInit(SysThread* th, u32 selfRights, u64 flags);
void SysThreadPrepareMain(u64 flags);
SysThread* SysThreadMainThread(void);

// The OS-thread body of every guest thread, and its set-up with the default handles.
void SysThreadMain(SysThread* th);
bool SysThreadSetupOnOSThread(SysThread* th);
void SysThreadTeardownOnOSThread(SysThread* th);
// Closes the thread's handles, frees its table and timers, drains the inbox (except on the main
// thread) and drops its own handle's reference.
void SysThreadReleaseTable(SysThread* th);

// Stores the status and moves the thread to exited, stopping its run loop when it was running;
// for the main thread the process ends too.
i32 SysThreadTellExit(SysThread* th, i32 status);
i32 SysThreadExitProcessPlatform(SysThread* th);
// With the GUI, ends the process on behalf of a thread (installed by the UI loop); without one,
// a thread that is not headless ends the process at once with status 0.
void SysThreadSetExitProcessHook(i32 (*hook)(SysThread* th));

// Close and free hooks.
i32 SysThreadClose(SysThread* th);
// False when the record is static and must not be freed.
bool SysThreadFree(SysThread* th);

// Platform half: the lock and condition, the run loop on the thread's own OS thread (the move from
// starting to running), the OS thread itself, the exited state others wait for, and release.
i32 SysThreadInitPlatform(SysThread* th);
bool SysThreadSetupOnOSThreadPlatform(SysThread* th);
// Starts the thread's OS thread, which runs SysThreadMain; 0 or the platform error's code.
i32 SysThreadStartPlatform(SysThread* th);
// Moves the thread to exited under its lock, so that no task is queued on its loop after it.
void SysThreadMarkExitedPlatform(SysThread* th);
// Runs the tasks left on the loop, at teardown, until none is queued; from then on the loop is
// finished and SysThreadPostTaskToLoop queues nothing more on it.
void SysThreadRunLeftoverTasksPlatform(SysThread* th);
i32 SysThreadFreePlatform(SysThread* th);

// Thread system calls.
i32 SysThreadStart(SysThread* th, SysHandle* handle, u64 flags, const ZVSysThreadConfig* config);
i32 SysThreadExit(SysThread* th, SysHandle* handle, i32 status);
i32 SysThreadExitProcess(SysThread* th, SysHandle* handle, i32 status);
i32 SysThreadExitStatus(SysThread* th, SysHandle* handle);
i32 SysThreadLogWrite(SysThread* th, SysHandle* handle, GuestValue iovecs, u64 flags);
i32 SysThreadReadRandom(SysThread* th, SysHandle* handle, GuestValue buffer);

} // namespace zv
