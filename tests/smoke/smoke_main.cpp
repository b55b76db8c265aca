// A smoke guest, run headless: a child thread sends bytes through a pipe, a guest timer fires,
// and a log line is written.
#include "zv/guest.h"

#include <stdio.h>
#include <string.h>

namespace {

// Writes its text through the handle passed as first argument; returns 1 when the write reports an
// error (negative result), else 0.
u64 Child(u64 pipeEnd, u64) {
  const char text[] = "bytes from a child thread";
  ZVSysIoVec v = {(u64)(uintptr_t)text, sizeof text - 1};
  return zv_syscall((u32)pipeEnd, ZVSysOp_StreamWrite, (u64)(uintptr_t)&v, 1, 0, 0, 0, 0) < 0;
}

} // namespace

int main() {
  ZVSysHandleInfo handles[16];
  printf("smoke: %lld handles at start\n", (long long)ZVHandleList(handles, 16));

  u64 ends = 0;
  if (zv_syscall(0, ZVSysOp_StreamOpenPipePair, (u64)(uintptr_t)&ends, 0, 0, 0, 0, 0) != 0)
    return 1;
  // Both pipe handles arrive packed in one u64: main keeps the low 32 bits, and the high 32 bits
  // are moved to the child.
  u32 mine = (u32)ends, theirs = (u32)(ends >> 32);
  ZVSysThreadConfig config = {};
  config.entry = (u64)(uintptr_t)Child;
  config.first = 2; // moved handles come before the child's default ones
  config.rights = -1;
  config.transferHandles = (u64)(uintptr_t)&theirs;
  config.transferCount = 1;
  i64 child = zv_syscall(ZVSysHandle_SELF_THREAD, ZVSysOp_ThreadStart, 1, (u64)(uintptr_t)&config,
                         0, 0, 0, 0);
  if (child < 0) return 2;
  ZVObserve(mine, 1);
  // The 42 passed here comes back as user1 in the timer event, which is how the loop recognises
  // it.
  ZVTimerStart(ZVTimeNow() + 20000000, 0, 42, 0);

  bool gotBytes = false, gotTimer = false;
  alignas(8) u8 events[256];
  // Bytes and timer may arrive in either order, so the loop runs until both are seen.
  while (!gotBytes || !gotTimer) {
    if (ZVEventPoll(events, sizeof events, 1) != 1) return 3;
    ZVEvent* e = (ZVEvent*)events;
    if (e->type == ZVEventType_TIMER) {
      gotTimer = ((ZVTimerEvent*)e)->user1 == 42;
    } else if (e->type == 1) {
      char text[64] = {};
      // The length is 63, one below the 64-byte buffer, so the zeroed last byte always ends the
      // string printf prints.
      ZVSysIoVec v = {(u64)(uintptr_t)text, sizeof text - 1};
      if (zv_syscall(mine, ZVSysOp_StreamRead, (u64)(uintptr_t)&v, 1, 0, 0, 0, 0) > 0) {
        printf("smoke: read \"%s\"\n", text);
        gotBytes = true;
      }
    }
  }
  const char line[] = "smoke guest done";
  ZVSysIoVec v = {(u64)(uintptr_t)line, sizeof line - 1};
  ZVLogWrite(&v, 1);
  printf("smoke: ok\n");
  fflush(stdout);
  return 0;
}
