/* Opens a network session to the default access point (ZV_AP_HOST and ZV_AP_PORT) with one
   stream, waits until the connection is logged in, prints "ready" and returns from main with both
   still open: the process's exit alone must close the connection. Prints what went wrong instead
   when the login does not come within 20 s; main's result is not the exit status. */
#include <stdio.h>

#include "zv/guest.h"

static const u64 kLoginWaitNs = 20000000000ull;

static u32 NetHandle(void) {
  ZVSysHandleInfo handles[16];
  i64 n = ZVHandleList(handles, 16);
  for (i64 i = 0; i < n && i < 16; i++)
    if (handles[i].objectType == ZVSysObjectType_Net) return handles[i].handleId;
  return 0;
}

int main(void) {
  u32 net = NetHandle();
  if (!net) {
    printf("no network handle\n");
    return 0;
  }
  static const char id[] = "exit";
  i64 session =
      zv_syscall(net, ZVSysOp_NetSessionOpen, (u64)(uintptr_t)id, sizeof id - 1, 0, 0, 0, 0);
  static const char name[] = "open at exit";
  i64 stream = session < 0 ? session
                           : zv_syscall((u32)session, ZVSysOp_NetSessionOpenStream,
                                        (u64)(uintptr_t)name, sizeof name - 1, 0, 0, 0, 0);
  if (stream < 0) {
    printf("open: %lld\n", (long long)stream);
    return 0;
  }
  ZVObserve((u32)session, ZVSysNetSessionSignal_READY);
  ZVTimerStart(ZVTimeNow() + kLoginWaitNs, 0, 0, 0);
  for (;;) {
    u8 events[64];
    if (ZVEventPoll(events, sizeof events, 1) != 1) {
      printf("poll failed\n");
      return 0;
    }
    const ZVSysSignalEvent* e = (const ZVSysSignalEvent*)events;
    if (e->type == ZVEventType_TIMER) {
      printf("no login\n");
      return 0;
    }
    if (e->type == ZVSysEventType_SIGNAL && e->handleId == (u32)session &&
        (e->signals & ZVSysNetSessionSignal_READY))
      break;
  }
  printf("ready\n");
  return 0;
}
