// Thread system calls: exit (30), exit process (31), exit status (47), random bytes (139).
#include "thread.h"

#include "handle.h"
#include "zv/err.h"

#include <errno.h>
#include <sys/random.h>
#include <unistd.h>

i32 SysThreadExit(SysThread*, SysHandle* handle, i32 status) {
  SysThread* target = (SysThread*)handle->object;
  u32 needed = target->object.id == 1 ? ZVSysRight_EXIT_PROCESS : ZVSysRight_MANAGE_THREAD;
  if (!(handle->rights & needed)) return ZVSysErr_ACCESS_DENIED;
  return SysThreadTellExit(target, status);
}

i32 SysThreadExitProcess(SysThread* th, SysHandle* handle, i32 status) {
  if (!(handle->rights & ZVSysRight_EXIT_PROCESS)) return ZVSysErr_ACCESS_DENIED;
  th->exitStatus.store(status);
  u32 prev = th->state.exchange(SysThreadState_EXITED);
  if (prev == SysThreadState_RUNNING) SysThreadStopRunLoop(th);
  i32 r = SysThreadExitProcessPlatform(th);
  return prev == SysThreadState_EXITED ? ZVSysErr_ALREADY : r;
}

i32 SysThreadExitStatus(SysThread*, SysHandle* handle) {
  if (!(handle->rights & ZVSysRight_MANAGE_THREAD)) return ZVSysErr_ACCESS_DENIED;
  SysThread* target = (SysThread*)handle->object;
  if (target->state.load() != SysThreadState_EXITED) return ZVSysErr_SHOULD_WAIT;
  return target->exitStatus.load();
}

i32 SysThreadReadRandom(SysThread*, SysHandle*, GuestValue buffer) {
  u64 count = GuestValueCount(buffer);
  if (count > 256) return ZVSysErr_TOO_LARGE;
  if (getentropy(GuestValuePtr<void>(buffer), count) == 0) return 0;
  return errno == ENOSYS ? ZVSysErr_NOT_SUPPORTED : ZVSysErr_INVALID;
}
