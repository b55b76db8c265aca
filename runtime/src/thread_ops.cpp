// Thread system calls: ThreadExit, ThreadExitProcess and ThreadExitStatus.
#include "thread.h"

#include "handle.h"
#include "runloop.h"
#include "syscall_table.h"
#include "zv/err.h"

namespace zv {

i32 SysThreadExit(SysThread*, SysHandle* handle, i32 status) {
  SysThread* target = (SysThread*)handle->object;
  // Ending the thread whose object id is 1 needs EXIT_PROCESS, any other thread MANAGE_THREAD; the
  // actual ending is left to SysThreadTellExit.
  u32 needed = target->object.id == 1 ? ZVSysRight_EXIT_PROCESS : ZVSysRight_MANAGE_THREAD;
  if (!(handle->rights & needed)) return ZVSysErr_ACCESS_DENIED;
  return SysThreadTellExit(target, status);
}

i32 SysThreadExitProcess(SysThread* th, SysHandle*, i32 status) {
  th->exitStatus.store(status);
  // The exchange marks the thread exited once; only a running thread's loop is stopped, and a
  // repeated call still reaches the platform exit but returns ALREADY.
  u32 prev = th->state.exchange(SysThreadState_EXITED);
  if (prev == SysThreadState_RUNNING) SysThreadStopRunLoop(th);
  i32 r = SysThreadExitProcessPlatform(th);
  return prev == SysThreadState_EXITED ? ZVSysErr_ALREADY : r;
}

i32 SysThreadExitStatus(SysThread*, SysHandle* handle) {
  SysThread* target = (SysThread*)handle->object;
  // The status only exists after exit, so earlier callers get SHOULD_WAIT.
  if (target->state.load() != SysThreadState_EXITED) return ZVSysErr_SHOULD_WAIT;
  return target->exitStatus.load();
}

} // namespace zv
