// The runtime's two diagnostic channels: the fatal panic on standard error, and formatted lines
// on standard output for failures the runtime survives ("error: ... (in %s)\n", "warning: ...\n").
#pragma once

#include "zv/base.h"

namespace zv {

ZV_BEGIN_C

// Writes "\nRuntime panic: ", the message and its location to stderr, then a backtrace, and
// stops the process with a trap. Either string may be empty.
ZV_NORETURN void RTPanic(const char* file, int line, const char* func, const char* fmt, ...)
    ZV_PRINTF(4, 5);
ZV_NORETURN void RTPanicv(const char* file, int line, const char* func, const char* fmt,
                          va_list args) ZV_PRINTF(4, 0);

// Formats a line and writes all of it to stdout; lines under 256 bytes never allocate.
void RTPrintf(const char* fmt, ...) ZV_PRINTF(1, 2);
void RTVprintf(const char* fmt, va_list args) ZV_PRINTF(1, 0);

// Writes the bytes, unformatted, to stdout.
void RTPrint(const char* bytes, u32 len);

// Sends the base library's panic reports on runtime threads through the thread's log; other
// threads keep writing them to stderr.
void RTInstallBasePanicWriter(void);

ZV_END_C

// A runtime panic at the caller's location.
#define RT_PANIC(...) RTPanic(__FILE__, __LINE__, __func__, __VA_ARGS__)

} // namespace zv
