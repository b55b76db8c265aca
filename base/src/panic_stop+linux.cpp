// The end of every panic on Linux: glibc's backtrace on standard error, then int3, which stops with
// SIGTRAP (__builtin_trap would stop with SIGILL, which reads as a bad instruction).
#include "zv/panic.h"

#include <execinfo.h>
#include <unistd.h>

namespace {

constexpr int kMaxFrames = 256;

} // namespace

extern "C" {

ZV_NORETURN void _ZVPanicStop(void) {
  void* frames[kMaxFrames];
  int count = backtrace(frames, kMaxFrames);
  // Left out: this function and the panic function that called it.
  if (count > 2) backtrace_symbols_fd(frames + 2, count - 2, 2);
  fsync(2);
  for (;;)
    __asm__ volatile("int3");
}

void _ZVPanicPrepare(void) {
  void* frame;
  backtrace(&frame, 1);
}

} // extern "C"
