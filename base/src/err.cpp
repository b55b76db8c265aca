// Error names, the errno mapping and object-type names.
#include "zv/err.h"

#include "zv/syscall.h"

#include <errno.h>

extern "C" {

// Gives the code's name without its ZVSysErr_ prefix; any code not listed gives "?".
const char* ZVSysErrStr(i32 code) {
  switch (code) {
  case ZVSysErr_NONE:
    return "NONE";
  case ZVSysErr_INVALID:
    return "INVALID";
  case ZVSysErr_NO_MEM:
    return "NO_MEM";
  case ZVSysErr_BAD_HANDLE:
    return "BAD_HANDLE";
  case ZVSysErr_BAD_NAME:
    return "BAD_NAME";
  case ZVSysErr_NOT_FOUND:
    return "NOT_FOUND";
  case ZVSysErr_NAME_TOO_LONG:
    return "NAME_TOO_LONG";
  case ZVSysErr_CANCELED:
    return "CANCELED";
  case ZVSysErr_NOT_SUPPORTED:
    return "NOT_SUPPORTED";
  case ZVSysErr_EXISTS:
    return "EXISTS";
  case ZVSysErr_END:
    return "END";
  case ZVSysErr_ACCESS_DENIED:
    return "ACCESS_DENIED";
  case ZVSysErr_AGAIN:
    return "AGAIN";
  case ZVSysErr_DEFERRED:
    return "DEFERRED";
  case ZVSysErr_ALREADY:
    return "ALREADY";
  case ZVSysErr_IO_ERR:
    return "IO_ERR";
  case ZVSysErr_BAD_ADDRESS:
    return "BAD_ADDRESS";
  case ZVSysErr_SHOULD_WAIT:
    return "SHOULD_WAIT";
  case ZVSysErr_TIMEOUT:
    return "TIMEOUT";
  case ZVSysErr_BUFFER_TOO_SMALL:
    return "BUFFER_TOO_SMALL";
  case ZVSysErr_BAD_MODE:
    return "BAD_MODE";
  case ZVSysErr_TOO_LARGE:
    return "TOO_LARGE";
  case ZVSysErr_UNKNOWN:
    return "UNKNOWN";
  default:
    return "?";
  }
}

// By symbolic constant: the numbers differ between platforms.
i32 ZVSysErrOfErrno(int err) {
  // Only the errno values listed map to a specific code; every other nonzero errno becomes
  // ZVSysErr_UNKNOWN, so the mapping cannot be reversed.
  switch (err) {
  // errno 0 means no error and maps to ZVSysErr_NONE.
  case 0:
    return ZVSysErr_NONE;
  case ENOENT:
    return ZVSysErr_NOT_FOUND;
  case EIO:
    return ZVSysErr_IO_ERR;
  case EBADF:
    return ZVSysErr_BAD_HANDLE;
  case EACCES:
    return ZVSysErr_ACCESS_DENIED;
  case EFAULT:
    return ZVSysErr_BAD_ADDRESS;
  case EEXIST:
    return ZVSysErr_EXISTS;
  case EISDIR:
    return ZVSysErr_BAD_MODE;
  case EINVAL:
    return ZVSysErr_INVALID;
  case EFBIG:
  // Three errnos that report a value, file or message too large all share ZVSysErr_TOO_LARGE.
  case ERANGE:
  case EMSGSIZE:
    return ZVSysErr_TOO_LARGE;
  case ENOSPC:
    // Running out of space on a device is reported as ZVSysErr_BUFFER_TOO_SMALL.
    return ZVSysErr_BUFFER_TOO_SMALL;
  case EAGAIN:
    return ZVSysErr_AGAIN;
  default:
    return ZVSysErr_UNKNOWN;
  }
}

// Names an object type by its entry in ZV_SYS_OBJECT_TYPE_LIST, with None handled by its own case;
// any number matching neither gives "?".
const char* ZVSysObjectTypeStr(u16 type) {
// Each list entry becomes a case for its number that returns the entry's name, stringized exactly
// as written in the list.
#define ZV_OBJECT_TYPE_NAME(name, number)                                                          \
  case number:                                                                                     \
    return #name;
  switch (type) {
  case ZVSysObjectType_None:
    return "None";
    ZV_SYS_OBJECT_TYPE_LIST(ZV_OBJECT_TYPE_NAME)
  default:
    return "?";
  }
#undef ZV_OBJECT_TYPE_NAME
}

} // extern "C"
