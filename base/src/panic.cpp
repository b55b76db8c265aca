// The base library's fatal stop: one report through the thread log (or straight to standard error
// when the OS thread has no runtime thread), a backtrace, then a trap.
#include "zv/panic.h"

#include "zv/fmt.h"
#include "zv/write_all.h"

#include <execinfo.h>
#include <unistd.h>

// Defined by the runtime when it is linked in; the base library also runs without it.
extern "C" i64 zv_syscall(u32 handle, u32 op, u64 a2, u64 a3, u64 a4, u64 a5, u64 a6, u64 a7)
    __attribute__((weak));
extern "C" void* SysThreadCurrent(void) __attribute__((weak));

namespace {

constexpr int kReportSize = 512;
constexpr u32 kSelfThreadHandle = 1;
constexpr u32 kThreadLogWriteOp = 32;
constexpr int kMaxFrames = 256;

struct IoVec {
  u64 ptr;
  u64 len;
};

thread_local char gStrFormatTmpBuf[kReportSize];

// Appends what fits of the formatted text, keeping the buffer's last byte for the NUL.
int Append(int len, const char* fmt, ...) ZV_PRINTF(2, 3);
int Append(int len, const char* fmt, ...) {
  int room = kReportSize - len;
  if (room <= 0) return len;
  va_list args;
  va_start(args, fmt);
  int n = ZVVsnprintf(gStrFormatTmpBuf + len, room, fmt, args);
  va_end(args);
  return len + (n < room - 1 ? n : room - 1);
}

// A panic before the runtime starts, or on a thread the runtime does not run (the UI thread),
// would only meet the dispatcher's own panic in system call 32: such reports go to stderr.
void WriteReport(const char* text, int len) {
  if (zv_syscall && SysThreadCurrent && SysThreadCurrent()) {
    IoVec vec = {(u64)(uintptr_t)text, (u64)len};
    zv_syscall(kSelfThreadHandle, kThreadLogWriteOp, (u64)(uintptr_t)&vec, 1, 0, 0, 0, 0);
  } else {
    ZVWriteAll(2, text, (u64)len); // a failure here has nowhere left to be told
  }
}

} // namespace

extern "C" ZV_NORETURN void _ZVPanicv(const char* file, int line, const char* func, const char* fmt,
                                      va_list args) {
  int len;
  if (fmt && fmt[0]) {
    len = Append(0, "\npanic: ");
    int room = kReportSize - len;
    int n = ZVVsnprintf(gStrFormatTmpBuf + len, room, fmt, args);
    len += n < room - 1 ? n : room - 1;
    // The newline may take the NUL's byte: the report is written by length.
    if (len < kReportSize) gStrFormatTmpBuf[len++] = '\n';
  } else {
    len = Append(0, "\npanic ");
  }
  bool hasFunc = func && func[0], hasFile = file && file[0];
  if (hasFunc && hasFile)
    len = Append(len, "in %s at %s:%d", func, file, line);
  else if (hasFunc)
    len = Append(len, "in %s", func);
  else if (hasFile)
    len = Append(len, "at %s:%d", file, line);
  WriteReport(gStrFormatTmpBuf, len);

  void* frames[kMaxFrames];
  int count = backtrace(frames, kMaxFrames);
  if (count > 1) backtrace_symbols_fd(frames + 1, count - 1, 2);
  fsync(2);
  for (;;)
    __asm__ volatile("int3");
}

extern "C" ZV_NORETURN void _ZVPanic(const char* file, int line, const char* func, const char* fmt,
                                     ...) {
  va_list args;
  va_start(args, fmt);
  _ZVPanicv(file, line, func, fmt, args);
}
