// The guest's log (system call 32): one line on standard error, stamped with the local time.
#include "thread.h"

#include "io+posix.h"
#include "objects/clock.h"
#include "zv/err.h"
#include "zv/tz.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

namespace {

constexpr u64 kLineSize = 512;

// Writes every byte: a short write is not a success.
i32 WriteAll(int fd, const char* text, u64 len) {
  while (len > 0) {
    ssize_t n = write(fd, text, len);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ZVSysErrOfErrno(errno);
    text += n;
    len -= (u64)n;
  }
  return 0;
}

} // namespace

i32 SysThreadLogWrite(SysThread* th, SysHandle*, GuestValue iovecs, u64) {
  char line[kLineSize];
  SysDate now = DateNow();
  i32 stamp = ZVDateFormat(now.time, ZVTimeZone{now.zoneId}, 4, line, kLineSize);
  u64 len = (u64)stamp < kLineSize - 1 ? (u64)stamp : kLineSize - 2;
  line[len++] = ' ';
  u64 count = GuestValueCount(iovecs);
  if (count > (u64)I32_MAX) count = I32_MAX;
  const ZVSysIoVec* v = GuestValuePtr<const ZVSysIoVec>(iovecs);
  // The text and its newline fit after the stamp; compared so that no guest length can wrap.
  if (count == 1 && v[0].len < kLineSize - len) {
    memcpy(line + len, GuestPtr<const char>(v[0].ptr), v[0].len);
    len += v[0].len;
    line[len++] = '\n';
    return WriteAll(2, line, len);
  }
  if (i32 r = WriteAll(2, line, len)) return r;
  i64 r = IoPosixWritevAll(th, 2, v, (i64)count);
  i32 nl = WriteAll(2, "\n", 1);
  return r < 0 ? (i32)r : nl;
}
