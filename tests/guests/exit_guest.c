/* How a guest process ends: ZV_TEST_EXIT=main returns 7 from main; =child has a headless child
   thread exit the process with status 3 through ThreadExitProcess; =exit calls the C library's
   exit(1); =exit-process-then-exit calls ThreadExitProcess with status 1 and then exit(1), as a
   C program's failure path does, and =exit-process-then-errx errx(1, ...), whose exit the C
   library calls itself. The last three print on how many threads the exit handlers ran. */
#define _GNU_SOURCE
#include <err.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "zv/guest.h"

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
