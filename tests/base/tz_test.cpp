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
constexpr u32 kFirstRuleId = 0x80000000;
// The rule zones are process-wide and at most 32: the tests here register fewer between them, and
// the full table is filled in a child process.
constexpr u32 kRuleZones = 32;
// Rule strings as long as a zone name can be, 63 bytes, and a byte longer.
const std::string kRule63 = "<ABCDEFGHIJKLMNOPQRST>-10<UVWXYZABCDEFGHIJKLM>,M10.1.0,M4.1.0/3";
const std::string kRule64 = "<ABCDEFGHIJKLMNOPQRSTU>-10<UVWXYZABCDEFGHIJKLM>,M10.1.0,M4.1.0/3";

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

TEST(TimeZoneOfName, RuleStringsGetIdsOfTheirOwnAndDatabaseNamesComeFirst) {
  // A rule that begins another is a rule of its own.
  ZVTimeZone longer = ZVTimeZoneOfName("AAA5BBB,"), shorter = ZVTimeZoneOfName("AAA5BBB");
  EXPECT_NE(shorter.id, longer.id);
  EXPECT_EQ(ZVTimeZoneOfName("AAA5BBB").id, shorter.id);
  ZVTimeZone jst = ZVTimeZoneOfName("JST-9"), cet = ZVTimeZoneOfName("CET-1CEST,M3.5.0,M10.5.0/3");
  ZVTimeZone longest = ZVTimeZoneOfName(kRule63.c_str());
  for (ZVTimeZone tz : {jst, cet, longest}) {
    EXPECT_GE(tz.id, kFirstRuleId);
    EXPECT_LT(tz.id, kFirstRuleId + kRuleZones);
  }
  EXPECT_NE(jst.id, cet.id);
  EXPECT_NE(cet.id, longest.id);
  EXPECT_EQ(ZVTimeZoneOfName("JST-9").id, jst.id);
  EXPECT_EQ(ZVTimeZoneOfName(std::string("CET-1CEST,M3.5.0,M10.5.0/3").c_str()).id, cet.id);
  EXPECT_EQ(ZVTimeZoneOfName(kRule64.c_str()).id, 0u);
  // Names of the database that read as rules too stay the database's.
  for (const char* name : {"EST5EDT", "CST6CDT", "GMT0", "EST", "UTC"}) {
    EXPECT_GE(ZVTimeZoneOfName(name).id, 1u) << name;
    EXPECT_LE(ZVTimeZoneOfName(name).id, LastId()) << name;
  }
}

// What the C library reads differently, or not at all, is no rule: a name of fewer than three
// letters, a number out of its range, a part left unfinished, anything after the rule.
TEST(TimeZoneOfName, WhatIsNoRuleStaysUnknown) {
  const char* texts[] = {
      "",
      "JST",
      "JST-",
      "JST-9,",
      "JST-9 ",
      " JST-9",
      "JS-9",
      "<JS>-9",
      "<JST-9",
      "<J_T>-9",
      "<>-9",
      "JST-25",
      "JST-9:60",
      "JST-9:00:60",
      "JST-9:",
      "JST+-9",
      "JST-99999999999999999999",
      "JST-9J",
      "JST-9JD",
      "JST-9JDT+25",
      "JST-9JDT:1",
      "AAA-1BBB,,M10.5.0",
      "AAA-1BBB,M3.5.0M10.5.0",
      "AAA-1BBB,M3.5.0,M10.5.0,",
      "AAA-1BBB,M3.5.0,M10.5.0/3x",
      "AAA-1BBB,J0,J100",
      "AAA-1BBB,J366,J100",
      "AAA-1BBB,366,100",
      "AAA-1BBB,J+5,J100",
      "AAA-1BBB,M0.1.0,M10.5.0",
      "AAA-1BBB,M13.1.0,M10.5.0",
      "AAA-1BBB,M3.0.0,M10.5.0",
      "AAA-1BBB,M3.6.0,M10.5.0",
      "AAA-1BBB,M3.1.7,M10.5.0",
      "AAA-1BBB,M99.9.9,M10.5.0",
      "AAA-1BBB,M3.5,M10.5.0",
      "AAA-1BBB,M 3.5.0,M10.5.0",
      "AAA-1BBB,M3.5.0/,M10.5.0",
      "AAA-1BBB,M3.5.0/168,M10.5.0",
      "AAA-1BBB,M3.5.0/-168,M10.5.0",
      "AAA-1BBB,M3.5.0/999,M10.5.0",
      "AAA-1BBB,M3.5.0/2:60,M10.5.0",
      "AAA-1BBB,M3.5.0/2:00:60,M10.5.0",
      "AAA-1BBB,M3.5.0/+-2,M10.5.0",
      "AAA-1BBB,M3.5.0,M10.5.0/99999999999999999999",
  };
  for (const char* text : texts)
    EXPECT_EQ(ZVTimeZoneOfName(text).id, 0u) << text;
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
      // Rule strings: the standard offset is the rule's standard time, east positive, and the
      // saving what daylight time adds to it, less than nothing where it is behind (Dublin's).
      {"JST-9", Utc(2024, 7, 1, 12), 0, 32400, "2024-07-01 21:00:00 JST"},
      {"<+03>-3", Utc(2024, 1, 1), 0, 10800, "2024-01-01 03:00:00 +03"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", Utc(2024, 7, 1, 12), 3600, 7200, "2024-07-01 14:00:00 CEST"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", Utc(2024, 12, 1, 12), 0, 3600, "2024-12-01 13:00:00 CET"},
      {"IST-1GMT0,M10.5.0,M3.5.0/1", Utc(2024, 1, 15, 12), -3600, 0, "2024-01-15 12:00:00 GMT"},
      {"IST-1GMT0,M10.5.0,M3.5.0/1", Utc(2024, 7, 15, 12), 0, 3600, "2024-07-15 13:00:00 IST"},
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
  EXPECT_EXIT(ZVTimeZoneShortNameAt({kFirstRuleId + kRuleZones}, 0), KilledBySignal(SIGTRAP),
              message);
  // The id after the last rule registered is no zone yet.
  auto afterTheLastRule = [] {
    ZVTimeZone last = ZVTimeZoneOfName("<ZZZ>-5");
    ZVTimeZoneDSTOffset({last.id + 1}, 0);
  };
  EXPECT_EXIT(afterTheLastRule(), KilledBySignal(SIGTRAP), message);
}

// In a child, so that the other tests keep their room: 32 rules fill the table, after which a new
// rule gets no id while those registered keep theirs.
TEST(TimeZoneDeathTest, AFullTableGivesNoIdToANewRule) {
  auto fill = [] {
    auto rule = [](u32 i) { return "<R" + std::to_string(100 + i) + ">-1"; };
    u32 first = ZVTimeZoneOfName(rule(0).c_str()).id; // the first free place
    if (first < kFirstRuleId) exit(2);
    for (u32 i = 1; first + i < kFirstRuleId + kRuleZones; i++) {
      if (ZVTimeZoneOfName(rule(i).c_str()).id != first + i) exit(3);
    }
    if (ZVTimeZoneOfName("<NEW>-1").id != 0) exit(4);
    if (ZVTimeZoneOfName(rule(0).c_str()).id != first) exit(5);
    if (ZVTimeZoneOfName("Europe/Berlin").id == 0) exit(6);
    exit(0);
  };
  EXPECT_EXIT(fill(), ::testing::ExitedWithCode(0), "");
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
  ZVTimeZone jst = ZVTimeZoneOfName("JST-9");
  EXPECT_EQ(ZVTimeZoneSetDefault(jst).id, jst.id);
  EXPECT_EQ(ZVTimeZoneDefault().id, jst.id);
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
      {"CET-1CEST,M3.5.0,M10.5.0/3", 0, ZVTimeZoneOfName("CET-1CEST,M3.5.0,M10.5.0/3").id},
      {kRule63, 0, ZVTimeZoneOfName(kRule63.c_str()).id},
      {"JST-9", -11, 1},
      {"JST-9,", 0, 1},
  };
  for (const auto& c : cases) {
    for (u32 id : {0u, LastId() + 1, kFirstRuleId + kRuleZones, UINT32_MAX}) {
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

// What local time is at an instant: the total offset and the abbreviation.
struct LocalState {
  i64 offset;
  std::string name;
  bool operator==(const LocalState&) const = default;
};

LocalState GlibcAt(i64 seconds) {
  time_t t = (time_t)seconds;
  struct tm local;
  if (!localtime_r(&t, &local)) return {INT64_MIN, "(none)"};
  return {local.tm_gmtoff, local.tm_zone};
}

// The C library takes every year before 1970 for 1970: an instant before it is moved on by whole
// 400-year cycles, after which the calendar repeats.
LocalState GlibcBeyond1970At(i64 seconds) {
  constexpr i64 kCycle = 146097ll * 86400;
  return GlibcAt(seconds < 0 ? seconds + (-seconds + kCycle - 1) / kCycle * kCycle : seconds);
}

LocalState OursAt(ZVTimeZone tz, i64 t) {
  return {ZVTimeZoneUTCOffset(tz) + ZVTimeZoneDSTOffset(tz, t), ZVTimeZoneShortNameAt(tz, t)};
}

// Rule strings against the C library over whole years: every hour, and at each change of its
// local time (found to the second) the change, the second before it and the last microsecond
// before it, with the text the change's instant formats to; years from the start of the
// microsecond range to its end.
TEST_F(GlibcCrossCheck, RuleStringsOverWholeYears) {
  const struct {
    const char* rule;
    const char* glibcRule; // the same rule as the C library takes it, where it reads this one apart
  } rules[] = {
      {"JST-9", nullptr},
      {"<-0330>3:30", nullptr},
      {"CET-1CEST,M3.5.0,M10.5.0/3", nullptr},
      {"<+1245>-12:45<+1345>,M9.5.0/2:45,M4.1.0/3:45", nullptr},
      {"AEST-10AEDT,M10.1.0,M4.1.0/3", nullptr},
      {"<-04>4<-03>,M9.1.6/24,M4.1.6/24", nullptr},
      {"IST-2IDT,M3.4.4/26,M10.5.0", nullptr},
      {"<-02>2<-01>,M3.5.0/-1,M10.5.0/0", nullptr},
      {"EST5EDT,0/0,J365/25", nullptr},
      {"AAA-14BBB,0/0,J365/25", nullptr},
      {"AAA3BBB,J59/0,J60/0", nullptr},
      {"AAA3BBB,59/0,365/0", nullptr},
      {"AAA-1BBB,J1/-167,J365/167", nullptr},
      {"AAA-1BBB,J32/167,300/-167:59:59", nullptr},
      {"AAA-1BBB,M2.5.4/12:30:45,M12.5.6/23:59:59", nullptr},
      {"<+245959>-24:59:59<-245959>24:59:59,M1.1.0,M12.5.0", nullptr},
      {"<+0123>+1:23:45<+0223>+0:23:45,J80/1:02:03,J270/-0:00:01", nullptr},
      {"IST-1GMT0,M10.5.0,M3.5.0/1", nullptr},
      {"AAA3BBB,M10.1.0/0,M2.3.0/0", nullptr},
      {"AAA-1BBB-1,M3.5.0,M10.5.0", nullptr},
      {"AAA-1BBB,J100/2,J100/3", nullptr}, // starts and ends at one instant: never
      {"abc-1def,M3.5.0,M10.5.0", nullptr},
      {"<UTC+12>-12<UTC+13>,M9.5.0,M4.1.0/3", nullptr},
      {kRule63.c_str(), nullptr},
      // Without an end the US one, without either both: the C library's older versions would
      // stretch New York's history over them instead.
      {"AAA-1BBB,M3.5.0", nullptr},
      {"AAA5BBB", "AAA5BBB,M3.2.0,M11.1.0"},
      {"AAA5BBB,", "AAA5BBB,M3.2.0,M11.1.0"},
  };
  const i64 years[] = {-290307, -1,   0,    1600, 1901, 1969, 1970,  2000,
                       2023,    2024, 2037, 2038, 2100, 9999, 294246};
  u32 checked = 0, mismatches = 0;
  std::ostringstream firstMismatches;
  for (const auto& r : rules) {
    ZVTimeZone tz = ZVTimeZoneOfName(r.rule);
    ASSERT_GE(tz.id, kFirstRuleId) << r.rule;
    setenv("TZ", r.glibcRule ? r.glibcRule : r.rule, 1);
    tzset();
    // Ours at t (µs) against the C library's state at the second of t.
    auto expect = [&](i64 t, const LocalState& glibc) {
      checked++;
      LocalState ours = OursAt(tz, t);
      if (ours == glibc || mismatches++ >= 20) return;
      firstMismatches << r.rule << " at " << t << " (" << Format(t, {1}, 1)
                      << " UTC): " << ours.offset << " " << ours.name << ", the C library "
                      << glibc.offset << " " << glibc.name << "\n";
    };
    for (i64 year : years) {
      // A day either side of the year, so that the changes near the new year are inside.
      i64 from = Utc((int)year, 1, 1) / kMicros - 86400;
      i64 to = Utc((int)year + 1, 1, 1) / kMicros + 86400;
      LocalState before = GlibcBeyond1970At(from);
      for (i64 s = from; s <= to; s += 3600) {
        LocalState now = GlibcBeyond1970At(s);
        expect(s * kMicros, now);
        if (now == before) continue;
        i64 lo = s - 3600, hi = s; // the last second before the change and the first after it
        while (hi - lo > 1) {
          i64 mid = lo + (hi - lo) / 2;
          (GlibcBeyond1970At(mid) == before ? lo : hi) = mid;
        }
        expect(hi * kMicros, GlibcBeyond1970At(hi));
        expect(lo * kMicros, before);
        expect(hi * kMicros - 1, before);
        if (hi >= 0 && year <= 9999) {
          time_t at = (time_t)hi;
          struct tm local;
          localtime_r(&at, &local);
          char text[64];
          strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S %Z", &local);
          EXPECT_EQ(Format(hi * kMicros, tz, 0), text) << r.rule;
        }
        before = now;
      }
    }
    // The ends of the microsecond range.
    expect(INT64_MIN, GlibcBeyond1970At(INT64_MIN / kMicros - 1));
    expect(INT64_MIN + kMicros, GlibcBeyond1970At(INT64_MIN / kMicros));
    expect(INT64_MAX, GlibcBeyond1970At(INT64_MAX / kMicros));
  }
  EXPECT_GT(checked, 3000000u);
  EXPECT_EQ(mismatches, 0u) << firstMismatches.str();
}

} // namespace
