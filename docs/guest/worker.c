/* A worker thread feeds a channel. The main thread keeps the read end and moves the write end
   into the worker, then waits for signals instead of spinning. */
#include <stdio.h>

#include "zv/err.h"
#include "zv/guest.h"

enum {
  kChannelReadable = 1,
  kChannelWriteDisabled = 4,
  kThreadExited = 2,
};

static u64 Worker(u64 first, u64 second) {
  (void)first, (void)second;
  /* A moved handle has a new id in this thread: find it by its type. */
  ZVSysHandleInfo handles[8];
  i64 count = ZVHandleList(handles, 8);
  u32 channel = 0;
  for (i64 i = 0; i < count && i < 8; i++)
    if (handles[i].objectType == ZVSysObjectType_Channel) channel = handles[i].handleId;
  printf("worker: the write end is handle %u here\n", channel);
  for (u64 value = 1; value <= 5; value++)
    zv_syscall(channel, ZVSysOp_ChannelWrite, (u64)(uintptr_t)&value, sizeof value, 1, 0, 0, 0);
  /* Readers take what is left, then END. */
  zv_syscall(channel, ZVSysOp_ChannelDisableWrite, 0, 0, 0, 0, 0, 0);
  /* The entry's return value is not the thread's status; ThreadExit sets one. */
  zv_syscall(ZVSysHandle_SELF_THREAD, ZVSysOp_ThreadExit, 5, 0, 0, 0, 0, 0);
  return 0;
}

int main(void) {
  /* Entries of 8 bytes, room for 16, never more. The result is the write end; the read end's
     handle is stored in readEnd. */
  u32 readEnd = 0;
  i64 writeEnd =
      zv_syscall(0, ZVSysOp_ChannelCreate, sizeof(u64), 16, 16, (u64)(uintptr_t)&readEnd, 0, 0);
  printf("main: write end %lld, read end %u\n", (long long)writeEnd, readEnd);

  u32 moved[1] = {(u32)writeEnd};
  ZVSysThreadConfig config = {0};
  config.entry = (u64)(uintptr_t)Worker;
  config.rights = -1; /* the worker's own handle gets the rights of handle 1 */
  config.transferHandles = (u64)(uintptr_t)moved;
  config.transferCount = 1;
  i64 worker = zv_syscall(ZVSysHandle_SELF_THREAD, ZVSysOp_ThreadStart, 0, (u64)(uintptr_t)&config,
                          0, 0, 0, 0);

  ZVObserve(readEnd, kChannelReadable | kChannelWriteDisabled);
  ZVObserve((u32)worker, kThreadExited);
  u64 sum = 0;
  bool drained = false, exited = false;
  _Alignas(8) u8 event[64];
  while (!drained || !exited) {
    if (ZVEventPoll(event, sizeof event, 1) <= 0) return 1; /* the thread is ending */
    const ZVSysSignalEvent* signal = (const ZVSysSignalEvent*)event;
    if (signal->type != ZVSysEventType_SIGNAL) continue;
    if (signal->handleId == (u32)worker && (signal->signals & kThreadExited)) exited = true;
    if (signal->handleId != readEnd) continue;
    u64 values[16];
    i64 n;
    while ((n = zv_syscall(readEnd, ZVSysOp_ChannelRead, (u64)(uintptr_t)values, sizeof values[0],
                           16, 0, 0, 0)) > 0)
      for (i64 i = 0; i < n; i++)
        sum += values[i];
    drained = n == ZVSysErr_END;
  }
  i64 status = zv_syscall((u32)worker, ZVSysOp_ThreadExitStatus, 0, 0, 0, 0, 0, 0);
  printf("main: sum %llu, worker status %lld\n", (unsigned long long)sum, (long long)status);
  return 0;
}
