// The base library's fatal stop: one report through the installed report writer (the runtime's
// thread log) or else straight to standard error, a backtrace, then a trap.
#include "zv/panic.h"

#include "zv/fmt.h"
#include "zv/write_all.h"

#include <atomic>

namespace {

constexpr int kReportSize = 512;

constinit std::atomic<ZVPanicReportWriter> gReportWriter{nullptr};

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

// Without a writer (no runtime linked, or none started yet), or on a thread the writer declines,
// the report goes to stderr; a failed write there has nowhere left to be told.
void WriteReport(const char* text, int len) {
  ZVPanicReportWriter writer = gReportWriter.load(std::memory_order_acquire);
  if (writer && writer(text, (u64)len)) return;
  ZVWriteAll(2, text, (u64)len);
}

} // namespace

extern "C" void ZVPanicSetReportWriter(ZVPanicReportWriter writer) {
  gReportWriter.store(writer, std::memory_order_release);
}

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
  _ZVPanicStop();
}

extern "C" ZV_NORETURN void _ZVPanic(const char* file, int line, const char* func, const char* fmt,
                                     ...) {
  va_list args;
  va_start(args, fmt);
  _ZVPanicv(file, line, func, fmt, args);
}
