// Where the runtime takes over the process from the guest's process entry.
#include "thread.h"

#include "objects/clock.h"
#include "rt_panic.h"

#include <signal.h>

extern "C" void ZVSysNativeMain(u64 (*mainThreadEntry)(u64, u64), int (*guestMain)(void),
                                u64 argument, void (*preRunHook)(u64 flags)) {
  SysThread* guestMainThread = SysThreadMainThread();
  ZVExpectMsg(guestMainThread->state == SysThreadState_STARTING,
              "did you forget to call ZVSysThreadEnterMain?");
  SysClockUpdateTimeZonePlatform();
  guestMainThread->entry = mainThreadEntry;
  guestMainThread->first = (u64)(uintptr_t)guestMain;
  guestMainThread->second = argument;
  // A write to a socket whose peer is gone reports an error instead of killing the process.
  signal(SIGPIPE, SIG_IGN);
  if (preRunHook) preRunHook(guestMainThread->flags);
  SysThreadMain(guestMainThread);
}
