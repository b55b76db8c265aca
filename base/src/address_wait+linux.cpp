// Address wait and wake on Linux: private futexes (the waiters are threads of this process).
#include "address_wait.h"

#include <errno.h>
#include <limits.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

// The futex's own answers (EAGAIN when the word already changed, EINTR) mean "re-read", which the
// callers do anyway; errno stays as the caller left it. A wait returns 0 only when a wake took the
// waiter off the futex, which that wake counted.
bool ZVAddressWait(u32* addr, u32 seen) {
  int saved = errno;
  long r = syscall(SYS_futex, addr, FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
  errno = saved;
  return r == 0;
}

u32 ZVAddressWake(u32* addr, bool all) {
  int saved = errno;
  long r = syscall(SYS_futex, addr, FUTEX_WAKE_PRIVATE, all ? INT_MAX : 1, nullptr, nullptr, 0);
  errno = saved;
  return r > 0 ? (u32)r : 0;
}
