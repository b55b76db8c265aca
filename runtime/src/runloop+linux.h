// A thread's run loop on Linux: one epoll descriptor, one eventfd wake-up source, a FIFO of posted
// tasks and a stop flag that sticks until the next wait. Reference-counted so that other threads
// can keep it alive while they post to it or wake it.
#pragma once

#include "zv/base.h"

#include <atomic>

struct SysThread;
struct SysRunLoop;

typedef void (*SysTaskFn)(SysThread* th, u64 a, u64 b, u64 c, u64 d);

enum SysRunLoopResult {
  SysRunLoopResult_HANDLED,   // at least one source (wake-up, task or descriptor) was handled
  SysRunLoopResult_TIMED_OUT,
  SysRunLoopResult_STOPPED,
};

// Descriptor readiness callbacks; one-shot, re-armed from the wanted events after each callback.
struct SysThreadIOWatcher {
  void (*callback)(SysThreadIOWatcher* watcher, u32 events);
  i32 fd;
  u8 active;
  u8 wanted;  // 1 readable, 2 writable
  u8 enabled; // armed in epoll; each fires once, then must be armed again
  u8 registered;
  SysRunLoop* runloop;
};

enum : u32 {
  SysIOEvent_READ = 1,
  SysIOEvent_WRITE = 2,
};

SysRunLoop* SysRunLoopCreate(void);
void SysRunLoopRetain(SysRunLoop* loop);
void SysRunLoopRelease(SysRunLoop* loop);
void SysRunLoopWakeUp(SysRunLoop* loop);
void SysRunLoopStop(SysRunLoop* loop);
// Queues fn(th, a, b, c, d), holding a reference to th until it has run; false when memory runs out.
bool SysRunLoopPost(SysRunLoop* loop, SysTaskFn fn, SysThread* th, u64 a, u64 b, u64 c, u64 d);
// Runs posted tasks left behind, in order; used when the loop's thread ends.
void SysRunLoopRunPendingTasks(SysRunLoop* loop);
// Waits at most timeoutNs (U64_MAX: no limit, 0: just look) and handles what is ready.
SysRunLoopResult SysRunLoopRunOnce(SysRunLoop* loop, u64 timeoutNs);

i32 SysRunLoopWatcherAdd(SysRunLoop* loop, SysThreadIOWatcher* watcher, u32 events);
void SysRunLoopWatcherUpdate(SysThreadIOWatcher* watcher, u32 events);
void SysRunLoopWatcherRemove(SysThreadIOWatcher* watcher);
