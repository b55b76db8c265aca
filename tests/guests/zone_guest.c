/* Takes the system zone as the default zone, on the main thread and on a child thread, and prints
   the abbreviation each got for midsummer 2021. */
#include <stdio.h>

#include "zv/guest.h"
#include "zv/tz.h"

#define kMidsummer2021 1624276800000000LL /* 2021-06-21 12:00:00 UTC, in microseconds */

static void PrintSystemZone(const char* who) {
  ZVTimeZone tz = ZVTimeZoneSetDefault((ZVTimeZone){0});
  printf("%s: %s%s\n", who, ZVTimeZoneShortNameAt(tz, kMidsummer2021),
         ZVTimeZoneDefault().id == tz.id ? "" : " (not the default)");
  fflush(stdout);
}

static u64 Child(u64 unused1, u64 unused2) {
  (void)unused1;
  (void)unused2;
  PrintSystemZone("child thread");
  zv_syscall(ZVSysHandle_SELF_THREAD, ZVSysOp_ThreadExit, 0, 0, 0, 0, 0, 0);
  return 0;
}

int main(void) {
  PrintSystemZone("main thread");
  ZVSysThreadConfig config = {0};
  config.entry = (u64)(uintptr_t)Child;
  config.rights = -1;
  i64 child = zv_syscall(ZVSysHandle_SELF_THREAD, ZVSysOp_ThreadStart, 1, (u64)(uintptr_t)&config,
                         0, 0, 0, 0);
  if (child < 0) return 1;
  ZVObserve((u32)child, 2);
  u8 events[256];
  for (;;) {
    i32 got = ZVEventPoll(events, sizeof events, 1);
    if (got == 1 && ((ZVEvent*)events)->type == 1) break;
  }
  return 0;
}
