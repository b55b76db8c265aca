/* How a guest process ends: ZV_TEST_EXIT=main returns 7 from main; =child has a headless child
   thread exit the process with status 3 through ThreadExitProcess. */
#include <stdlib.h>
#include <string.h>

#include "zv/guest.h"

static u64 ChildExitsProcess(u64 status, u64 unused) {
  (void)unused;
  zv_syscall(ZVSysHandle_SELF_THREAD, ZVSysOp_ThreadExitProcess, status, 0, 0, 0, 0, 0);
  return 0;
}

int main(void) {
  const char* mode = getenv("ZV_TEST_EXIT");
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
