// Clock objects and time: the monotonic clock, the wall clock, and the system time zone.
#pragma once

#include "guest_value.h"
#include "monotonic_clock.h"
#include "objects/object.h"

namespace zv {

struct SysThread;
struct SysHandle;

constexpr u32 kSysClockSignalZoneChanged = 1;

// A time of this machine's CLOCK_MONOTONIC (ns) on the runtime's clock; 0 when it came before
// the runtime started.
u64 SysClockFromSystemMonotonic(u64 ns);
// Microseconds since 1970, or a negative error code.
i64 SysDateNow(void);

// The wall time together with the zone it is shown in.
struct SysDate {
  i64 time;   // microseconds since 1970; 0 when the wall clock cannot be read
  u32 zoneId; // the process default zone
};
SysDate DateNow(void);

i64 SysClockRead(SysThread* th, SysHandle* handle);
i32 SysClockReadInfo(SysThread* th, SysHandle* handle, GuestValue info);

SysObject* SysClockGetDefault(void);

// Reads the system zone's name and makes its zone the process default.
void SysClockUpdateTimeZonePlatform(void);
// As above; with announce, pulses the clock's signal 1 when the name changed.
void SysClockUpdateTimeZone(bool announce);
// The folder whose localtime link and timezone file name the system zone ("/etc"); tests inject
// one.
void SysClockSetSystemConfigDir(const char* dir);
// Watches the system configuration folder on owner's run loop and announces zone changes.
i32 SysClockWatchTimeZone(SysThread* owner);
// The same watch for a loop of another kind: an inotify descriptor on the configuration folder
// (ALREADY when the process watches it already, or an error code), and the reading of its notices
// when it is readable.
i32 SysClockZoneWatchOpen(void);
void SysClockZoneWatchRead(int fd);

} // namespace zv
