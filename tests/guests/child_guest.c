/* A child thread round trip: a pipe end moves into the child, the child writes into it and exits
   with status 5; the parent sees the exit signal, reads the bytes and the exit status. */
#include <stdio.h>
#include <string.h>

#include "zv/guest.h"

static u64 Child(u64 pipeEnd, u64 unused) {
  (void)unused;
  ZVSysHandleInfo own[8];
  if (ZVHandleList(own, 8) < 1) return 1;
  char text[64];
  snprintf(text, sizeof text, "hello from the child, rights 0x%x", own[0].rights);
  ZVSysIoVec v = {(u64)(uintptr_t)text, strlen(text)};
  if (zv_syscall((u32)pipeEnd, ZVSysOp_StreamWrite, (u64)(uintptr_t)&v, 1, 0, 0, 0, 0) !=
      (i64)strlen(text))
    return 1;
  zv_syscall(ZVSysHandle_SELF_THREAD, ZVSysOp_ThreadExit, 5, 0, 0, 0, 0, 0);
  return 0;
}

int main(void) {
  u64 ends = 0;
  if (zv_syscall(0, ZVSysOp_StreamOpenPipePair, (u64)(uintptr_t)&ends, 0, 0, 0, 0, 0) != 0)
    return 1;
  u32 mine = (u32)ends, theirs = (u32)(ends >> 32);
  ZVSysThreadConfig config = {0};
  config.entry = (u64)(uintptr_t)Child;
  config.rights = 0x7F0; /* without TRANSFER and DUPLICATE */
  config.transferHandles = (u64)(uintptr_t)&theirs;
  config.transferCount = 1;
  /* Moved handles enter the child's table before its default handles: the end is handle 2. */
  config.first = 2;
  i64 child = zv_syscall(ZVSysHandle_SELF_THREAD, ZVSysOp_ThreadStart, 1, (u64)(uintptr_t)&config,
                         0, 0, 0, 0);
  if (child < 0) return 2;
  ZVSysHandleInfo info[16];
  i64 n = ZVHandleList(info, 16);
  for (i64 i = 0; i < n; i++)
    if (info[i].handleId == (u32)child) printf("caller's handle rights 0x%x\n", info[i].rights);
  ZVObserve((u32)child, 2);
  u8 events[256];
  for (;;) {
    i32 got = ZVEventPoll(events, sizeof events, 1);
    if (got == 1 && ((ZVEvent*)events)->type == 1) break;
  }
  char text[64] = {0};
  ZVSysIoVec v = {(u64)(uintptr_t)text, sizeof text - 1};
  i64 read = zv_syscall(mine, ZVSysOp_StreamRead, (u64)(uintptr_t)&v, 1, 0, 0, 0, 0);
  printf("read %lld: %s\n", (long long)read, text);
  printf("child exit status %lld\n",
         (long long)zv_syscall((u32)child, ZVSysOp_ThreadExitStatus, 0, 0, 0, 0, 0, 0));
  return 0;
}
