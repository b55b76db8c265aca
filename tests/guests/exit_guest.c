/* How a guest process ends: ZV_TEST_EXIT=main returns 7 from main; =child has a headless child
   thread exit the process with status 3 through ThreadExitProcess; =exit calls the C library's
   exit(1); =exit-process-then-exit calls ThreadExitProcess with status 1 and then exit(1), as a
   C program's failure path does, and =exit-process-then-errx errx(1, ...), whose exit the C
   library calls itself. The last three print on how many threads the exit handlers ran.
   =exit-then-close-window shows its window, then calls exit(2), whose handlers close the window
   (the application's end follows) and then wait for a new window's rectangle.
   =exit-while-windows-come-and-go calls exit(6) while a child thread creates and closes
   windows, so that the UI loop is at work when the process ends. */
#define _GNU_SOURCE
#include <err.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "zv/guest.h"
#include "zv/window.h"

static pid_t gMainThread;
static bool gAwaitSecondEnd;
static pid_t gHandlerThreads[2];
static pthread_mutex_t gLock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t gSecondHandlerRan = PTHREAD_COND_INITIALIZER;

/* Registered last, so the first to run. When the guest's own exit runs it while the application
   also ends the process, it holds that exit here until the application's end has reached the
   next handler: two ends then overlap every time, not only when the timing allows. */
static void FirstHandler(void) {
  pthread_mutex_lock(&gLock);
  gHandlerThreads[0] = gettid();
  struct timespec deadline;
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += 20;
  if (gAwaitSecondEnd && gettid() == gMainThread)
    while (gHandlerThreads[1] == 0 &&
           pthread_cond_timedwait(&gSecondHandlerRan, &gLock, &deadline) == 0) {
    }
  pthread_mutex_unlock(&gLock);
}

static void SecondHandler(void) {
  pthread_mutex_lock(&gLock);
  gHandlerThreads[1] = gettid();
  pthread_cond_broadcast(&gSecondHandlerRan);
  pthread_mutex_unlock(&gLock);
}

static void ReportHandlerThreads(void) {
  pthread_mutex_lock(&gLock);
  pid_t last = gettid();
  int threads = 1 + (gHandlerThreads[0] != last) +
                (gHandlerThreads[1] != last && gHandlerThreads[1] != gHandlerThreads[0]);
  pthread_mutex_unlock(&gLock);
  char line[64];
  int n = snprintf(line, sizeof line, "exit handlers ran on %d thread%s\n", threads,
                   threads == 1 ? "" : "s");
  ssize_t written = write(1, line, (size_t)n);
  (void)written;
}

/* Draws a rectangle on three display frames: a frame drawn reveals the window. */
static void ShowWindow(u32 window) {
  ZVSysRenderNode box = {.bounds = {0, 0, 50, 50}, .fill_argb = ~0ull, .opacity = 1};
  ZVSysRenderCommand draw = {ZVSysRenderCommand_DRAW_SHAPES, 1};
  ZVSysRendererPackage package = {.shapes = (u64)(uintptr_t)&box,
                                  .shapesCount = 1,
                                  .shapesElemSize = sizeof box,
                                  .textsElemSize = sizeof(ZVSysRenderTextItem),
                                  .commands = (u64)(uintptr_t)&draw,
                                  .commandsCount = 1,
                                  .commandsElemSize = sizeof draw,
                                  .clipsElemSize = sizeof(ZVSysRenderClip)};
  ZVSysWindowFrameSyncEnable(window, 1);
  ZVObserve(window, ZVSysWindowSignal_FRAME);
  _Alignas(8) u8 event[16384];
  for (int frames = 0; frames < 3 && ZVEventPoll(event, sizeof event, 1) > 0;) {
    const ZVSysSignalEvent* signal = (const ZVSysSignalEvent*)event;
    if (signal->type != ZVSysEventType_SIGNAL || !(signal->signals & ZVSysWindowSignal_FRAME))
      continue;
    if (ZVSysWindowRendererPackageWrite(window, &package, sizeof package) == 0) frames++;
  }
}

static void CloseWindow(void) {
  zv_syscall(ZVWindowMain(), ZVSysOp_HandleClose, 0, 0, 0, 0, 0, 0);
}

/* Runs after the window's close, whose end is queued before this window's creation. */
static void SetANewWindowsRect(void) {
  ZVSysWindowConfig config = {0};
  i64 window = zv_syscall(ZVSysHandle_SELF_THREAD, ZVSysOp_ThreadWindowCreate,
                          (u64)(uintptr_t)&config, 0, 0, 0, 0, 0);
  f32 side = 100;
  u32 bits;
  memcpy(&bits, &side, sizeof bits);
  i64 r = zv_syscall((u32)window, ZVSysOp_WindowSetRect, 0, 0, bits, bits, 0, 0);
  printf("set a new window's rect: %lld\n", (long long)r);
  fflush(stdout);
}

static int gWindowsMade;

static u64 CreateAndCloseWindows(u64 unused0, u64 unused1) {
  (void)unused0, (void)unused1;
  for (int i = 1;; i++) {
    ZVSysWindowConfig config = {.width = 100, .height = 100};
    i64 window = zv_syscall(ZVSysHandle_SELF_THREAD, ZVSysOp_ThreadWindowCreate,
                            (u64)(uintptr_t)&config, 0, 0, 0, 0, 0);
    if (window > 0 && i % 2 == 0) zv_syscall((u32)window, ZVSysOp_HandleClose, 0, 0, 0, 0, 0, 0);
    __atomic_store_n(&gWindowsMade, i, __ATOMIC_RELEASE);
  }
  return 0;
}

static u64 ChildExitsProcess(u64 status, u64 unused) {
  (void)unused;
  zv_syscall(ZVSysHandle_SELF_THREAD, ZVSysOp_ThreadExitProcess, status, 0, 0, 0, 0, 0);
  return 0;
}

int main(void) {
  const char* mode = getenv("ZV_TEST_EXIT");
  if (mode && (strcmp(mode, "exit") == 0 || strncmp(mode, "exit-process-then-", 18) == 0)) {
    gMainThread = gettid();
    atexit(ReportHandlerThreads);
    atexit(SecondHandler);
    atexit(FirstHandler);
    if (strcmp(mode, "exit") != 0) {
      /* With a window, ThreadExitProcess asks the application to end the process and returns. */
      gAwaitSecondEnd = ZVWindowMain() != ZVSysHandle_INVALID;
      zv_syscall(ZVSysHandle_SELF_THREAD, ZVSysOp_ThreadExitProcess, 1, 0, 0, 0, 0, 0);
    }
    if (strcmp(mode, "exit-process-then-errx") == 0) errx(1, "failed");
    exit(1);
  }
  if (mode && strcmp(mode, "exit-then-close-window") == 0) {
    ShowWindow(ZVWindowMain());
    atexit(SetANewWindowsRect);
    atexit(CloseWindow);
    exit(2);
  }
  if (mode && strcmp(mode, "exit-while-windows-come-and-go") == 0) {
    ZVSysThreadConfig config = {.entry = (u64)(uintptr_t)CreateAndCloseWindows, .rights = -1};
    if (zv_syscall(ZVSysHandle_SELF_THREAD, ZVSysOp_ThreadStart, 0, (u64)(uintptr_t)&config, 0, 0,
                   0, 0) < 0)
      return 1;
    while (__atomic_load_n(&gWindowsMade, __ATOMIC_ACQUIRE) < 3) {
    }
    exit(6);
  }
  if (mode && strcmp(mode, "child") == 0) {
    ZVSysThreadConfig config = {0};
    config.entry = (u64)(uintptr_t)ChildExitsProcess;
    config.first = 3;
    config.rights = -1;
    if (zv_syscall(ZVSysHandle_SELF_THREAD, ZVSysOp_ThreadStart, 1, (u64)(uintptr_t)&config, 0, 0,
                   0, 0) < 0)
      return 1;
    u8 buf[64];
    for (;;)
      zv_syscall(0, ZVSysOp_EventPoll, (u64)(uintptr_t)buf, sizeof buf, U64_MAX, 0, 0, 0);
  }
  return 7;
}
