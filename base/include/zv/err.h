/* Error codes shared by every system-call result, their names, and the names of object types. */
#pragma once

#include "zv/base.h"

ZV_BEGIN_C

enum {
  ZVSysErr_NONE = 0,
  ZVSysErr_INVALID = -1,
  ZVSysErr_NO_MEM = -2,
  ZVSysErr_BAD_HANDLE = -3,
  ZVSysErr_BAD_NAME = -4,
  ZVSysErr_NOT_FOUND = -5,
  ZVSysErr_NAME_TOO_LONG = -6,
  ZVSysErr_CANCELED = -7,
  ZVSysErr_NOT_SUPPORTED = -8,
  ZVSysErr_EXISTS = -9,
  ZVSysErr_END = -10,
  ZVSysErr_ACCESS_DENIED = -11,
  ZVSysErr_AGAIN = -12,
  ZVSysErr_DEFERRED = -13,
  ZVSysErr_ALREADY = -14,
  ZVSysErr_IO_ERR = -15,
  ZVSysErr_BAD_ADDRESS = -16,
  ZVSysErr_SHOULD_WAIT = -17,
  ZVSysErr_TIMEOUT = -18,
  ZVSysErr_BUFFER_TOO_SMALL = -19,
  ZVSysErr_BAD_MODE = -20,
  ZVSysErr_TOO_LARGE = -21,
  ZVSysErr_UNKNOWN = -2000000000,
};

/* The code's name ("NOT_FOUND"), or "?" for a number that names no code. */
const char* ZVSysErrStr(i32 code);

/* The code for a POSIX errno value; values without a code of their own give ZVSysErr_UNKNOWN. */
i32 ZVSysErrOfErrno(int err);

/* The object type's name ("Window"), or "?" for a number that names no type. */
const char* ZVSysObjectTypeStr(u16 type);

ZV_END_C
