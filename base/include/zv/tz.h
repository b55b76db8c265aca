/* Time zones of the embedded time-zone database and of POSIX TZ rule strings, and date formatting.
   Times are i64 microseconds since 1970-01-01 UTC. */
#pragma once

#include "zv/syscall.h"

ZV_BEGIN_C

/* id 0: none; 1: UTC; k >= 2: the k-th name of the database; 0x80000000 + k: the k-th rule string
   registered by ZVTimeZoneOfName (counting from 0). Other ids past the database's last name are a
   fatal error everywhere but ZVTimeZoneSetDefault. */
typedef struct ZVTimeZone {
  u32 id;
} ZVTimeZone;

ZV_STATIC_ASSERT(sizeof(ZVTimeZone) == 4, "ZVTimeZone layout");

/* The zone's current standard offset in seconds east of UTC (a rule's standard time: 3600 for
   "CET-1CEST"); 0 for ids 0 and 1. */
i32 ZVTimeZoneUTCOffset(ZVTimeZone tz);

/* The daylight-saving part of the offset in seconds at time t; 0 for ids 0 and 1. */
i32 ZVTimeZoneDSTOffset(ZVTimeZone tz, i64 t);

/* The abbreviation in force at time t ("CEST"); "" for id 0. */
const char* ZVTimeZoneShortNameAt(ZVTimeZone tz, i64 t);

/* The zone named (exact, case-sensitive): a name of the database, else a rule string as the C
   library reads TZ ("JST-9", "CET-1CEST,M3.5.0,M10.5.0/3", "<+03>-3"), which gets an id of its own
   the first time, the same one after. Id 0 for anything else, a rule longer than 63 bytes, or a
   new rule once 32 are registered. */
ZVTimeZone ZVTimeZoneOfName(const char* name);

/* The process default zone, initially UTC. */
ZVTimeZone ZVTimeZoneDefault(void);

/* Makes a valid zone other than 0 the default. Any other id takes the system's zone, read through
   the calling thread's clock handle (a fatal error without one); UTC when it is unknown. Returns
   the id set. */
ZVTimeZone ZVTimeZoneSetDefault(ZVTimeZone tz);

/* Reads the system zone for the calling thread: false when the thread has no clock to ask; else
   fills info by the clock-information call and stores the call's result (0, or a ZVSysErr_ code) in
   *result. */
typedef bool (*ZVTimeZoneSystemSource)(ZVSysClockInfo* info, i64* result);

/* Installs where ZVTimeZoneSetDefault learns the system zone, for every thread; without one there
   is no system zone to take. */
void ZVTimeZoneSetSystemSource(ZVTimeZoneSystemSource source);

/* Renders t in the zone: style 0 "2021-07-01 08:00:00 EDT", 1 "2021-07-01 08:00:00",
   2 "2021-07-01", 3 "08:00:00", 4 "Jul 1 08:00:00.000000"; other styles give "". Returns the
   length of the complete text; a capacity of 0 only measures. */
i32 ZVDateFormat(i64 t, ZVTimeZone tz, u32 style, char* buf, u64 capacity);

/* a - b, saturated at the limits of i64. */
i64 ZVTimeBetween(i64 a, i64 b);

ZV_END_C
