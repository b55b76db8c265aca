// ZVMutex and ZVSemaphore make no futex call when nobody waits: each case runs in a child process
// whose futex calls are trapped by a seccomp filter and counted, and exits with the count.
#include "zv/mutex.h"

#include <gtest/gtest.h>

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/futex.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace {

volatile sig_atomic_t gFutexCalls;

void CountFutexCall(int, siginfo_t*, void*) {
  gFutexCalls = gFutexCalls + 1;
}

// From here on every futex call of this thread raises SIGSYS instead of reaching the kernel; other
// threads, such as a set-up's waiter, are not filtered.
bool TrapFutexCalls() {
  struct sigaction sa = {};
  sa.sa_sigaction = CountFutexCall;
  sa.sa_flags = SA_SIGINFO;
  if (sigaction(SIGSYS, &sa, nullptr) != 0) return false;
  sock_filter program[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_futex, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog fprog = {(unsigned short)ZV_COUNTOF(program), program};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  return syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &fprog) == 0;
}

constexpr int kNoFilter = 100; // the child's exit code when the filter could not be installed

// Runs `body` in a death-test child with futex calls counted; the child exits with the count.
template <typename Body> [[noreturn]] void ExitWithFutexCalls(Body body) {
  if (!TrapFutexCalls()) _exit(kNoFilter);
  body();
  _exit(gFutexCalls);
}

// Lets another thread sleep on the lock and on the semaphore once, then wakes it, so the words
// (and their sleeper counts) have seen a waiter come and go before the quiet calls.
void AWaiterCameAndWent(ZVMutex* m, ZVSemaphore* s) {
  ZVMutexLock(m);
  std::thread waiter([m, s] {
    ZVMutexLock(m);
    ZVMutexUnlock(m);
    ZVSemaphoreWait(s);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20)); // long past its spin: it sleeps
  ZVMutexUnlock(m);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ZVSemaphoreSignal(s, 1);
  waiter.join();
}

struct QuietCase {
  const char* name;
  void (*setUp)(ZVMutex* m, ZVSemaphore* s); // before the filter; may be null
  void (*body)(ZVMutex* m, ZVSemaphore* s);
  int futexCalls;
};

const QuietCase kCases[] = {
    {"a plain futex wake, which the filter must see", nullptr,
     [](ZVMutex* m, ZVSemaphore*) {
       syscall(SYS_futex, &m->word, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
     },
     1},
    {"lock and unlock", nullptr,
     [](ZVMutex* m, ZVSemaphore*) {
       for (int i = 0; i < 3; i++) {
         ZVMutexLock(m);
         ZVMutexUnlock(m);
       }
     },
     0},
    {"two readers in, then both out", nullptr,
     [](ZVMutex* m, ZVSemaphore*) {
       ZVMutexRLock(m);
       ZVMutexRLock(m);
       ZVMutexRUnlock(m);
       ZVMutexRUnlock(m); // the last reader out finds nobody to wake
       ZVMutexLock(m);
       ZVMutexUnlock(m);
     },
     0},
    {"signals of one and of several units, then waits on a positive count", nullptr,
     [](ZVMutex*, ZVSemaphore* s) {
       ZVSemaphoreSignal(s, 1);
       ZVSemaphoreSignal(s, 3);
       for (int i = 0; i < 4; i++)
         ZVSemaphoreWait(s);
     },
     0},
    {"every quiet call after a waiter came and went", AWaiterCameAndWent,
     [](ZVMutex* m, ZVSemaphore* s) {
       ZVMutexLock(m);
       ZVMutexUnlock(m);
       ZVMutexRLock(m);
       ZVMutexRUnlock(m);
       ZVSemaphoreSignal(s, 2);
       ZVSemaphoreWait(s);
       ZVSemaphoreWait(s);
     },
     0},
};

TEST(MutexNoSyscall, PathsThatFindNobodyWaitingMakeNoFutexCall) {
  if (prctl(PR_GET_SECCOMP, 0, 0, 0, 0) < 0) GTEST_SKIP() << "no seccomp in this kernel";
  for (const QuietCase& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          ZVMutex m = {};
          ZVSemaphore s = {};
          if (c.setUp) c.setUp(&m, &s);
          ExitWithFutexCalls([&] { c.body(&m, &s); });
        },
        ::testing::ExitedWithCode(c.futexCalls), "")
        << "the exit code is the number of futex calls (" << kNoFilter
        << ": no filter could be installed)";
  }
}

} // namespace
