// A thread's run loop: posted tasks, a wake-up, a stop that sticks until the next wait, and
// descriptor watchers, turned only while its thread waits in its event poll. The loop itself
// (SysRunLoop*, reference-counted so that other threads can keep it alive while they post to it
// or wake it) is the platform half; the SysThread* services below are what the rest of the
// runtime uses.
#pragma once

#include "zv/base.h"

namespace zv {

struct SysThread;
struct SysRunLoop;

typedef void (*SysTaskFn)(SysThread* th, u64 a, u64 b, u64 c, u64 d);

enum SysRunLoopResult {
  SysRunLoopResult_HANDLED, // at least one source (wake-up, task or descriptor) was handled
  SysRunLoopResult_TIMED_OUT,
  SysRunLoopResult_STOPPED,
};

// Descriptor readiness callbacks, embedded in the object that watches a descriptor. One-shot:
// re-armed from the wanted events after each callback. The owner sets callback and fd before
// adding it; every change happens on the owner thread, where the callback runs.
struct SysThreadIOWatcher {
  void (*callback)(SysThreadIOWatcher* watcher, u32 events);
  i32 fd;
  u8 active;
  u8 wanted;  // 1 readable, 2 writable
  u8 enabled; // armed in the platform's wait; each fires once, then must be armed again
  u8 registered;
  SysRunLoop* runloop;
};

enum : u32 {
  SysIOEvent_READ = 1,
  SysIOEvent_WRITE = 2,
};

// Work that lives on a thread's run loop (a connection still sending after its close), told when
// the thread ends and its loop turns no more. Added and removed on the thread itself; each is told
// once, taken off the list first, on the ending thread after its handles have closed.
struct SysThreadExitHook {
  SysThreadExitHook* next;
  void (*ended)(SysThreadExitHook* hook);
};
void SysThreadExitHookAdd(SysThread* th, SysThreadExitHook* hook);
// Nothing when the hook is not listed.
void SysThreadExitHookRemove(SysThread* th, SysThreadExitHook* hook);

// Runs fn(th, a, b, c, d) on th's run loop, holding a reference to th until it has run; from any
// thread but th itself (a thread's own work is done directly). 1 when posted; 0 when th has
// exited, and fn never runs. Waits while th is still starting.
i32 SysThreadPostTask(SysThread* th, SysTaskFn fn, u64 a, u64 b, u64 c, u64 d);
// Posts fn to owner's loop even when owner has exited, for as long as its teardown has not run
// the loop's last task: true when posted. The task holds holder (not owner, which may be freed
// meanwhile). False once the loop is finished: fn is not queued, and the caller does the work
// itself, since no thread will turn that loop again. Out of memory is fatal.
bool SysThreadPostTaskToLoop(SysThread* owner, SysTaskFn fn, SysThread* holder, u64 a, u64 b, u64 c,
                             u64 d);
// Makes th's current or next wait return; 1 when done, 0 when th has exited.
i32 SysThreadWakeUp(SysThread* th);
// Makes th's current or next wait return END: the thread is told to exit.
void SysThreadStopRunLoop(SysThread* th);
// Waits at most timeoutNs (U64_MAX: no limit, 0: just look) on the calling thread's loop and
// handles what is ready: posted tasks, one descriptor, a wake-up.
SysRunLoopResult SysThreadRunLoopRunOnce(SysThread* th, u64 timeoutNs);

// 0, or INVALID when the platform refuses the descriptor (nothing is left behind).
i32 SysThreadIOWatcherAdd(SysThread* owner, SysThreadIOWatcher* watcher, u32 events);
// Changes the wanted events; 0, or INVALID when the platform refuses the descriptor now (the
// watcher then stays active with nothing armed, and the next update tries again).
i32 SysThreadIOWatcherUpdate(SysThread* owner, SysThreadIOWatcher* watcher, u32 events);
// Adds and drops wanted events of an active watcher; nothing when it is not active.
void SysThreadIOWatcherChange(SysThread* owner, SysThreadIOWatcher* watcher, u32 add, u32 drop);
// Stops watching; the descriptor stays open, its owner closes it. Nothing when not active.
void SysThreadIOWatcherRemove(SysThread* owner, SysThreadIOWatcher* watcher);

// The loop itself, for the thread's platform half.
SysRunLoop* SysRunLoopCreate(void);
void SysRunLoopRetain(SysRunLoop* loop);
void SysRunLoopRelease(SysRunLoop* loop);
void SysRunLoopWakeUp(SysRunLoop* loop);
void SysRunLoopStop(SysRunLoop* loop);
// Queues fn(th, a, b, c, d), holding a reference to th until it has run; false when memory runs
// out.
bool SysRunLoopPost(SysRunLoop* loop, SysTaskFn fn, SysThread* th, u64 a, u64 b, u64 c, u64 d);
// Runs posted tasks left behind, in order; used when the loop's thread ends.
void SysRunLoopRunPendingTasks(SysRunLoop* loop);
// Whether tasks are queued and not yet taken.
bool SysRunLoopHasTasks(SysRunLoop* loop);
SysRunLoopResult SysRunLoopRunOnce(SysRunLoop* loop, u64 timeoutNs);
i32 SysRunLoopWatcherAdd(SysRunLoop* loop, SysThreadIOWatcher* watcher, u32 events);
i32 SysRunLoopWatcherUpdate(SysThreadIOWatcher* watcher, u32 events);
void SysRunLoopWatcherRemove(SysThreadIOWatcher* watcher);

} // namespace zv
