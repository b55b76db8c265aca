/* Bounded text formatting (printf conversions). */
#pragma once

#include "zv/base.h"

ZV_BEGIN_C

/* Formats into at most count bytes including the terminating NUL and returns the length of the
   complete output (not the part that fitted), or I32_MAX when that does not fit an i32. A null
   buffer with count 0 only measures. A count of 0 or less writes nothing. */
i32 ZVSnprintf(char* buf, i32 count, const char* fmt, ...) ZV_PRINTF(3, 4);
i32 ZVVsnprintf(char* buf, i32 count, const char* fmt, va_list args) ZV_PRINTF(3, 0);

ZV_END_C
