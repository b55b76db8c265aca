// The platform half of threads on Linux: run-loop set-up, posting, waking, stopping, watchers.
#include "thread.h"

#include "main_queue.h"
#include "rt_panic.h"
#include "ui_app.h"
#include "zv/err.h"

#include <errno.h>
#include <stdlib.h>

namespace {

struct ThreadLock {
  explicit ThreadLock(SysThread* th) : th_(th) { pthread_mutex_lock(&th_->platform.mutex); }
  ~ThreadLock() { pthread_mutex_unlock(&th_->platform.mutex); }
  // Waits while the thread is still starting; false once it has exited.
  bool WaitRunning() {
    while (th_->state.load() == SysThreadState_STARTING)
      pthread_cond_wait(&th_->platform.cond, &th_->platform.mutex);
    return th_->state.load() != SysThreadState_EXITED;
  }
  ThreadLock(const ThreadLock&) = delete;
  ThreadLock& operator=(const ThreadLock&) = delete;

private:
  SysThread* th_;
};

} // namespace

bool SysThreadSetupOnOSThreadPlatform(SysThread* th) {
  ZVExpect(SysThreadCurrent() == th);
  SysRunLoop* runloop = SysRunLoopCreate();
  ZVExpectNotNull(runloop);
  ThreadLock lock(th);
  th->platform.runloop = runloop;
  u32 expected = SysThreadState_STARTING;
  bool started = th->state.compare_exchange_strong(expected, SysThreadState_RUNNING);
  pthread_cond_broadcast(&th->platform.cond);
  return started;
}

i32 SysThreadPostTask(SysThread* th, SysTaskFn fn, u64 a, u64 b, u64 c, u64 d) {
  ZVExpect(th != SysThreadCurrent());
  // Queued under the thread's lock, so that a thread that ends after this check still finds the
  // task when it runs what is left.
  ThreadLock lock(th);
  if (!lock.WaitRunning()) return 0;
  ZVExpectNotNull(th->platform.runloop);
  return SysRunLoopPost(th->platform.runloop, fn, th, a, b, c, d) ? 1 : 0;
}

i32 SysThreadWakeUp(SysThread* th) {
  if (th == SysThreadCurrent()) {
    ZVExpectNotNull(th->platform.runloop);
    SysRunLoopWakeUp(th->platform.runloop);
    return 1;
  }
  SysRunLoop* runloop;
  {
    ThreadLock lock(th);
    if (!lock.WaitRunning()) return 0;
    ZVExpectNotNull(th->platform.runloop);
    runloop = th->platform.runloop;
    SysRunLoopRetain(runloop);
  }
  SysRunLoopWakeUp(runloop);
  SysRunLoopRelease(runloop);
  return 1;
}

void SysThreadStopRunLoop(SysThread* th) {
  SysRunLoop* runloop;
  {
    ThreadLock lock(th);
    ZVExpectNotNull(th->platform.runloop);
    runloop = th->platform.runloop;
    SysRunLoopRetain(runloop);
  }
  SysRunLoopStop(runloop);
  SysRunLoopRelease(runloop);
}

i32 SysThreadFreePlatform(SysThread* th) {
  if (th->platform.runloop) SysRunLoopRelease(th->platform.runloop);
  th->platform.runloop = nullptr;
  int r = pthread_cond_destroy(&th->platform.cond);
  if (r == 0) r = pthread_mutex_destroy(&th->platform.mutex);
  return r ? ZVSysErrOfErrno(r) : 0;
}

i32 SysThreadIOWatcherAdd(SysThread* owner, SysThreadIOWatcher* watcher, u32 events) {
  ZVExpectNotNull(owner->platform.runloop);
  return SysRunLoopWatcherAdd(owner->platform.runloop, watcher, events);
}

i32 SysThreadIOWatcherUpdate(SysThread*, SysThreadIOWatcher* watcher, u32 events) {
  SysRunLoopWatcherUpdate(watcher, events);
  return 0;
}

void SysThreadIOWatcherRemove(SysThread* owner, SysThreadIOWatcher* watcher) {
  if (!watcher->active) return;
  ZVExpectNotNull(owner->platform.runloop);
  SysRunLoopWatcherRemove(watcher);
}

i32 SysThreadExitProcessPlatform(SysThread* th) {
  // Headless: the process ends here with the thread's status; exit hooks run, teardown does not.
  if (th->flags & kSysThreadFlagHeadless) exit(th->exitStatus.load());
  // With the GUI the application ends the process, and the guest's status is not passed on. A
  // process without the application (a GUI child of a headless main thread) ends as it would.
  if (!UIAppDisplay()) exit(0);
  if (ThreadIsUIThread()) UIAppTerminate();
  UIAppTerminateLater();
  return 0;
}
