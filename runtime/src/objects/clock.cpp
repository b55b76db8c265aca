// The shared clock object and the wall-clock read (ClockRead).
#include "objects/clock.h"

#include "handle.h"
#include "syscall_table.h"
#include "zv/err.h"
#include "zv/tz.h"

namespace zv {

namespace {

// The one clock object, shared by every thread.
constinit SysObject gDefaultClock = SysObjectStatic(SysObjectType_SysClock);

} // namespace

// The one clock object is static: it is never closed or freed, whatever its handle count.
extern const SysObjectTypeInfo kSysClockType = {
    .defaultRights =
        ZVSysRight_TRANSFER | ZVSysRight_DUPLICATE | ZVSysRight_READ | ZVSysRight_OBSERVE,
    .observable = true,
};

SysDate DateNow(void) {
  i64 now = SysDateNow();
  return SysDate{now < 0 ? 0 : now, ZVTimeZoneDefault().id};
}

SysObject* SysClockGetDefault(void) {
  return &gDefaultClock;
}

i64 SysClockRead(SysThread*, SysHandle*) {
  return SysDateNow();
}

} // namespace zv
