// Writing a whole buffer to a file descriptor.
#include "zv/write_all.h"

#include "zv/err.h"

#include <errno.h>
#include <unistd.h>

extern "C" i32 ZVWriteAll(int fd, const void* bytes, u64 len) {
  const char* next = (const char*)bytes;
  while (len > 0) {
    ssize_t n = write(fd, next, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ZVSysErrOfErrno(errno);
    }
    // No progress on a non-empty buffer would only repeat: asking again cannot end.
    if (n == 0) return ZVSysErr_IO_ERR;
    next += n;
    len -= (u64)n;
  }
  return 0;
}
