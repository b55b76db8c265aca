// Rule strings as the C library reads TZ, with the extensions it takes: transition times from -167
// to 167 hours, and the US changes for daylight time given without them. Anything else, text after
// the rule or a number out of range too, makes no rule.
#include "tz_rule.h"

#include "civil_date.h"

#include <string.h>

namespace {

constexpr i32 kHour = 3600;

// The rest of the text to read.
struct RuleText {
  const char* at;
  const char* end;
};

bool IsLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

bool IsQuotedNameChar(char c) {
  return IsLetter(c) || IsDigit(c) || c == '+' || c == '-';
}

// True, and past it, when the text goes on with c.
bool Take(RuleText& text, char c) {
  if (text.at == text.end || *text.at != c) return false;
  text.at++;
  return true;
}

// A decimal number of at most max, in as many digits as are written.
bool ReadNumber(RuleText& text, u32 max, u32* value) {
  const char* first = text.at;
  u64 v = 0;
  for (; text.at < text.end && IsDigit(*text.at); text.at++) {
    if (v <= max) v = v * 10 + (u64)(*text.at - '0'); // past max it only has to stay past it
  }
  if (text.at == first || v > max) return false;
  *value = (u32)v;
  return true;
}

// An abbreviation: three or more letters, or three or more letters, digits and signs in <>.
bool ReadName(RuleText& text, char out[kTimeZoneRuleMax + 1]) {
  const char* first = text.at;
  while (text.at < text.end && IsLetter(*text.at))
    text.at++;
  const char* last = text.at;
  if (last - first < 3) {
    text.at = first;
    if (!Take(text, '<')) return false;
    first = text.at;
    while (text.at < text.end && IsQuotedNameChar(*text.at))
      text.at++;
    last = text.at;
    if (!Take(text, '>') || last - first < 3) return false;
  }
  memcpy(out, first, (size_t)(last - first));
  out[last - first] = '\0';
  return true;
}

// [+|-]hh[:mm[:ss]] in seconds, with hours up to maxHours.
bool ReadSignedTime(RuleText& text, u32 maxHours, i32* seconds) {
  bool negative = Take(text, '-');
  if (!negative) Take(text, '+');
  u32 hours, minutes = 0, rest = 0;
  if (!ReadNumber(text, maxHours, &hours)) return false;
  if (Take(text, ':')) {
    if (!ReadNumber(text, 59, &minutes)) return false;
    if (Take(text, ':') && !ReadNumber(text, 59, &rest)) return false;
  }
  i32 total = (i32)(hours * kHour + minutes * 60 + rest);
  *seconds = negative ? -total : total;
  return true;
}

// The offset as the rule writes it, hours west of UTC, turned east.
bool ReadOffset(RuleText& text, i32* east) {
  i32 west;
  if (!ReadSignedTime(text, 24, &west)) return false;
  *east = -west;
  return true;
}

// Jn, n or Mm.w.d, then an optional /time (02:00 when left out).
bool ReadChange(RuleText& text, TimeZoneRuleChange* change) {
  u32 a, b, c;
  if (Take(text, 'J')) {
    if (!ReadNumber(text, 365, &a) || a == 0) return false;
    *change = {'J', (u16)a, 0, 0, 0, 0};
  } else if (Take(text, 'M')) {
    if (!ReadNumber(text, 12, &a) || a == 0 || !Take(text, '.') || !ReadNumber(text, 5, &b) ||
        b == 0 || !Take(text, '.') || !ReadNumber(text, 6, &c))
      return false;
    *change = {'M', 0, (u8)a, (u8)b, (u8)c, 0};
  } else {
    if (!ReadNumber(text, 365, &a)) return false;
    *change = {'n', (u16)a, 0, 0, 0, 0};
  }
  change->time = 2 * kHour;
  return !Take(text, '/') || ReadSignedTime(text, 167, &change->time);
}

bool IsLeapYear(i64 year) {
  return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

// The instant of the change in the year, in seconds since 1970 UTC, where offsetBefore is the
// offset in force until then.
i64 ChangeAt(const TimeZoneRuleChange& change, i64 year, i32 offsetBefore) {
  i64 day;
  if (change.form == 'J') {
    day = ZVDaysOfCivilDate(year, 1, change.day);
    if (IsLeapYear(year) && change.day >= 60) day++; // past February 29
  } else if (change.form == 'n') {
    day = ZVDaysOfCivilDate(year, 1, 1) + change.day;
  } else {
    i64 first = ZVDaysOfCivilDate(year, change.month, 1);
    i64 firstWeekday = first - ZVFloorDiv(first + 4, 7) * 7 + 4; // 1970-01-01 was a Thursday
    day = first + (change.weekday - firstWeekday + 7) % 7 + 7 * (change.week - 1);
    // The fifth is the last: a week back when the month has no fifth such day.
    i64 next = change.month == 12 ? ZVDaysOfCivilDate(year + 1, 1, 1)
                                  : ZVDaysOfCivilDate(year, change.month + 1u, 1);
    if (day >= next) day -= 7;
  }
  return day * 86400 + change.time - offsetBefore;
}

} // namespace

bool ZVTimeZoneRuleParse(const char* chars, u64 len, TimeZoneRule* rule) {
  if (len > kTimeZoneRuleMax) return false;
  RuleText text{chars, chars + len};
  *rule = TimeZoneRule{};
  if (!ReadName(text, rule->standardName) || !ReadOffset(text, &rule->standardOffset)) return false;
  if (text.at == text.end) return true; // standard time all year
  if (!ReadName(text, rule->daylightName)) return false;
  rule->hasDaylight = true;
  rule->daylightOffset = rule->standardOffset + kHour;
  if (text.at < text.end && *text.at != ',' && !ReadOffset(text, &rule->daylightOffset))
    return false;
  // A change left out is the US one: daylight time from the second Sunday of March to the first
  // Sunday of November.
  rule->start = {'M', 0, 3, 2, 0, 2 * kHour};
  rule->end = {'M', 0, 11, 1, 0, 2 * kHour};
  if (Take(text, ',') && text.at < text.end && !ReadChange(text, &rule->start)) return false;
  if (Take(text, ',') && text.at < text.end && !ReadChange(text, &rule->end)) return false;
  return text.at == text.end;
}

bool ZVTimeZoneRuleIsDaylight(const TimeZoneRule& rule, i64 t) {
  if (!rule.hasDaylight) return false;
  i64 seconds = ZVFloorDiv(t, 1000000);
  // The changes of the year of t in UTC, as the C library takes them, also where local time has
  // already reached the next year.
  i64 year = ZVCivilDateOfDays(ZVFloorDiv(seconds, 86400)).year;
  i64 start = ChangeAt(rule.start, year, rule.standardOffset);
  i64 end = ChangeAt(rule.end, year, rule.daylightOffset);
  // Where daylight time ends before it starts in the year (in the south), it spans the new year.
  return start <= end ? seconds >= start && seconds < end : seconds < end || seconds >= start;
}
