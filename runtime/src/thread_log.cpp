// The guest's log (ThreadLogWrite): one line on standard error, stamped with the local time.
#include "thread.h"

#include "io+posix.h"
#include "objects/clock.h"
#include "zv/err.h"
#include "zv/tz.h"
#include "zv/write_all.h"

#include <string.h>

namespace zv {

namespace {

constexpr u64 kLineSize = 512;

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
    // An empty vector's address may be null, which memcpy does not take.
    if (v[0].len) memcpy(line + len, GuestPtr<const char>(v[0].ptr), v[0].len);
    len += v[0].len;
    line[len++] = '\n';
    return ZVWriteAll(2, line, len);
  }
  if (i32 r = ZVWriteAll(2, line, len)) return r;
  i64 r = IoPosixWritevAll(th, 2, v, (i64)count);
  i32 nl = ZVWriteAll(2, "\n", 1);
  return r < 0 ? (i32)r : nl;
}

} // namespace zv
