#include "zv/tz.h"

#include "runtime_entries_stub.h"
#include "tz_db_tables.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using ::testing::KilledBySignal;

constexpr i64 kMicros = 1000000;

i64 Utc(int year, int month, int day, int hour = 0, int minute = 0, int second = 0) {
  struct tm tm = {};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  return (i64)timegm(&tm) * kMicros;
}

ZVTimeZone Zone(const char* name) {
  ZVTimeZone tz = ZVTimeZoneOfName(name);
  EXPECT_GE(tz.id, 2u) << name;
  return tz;
}

std::string Format(i64 t, ZVTimeZone tz, u32 style) {
  char buf[64];
  i32 n = ZVDateFormat(t, tz, style, buf, sizeof buf);
  EXPECT_EQ(n, (i32)strlen(buf));
  return buf;
}

// Every zone and link name of the installed database the tables were generated from.
std::vector<std::string> DatabaseNames() {
  std::ifstream zi("/usr/share/zoneinfo/tzdata.zi");
  std::vector<std::string> names;
  std::string line;
  while (std::getline(zi, line)) {
    std::istringstream fields(line);
    std::string kind, first, second;
    fields >> kind >> first >> second;
    if (kind == "Z")
      names.push_back(first);
    else if (kind == "L")
      names.push_back(second);
  }
  return names;
}

u32 LastId() {
  return (u32)DatabaseNames().size();
}

TEST(TimeZoneOfName, EveryNameHasItsPlaceInBytewiseOrder) {
  std::vector<std::string> names = DatabaseNames();
  ASSERT_GT(names.size(), 500u);
  names.erase(std::remove(names.begin(), names.end(), "UTC"), names.end());
  std::sort(names.begin(), names.end()); // std::string orders bytewise
  EXPECT_EQ(ZVTimeZoneOfName("UTC").id, 1u);
  for (size_t i = 0; i < names.size(); i++) {
    EXPECT_EQ(ZVTimeZoneOfName(names[i].c_str()).id, i + 2) << names[i];
  }
}

TEST(TimeZoneOfName, UnknownWrongCaseAndTooLongNames) {
  EXPECT_EQ(ZVTimeZoneOfName("").id, 0u);
  EXPECT_EQ(ZVTimeZoneOfName("europe/berlin").id, 0u);
  EXPECT_EQ(ZVTimeZoneOfName("Europe/Berli").id, 0u);
  EXPECT_EQ(ZVTimeZoneOfName("Europe/Berlinn").id, 0u);
  EXPECT_EQ(ZVTimeZoneOfName("Mars/Olympus_Mons").id, 0u);
  EXPECT_EQ(ZVTimeZoneOfName(std::string(33, 'A').c_str()).id, 0u);
  EXPECT_EQ(ZVTimeZoneOfName("America/Argentina/ComodRivadavia!").id, 0u); // 33 bytes
  EXPECT_GE(ZVTimeZoneOfName("America/Argentina/ComodRivadavia").id, 2u);  // 32 bytes
}

TEST(TimeZoneOfName, LinksAnswerLikeTheirTargets) {
  ZVTimeZone etcUtc = Zone("Etc/UTC");
  EXPECT_NE(etcUtc.id, 1u);
  EXPECT_STREQ(ZVTimeZoneShortNameAt(etcUtc, 0), "UTC");
  const char* pairs[][2] = {{"US/Eastern", "America/New_York"},
                            {"Asia/Calcutta", "Asia/Kolkata"},
                            {"Zulu", "Etc/UTC"},
                            {"Europe/Kiev", "Europe/Kyiv"}};
  for (auto& pair : pairs) {
    ZVTimeZone link = Zone(pair[0]), target = Zone(pair[1]);
    EXPECT_NE(link.id, target.id);
    for (i64 t : {Utc(1950, 1, 1), Utc(2021, 7, 1), Utc(2030, 1, 1)}) {
      EXPECT_EQ(ZVTimeZoneDSTOffset(link, t), ZVTimeZoneDSTOffset(target, t)) << pair[0];
      EXPECT_STREQ(ZVTimeZoneShortNameAt(link, t), ZVTimeZoneShortNameAt(target, t)) << pair[0];
    }
    EXPECT_EQ(ZVTimeZoneUTCOffset(link), ZVTimeZoneUTCOffset(target)) << pair[0];
  }
}

TEST(TimeZone, OffsetsAndNamesOfNoneAndUtc) {
  for (u32 id : {0u, 1u}) {
    EXPECT_EQ(ZVTimeZoneUTCOffset({id}), 0);
    EXPECT_EQ(ZVTimeZoneDSTOffset({id}, Utc(2021, 7, 1)), 0);
  }
  EXPECT_STREQ(ZVTimeZoneShortNameAt({0}, 0), "");
  EXPECT_STREQ(ZVTimeZoneShortNameAt({1}, Utc(2021, 7, 1)), "UTC");
  EXPECT_EQ(ZVTimeZoneUTCOffset(Zone("America/New_York")), -18000);
  EXPECT_EQ(ZVTimeZoneUTCOffset(Zone("Europe/Berlin")), 3600);
  EXPECT_EQ(ZVTimeZoneUTCOffset(Zone("Asia/Kathmandu")), 20700);
  // The last name of the database is a valid id.
  EXPECT_LE(std::abs(ZVTimeZoneUTCOffset({LastId()})), 14 * 3600);
}

TEST(TimeZone, TransitionInForceAtTheInstantAndJustBefore) {
  ZVTimeZone ny = Zone("America/New_York");
  i64 start = Utc(2021, 3, 14, 7); // 02:00 EST becomes 03:00 EDT
  EXPECT_STREQ(ZVTimeZoneShortNameAt(ny, start - 1), "EST");
  EXPECT_EQ(ZVTimeZoneDSTOffset(ny, start - 1), 0);
  EXPECT_STREQ(ZVTimeZoneShortNameAt(ny, start), "EDT");
  EXPECT_EQ(ZVTimeZoneDSTOffset(ny, start), 3600);
  // Before the first transition: local mean time.
  EXPECT_STREQ(ZVTimeZoneShortNameAt(ny, Utc(1850, 1, 1)), "LMT");
  EXPECT_EQ(ZVTimeZoneDSTOffset(ny, Utc(1850, 1, 1)), 0);
}

TEST(TimeZone, AfterTheLastTransitionItsStateStays) {
  ZVTimeZone ny = Zone("America/New_York");
  for (i64 t : {Utc(2040, 1, 15), Utc(2050, 7, 1), Utc(3000, 7, 1)}) {
    EXPECT_STREQ(ZVTimeZoneShortNameAt(ny, t), "EST");
    EXPECT_EQ(ZVTimeZoneDSTOffset(ny, t), 0);
  }
  EXPECT_EQ(Format(Utc(2050, 7, 1, 12), ny, 0), "2050-07-01 07:00:00 EST");
}

TEST(TimeZone, NegativeDaylightSaving) {
  // Irish standard time is summer time; winter is the saving, one hour back.
  ZVTimeZone dublin = Zone("Europe/Dublin");
  EXPECT_EQ(ZVTimeZoneUTCOffset(dublin), 3600);
  EXPECT_EQ(ZVTimeZoneDSTOffset(dublin, Utc(2021, 1, 15)), -3600);
  EXPECT_STREQ(ZVTimeZoneShortNameAt(dublin, Utc(2021, 1, 15)), "GMT");
  EXPECT_EQ(ZVTimeZoneDSTOffset(dublin, Utc(2021, 7, 15)), 0);
  EXPECT_EQ(Format(Utc(2021, 1, 15, 12), dublin, 0), "2021-01-15 12:00:00 GMT");
  EXPECT_EQ(Format(Utc(2021, 7, 15, 12), dublin, 0), "2021-07-15 13:00:00 IST");
}

// The daylight-saving part is the saving the zone's rules state, also where the standard time
// before it differs from the one after, or the saving is not one hour.
TEST(TimeZone, DaylightSavingIsTheSavingOfTheRules) {
  // The saving as the rules state it; the total offset and the text as the C library gives them.
  const struct {
    const char* zone;
    i64 t;
    i32 dst, offset;
    const char* text;
  } cases[] = {
      // Central standard time before the summer, mountain standard time after it.
      {"America/Cambridge_Bay", 995000000 * kMicros, 3600, -21600, "2001-07-12 22:53:20 MDT"},
      {"America/Montevideo", Utc(1943, 2, 5, 14, 40), 1800, -9000, "1943-02-05 12:10:00 -0230"},
      {"Pacific/Rarotonga", Utc(1979, 1, 15, 12), 1800, -34200, "1979-01-15 02:30:00 -0930"},
      {"Europe/Guernsey", Utc(1945, 6, 1, 12), 7200, 7200, "1945-06-01 14:00:00 BDST"},
  };
  for (const auto& c : cases) {
    ZVTimeZone tz = Zone(c.zone);
    EXPECT_EQ(ZVTimeZoneDSTOffset(tz, c.t), c.dst) << c.zone;
    EXPECT_EQ(ZVTimeZoneUTCOffset(tz) + ZVTimeZoneDSTOffset(tz, c.t), c.offset) << c.zone;
    EXPECT_EQ(Format(c.t, tz, 0), c.text) << c.zone;
  }
}

TEST(DateFormat, Styles) {
  ZVTimeZone ny = Zone("America/New_York");
  const struct {
    i64 t;
    u32 id;
    u32 style;
    const char* text;
  } cases[] = {
      {0, 1, 0, "1970-01-01 00:00:00 UTC"},
      {0, 1, 4, "Jan 1 00:00:00.000000"},
      {0, 0, 0, "1970-01-01 00:00:00 UTC"},
      {-1, 1, 1, "1969-12-31 23:59:59"},
      {-1, 1, 4, "Dec 31 23:59:59.999999"},
      {-1, 1, 2, "1969-12-31"},
      {-1, 1, 3, "23:59:59"},
      {Utc(2021, 7, 1, 12), ny.id, 0, "2021-07-01 08:00:00 EDT"},
      {Utc(2021, 1, 1, 12), ny.id, 0, "2021-01-01 07:00:00 EST"},
      {Utc(2021, 1, 1, 3), ny.id, 2, "2020-12-31"},
      {Utc(2024, 2, 29, 23, 59, 59) + 123456, 1, 4, "Feb 29 23:59:59.123456"},
      {Utc(2000, 3, 1), 1, 1, "2000-03-01 00:00:00"},
      {Utc(1900, 3, 1), 1, 1, "1900-03-01 00:00:00"},
      {Utc(10000, 1, 1), 1, 1, "10000-01-01 00:00:00"},
      {Utc(-1, 12, 31, 23, 59, 59), 1, 1, "-0001-12-31 23:59:59"},
      {Utc(0, 1, 1), 1, 2, "0000-01-01"},
      {Utc(-10000, 6, 1), 1, 2, "-10000-06-01"},
      {Utc(9999, 12, 31, 23, 59, 59), 1, 0, "9999-12-31 23:59:59 UTC"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Format(c.t, {c.id}, c.style), c.text) << c.text;
}

TEST(DateFormat, CapacityAndUnknownStyles) {
  char buf[8];
  EXPECT_EQ(ZVDateFormat(0, {1}, 1, nullptr, 0), 19);
  memset(buf, '#', sizeof buf);
  EXPECT_EQ(ZVDateFormat(0, {1}, 1, buf, 0), 19);
  EXPECT_EQ(buf[0], '#');
  EXPECT_EQ(ZVDateFormat(0, {1}, 1, buf, sizeof buf), 19);
  EXPECT_STREQ(buf, "1970-01");
  EXPECT_EQ(ZVDateFormat(0, {1}, 5, buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(ZVDateFormat(0, {1}, 0xFFFFFFFF, nullptr, 0), 0);
}

// Instants at the ends of the i64 range in zones east and west of UTC, where the local time lies
// outside the range. The texts were computed apart from this code: whole 400-year cycles of
// 146097 days moved the day into the range of an ordinary calendar library.
TEST(DateFormat, ExtremeInstantsPrintTheirRealYears) {
  const struct {
    i64 t;
    const char* zone;
    u32 style;
    const char* text;
  } cases[] = {
      {INT64_MAX, "UTC", 1, "294247-01-10 04:00:54"},
      {INT64_MAX, "Asia/Kolkata", 0, "294247-01-10 09:30:54 IST"},
      {INT64_MAX, "Asia/Kolkata", 4, "Jan 10 09:30:54.775807"},
      {INT64_MAX, "Pacific/Kiritimati", 1, "294247-01-10 18:00:54"},
      {INT64_MAX, "America/New_York", 1, "294247-01-09 23:00:54"},
      {INT64_MAX - 19800 * kMicros + 1, "Asia/Kolkata", 4, "Jan 10 04:00:54.775808"},
      {INT64_MIN, "UTC", 4, "Dec 21 19:59:05.224192"},
      {INT64_MIN, "America/New_York", 0, "-290308-12-21 14:59:05 LMT"},
      {INT64_MIN, "Asia/Tokyo", 1, "-290308-12-22 04:59:05"},
      {INT64_MIN, "Pacific/Kiritimati", 1, "-290308-12-22 09:59:05"},
      {INT64_MIN + 18000 * kMicros - 1, "America/New_York", 4, "Dec 21 19:59:05.224191"},
  };
  for (const auto& c : cases) {
    ZVTimeZone tz = ZVTimeZoneOfName(c.zone);
    EXPECT_EQ(Format(c.t, tz, c.style), c.text) << c.zone << " " << c.t;
  }
}

TEST(TimeBetween, Difference) {
  EXPECT_EQ(ZVTimeBetween(5, 3), 2);
  EXPECT_EQ(ZVTimeBetween(3, 5), -2);
}

TEST(TimeBetween, SaturatesAtTheLimits) {
  const struct {
    i64 a, b, difference;
  } cases[] = {
      {INT64_MAX, -1, INT64_MAX},        {0, INT64_MIN, INT64_MAX},
      {INT64_MAX, INT64_MIN, INT64_MAX}, {-1, INT64_MIN, INT64_MAX},
      {INT64_MIN, 1, INT64_MIN},         {-2, INT64_MAX, INT64_MIN},
      {INT64_MIN, INT64_MAX, INT64_MIN}, {-1, INT64_MAX, INT64_MIN},
      {INT64_MIN, INT64_MIN, 0},         {INT64_MAX, INT64_MAX, 0},
      {INT64_MAX - 1, -1, INT64_MAX},    {INT64_MIN + 1, 1, INT64_MIN},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ZVTimeBetween(c.a, c.b), c.difference) << c.a << " - " << c.b;
}

TEST(TimeZoneDeathTest, IdsPastTheLastNameStop) {
  const u32 past = LastId() + 1;
  const std::string message =
      "^\npanic: Expect assertion failed: tz\\.id <= countof\\(gZVTimeZoneDb\\)\nin ";
  EXPECT_EXIT(ZVTimeZoneUTCOffset({past}), KilledBySignal(SIGTRAP), message);
  EXPECT_EXIT(ZVTimeZoneDSTOffset({past}, 0), KilledBySignal(SIGTRAP), message);
  EXPECT_EXIT(ZVTimeZoneShortNameAt({past}, 0), KilledBySignal(SIGTRAP), message);
  EXPECT_EXIT(ZVDateFormat(0, {past}, 0, nullptr, 0), KilledBySignal(SIGTRAP), message);
  EXPECT_EXIT(ZVTimeZoneUTCOffset({UINT32_MAX}), KilledBySignal(SIGTRAP), message);
}

// The default zone is process-wide: each test leaves it at UTC.
class TimeZoneDefault : public ::testing::Test {
protected:
  void TearDown() override {
    ZVTimeZoneSetDefault({1});
    gRuntimeStub = RuntimeEntriesStub();
  }
};

TEST_F(TimeZoneDefault, StartsAtUtcAndTakesValidIds) {
  EXPECT_EQ(ZVTimeZoneDefault().id, 1u);
  ZVTimeZone berlin = Zone("Europe/Berlin");
  EXPECT_EQ(ZVTimeZoneSetDefault(berlin).id, berlin.id);
  EXPECT_EQ(ZVTimeZoneDefault().id, berlin.id);
  EXPECT_EQ(ZVTimeZoneSetDefault({LastId()}).id, LastId());
}

TEST_F(TimeZoneDefault, OtherIdsTakeTheSystemZone) {
  gRuntimeStub.clockHandle = 3;
  const struct {
    std::string systemName;
    i64 callResult;
    u32 expected;
  } cases[] = {
      {"Europe/Berlin", 0, ZVTimeZoneOfName("Europe/Berlin").id},
      {"Etc/UTC", 0, ZVTimeZoneOfName("Etc/UTC").id},
      {"UTC", 0, 1},
      {"Not/A_Zone", 0, 1},
      {"Europe/Berlin", -11, 1}, // the call failed
      {"America/Argentina/ComodRivadavia", 0,
       ZVTimeZoneOfName("America/Argentina/ComodRivadavia").id},
      {"America/Argentina/ComodRivadaviaX", 0, 1}, // 33 bytes
      {std::string(63, 'x'), 0, 1},                // no terminator in the record
  };
  for (const auto& c : cases) {
    for (u32 id : {0u, LastId() + 1, UINT32_MAX}) {
      ZVTimeZoneSetDefault({1});
      gRuntimeStub.zoneName = c.systemName;
      gRuntimeStub.clockInfoResult = c.callResult;
      EXPECT_EQ(ZVTimeZoneSetDefault({id}).id, c.expected) << c.systemName << " id " << id;
      EXPECT_EQ(ZVTimeZoneDefault().id, c.expected) << c.systemName;
    }
  }
}

TEST(TimeZoneDefaultDeathTest, SystemZoneWithoutAClockHandleStops) {
  gRuntimeStub.clockHandle = 0;
  EXPECT_EXIT(
      ZVTimeZoneSetDefault({0}), KilledBySignal(SIGTRAP),
      "^\npanic: Expect assertion failed: no system clock available "
      "\\(ZVSystemClock\\(\\) != ZVSysHandle_INVALID\\)\nin TimeZoneSetDefaultFromSystem at ");
}

TEST(TimeZoneDefaultDeathTest, SystemZoneWithoutASourceStops) {
  auto withoutSource = [] {
    gRuntimeStub.clockHandle = 3; // the stub's source would answer
    ZVTimeZoneSetSystemSource(nullptr);
    ZVTimeZoneSetDefault({0});
  };
  EXPECT_EXIT(
      withoutSource(), KilledBySignal(SIGTRAP),
      "^\npanic: Expect assertion failed: no system clock available "
      "\\(ZVSystemClock\\(\\) != ZVSysHandle_INVALID\\)\nin TimeZoneSetDefaultFromSystem at ");
}

// The C library reads the same compiled zone files: abbreviations and the daylight-saving flag
// agree at every instant; the whole local time agrees once the zone's standard offset no longer
// changes (the tables apply today's standard offset to older instants too).
class GlibcCrossCheck : public ::testing::Test {
protected:
  void SetUp() override {
    const char* tz = getenv("TZ");
    savedTz = tz ? tz : "";
    hadTz = tz != nullptr;
  }
  void TearDown() override {
    if (hadTz)
      setenv("TZ", savedTz.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  std::string savedTz;
  bool hadTz = false;
};

TEST_F(GlibcCrossCheck, FiftyZonesAtTwentyInstants) {
  const char* zones[] = {
      "America/New_York",
      "America/Los_Angeles",
      "America/Chicago",
      "America/Denver",
      "America/Phoenix",
      "America/Anchorage",
      "America/Adak",
      "Pacific/Honolulu",
      "America/St_Johns",
      "America/Halifax",
      "America/Havana",
      "America/Mexico_City",
      "America/Sao_Paulo",
      "America/Santiago",
      "America/Asuncion",
      "America/Caracas",
      "America/Argentina/Buenos_Aires",
      "Europe/London",
      "Europe/Dublin",
      "Europe/Lisbon",
      "Europe/Berlin",
      "Europe/Amsterdam",
      "Europe/Moscow",
      "Europe/Istanbul",
      "Europe/Kyiv",
      "Europe/Volgograd",
      "Atlantic/Azores",
      "Africa/Casablanca",
      "Africa/Cairo",
      "Africa/Windhoek",
      "Africa/Lagos",
      "Asia/Jerusalem",
      "Asia/Gaza",
      "Asia/Amman",
      "Asia/Tehran",
      "Asia/Kolkata",
      "Asia/Kathmandu",
      "Asia/Dhaka",
      "Asia/Yangon",
      "Asia/Shanghai",
      "Asia/Tokyo",
      "Asia/Pyongyang",
      "Australia/Sydney",
      "Australia/Adelaide",
      "Australia/Lord_Howe",
      "Australia/Eucla",
      "Pacific/Auckland",
      "Pacific/Chatham",
      "Pacific/Apia",
      "Pacific/Kiritimati",
      "Antarctica/Troll",
      "US/Eastern",
      "Etc/GMT+5",
      "EST5EDT",
  };
  struct Instant {
    i64 t;
    bool settled; // after every zone's last change of standard offset
  };
  const Instant instants[] = {
      {Utc(1800, 1, 1), false},
      {Utc(1900, 6, 15, 12), false},
      {Utc(1916, 7, 1), false},
      {Utc(1941, 8, 1, 6), false},
      {Utc(1944, 1, 15), false},
      {Utc(1968, 12, 1, 18), false},
      {Utc(1970, 1, 1), false},
      {Utc(1985, 3, 30, 12), false},
      {Utc(1996, 10, 27, 1, 30), false},
      {Utc(2007, 3, 11, 7, 30), false},
      {Utc(2011, 12, 30, 12), false},
      {Utc(2016, 7, 1), false},
      {Utc(2021, 7, 1, 12), false},
      {Utc(2026, 3, 8, 6, 59, 59), true},
      {Utc(2026, 3, 8, 7), true},
      {Utc(2026, 10, 25, 1), true},
      {Utc(2029, 1, 15, 23, 30) + 999999, true},
      {Utc(2031, 7, 15, 12), true},
      {Utc(2035, 4, 1, 2), true},
      {Utc(2037, 12, 31, 23), true},
  };
  for (const char* name : zones) {
    ZVTimeZone tz = Zone(name);
    setenv("TZ", name, 1);
    tzset();
    for (const Instant& at : instants) {
      time_t seconds = (time_t)(at.t / kMicros);
      struct tm local;
      ASSERT_NE(localtime_r(&seconds, &local), nullptr);
      SCOPED_TRACE(std::string(name) + " at " + Format(at.t, {1}, 0));
      EXPECT_EQ(ZVTimeZoneDSTOffset(tz, at.t) != 0, local.tm_isdst > 0);
      EXPECT_STREQ(ZVTimeZoneShortNameAt(tz, at.t), local.tm_zone);
      if (!at.settled) continue;
      EXPECT_EQ(ZVTimeZoneUTCOffset(tz) + ZVTimeZoneDSTOffset(tz, at.t), local.tm_gmtoff);
      char expected[64];
      strftime(expected, sizeof expected, "%Y-%m-%d %H:%M:%S %Z", &local);
      EXPECT_EQ(Format(at.t, tz, 0), expected);
    }
  }
}

// Every transition of every name the tables hold, against the C library: the total offset from
// the transition on and just before it, the daylight-saving flag and the abbreviation. The tables
// take the saving from the zone's source lines and the instants from its compiled file, so a
// saving evaluated wrongly shows as a total that differs from the compiled one.
TEST_F(GlibcCrossCheck, EveryTransitionOfEveryZone) {
  u32 checked = 0, mismatches = 0;
  std::ostringstream firstMismatches;
  auto expect = [&](bool ok, const std::string& name, i64 at, const char* what) {
    if (ok) return;
    if (mismatches++ < 20) firstMismatches << name << " at " << at << ": " << what << "\n";
  };
  for (const TimeZoneDbEntry& entry : gZVTimeZoneDb) {
    std::string name(entry.name, entry.nameLen);
    setenv("TZ", name.c_str(), 1);
    tzset();
    const TimeZoneData& zone = gZVTimeZoneData[entry.record];
    expect(zone.initialDst == 0, name, 0, "initial saving");
    i32 before = zone.initialOffset;
    for (u32 i = 0; i < zone.transitionCount; i++) {
      const TimeZoneTransition& transition = gZVTimeZoneTransitions[zone.firstTransition + i];
      time_t justBefore = (time_t)transition.at - 1, at = (time_t)transition.at;
      struct tm local;
      ASSERT_NE(localtime_r(&justBefore, &local), nullptr);
      expect(local.tm_gmtoff == before, name, transition.at, "offset just before");
      ASSERT_NE(localtime_r(&at, &local), nullptr);
      expect(local.tm_gmtoff == transition.offset, name, transition.at, "offset");
      expect((local.tm_isdst > 0) == (transition.dst != 0), name, transition.at, "flag");
      expect(strcmp(local.tm_zone, gZVTimeZoneAbbrs[transition.abbr]) == 0, name, transition.at,
             "abbreviation");
      before = transition.offset;
      checked++;
    }
  }
  EXPECT_GT(checked, 20000u);
  EXPECT_EQ(mismatches, 0u) << firstMismatches.str();
}

} // namespace
