// The UI loop on Linux: one epoll over the X connection, the main queue's eventfd, the time-zone
// watch and the descriptors others watch, with Xlib's error handlers replaced, since its own ones
// end the process.
#include "ui_app.h"

#include "app_menu.h"
#include "clipboard+linux.h"
#include "env.h"
#include "main_queue.h"
#include "objects/clock.h"
#include "objects/window+linux.h"
#include "objects/window_input+linux.h"
#include "process_end.h"
#include "rt_panic.h"
#include "runloop.h"
#include "screen+linux.h"
#include "thread.h"
#include "zv/array.h"
#include "zv/err.h"
#include "zv/panic.h"
#include "zv/mutex.h"

#include <X11/Xlib.h>
#include <errno.h>
#include <semaphore.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <time.h>
#include <unistd.h>

namespace zv {

namespace {

enum UISource : u32 {
  UISource_X,
  UISource_MAIN_QUEUE,
  UISource_TIME_ZONE,
  UISource_FD, // a watched descriptor; its watch id is in the high 32 bits of the event's data
};

// A descriptor someone watches. The id, not the descriptor, names it in epoll's events, so an
// event left over in a turn's batch after its watch went never reaches a later watch of the
// same descriptor number.
struct FdWatch {
  int fd;
  u32 id;
  UIAppFdFn fn;
  void* context;
};

constexpr u32 kMaxWillTerminateHooks = 8;

struct UIApp {
  i32 threadId; // the UI thread's kernel id
  Display* display;
  Display* surfaceDisplay; // the GPU library's own connection, opened at its first surface
  int epfd;
  int zoneFd;
  ZVMutex hooksLock;
  u32 hookCount;
  UIAppHook hooks[kMaxWillTerminateHooks];
  void* hookContexts[kMaxWillTerminateHooks];
  ZVAnyArray fdWatches; // FdWatch
  u32 lastFdWatchId;
};
UIApp gUIApp = {0, nullptr, nullptr, -1, -1, {}, 0, {}, {}, {}, 0};

int UIAppXErrorHandler(Display* display, XErrorEvent* error) {
  char text[128];
  XGetErrorText(display, error->error_code, text, sizeof text);
  RTPrintf("error: X request %u.%u failed: %s (resource 0x%lx) (in %s)\n", error->request_code,
           error->minor_code, text, error->resourceid, __func__);
  return 0;
}

// Xlib ends the process itself if this returns, so it never does.
int UIAppXIOErrorHandler(Display* display) {
  RT_PANIC("lost the connection to X display \"%s\"", DisplayString(display));
}

void Watch(int fd, UISource source) {
  epoll_event event = {};
  event.events = EPOLLIN;
  event.data.u64 = source;
  if (epoll_ctl(gUIApp.epfd, EPOLL_CTL_ADD, fd, &event) != 0)
    RT_PANIC("UI loop: epoll_ctl: %s", ZVSysErrStr(ZVSysErrOfErrno(errno)));
}

// The dispatch point for X events: the keyboard mapping, which every client keeps current, the
// screens, the clipboard, the window manager's coming and going, and the events of each window.
void HandleXEvent(XEvent* event) {
  if (event->type == MappingNotify) {
    XRefreshKeyboardMapping(&event->xmapping);
    return;
  }
  if (ScreenHandleXEvent(event)) return;
  if (SysInputHandleXEvent(event)) return;
  if (ClipboardHandleXEvent(event)) return;
  if (SysWindowHandleManagerXEvent(event)) return;
  if (SysWindow* window = SysWindowFindByXID(event->xany.window))
    SysWindowHandleXEvent(window, event);
}

FdWatch* FdWatches() {
  return (FdWatch*)gUIApp.fdWatches.ptr;
}

void RunFdWatch(u32 id, u32 epollEvents) {
  for (u64 i = 0; i < gUIApp.fdWatches.len; i++) {
    FdWatch watch = FdWatches()[i];
    if (watch.id != id) continue;
    u32 ready = 0;
    if (epollEvents & (EPOLLIN | EPOLLHUP | EPOLLERR)) ready |= SysIOEvent_READ;
    if (epollEvents & (EPOLLOUT | EPOLLHUP | EPOLLERR)) ready |= SysIOEvent_WRITE;
    watch.fn(watch.context, ready);
    return;
  }
}

void TerminateBlock(void*) {
  UIAppTerminate();
}

// A thread that ends the process asks the application to terminate and goes on; on the UI thread
// itself the application terminates at once. The end is the application's from the call on, so
// an exit that follows on a guest thread waits for it. When another thread's exit already runs,
// the process is ending anyway.
i32 ExitProcessFromThread(SysThread*) {
  if (ThreadIsUIThread()) UIAppTerminate();
  if (SysProcessEndClaim(gUIApp.threadId)) UIAppTerminateLater();
  return 0;
}

// The exit of a thread other than the UI thread ends the process while the UI loop goes on: once
// the exit handlers have run, the libraries' destructors free what the loop works with (Xlib's
// lock, the GPU library's state). Parking the loop in a block first keeps it out of them.
constexpr time_t kParkWaitSeconds = 5; // for the loop's current block; past it the exit goes on
sem_t gUILoopParked;

void ParkBlock(void*) {
  sem_post(&gUILoopParked);
  for (;;)
    pause();
}

void ParkUILoop(void) {
  if (!gUIApp.display || ThreadIsUIThread()) return;
  MainQueueAsync(ParkBlock, nullptr);
  timespec deadline;
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += kParkWaitSeconds;
  while (sem_clockwait(&gUILoopParked, CLOCK_MONOTONIC, &deadline) != 0 && errno == EINTR) {
  }
}

// Registered before any guest code runs, so the loop is parked only after the guest's own exit
// handlers and static objects, which may still need it, and before the libraries' teardown.
__attribute__((constructor(101))) void RegisterParkUILoop() {
  sem_init(&gUILoopParked, 0, 0);
  atexit(ParkUILoop);
}

} // namespace

void UIAppInit(void) {
  if (!XInitThreads()) RT_PANIC("XInitThreads failed");
  ThreadMarkUIThread();
  gUIApp.threadId = SysProcessEndThreadId();
  XSetErrorHandler(UIAppXErrorHandler);
  XSetIOErrorHandler(UIAppXIOErrorHandler);
  const char* name = RTEnvGet("DISPLAY");
  gUIApp.display = name ? XOpenDisplay(name) : nullptr;
  if (!gUIApp.display)
    RT_PANIC("cannot open X display \"%s\"; to run without a window system, set "
             "ZV_DEVELOPMENT_DISABLE_GUI=1",
             name ? name : "(unset)");
  gUIApp.epfd = epoll_create1(EPOLL_CLOEXEC);
  if (gUIApp.epfd < 0) RT_PANIC("UI loop: epoll_create1: %s", ZVSysErrStr(ZVSysErrOfErrno(errno)));
  ScreenInit();
  SysInputInit(gUIApp.display);
  Watch(ConnectionNumber(gUIApp.display), UISource_X);
  Watch(MainQueueWakeFd(), UISource_MAIN_QUEUE);
  SysThreadSetExitProcessHook(ExitProcessFromThread);
}

_XDisplay* UIAppDisplay(void) {
  return gUIApp.display;
}

_XDisplay* UIAppSurfaceDisplay(void) {
  ZVExpect(ThreadIsUIThread());
  if (!gUIApp.surfaceDisplay) {
    gUIApp.surfaceDisplay = XOpenDisplay(DisplayString(gUIApp.display));
    if (!gUIApp.surfaceDisplay)
      RT_PANIC("cannot open X display \"%s\"", DisplayString(gUIApp.display));
  }
  return gUIApp.surfaceDisplay;
}

i32 UIAppWatchTimeZone(void) {
  ZVExpect(ThreadIsUIThread());
  i32 fd = SysClockZoneWatchOpen();
  if (fd < 0) return fd;
  gUIApp.zoneFd = fd;
  Watch(fd, UISource_TIME_ZONE);
  return 0;
}

i32 UIAppWatchFd(int fd, u32 events, UIAppFdFn fn, void* context) {
  ZVExpect(ThreadIsUIThread());
  FdWatch watch = {fd, ++gUIApp.lastFdWatchId, fn, context};
  epoll_event event = {};
  event.events = (events & SysIOEvent_READ ? (u32)EPOLLIN : 0u) |
                 (events & SysIOEvent_WRITE ? (u32)EPOLLOUT : 0u);
  event.data.u64 = (u64)watch.id << 32 | UISource_FD;
  if (epoll_ctl(gUIApp.epfd, EPOLL_CTL_ADD, fd, &event) != 0) return ZVSysErr_INVALID;
  ZVExpect(ZVAnyArrayInsert(&gUIApp.fdWatches, sizeof(FdWatch), &gZVMemGPA, gUIApp.fdWatches.len,
                            &watch, 1));
  return 0;
}

void UIAppUnwatchFd(int fd) {
  ZVExpect(ThreadIsUIThread());
  for (u64 i = 0; i < gUIApp.fdWatches.len; i++) {
    if (FdWatches()[i].fd != fd) continue;
    epoll_ctl(gUIApp.epfd, EPOLL_CTL_DEL, fd, nullptr);
    ZVAnyArrayRemove(&gUIApp.fdWatches, sizeof(FdWatch), i, 1);
    return;
  }
}

void UIAppRun(void) {
  ZVExpect(ThreadIsUIThread());
  for (;;) {
    u64 due = MainQueueRun();
    // Also flushes the requests made since the last turn, and takes the events that replies
    // brought in, which the descriptor no longer shows.
    while (XPending(gUIApp.display)) {
      XEvent event;
      XNextEvent(gUIApp.display, &event);
      HandleXEvent(&event);
    }
    SysInputWakeOwners();
    u64 now = SysClockMonotonic();
    u64 wait = due > now ? due - now : 0;
    timespec timeout = {(time_t)(wait / 1000000000), (long)(wait % 1000000000)};
    epoll_event events[4];
    int n = epoll_pwait2(gUIApp.epfd, events, 4, due == U64_MAX ? nullptr : &timeout, nullptr);
    if (n < 0 && errno != EINTR)
      RT_PANIC("UI loop: epoll_pwait2: %s", ZVSysErrStr(ZVSysErrOfErrno(errno)));
    for (int i = 0; i < n; i++) {
      u64 data = events[i].data.u64;
      if (data == UISource_TIME_ZONE) SysClockZoneWatchRead(gUIApp.zoneFd);
      if ((u32)data == UISource_FD) RunFdWatch((u32)(data >> 32), events[i].events);
    }
  }
}

void UIAppAddWillTerminateHook(UIAppHook hook, void* context) {
  ZVMutexGuard lock(&gUIApp.hooksLock);
  ZVExpectMsg(gUIApp.hookCount < kMaxWillTerminateHooks, "too many will-terminate hooks");
  gUIApp.hooks[gUIApp.hookCount] = hook;
  gUIApp.hookContexts[gUIApp.hookCount] = context;
  gUIApp.hookCount++;
}

void UIAppTerminate(void) {
  ZVExpect(ThreadIsUIThread());
  ZVExpect(gUIApp.display != nullptr);
  // Another thread's exit is ending the process; its exit handlers may still wait for this loop.
  if (!SysProcessEndClaim(gUIApp.threadId)) return;
  u32 count;
  {
    ZVMutexGuard lock(&gUIApp.hooksLock);
    count = gUIApp.hookCount;
  }
  // Hooks are only ever appended, so the first count entries stay as they are.
  for (u32 i = 0; i < count; i++)
    gUIApp.hooks[i](gUIApp.hookContexts[i]);
  SysProcessExit(0);
}

void UIAppTerminateLater(void) {
  MainQueueAsync(TerminateBlock, nullptr);
}

bool UIAppSendAction(const char* action) {
  if (!strcmp(action, "terminate:")) {
    UIAppTerminate();
    return true;
  }
  if (!strcmp(action, "performMiniaturize:")) return SysWindowMiniaturizeFocused();
  if (!strcmp(action, "hide:")) {
    SysWindowHideAll();
    return true;
  }
  return false;
}

bool UIAppHandleKeyEquivalent(const char* key, u32 keyModifiers) {
  const AppMenuItem* item = AppMenuFindKeyEquivalent(key, keyModifiers);
  return item && UIAppSendAction(item->action);
}

} // namespace zv
