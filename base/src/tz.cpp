// Zone lookups over the generated tables and the zones of rule strings, the process default zone
// and date formatting.
#include "zv/tz.h"

#include "civil_date.h"
#include "tz_db_tables.h"
#include "tz_rule.h"
#include "zv/fmt.h"
#include "zv/mutex.h"
#include "zv/panic.h"

#include <atomic>
#include <string.h>

namespace {

constexpr u32 kUTCId = 1;
constexpr u64 kNameMax = sizeof(TimeZoneDbEntry::name);
constexpr i64 kMicros = 1000000;

template <class T, size_t N> constexpr u32 countof(T (&)[N]) {
  return N;
}

std::atomic<u32> gTimeZoneDefaultId{kUTCId};
// Installed by the guest bindings, which know each thread's clock handle.
constinit std::atomic<ZVTimeZoneSystemSource> gSystemSource{nullptr};

// The zones of rule strings, each named by kRuleIdBase plus its place here. An entry is written
// once, before the count that makes its id valid is raised: reading one by id takes no lock.
constexpr u32 kRuleIdBase = 0x80000000;
struct RuleZone {
  char text[kTimeZoneRuleMax];
  u8 len;
  TimeZoneRule rule;
};
RuleZone gRuleZones[32];
std::atomic<u32> gRuleZoneCount{0};
ZVMutex gRuleZoneLock; // for registering

// The rule of a registered rule zone's id, else null.
const TimeZoneRule* RuleOf(ZVTimeZone tz) {
  if (tz.id < kRuleIdBase) return nullptr;
  u32 index = tz.id - kRuleIdBase;
  return index < gRuleZoneCount.load(std::memory_order_acquire) ? &gRuleZones[index].rule : nullptr;
}

// The id of a rule string, registered on first sight; 0 when it is no rule or the table is full.
u32 IdOfRule(const char* text, u64 len) {
  TimeZoneRule rule;
  if (!ZVTimeZoneRuleParse(text, len, &rule)) return 0;
  ZVMutexGuard registering(&gRuleZoneLock);
  u32 count = gRuleZoneCount.load(std::memory_order_relaxed);
  for (u32 i = 0; i < count; i++) {
    if (gRuleZones[i].len == len && memcmp(gRuleZones[i].text, text, len) == 0)
      return kRuleIdBase + i;
  }
  if (count == countof(gRuleZones)) return 0;
  RuleZone& zone = gRuleZones[count];
  memcpy(zone.text, text, len);
  zone.len = (u8)len;
  zone.rule = rule;
  gRuleZoneCount.store(count + 1, std::memory_order_release);
  return kRuleIdBase + count;
}

// The record of a zone id of 1 or more (id 1 is entry 0, "UTC").
const TimeZoneData& Record(ZVTimeZone tz) {
  ZVExpect(tz.id <= countof(gZVTimeZoneDb));
  return gZVTimeZoneData[gZVTimeZoneDb[tz.id - 1].record];
}

// The transition in force at t (µs), or null while the zone's initial state holds.
const TimeZoneTransition* TransitionAt(const TimeZoneData& zone, i64 t) {
  i64 s = ZVFloorDiv(t, kMicros);
  const TimeZoneTransition* first = gZVTimeZoneTransitions + zone.firstTransition;
  u32 lo = 0, hi = zone.transitionCount;
  while (lo < hi) {
    u32 mid = lo + (hi - lo) / 2;
    if (first[mid].at > s)
      hi = mid;
    else
      lo = mid + 1;
  }
  return lo > 0 ? &first[lo - 1] : nullptr;
}

// Bytewise order; on a common prefix the shorter name is the smaller.
int CompareName(const char* name, u64 len, const TimeZoneDbEntry& entry) {
  u64 common = len < entry.nameLen ? len : entry.nameLen;
  for (u64 i = 0; i < common; i++) {
    u8 a = (u8)name[i], b = (u8)entry.name[i];
    if (a != b) return a < b ? -1 : 1;
  }
  return len < entry.nameLen ? -1 : len > entry.nameLen ? 1 : 0;
}

// A name of the database before a rule string, as the C library reads a zone file before a rule.
u32 IdOfName(const char* name, u64 len) {
  if (len > kNameMax) return IdOfRule(name, len);
  if (len == 3 && memcmp(name, "UTC", 3) == 0) return kUTCId;
  u32 lo = 1, hi = countof(gZVTimeZoneDb);
  while (lo < hi) {
    u32 mid = lo + (hi - lo) / 2;
    int order = CompareName(name, len, gZVTimeZoneDb[mid]);
    if (order == 0) return mid + 1;
    if (order < 0)
      hi = mid;
    else
      lo = mid + 1;
  }
  return IdOfRule(name, len);
}

u32 TimeZoneSetDefaultFromSystem() {
  ZVTimeZoneSystemSource source = gSystemSource.load(std::memory_order_acquire);
  ZVSysClockInfo info = {};
  i64 result = 0;
  if (!source || !source(&info, &result)) {
    _ZVPanic(__FILE__, __LINE__, "TimeZoneSetDefaultFromSystem",
             "Expect assertion failed: no system clock available (%s)",
             "ZVSystemClock() != ZVSysHandle_INVALID");
  }
  u32 id = kUTCId;
  if (result == 0) {
    u64 len = strnlen(info.timeZoneName, sizeof info.timeZoneName);
    u32 found = IdOfName(info.timeZoneName, len);
    if (found != 0) id = found;
  }
  gTimeZoneDefaultId.store(id, std::memory_order_seq_cst);
  return id;
}

} // namespace

extern "C" {

i32 ZVTimeZoneUTCOffset(ZVTimeZone tz) {
  if (tz.id <= kUTCId) return 0;
  if (const TimeZoneRule* rule = RuleOf(tz)) return rule->standardOffset;
  return Record(tz).standardOffset;
}

i32 ZVTimeZoneDSTOffset(ZVTimeZone tz, i64 t) {
  if (tz.id <= kUTCId) return 0;
  if (const TimeZoneRule* rule = RuleOf(tz))
    return ZVTimeZoneRuleIsDaylight(*rule, t) ? rule->daylightOffset - rule->standardOffset : 0;
  const TimeZoneData& zone = Record(tz);
  const TimeZoneTransition* in = TransitionAt(zone, t);
  return in ? in->dst : zone.initialDst;
}

const char* ZVTimeZoneShortNameAt(ZVTimeZone tz, i64 t) {
  if (tz.id == 0) return "";
  if (const TimeZoneRule* rule = RuleOf(tz))
    return ZVTimeZoneRuleIsDaylight(*rule, t) ? rule->daylightName : rule->standardName;
  const TimeZoneData& zone = Record(tz);
  const TimeZoneTransition* in = TransitionAt(zone, t);
  return gZVTimeZoneAbbrs[in ? in->abbr : zone.initialAbbr];
}

ZVTimeZone ZVTimeZoneOfName(const char* name) {
  return ZVTimeZone{IdOfName(name, strnlen(name, kTimeZoneRuleMax + 1))};
}

ZVTimeZone ZVTimeZoneDefault(void) {
  return ZVTimeZone{gTimeZoneDefaultId.load(std::memory_order_acquire)};
}

void ZVTimeZoneSetSystemSource(ZVTimeZoneSystemSource source) {
  gSystemSource.store(source, std::memory_order_release);
}

ZVTimeZone ZVTimeZoneSetDefault(ZVTimeZone tz) {
  bool known = (tz.id >= kUTCId && tz.id <= countof(gZVTimeZoneDb)) || RuleOf(tz);
  if (!known) return ZVTimeZone{TimeZoneSetDefaultFromSystem()};
  gTimeZoneDefaultId.store(tz.id, std::memory_order_seq_cst);
  return tz;
}

i32 ZVDateFormat(i64 t, ZVTimeZone tz, u32 style, char* buf, u64 capacity) {
  static const char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
  // The formatter counts in an i32.
  i32 count = capacity > (u64)I32_MAX ? I32_MAX : (i32)capacity;
  if (count == 0) buf = NULL;

  // The zone's current standard offset, also for instants before a historical change of it.
  // Offsets are whole seconds, so they are added to the seconds: in microseconds the local time
  // of an instant near either end of the range would not fit.
  i64 offset = 0;
  if (tz.id > kUTCId) offset = (i64)ZVTimeZoneUTCOffset(tz) + ZVTimeZoneDSTOffset(tz, t);
  // Floored through the remainder: near INT64_MIN the floored quotient times a million would
  // fall outside the range.
  i64 utcSeconds = t / kMicros, rest = t % kMicros;
  if (rest < 0) {
    utcSeconds--;
    rest += kMicros;
  }
  u32 micros = (u32)rest;
  i64 seconds = utcSeconds + offset;
  i64 days = ZVFloorDiv(seconds, 86400);
  u32 secondOfDay = (u32)(seconds - days * 86400);
  auto [year, month, day] = ZVCivilDateOfDays(days);

  char yearText[16];
  if (year >= 0 && year <= 9999)
    ZVSnprintf(yearText, sizeof yearText, "%04d", (int)year);
  else if (year >= -9999 && year < 0)
    ZVSnprintf(yearText, sizeof yearText, "-%04u", (unsigned)-year);
  else
    ZVSnprintf(yearText, sizeof yearText, "%lld", (long long)year);

  u32 hour = secondOfDay / 3600, minute = secondOfDay / 60 % 60, second = secondOfDay % 60;
  switch (style) {
  case 0: {
    const char* abbr = ZVTimeZoneShortNameAt(tz, t);
    return ZVSnprintf(buf, count, "%s-%02u-%02u %02u:%02u:%02u %s", yearText, month, day, hour,
                      minute, second, abbr[0] ? abbr : "UTC");
  }
  case 1:
    return ZVSnprintf(buf, count, "%s-%02u-%02u %02u:%02u:%02u", yearText, month, day, hour, minute,
                      second);
  case 2:
    return ZVSnprintf(buf, count, "%s-%02u-%02u", yearText, month, day);
  case 3:
    return ZVSnprintf(buf, count, "%02u:%02u:%02u", hour, minute, second);
  case 4:
    return ZVSnprintf(buf, count, "%.3s %u %02u:%02u:%02u.%06u", kMonths + 3 * (month - 1), day,
                      hour, minute, second, micros);
  default:
    if (buf) buf[0] = '\0';
    return 0;
  }
}

i64 ZVTimeBetween(i64 a, i64 b) {
  i64 difference;
  // Beyond the range the difference saturates: the sign of the true result is that of a - b,
  // which can only overflow when a and b have opposite signs.
  if (ZVCheckOverflowSub(a, b, &difference)) return a < 0 ? INT64_MIN : INT64_MAX;
  return difference;
}

} // extern "C"
