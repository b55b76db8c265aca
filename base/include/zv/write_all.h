/* Writing a whole buffer to a file descriptor. */
#pragma once

#include "zv/base.h"

ZV_BEGIN_C

/* Writes all len bytes to fd, continuing after partial writes and interrupted calls. Returns 0, or
   the ZVSysErr_ code of the failed write's errno; a write that takes no bytes is ZVSysErr_IO_ERR.
   What was written before a failure stays written. */
i32 ZVWriteAll(int fd, const void* bytes, u64 len);

ZV_END_C
