/* The base library's fatal stop and the assertion forms shared by guests and the runtime. */
#pragma once

#include "zv/base.h"

ZV_BEGIN_C

ZV_NORETURN void _ZVPanic(const char* file, int line, const char* func, const char* fmt, ...)
    ZV_PRINTF(4, 5);
ZV_NORETURN void _ZVPanicv(const char* file, int line, const char* func, const char* fmt,
                           va_list args);

#define ZVPanic(...) _ZVPanic(__FILE__, __LINE__, __func__, __VA_ARGS__)

/* Offered each panic report first: true when it took the report, false when it cannot (the calling
   thread has no runtime thread), and the report then goes to standard error. */
typedef bool (*ZVPanicReportWriter)(const char* text, u64 len);

/* Installs the report writer for every thread; null leaves reports to standard error. */
void ZVPanicSetReportWriter(ZVPanicReportWriter writer);

/* The end of every panic, the base library's and the runtime's: a backtrace from the panicking
   function's caller on standard error, then a trap. */
ZV_NORETURN void _ZVPanicStop(void);
/* At start-up: the first backtrace loads the unwinder's library, and a panic should not be the
   one that does. */
void _ZVPanicPrepare(void);

#ifdef ZV_IN_RUNTIME
/* Runtime code stops through the runtime panic instead. */
ZV_NORETURN void RTPanic(const char* file, int line, const char* func, const char* fmt, ...)
    ZV_PRINTF(4, 5);
#define ZV_STOP RTPanic
#else
#define ZV_STOP _ZVPanic
#endif

#define ZVExpect(cond)                                                                             \
  do {                                                                                             \
    if (ZV_UNLIKELY(!(cond)))                                                                      \
      ZV_STOP(__FILE__, __LINE__, __func__, "Expect assertion failed: %s", #cond);                 \
  } while (0)

/* msg is a string literal or format; its arguments follow, and the condition text comes last. */
#define ZVExpectMsg(cond, msg, ...)                                                                \
  do {                                                                                             \
    if (ZV_UNLIKELY(!(cond)))                                                                      \
      ZV_STOP(__FILE__, __LINE__, __func__, "Expect assertion failed: " msg " (%s)",               \
              ##__VA_ARGS__, #cond);                                                               \
  } while (0)

#define ZVExpectNotNull(expr)                                                                      \
  do {                                                                                             \
    if (ZV_UNLIKELY((expr) == NULL))                                                               \
      ZV_STOP(__FILE__, __LINE__, __func__, "Expect assertion failed: %s != NULL", #expr);         \
  } while (0)

/* An index checked against the half-open range [start, end). */
#define ZVExpectInRange(index, start, end)                                                         \
  do {                                                                                             \
    unsigned long long index__ = (index), startIndex__ = (start), endIndex__ = (end);              \
    if (ZV_UNLIKELY(!(index__ >= startIndex__ && index__ < endIndex__)))                           \
      ZV_STOP(__FILE__, __LINE__, __func__,                                                        \
              "Expect assertion failed: %llu out of bounds of range [%llu-%llu) (%s)", index__,    \
              startIndex__, endIndex__, "index__ >= startIndex__ && index__ < endIndex__");        \
  } while (0)

ZV_END_C
