// The process entry: prepares the main runtime thread and hands the guest's main to the runtime;
// and the guest's exit, which ends the process once. In a file of its own so that only
// executables linked with --wrap=main and --wrap=exit pull it in.
#include "thread_data.h"

#include "zv/guest.h"
#include "zv/hash.h"
#include "zv/rand.h"

#include <err.h>
#include <stdarg.h>
#include <stdlib.h>

#include <atomic>

extern "C" {

int __real_main(void);
ZV_NORETURN void __real_exit(int status);

// The C library's start-up calls this in place of the guest's main (linked with --wrap=main).
int __wrap_main(void) {
  zv_syscall(0, ZVSysOp_ThreadEnterMain, 0, 0, 0, 0, 0, 0);
  u64 t = (u64)zv_syscall(0, ZVSysOp_MonotonicTime, 0, 0, 0, 0, 0, 0);
  u64 seed = ZVHashRapidMix(t, (u64)(uintptr_t)&gZVThreadData);
  std::atomic_ref<u64>(gZVRandState).store(seed, std::memory_order_release);
  ZVSysNativeMain(ZVMainThread, __real_main, 0, nullptr);
  return 0;
}

// The guest's calls of exit come here (linked with --wrap=exit).
ZV_NORETURN void __wrap_exit(int status) {
  ZVSysProcessEndEnter();
  __real_exit(status);
}

// The err family calls exit inside the C library, where the wrap of exit does not reach: here
// they print their message as the C library does and end through the guest's exit (linked with
// --wrap=err, errx, verr and verrx).
ZV_NORETURN void __wrap_verr(int status, const char* format, va_list args) {
  vwarn(format, args);
  exit(status);
}

ZV_NORETURN void __wrap_verrx(int status, const char* format, va_list args) {
  vwarnx(format, args);
  exit(status);
}

ZV_NORETURN void __wrap_err(int status, const char* format, ...) {
  va_list args;
  va_start(args, format);
  __wrap_verr(status, format, args);
}

ZV_NORETURN void __wrap_errx(int status, const char* format, ...) {
  va_list args;
  va_start(args, format);
  __wrap_verrx(status, format, args);
}

} // extern "C"
