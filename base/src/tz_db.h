// Records of the embedded time-zone database; the build generates the tables from tzdata.
#pragma once

#include "zv/base.h"

// One zone or link name; links share the record of their target.
struct TimeZoneDbEntry {
  char name[32]; // not NUL-terminated when the name uses all 32 bytes
  u8 nameLen;
  u8 zero;
  u16 record;
};
static_assert(sizeof(TimeZoneDbEntry) == 36, "TimeZoneDbEntry layout");

struct TimeZoneData {
  i32 standardOffset; // seconds east of UTC, standard time after the last transition
  i32 initialOffset;  // total offset before the first transition (local mean time)
  i32 initialDst;
  u16 initialAbbr;
  u16 standardAbbr;
  u16 dstAbbr;
  u16 zero;
  u32 firstTransition;
  u32 transitionCount;
};
static_assert(sizeof(TimeZoneData) == 28, "TimeZoneData layout");

struct TimeZoneTransition {
  i64 at;     // seconds since 1970 UTC from which it applies
  i32 offset; // total offset from then on
  i32 dst;    // daylight-saving part of that offset, 0 in standard time
  u16 abbr;
  u8 zero[6];
};
static_assert(sizeof(TimeZoneTransition) == 24, "TimeZoneTransition layout");
