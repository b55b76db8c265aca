// The process ends once. The C library's exit must not run on two threads at once (the second run
// takes exit handlers from under the first), yet a guest's exit can meet the application's end or
// another thread's exit: the first thread to claim the end runs it, and a thread that asks for the
// end after that waits for it.
#pragma once

#include "zv/syscall.h" // ZVSysProcessEndEnter, which the guest's exit calls first

namespace zv {

// Claims the end for the OS thread whose kernel id is thread; true also when it already holds
// it, false when another thread does.
bool SysProcessEndClaim(i32 thread);
// The kernel id of the calling OS thread.
i32 SysProcessEndThreadId(void);
// Ends the process with status through exit once the calling thread holds the end; on any other
// thread waits for the end.
ZV_NORETURN void SysProcessExit(i32 status);

} // namespace zv
