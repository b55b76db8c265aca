// The runtime panic on POSIX: the report on standard error, held under the stream's lock until the
// backtrace is out so that other writers cannot interleave.
#include "rt_panic.h"

#include "zv/panic.h"

#include <stdio.h>

namespace zv {

extern "C" {

ZV_NORETURN void RTPanicv(const char* file, int line, const char* func, const char* fmt,
                          va_list args) {
  // Held until the backtrace is out, so other writers on stderr cannot interleave.
  flockfile(stderr);
  fputs_unlocked("\nRuntime panic: ", stderr);
  vfprintf(stderr, fmt, args);
  bool hasFunc = func && func[0], hasFile = file && file[0];
  if (hasFunc && hasFile)
    fprintf(stderr, " (in %s at %s:%d)\n", func, file, line);
  else if (hasFunc)
    fprintf(stderr, " (in %s)\n", func);
  else if (hasFile)
    fprintf(stderr, " (at %s:%d)\n", file, line);
  else
    fputc_unlocked('\n', stderr);
  // The backtrace goes straight to the descriptor: whatever the stream holds must precede it.
  fflush_unlocked(stderr);
  _ZVPanicStop();
}

} // extern "C"

} // namespace zv
