// Zones given by a POSIX TZ rule string such as "CET-1CEST,M3.5.0,M10.5.0/3": a standard time and
// optionally a daylight time with the days and local times at which it starts and ends each year.
#pragma once

#include "zv/base.h"

// The longest rule string: the clock information carries a zone name of up to 63 bytes.
constexpr u64 kTimeZoneRuleMax = 63;

// A change between standard and daylight time: its day of the year and the local time it happens
// at, in the time in force before it.
struct TimeZoneRuleChange {
  char form; // 'J': day 1 to 365, February 29 never counted; 'n': day 0 to 365; 'M': below
  u16 day;
  u8 month;   // 'M': 1 to 12
  u8 week;    // 'M': 1 to 4, or 5 for the last
  u8 weekday; // 'M': 0 (Sunday) to 6
  i32 time;   // seconds from local midnight, -167 to 167 hours
};

struct TimeZoneRule {
  i32 standardOffset; // seconds east of UTC
  i32 daylightOffset;
  bool hasDaylight;
  TimeZoneRuleChange start, end; // of daylight time
  char standardName[kTimeZoneRuleMax + 1];
  char daylightName[kTimeZoneRuleMax + 1];
};

// Reads a whole rule string of at most kTimeZoneRuleMax bytes into rule; false when it is none or
// a number in it lies outside its range.
bool ZVTimeZoneRuleParse(const char* text, u64 len, TimeZoneRule* rule);

// Whether daylight time holds at t (µs since 1970, UTC).
bool ZVTimeZoneRuleIsDaylight(const TimeZoneRule& rule, i64 t);
