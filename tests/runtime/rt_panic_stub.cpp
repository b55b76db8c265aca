// Temporary stand-in for the runtime panic until the runtime's own diagnostics land; remove then.
#include "zv/panic.h"

extern "C" ZV_NORETURN void RTPanic(const char* file, int line, const char* func, const char* fmt,
                                    ...) {
  va_list args;
  va_start(args, fmt);
  _ZVPanicv(file, line, func, fmt, args);
}
