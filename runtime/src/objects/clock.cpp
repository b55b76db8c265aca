// The clock: monotonic time since start, wall time, and the shared clock object.
#include "objects/clock.h"

#include "handle.h"
#include "rt_panic.h"
#include "zv/err.h"
#include "zv/tz.h"

#include <errno.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>

namespace {

u64 gClockBase;

u64 BootTimeNs() {
  timespec ts;
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return (u64)ts.tv_sec * 1000000000ull + (u64)ts.tv_nsec;
}

// Taken before any guest code runs, so the first reading after start-up is small.
__attribute__((constructor(101))) void ClockInit() {
  timespec ts;
  if (clock_getres(CLOCK_BOOTTIME, &ts) != 0)
    RTPanic(__FILE__, __LINE__, __func__, "Expect assertion failed: clock (%s)", "r == KERN_SUCCESS");
  gClockBase = BootTimeNs();
}

// The one clock object, shared by every thread.
constinit SysObject gDefaultClock = SysObjectStatic(SysObjectType_SysClock);

} // namespace

u64 SysClockMonotonic(void) { return BootTimeNs() - gClockBase; }

i64 SysDateNow(void) {
  timeval tv;
  if (gettimeofday(&tv, nullptr) != 0) return ZVSysErrOfErrno(errno);
  i64 us = (i64)tv.tv_sec * 1000000 + tv.tv_usec;
  return us < 0 ? 0 : us;
}

SysDate DateNow(void) {
  i64 now = SysDateNow();
  return SysDate{now < 0 ? 0 : now, ZVTimeZoneDefault().id};
}

SysObject* SysClockGetDefault(void) { return &gDefaultClock; }

i64 SysClockRead(SysThread*, SysHandle* handle) {
  if (!(handle->rights & ZVSysRight_READ)) return ZVSysErr_ACCESS_DENIED;
  return SysDateNow();
}
