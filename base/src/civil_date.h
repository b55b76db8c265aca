// Days since 1970-01-01 and dates of the proleptic Gregorian calendar, for every day that an i64
// count of microseconds reaches.
#pragma once

#include "zv/base.h"

struct CivilDate {
  i64 year;
  u32 month; // 1 to 12
  u32 day;   // 1 to 31
};

// a / b rounded down.
i64 ZVFloorDiv(i64 a, i64 b);

CivilDate ZVCivilDateOfDays(i64 days);

// The days since 1970-01-01 of a date whose month is 1 to 12 (a day past the month's end counts on
// into the next).
i64 ZVDaysOfCivilDate(i64 year, u32 month, u32 day);
