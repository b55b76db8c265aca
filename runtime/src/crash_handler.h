// The crash handler: one line on standard error for a fatal signal, then exit 128 + signal.
#pragma once

namespace zv {

// Installs the handler for SEGV, BUS, ILL, FPE, ABRT and TRAP unless ZV_DISABLE_CRASH_REPORT is
// set, and gives the calling thread an alternate signal stack.
void CrashHandlerInstall(void);
// Gives the calling thread an alternate signal stack, so that a stack overflow is still reported;
// released when the thread ends. Every OS thread that runs guest code calls it once.
void CrashHandlerThreadAttach(void);

} // namespace zv
