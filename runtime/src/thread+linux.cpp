// The platform half of threads on Linux: the pthread lock and condition, the run loop made on the
// thread's own OS thread, posting, waking and stopping through a retained loop, the OS thread,
// and descriptor watchers.
#include "thread.h"

#include "crash_handler.h"
#include "rt_panic.h"
#include "runloop.h"
#include "zv/err.h"
#include "zv/mem.h"

#include <pthread.h>

namespace zv {

struct SysThreadOS {
  pthread_t pthread;
  pthread_mutex_t mutex; // guards state changes others wait for, and the run-loop reference
  pthread_cond_t cond;
  bool loopFinished; // the teardown has run the loop's last task: nothing is queued on it again
};

namespace {

struct ThreadLock {
  explicit ThreadLock(SysThread* th) : th_(th) { pthread_mutex_lock(&th_->platform.os->mutex); }
  ~ThreadLock() { pthread_mutex_unlock(&th_->platform.os->mutex); }
  // Waits while the thread is still starting; false once it has exited.
  bool WaitRunning() {
    while (th_->state.load() == SysThreadState_STARTING)
      pthread_cond_wait(&th_->platform.os->cond, &th_->platform.os->mutex);
    return th_->state.load() != SysThreadState_EXITED;
  }
  ThreadLock(const ThreadLock&) = delete;
  ThreadLock& operator=(const ThreadLock&) = delete;

private:
  SysThread* th_;
};

// The thread's loop, retained, for a caller on another thread; null once the thread has exited.
// Waits while the thread is still starting.
SysRunLoop* RetainRunningLoop(SysThread* th) {
  ThreadLock lock(th);
  if (!lock.WaitRunning()) return nullptr;
  ZVExpectNotNull(th->platform.runloop);
  SysRunLoopRetain(th->platform.runloop);
  return th->platform.runloop;
}

void* ThreadBody(void* arg) {
  CrashHandlerThreadAttach();
  SysThreadMain((SysThread*)arg);
  return nullptr;
}

} // namespace

i32 SysThreadInitPlatform(SysThread* th) {
  SysThreadOS* os = (SysThreadOS*)ZVMemAllocz(th->ma, sizeof(SysThreadOS));
  if (!os) return ZVSysErr_NO_MEM;
  pthread_mutex_init(&os->mutex, nullptr);
  pthread_cond_init(&os->cond, nullptr);
  th->platform.os = os;
  return 0;
}

bool SysThreadSetupOnOSThreadPlatform(SysThread* th) {
  ZVExpect(SysThreadCurrent() == th);
  SysRunLoop* loop = SysRunLoopCreate();
  ThreadLock lock(th);
  th->platform.runloop = loop;
  ZVExpectNotNull(th->platform.runloop);
  u32 expected = SysThreadState_STARTING;
  bool started = th->state.compare_exchange_strong(expected, SysThreadState_RUNNING);
  pthread_cond_broadcast(&th->platform.os->cond);
  return started;
}

i32 SysThreadStartPlatform(SysThread* th) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  int err = pthread_create(&th->platform.os->pthread, &attr, ThreadBody, th);
  pthread_attr_destroy(&attr);
  return err ? ZVSysErrOfErrno(err) : 0;
}

void SysThreadMarkExitedPlatform(SysThread* th) {
  ThreadLock lock(th);
  th->state.store(SysThreadState_EXITED);
}

void SysThreadRunLeftoverTasksPlatform(SysThread* th) {
  SysRunLoop* loop = th->platform.runloop;
  if (!loop) return;
  // SysThreadPostTaskToLoop queues here under the lock until the queue is found empty under it.
  for (;;) {
    SysRunLoopRunPendingTasks(loop);
    ThreadLock lock(th);
    if (!SysRunLoopHasTasks(loop)) {
      th->platform.os->loopFinished = true;
      return;
    }
  }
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

bool SysThreadPostTaskToLoop(SysThread* owner, SysTaskFn fn, SysThread* holder, u64 a, u64 b, u64 c,
                             u64 d) {
  // Under the lock the teardown finishes the loop with: the task is either queued before that,
  // and run by the teardown, or refused after it.
  ThreadLock lock(owner);
  if (owner->platform.os->loopFinished) return false;
  ZVExpectNotNull(owner->platform.runloop);
  if (!SysRunLoopPost(owner->platform.runloop, fn, holder, a, b, c, d))
    RT_PANIC("%s", ZVSysErrStr(ZVSysErr_NO_MEM));
  return true;
}

i32 SysThreadWakeUp(SysThread* th) {
  if (th == SysThreadCurrent()) {
    ZVExpectNotNull(th->platform.runloop);
    SysRunLoopWakeUp(th->platform.runloop);
    return 1;
  }
  SysRunLoop* runloop = RetainRunningLoop(th);
  if (!runloop) return 0;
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

SysRunLoopResult SysThreadRunLoopRunOnce(SysThread* th, u64 timeoutNs) {
  return SysRunLoopRunOnce(th->platform.runloop, timeoutNs);
}

i32 SysThreadFreePlatform(SysThread* th) {
  if (th->platform.runloop) SysRunLoopRelease(th->platform.runloop);
  th->platform.runloop = nullptr;
  SysThreadOS* os = th->platform.os;
  if (!os) return 0;
  th->platform.os = nullptr;
  int r = pthread_cond_destroy(&os->cond);
  if (r == 0) r = pthread_mutex_destroy(&os->mutex);
  ZVMemFree(th->ma, os);
  return r ? ZVSysErrOfErrno(r) : 0;
}

i32 SysThreadIOWatcherAdd(SysThread* th, SysThreadIOWatcher* watcher, u32 events) {
  ZVExpectNotNull(th->platform.runloop);
  return SysRunLoopWatcherAdd(th->platform.runloop, watcher, events);
}

i32 SysThreadIOWatcherUpdate(SysThread*, SysThreadIOWatcher* watcher, u32 events) {
  return SysRunLoopWatcherUpdate(watcher, events);
}

void SysThreadIOWatcherChange(SysThread* owner, SysThreadIOWatcher* watcher, u32 add, u32 drop) {
  if (!watcher->active) return;
  u32 wanted = ((u32)watcher->wanted | add) & ~drop;
  if (wanted != watcher->wanted) SysThreadIOWatcherUpdate(owner, watcher, wanted);
}

void SysThreadIOWatcherRemove(SysThread* th, SysThreadIOWatcher* watcher) {
  if (!watcher->active) return;
  ZVExpectNotNull(th->platform.runloop);
  SysRunLoopWatcherRemove(watcher);
}

} // namespace zv
