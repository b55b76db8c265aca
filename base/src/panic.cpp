// The base library's fatal stop: one report on standard error, a backtrace, then a trap.
#include "zv/panic.h"

#include <execinfo.h>
#include <stdio.h>
#include <unistd.h>

namespace {

constexpr int kReportSize = 512;
thread_local char gStrFormatTmpBuf[kReportSize];

int Append(char* buf, int len, const char* fmt, ...) ZV_PRINTF(3, 4);
int Append(char* buf, int len, const char* fmt, ...) {
  if (len >= kReportSize - 1) return len;
  va_list args;
  va_start(args, fmt);
  int n = vsnprintf(buf + len, kReportSize - len, fmt, args);
  va_end(args);
  if (n < 0) return len;
  return len + n < kReportSize - 1 ? len + n : kReportSize - 1;
}

void WriteAll(int fd, const char* text, size_t len) {
  while (len > 0) {
    ssize_t n = write(fd, text, len);
    if (n <= 0) return;
    text += n;
    len -= (size_t)n;
  }
}

} // namespace

extern "C" ZV_NORETURN void _ZVPanicv(const char* file, int line, const char* func,
                                      const char* fmt, va_list args) {
  char* buf = gStrFormatTmpBuf;
  int len = 0;
  if (fmt && fmt[0]) {
    len = Append(buf, len, "\npanic: ");
    if (len < kReportSize - 1) {
      int n = vsnprintf(buf + len, kReportSize - len, fmt, args);
      if (n > 0) len = len + n < kReportSize - 1 ? len + n : kReportSize - 1;
    }
    len = Append(buf, len, "\n");
  } else {
    len = Append(buf, len, "\npanic ");
  }
  bool hasFunc = func && func[0], hasFile = file && file[0];
  if (hasFunc && hasFile) len = Append(buf, len, "in %s at %s:%d", func, file, line);
  else if (hasFunc) len = Append(buf, len, "in %s", func);
  else if (hasFile) len = Append(buf, len, "at %s:%d", file, line);
  WriteAll(2, buf, (size_t)len);

  void* frames[256];
  int count = backtrace(frames, 256);
  if (count > 1) backtrace_symbols_fd(frames + 1, count - 1, 2);
  fsync(2);
  for (;;) __asm__ volatile("int3");
}

extern "C" ZV_NORETURN void _ZVPanic(const char* file, int line, const char* func,
                                     const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  _ZVPanicv(file, line, func, fmt, args);
}
