/*
 * Checks three lookup functions against fixed tables: the name of each system error code, the code
 * chosen for each errno value, and the name of each object type number. Each table walks the known
 * values and then probes values just outside them, which must fall back to "?" or to UNKNOWN.
 */
#include "zv/err.h"

#include <gtest/gtest.h>

#include <errno.h>

// Codes run without a gap from 0 down to -21, and UNKNOWN sits apart at -2000000000. The values
// -22, 1, the neighbour of UNKNOWN and both i32 limits lie just outside and must all give "?".
TEST(SysErrStr, NamesEveryCodeAndQuestionMarksTheRest) {
  const struct {
    i32 code;
    const char* name;
  } cases[] = {
      {0, "NONE"},
      {-1, "INVALID"},
      {-2, "NO_MEM"},
      {-3, "BAD_HANDLE"},
      {-4, "BAD_NAME"},
      {-5, "NOT_FOUND"},
      {-6, "NAME_TOO_LONG"},
      {-7, "CANCELED"},
      {-8, "NOT_SUPPORTED"},
      {-9, "EXISTS"},
      {-10, "END"},
      {-11, "ACCESS_DENIED"},
      {-12, "AGAIN"},
      {-13, "DEFERRED"},
      {-14, "ALREADY"},
      {-15, "IO_ERR"},
      {-16, "BAD_ADDRESS"},
      {-17, "SHOULD_WAIT"},
      {-18, "TIMEOUT"},
      {-19, "BUFFER_TOO_SMALL"},
      {-20, "BAD_MODE"},
      {-21, "TOO_LARGE"},
      {-2000000000, "UNKNOWN"},
      {-22, "?"},
      {1, "?"},
      {-1999999999, "?"},
      {INT32_MIN, "?"},
      {INT32_MAX, "?"},
  };
  for (const auto& c : cases)
    EXPECT_STREQ(ZVSysErrStr(c.code), c.name) << c.code;
}

// EAGAIN and EWOULDBLOCK may be the same number, and both must give AGAIN. The raw 35 and 40 must
// stay UNKNOWN, so the table holds only where the errno constants take their Linux values.
TEST(SysErrOfErrno, MapsByTheLinuxConstants) {
  const struct {
    int err;
    i32 code;
  } cases[] = {
      {0, ZVSysErr_NONE},
      {ENOENT, ZVSysErr_NOT_FOUND},
      {EIO, ZVSysErr_IO_ERR},
      {EBADF, ZVSysErr_BAD_HANDLE},
      {EACCES, ZVSysErr_ACCESS_DENIED},
      {EFAULT, ZVSysErr_BAD_ADDRESS},
      {EEXIST, ZVSysErr_EXISTS},
      {EISDIR, ZVSysErr_BAD_MODE},
      {EINVAL, ZVSysErr_INVALID},
      {EFBIG, ZVSysErr_TOO_LARGE},
      {ERANGE, ZVSysErr_TOO_LARGE},
      {EMSGSIZE, ZVSysErr_TOO_LARGE}, // 90 on Linux, 40 on macOS
      {ENOSPC, ZVSysErr_BUFFER_TOO_SMALL},
      {EAGAIN, ZVSysErr_AGAIN}, // 11 on Linux, 35 on macOS
      {EWOULDBLOCK, ZVSysErr_AGAIN},
      {ENOMEM, ZVSysErr_UNKNOWN},
      {EPERM, ZVSysErr_UNKNOWN},
      {ENOTDIR, ZVSysErr_UNKNOWN},
      {EPIPE, ZVSysErr_UNKNOWN},
      {ECONNREFUSED, ZVSysErr_UNKNOWN},
      {ETIMEDOUT, ZVSysErr_UNKNOWN},
      {35, ZVSysErr_UNKNOWN}, // EDEADLK on Linux
      {40, ZVSysErr_UNKNOWN}, // ELOOP on Linux
      {-1, ZVSysErr_UNKNOWN},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ZVSysErrOfErrno(c.err), c.code) << c.err;
}

// Types 0 to 21 are named except the holes at 5, 11, 13, 17 and 18. From 22 up to the u16 limit,
// each probed value is "?".
TEST(SysObjectTypeStr, NamesTheTypesAndQuestionMarksTheHoles) {
  const char* expected[] = {"None",       "Clock",  "Stream",  "Textplan", "Thread",
                            "?",          "Window", "Channel", "Gui",      "Net",
                            "NetSession", "?",      "File",    "?",        "FileList",
                            "Texture",    "Audio",  "?",       "?",        "NetTransport",
                            "FilePanel",  "Hid"};
  for (u16 type = 0; type < 22; type++)
    EXPECT_STREQ(ZVSysObjectTypeStr(type), expected[type]);
  for (u16 type : {22, 23, 255, 65535})
    EXPECT_STREQ(ZVSysObjectTypeStr(type), "?") << type;
}
