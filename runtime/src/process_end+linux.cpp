// The one end of the process: a claim by kernel thread id, and the wait of every later caller.
#include "process_end.h"

#include <stdlib.h>
#include <unistd.h>

#include <atomic>

namespace zv {

namespace {

std::atomic<i32> gEndingThread; // 0 until the end is claimed

} // namespace

bool SysProcessEndClaim(i32 thread) {
  i32 holder = 0;
  return gEndingThread.compare_exchange_strong(holder, thread) || holder == thread;
}

i32 SysProcessEndThreadId(void) {
  return (i32)gettid();
}

void SysProcessExit(i32 status) {
  ZVSysProcessEndEnter();
  exit(status);
}

} // namespace zv

extern "C" void ZVSysProcessEndEnter(void) {
  if (zv::SysProcessEndClaim(zv::SysProcessEndThreadId())) return;
  // Another thread is running the end, which ends this thread with the process.
  for (;;)
    pause();
}
