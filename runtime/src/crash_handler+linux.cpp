// Fatal signals: name the signal on standard error and end the process at once.
#include "crash_handler+linux.h"

#include "env.h"

#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

namespace zv {

namespace {

char gCrashMessage[64];
// In the order they are installed.
constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP};

// Large enough for the handler and for a sanitizer's bookkeeping around it.
constexpr size_t kAltStackSize = 64 * 1024;

const char* SignalName(int signal) {
  switch (signal) {
  case SIGILL:
    return "ILL";
  case SIGTRAP:
    return "TRAP";
  case SIGABRT:
    return "ABRT";
  case SIGFPE:
    return "FPE";
  case SIGBUS:
    return "BUS";
  case SIGSEGV:
    return "SEGV";
  default:
    return "?";
  }
}

// Appends text at *at, stopping at the buffer's end; async-signal-safe, unlike snprintf.
void Append(char* buf, size_t cap, size_t* at, const char* text) {
  while (*text && *at < cap)
    buf[(*at)++] = *text++;
}

void AppendDecimal(char* buf, size_t cap, size_t* at, unsigned value) {
  char digits[10];
  int n = 0;
  do {
    digits[n++] = (char)('0' + value % 10);
    value /= 10;
  } while (value);
  while (n > 0 && *at < cap)
    buf[(*at)++] = digits[--n];
}

// Unmaps the thread's alternate stack when the thread ends.
struct AltStack {
  void* base = nullptr;
  ~AltStack() {
    if (!base) return;
    stack_t off = {};
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, nullptr);
    munmap(base, kAltStackSize);
  }
};
thread_local AltStack gAltStack;

} // namespace

void CrashHandler(int signal, siginfo_t*, void*) {
  size_t at = 0;
  Append(gCrashMessage, sizeof gCrashMessage, &at, "fatal SIG");
  Append(gCrashMessage, sizeof gCrashMessage, &at, SignalName(signal));
  Append(gCrashMessage, sizeof gCrashMessage, &at, " (");
  AppendDecimal(gCrashMessage, sizeof gCrashMessage, &at, (unsigned)signal);
  Append(gCrashMessage, sizeof gCrashMessage, &at, "); terminating\n");
  ssize_t written = write(2, gCrashMessage, at);
  (void)written; // nothing else can be done about a failed report
  _exit(128 + signal);
}

void CrashHandlerThreadAttach(void) {
  if (gAltStack.base) return;
  void* base =
      mmap(nullptr, kAltStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED) return; // the report is lost only on a stack overflow
  stack_t stack = {};
  stack.ss_sp = base;
  stack.ss_size = kAltStackSize;
  if (sigaltstack(&stack, nullptr) != 0) {
    munmap(base, kAltStackSize);
    return;
  }
  gAltStack.base = base;
}

void CrashHandlerInstall(void) {
  if (RTEnvFlag("ZV_DISABLE_CRASH_REPORT")) return;
  CrashHandlerThreadAttach();
  struct sigaction action = {};
  action.sa_sigaction = CrashHandler;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (int signal : kFatalSignals)
    sigaction(signal, &action, nullptr);
}

} // namespace zv
