// The crash handler in child processes: the report line, the exit status, the opt-out, and a
// stack overflow.
#include "child_process.h"

#include "crash_handler+linux.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>

using namespace zv;

namespace {

#if defined(__SANITIZE_ADDRESS__)
// Set when the build uses the address sanitizer; the opt-out test then expects a different outcome
// when our handler is absent.
constexpr bool kAsan = true;
#else
constexpr bool kAsan = false;
#endif

// The faults are the point here, so the undefined-behaviour checks must not catch them first.
__attribute__((no_sanitize("undefined"))) void NullDereference() {
  // Both the pointer and its target are volatile, so the store through null is kept and actually
  // executed.
  volatile int* volatile p = nullptr;
  *p = 1;
}

__attribute__((no_sanitize("undefined"))) void DivideByZero() {
  volatile int seven = 7, zero = 0;
  // Volatile operands keep the division from being folded away at compile time, so the integer
  // divide by zero happens at run time and raises SIGFPE.
  volatile int r = seven / zero;
  (void)r;
}

// A read past the end of a mapped file raises SIGBUS.
void ReadPastMappedFile() {
  char path[] = "/tmp/zv-crash-XXXXXX";
  // mkstemp creates an empty file, and unlink drops its name while fd stays open; reading the
  // first byte of a page mapped over a zero-length file is past its end.
  int fd = mkstemp(path);
  unlink(path);
  volatile char* p = (volatile char*)mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE, fd, 0);
  (void)p[0];
}

void IllegalInstruction() {
  // The trap builtin executes an invalid instruction, which raises SIGILL rather than SIGABRT.
  __builtin_trap();
}
void Breakpoint() {
  __asm__ volatile("int3");
}

// Each call holds a 1024-byte frame and adds frame[0] after the recursive call, so the call cannot
// become a loop; depth never reaches ~0ul before the stack runs out.
__attribute__((noinline, no_sanitize("undefined"))) unsigned long Recurse(volatile char* prev,
                                                                          unsigned long depth) {
  volatile char frame[1024];
  frame[0] = (char)(prev ? prev[0] + 1 : 0);
  if (depth == ~0ul) return frame[0];
  return Recurse(frame, depth + 1) + frame[0];
}

bool HandlerInstalledFor(int signal) {
  struct sigaction current = {};
  // A null new action only reads the current disposition, leaving it unchanged.
  sigaction(signal, nullptr, &current);
  return (current.sa_flags & SA_SIGINFO) && current.sa_sigaction == CrashHandler;
}

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP};

// The expected status is 128 plus the signal number, for example SIGSEGV 11 gives 139.
TEST(CrashHandler, EachFatalSignalPrintsOneLineAndExitsWith128PlusTheSignal) {
  struct Case {
    void (*crash)();
    const char* line;
    int status;
  } cases[] = {
      {NullDereference, "fatal SIGSEGV (11); terminating\n", 139},
      {ReadPastMappedFile, "fatal SIGBUS (7); terminating\n", 135},
      {DivideByZero, "fatal SIGFPE (8); terminating\n", 136},
      {IllegalInstruction, "fatal SIGILL (4); terminating\n", 132},
      {abort, "fatal SIGABRT (6); terminating\n", 134},
      {Breakpoint, "fatal SIGTRAP (5); terminating\n", 133},
  };
  for (const Case& c : cases) {
    ChildResult r = RunChild([&] {
      // Clears any opt-out inherited from the test's environment.
      unsetenv("ZV_DISABLE_CRASH_REPORT");
      CrashHandlerInstall();
      c.crash();
    });
    EXPECT_TRUE(ExitedWriting(r, c.line, c.status));
  }
}

TEST(CrashHandler, AnOtherSignalNumberIsNamedWithAQuestionMark) {
  // SIGUSR1 (10) is not one of the handler's named signals, so the name becomes "SIG?" and the
  // status 128 + 10 = 138.
  ChildResult r = RunChild([] { CrashHandler(SIGUSR1, nullptr, nullptr); });
  EXPECT_TRUE(ExitedWriting(r, "fatal SIG? (10); terminating\n", 128 + SIGUSR1));
}

TEST(CrashHandler, DisabledByTheEnvironmentUnlessTheValueStartsWithZero) {
  struct Case {
    const char* value;
    bool installed;
  } cases[] = {{"yes", false}, {"1", false}, {"0", true}, {"0x", true}, {"", true}};
  for (const Case& c : cases) {
    ChildResult r = RunChild([&] {
      setenv("ZV_DISABLE_CRASH_REPORT", c.value, 1);
      CrashHandlerInstall();
      for (int signal : kSignals)
        if (HandlerInstalledFor(signal) != c.installed) _exit(50 + signal);
      NullDereference();
    });
    if (c.installed) {
      EXPECT_TRUE(ExitedWriting(r, "fatal SIGSEGV (11); terminating\n", 139)) << c.value;
    } else if (!kAsan) {
      // With no handler installed, the default action kills the child and nothing is written to
      // stderr.
      EXPECT_TRUE(r.Signaled(SIGSEGV)) << c.value << " status " << r.status;
      EXPECT_EQ(r.err, "") << c.value;
    } else {
      // The address sanitizer keeps its own fault handler when ours is not installed.
      EXPECT_FALSE(WIFEXITED(r.status) && WEXITSTATUS(r.status) >= 50) << c.value;
      EXPECT_EQ(r.err.find("fatal SIG"), std::string::npos) << c.value;
    }
  }
}

TEST(CrashHandler, AStackOverflowStillPrintsTheLine) {
  ChildResult r = RunChild([] {
    unsetenv("ZV_DISABLE_CRASH_REPORT");
    CrashHandlerInstall();
    Recurse(nullptr, 0);
  });
  EXPECT_TRUE(ExitedWriting(r, "fatal SIGSEGV (11); terminating\n", 139));
}

TEST(CrashHandler, AStackOverflowOnAnotherAttachedThreadStillPrintsTheLine) {
  ChildResult r = RunChild([] {
    unsetenv("ZV_DISABLE_CRASH_REPORT");
    CrashHandlerInstall();
    pthread_t thread;
    pthread_create(
        &thread, nullptr,
        [](void*) -> void* {
          // The thread attaches itself before it recurses, and the test expects the same report
          // line from this thread as from the main one.
          CrashHandlerThreadAttach();
          Recurse(nullptr, 0);
          return nullptr;
        },
        nullptr);
    pthread_join(thread, nullptr);
  });
  EXPECT_TRUE(ExitedWriting(r, "fatal SIGSEGV (11); terminating\n", 139));
}

} // namespace
