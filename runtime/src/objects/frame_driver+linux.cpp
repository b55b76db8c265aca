// The frame driver on Linux: a timerfd per window on its owner's run loop, ticking at the refresh
// period of the window's monitor while a frame-sync vote is on and four ticks more. Each tick
// stores the frame's target time, then has the guest draw or renders the latest package at once.
#include "objects/window+linux.h"

#include "objects/clock.h"
#include "rt_panic.h"
#include "runloop.h"
#include "thread.h"
#include "zv/err.h"
#include "zv/panic.h"

#include <errno.h>
#include <stddef.h>
#include <sys/timerfd.h>
#include <unistd.h>

namespace zv {

namespace {

constexpr i32 kStopTicks = 4;
constexpr u64 kDefaultPeriodNs = 16666667; // 60 Hz, for monitors that do not say
constexpr u64 kNsPerSecond = 1000000000;

std::atomic<u64> gPeriodForTest;

SysWindow* WindowOfWatcher(SysThreadIOWatcher* watcher) {
  return ((SysWindowPlatform*)((char*)watcher - offsetof(SysWindowPlatform, frameDriver.watcher)))
      ->window;
}

u64 PeriodOf(SysWindow* window) {
  if (u64 forTest = gPeriodForTest.load()) return forTest;
  u64 period = window->platform->frameDriver.periodNs.load();
  return period ? period : kDefaultPeriodNs;
}

// Arms the timer to tick every periodNs from one period on; 0 disarms it. 0 or an error code.
i32 Arm(SysWindowFrameDriver* driver, u64 periodNs) {
  itimerspec spec = {};
  spec.it_interval = {(time_t)(periodNs / kNsPerSecond), (long)(periodNs % kNsPerSecond)};
  spec.it_value = spec.it_interval;
  if (timerfd_settime(driver->watcher.fd, 0, &spec, nullptr) != 0) return ZVSysErrOfErrno(errno);
  driver->armedPeriodNs = periodNs;
  return 0;
}

void Stop(SysWindowFrameDriver* driver) {
  ZVExpect(driver->watcher.active);
  Arm(driver, 0);
  driver->running = false;
}

void Tick(SysThreadIOWatcher* watcher, u32) {
  SysWindow* window = WindowOfWatcher(watcher);
  SysWindowFrameDriver* driver = &window->platform->frameDriver;
  // The next expiry is read before the count: one that falls between the two is then taken by
  // this tick, not left to make a second tick for the same target.
  u64 now = SysClockMonotonic();
  itimerspec next = {};
  timerfd_gettime(watcher->fd, &next);
  // Reading takes every expiry since the last tick: an owner that was busy gets one frame, not a
  // burst. Nothing to read means the timer was re-armed or stopped since it fired.
  u64 expiries;
  if (read(watcher->fd, &expiries, sizeof expiries) != (ssize_t)sizeof expiries) return;
  // The timer runs on the runtime's clock, so its next expiry is the frame's target as it is.
  u64 target = now + (u64)next.it_value.tv_sec * kNsPerSecond + (u64)next.it_value.tv_nsec;
  // The window may have moved to a monitor with another refresh rate.
  if (u64 period = PeriodOf(window); period != driver->armedPeriodNs && Arm(driver, period) == 0)
    target = now + period;
  SysWindowFrameSyncHandler(window, now, target);
}

// The timer and its watcher are made at the first start and kept until the window closes.
void Start(SysWindow* window) {
  SysWindowFrameDriver* driver = &window->platform->frameDriver;
  if (!driver->watcher.active) {
    int fd = timerfd_create(CLOCK_BOOTTIME, TFD_NONBLOCK | TFD_CLOEXEC);
    i32 r = fd < 0 ? ZVSysErrOfErrno(errno) : 0;
    if (r == 0) {
      driver->watcher.fd = fd;
      driver->watcher.callback = Tick;
      r = SysThreadIOWatcherAdd(window->owner, &driver->watcher, SysIOEvent_READ);
      if (r < 0) close(fd);
    }
    if (r < 0) {
      RTPrintf("error: failed to start platform frame sync driver: %s (in %s)\n", ZVSysErrStr(r),
               "SysWindowFrameSyncEnablePlatform1");
      return;
    }
  }
  if (i32 r = Arm(driver, PeriodOf(window)); r < 0) {
    RTPrintf("error: failed to start platform frame sync driver: %s (in %s)\n", ZVSysErrStr(r),
             "SysWindowFrameSyncEnablePlatform1");
    return;
  }
  driver->running = true;
}

void SysWindowFrameSyncEnablePlatformTask(SysThread*, u64 address, u64, u64, u64) {
  SysWindow* window = (SysWindow*)address;
  // The count as it is now: a quick on-off-on converges on the last state.
  SysWindowFrameSyncEnablePlatform1(window, SysWindowFrameSyncEnabled(window));
  SysObjectRelease(&window->object);
}

} // namespace

void SysWindowFrameSyncEnablePlatform(SysWindow* window, bool on) {
  SysWindowAwaitNative(window);
  if (window->owner == SysThreadCurrent()) {
    SysWindowFrameSyncEnablePlatform1(window, on);
    return;
  }
  SysObjectRetain(&window->object);
  if (!SysThreadPostTask(window->owner, SysWindowFrameSyncEnablePlatformTask,
                         (u64)(uintptr_t)window, 0, 0, 0))
    SysObjectRelease(&window->object);
}

void SysWindowFrameSyncEnablePlatform1(SysWindow* window, bool on) {
  SysWindowFrameDriver* driver = &window->platform->frameDriver;
  if (driver->closed) return;
  if (!on) {
    // A stopped driver has nothing to count down; a countdown left on it would make the next
    // vote take it for running and never start it.
    if (driver->running) driver->countdown = kStopTicks;
    return;
  }
  i32 before = driver->countdown;
  driver->countdown = 0;
  if (before >= 1) return; // still running: counting down stops here
  Start(window);
}

void SysWindowFrameSyncHandler(SysWindow* window, u64 now, u64 target) {
  SysWindowFrameDriver* driver = &window->platform->frameDriver;
  Renderer* renderer = &window->renderer;
  ZVMutexLock(&window->renderLock);
  window->frameTime.store(target);
  if (window->frameSyncVotes.load() <= 0) {
    if (--driver->countdown == 0) Stop(driver);
  } else if (window->owner->state.load() == SysThreadState_EXITED) {
    // Nobody is left to draw.
  } else if (window->guestFrameSyncVote.load()) {
    // The guest draws; its next event poll renders what it wrote.
    window->renderPending = true;
    SysObjectUpdateState(&window->object, 0, 0, ZVSysWindowSignal_FRAME);
  } else {
    // The GPU callbacks the poll runs take the render lock.
    ZVMutexUnlock(&window->renderLock);
    RendererEventPollCallback(renderer);
    ZVMutexLock(&window->renderLock);
    RendererRenderLocked(renderer, now, window->frameTime.load());
  }
  ZVMutexUnlock(&window->renderLock);
}

void SysWindowFrameSyncClosePlatform(SysWindow* window) {
  SysWindowFrameDriver* driver = &window->platform->frameDriver;
  driver->closed = true;
  driver->running = false;
  driver->countdown = 0;
  if (!driver->watcher.active) return;
  SysThreadIOWatcherRemove(window->owner, &driver->watcher);
  close(driver->watcher.fd);
}

void SysWindowFrameSyncSetPeriodForTest(u64 ns) {
  gPeriodForTest.store(ns);
}

} // namespace zv
