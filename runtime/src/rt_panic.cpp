// The runtime's diagnostic lines, and the runtime panic's entry points.
#include "rt_panic.h"

#include "thread_current.h"
#include "zv/fmt.h"
#include "zv/mem.h"
#include "zv/panic.h"
#include "zv/syscall.h"
#include "zv/write_all.h"

#include <stdio.h>

namespace zv {

namespace {

constexpr int kLineBufSize = 256;

thread_local char tmpbuf[kLineBufSize];

// Gives up on the rest of the text after a failed write; the caller is not told.
void WriteStdout(const char* text, u64 len) {
  if (ZVWriteAll(1, text, len) != 0) perror("Failed to write runtime stdout/stderr");
}

// A report on a thread without a runtime thread (before start-up, the UI thread) would only meet
// the dispatcher's own panic in ThreadLogWrite: it is declined and goes to stderr.
bool WriteBasePanicReport(const char* text, u64 len) {
  if (!SysThreadCurrent()) return false;
  ZVSysIoVec vec = {(u64)(uintptr_t)text, len};
  zv_syscall(ZVSysHandle_SELF_THREAD, ZVSysOp_ThreadLogWrite, (u64)(uintptr_t)&vec, 1, 0, 0, 0, 0);
  return true;
}

bool EndsWithNewline(const char* s) {
  if (!s[0]) return false;
  while (s[1])
    s++;
  return s[0] == '\n';
}

} // namespace

extern "C" {

ZV_NORETURN void RTPanic(const char* file, int line, const char* func, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  RTPanicv(file, line, func, fmt, args);
}

void RTVprintf(const char* fmt, va_list args) {
  // The heap path formats a second time, so it needs its own copy of the arguments.
  va_list again;
  va_copy(again, args);
  i32 n = ZVVsnprintf(tmpbuf, kLineBufSize, fmt, args);
  if (n < kLineBufSize) {
    WriteStdout(tmpbuf, (u64)n);
    va_end(again);
    return;
  }
  // A length of I32_MAX only says the line is at least that long: it cannot be formatted whole.
  char* block = n < I32_MAX ? (char*)ZVMemAlloc(&gZVMemGPA, (u64)n + 1, 0) : NULL;
  if (block) {
    ZVVsnprintf(block, n + 1, fmt, again);
    WriteStdout(block, (u64)n);
    ZVMemFree(&gZVMemGPA, block);
  } else {
    // Cut short, but keep the line break so the next line starts on a line of its own.
    u64 len = kLineBufSize - 1;
    if (EndsWithNewline(fmt)) tmpbuf[len++] = '\n';
    WriteStdout(tmpbuf, len);
  }
  va_end(again);
}

void RTPrintf(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  RTVprintf(fmt, args);
  va_end(args);
}

void RTPrint(const char* bytes, u32 len) {
  WriteStdout(bytes, len);
}

void RTInstallBasePanicWriter(void) {
  ZVPanicSetReportWriter(WriteBasePanicReport);
}

} // extern "C"

} // namespace zv
