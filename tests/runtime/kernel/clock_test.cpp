// Monotonic and wall time, clock information and the system time-zone change notice.
#include "kernel_support.h"

#include "objects/clock.h"
#include "zv/tz.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

using namespace zv;

namespace {

struct ClockTest : KernelTest {
  u32 clock = 0;
  void SetUp() override {
    KernelTest::SetUp();
    clock = SysThreadHandleAdd(th, SysObjectTypeDefaultRights(SysObjectType_SysClock),
                               SysClockGetDefault())
                ->handleId;
  }
};

TEST_F(ClockTest, MonotonicNeverGoesBackAndStartsNearZero) {
  u64 first = SysClockMonotonic();
  EXPECT_LT(first, 60ull * 1000000000ull);
  u64 prev = first;
  for (int i = 0; i < 10000; i++) {
    u64 t = (u64)Call(0, ZVSysOp_MonotonicTime);
    ASSERT_GE(t, prev);
    prev = t;
  }
  i64 wall = Call(clock, ZVSysOp_ClockRead);
  EXPECT_GT(wall, 1700000000ll * 1000000);
}

TEST_F(ClockTest, InfoReportsTheSystemZoneName) {
  setenv("TZ", "Europe/Berlin", 1);
  SysClockUpdateTimeZonePlatform();
  ZVSysClockInfo info;
  memset(&info, 0xAA, sizeof info);
  ASSERT_EQ(Call(clock, ZVSysOp_ClockReadInfo, (u64)(uintptr_t)&info, sizeof info), 0);
  EXPECT_STREQ(info.timeZoneName, "Europe/Berlin");
  EXPECT_EQ(info.timeZoneNameLen, 13);
  setenv("TZ", ":/usr/share/zoneinfo/Asia/Tokyo", 1);
  SysClockUpdateTimeZonePlatform();
  ASSERT_EQ(Call(clock, ZVSysOp_ClockReadInfo, (u64)(uintptr_t)&info, sizeof info), 0);
  EXPECT_STREQ(info.timeZoneName, "Asia/Tokyo");
  EXPECT_DEATH(Call(clock, ZVSysOp_ClockReadInfo, (u64)(uintptr_t)&info, 63), "info too small");
  Get(clock)->rights &= ~(u32)ZVSysRight_READ;
  EXPECT_EQ(Call(clock, ZVSysOp_ClockReadInfo, (u64)(uintptr_t)&info, sizeof info),
            ZVSysErr_ACCESS_DENIED);
  EXPECT_EQ(Call(clock, ZVSysOp_ClockRead), ZVSysErr_ACCESS_DENIED);
  unsetenv("TZ");
}

// Points dir/localtime at a zone by an atomic rename, as package tools do.
void LinkZone(const std::string& dir, const char* zone) {
  std::string tmp = dir + "/.localtime.new", target = std::string("/usr/share/zoneinfo/") + zone;
  unlink(tmp.c_str());
  ASSERT_EQ(symlink(target.c_str(), tmp.c_str()), 0);
  ASSERT_EQ(rename(tmp.c_str(), (dir + "/localtime").c_str()), 0);
}

TEST_F(ClockTest, DateNowPairsTheWallTimeWithTheDefaultZone) {
  for (const char* zone : {"Asia/Tokyo", "UTC", "America/New_York"}) {
    SCOPED_TRACE(zone);
    ZVTimeZone tz = ZVTimeZoneSetDefault(ZVTimeZoneOfName(zone));
    i64 before = SysDateNow();
    SysDate now = DateNow();
    i64 after = SysDateNow();
    EXPECT_GE(now.time, before);
    EXPECT_LE(now.time, after);
    EXPECT_GT(now.time, 1700000000ll * 1000000);
    EXPECT_EQ(now.zoneId, tz.id);
  }
}

// What the system zone update made of the name: the clock information's name and the default.
void ExpectSystemZone(u32 clock, const std::string& name) {
  ZVSysClockInfo info;
  memset(&info, 0xAA, sizeof info);
  ASSERT_EQ(
      zv_syscall(clock, ZVSysOp_ClockReadInfo, (u64)(uintptr_t)&info, sizeof info, 0, 0, 0, 0), 0);
  EXPECT_EQ(std::string(info.timeZoneName, info.timeZoneNameLen), name);
  if (name.size() < sizeof info.timeZoneName) {
    EXPECT_EQ(info.timeZoneName[name.size()], 0);
  }
  u32 id = ZVTimeZoneOfName(name.c_str()).id;
  EXPECT_EQ(ZVTimeZoneDefault().id, id < 2 ? 1 : id);
}

// Updates the system zone from TZ, over a default the update must replace, and checks the outcome.
void ExpectSystemZoneOfTZ(u32 clock, const std::string& tz, const std::string& name) {
  SCOPED_TRACE(tz);
  ZVTimeZoneSetDefault(ZVTimeZoneOfName("Europe/Kyiv"));
  setenv("TZ", tz.c_str(), 1);
  SysClockUpdateTimeZonePlatform();
  ExpectSystemZone(clock, name);
}

// 63 bytes fill the name field of the information record; 64 do not fit.
const std::string kName63 = "Etc/" + std::string(59, 'x');
const std::string kName64 = kName63 + "y";

TEST_F(ClockTest, TheZoneNamedByTZ) {
  const struct {
    std::string tz, name;
  } cases[] = {
      {":", "UTC"},
      {"Europe/Berlin", "Europe/Berlin"},
      {":/usr/share/zoneinfo/posix/Europe/Berlin", "Europe/Berlin"},
      {"/usr/share/zoneinfo/right/Asia/Tokyo", "Asia/Tokyo"},
      {"right/America/New_York", "America/New_York"},
      {":posix/Asia/Kolkata", "Asia/Kolkata"},
      {"/" + std::string(80, 'd') + "/zoneinfo/Asia/Tokyo", "Asia/Tokyo"},
      {kName63, kName63},
      {kName64, "UTC"},
      {":" + kName64, "UTC"},
      {"/usr/share/zoneinfo/" + kName64, "UTC"},
  };
  for (const auto& c : cases)
    ExpectSystemZoneOfTZ(clock, c.tz, c.name);
  unsetenv("TZ");
}

// A rule string in TZ is the system zone's name, and the default zone keeps its rule; a name of the
// database that reads as a rule too stays the database's zone (EST5EDT kept daylight time all
// winter 1974, where the rule it would read as has standard time), and a TZ that is neither is UTC
// under its own name.
TEST_F(ClockTest, ARuleStringInTZ) {
  constexpr i64 kJuly2024 = 1719835200ll * 1000000, kJanuary1974 = 127051200ll * 1000000;
  const struct {
    std::string tz, name;
    i64 t;
    const char* text; // of the default zone at t
  } cases[] = {
      {"JST-9", "JST-9", kJuly2024, "2024-07-01 21:00:00 JST"},
      {":CET-1CEST,M3.5.0,M10.5.0/3", "CET-1CEST,M3.5.0,M10.5.0/3", kJuly2024,
       "2024-07-01 14:00:00 CEST"},
      {"<+03>-3", "<+03>-3", kJuly2024, "2024-07-01 15:00:00 +03"},
      {"EST5EDT", "EST5EDT", kJanuary1974, "1974-01-10 08:00:00 EDT"},
      {"JST", "JST", kJuly2024, "2024-07-01 12:00:00 UTC"},
  };
  for (const auto& c : cases) {
    ExpectSystemZoneOfTZ(clock, c.tz, c.name);
    char text[64];
    ZVDateFormat(c.t, ZVTimeZoneDefault(), 0, text, sizeof text);
    EXPECT_STREQ(text, c.text) << c.tz;
  }
  unsetenv("TZ");
}

// A path in TZ names a file that stands for the zone its links lead to, relative links starting
// from their own folder, also from a zoneinfo folder when the link's name is no zone; a file that
// leads to no zone, a copy of one too, stands for UTC.
TEST_F(ClockTest, AZoneFileNamedByTZIsFollowedToItsZone) {
  namespace fs = std::filesystem;
  char made[] = "/tmp/zv-clock-XXXXXX";
  ASSERT_NE(mkdtemp(made), nullptr);
  const std::string dir = made;
  fs::create_directory(dir + "/sub");
  fs::create_directory(dir + "/zoneinfo");
  const char* links[][2] = {
      {"berlin", "/usr/share/zoneinfo/Europe/Berlin"},
      {"tokyo", "/usr/share/zoneinfo/Asia/Tokyo"},
      {"chain", "sub/hop"},
      {"sub/hop", "../tokyo"},
      {"dangling", "missing"},
      {"loop", "loop.back"},
      {"loop.back", "loop"},
      {"zoneinfo/localtime", "../tokyo"},
  };
  for (const auto& link : links)
    fs::create_symlink(link[1], dir + "/" + link[0]);
  fs::copy_file("/usr/share/zoneinfo/Europe/Berlin", dir + "/copy");
  std::ofstream(dir + "/plain") << "not a zone\n";
  const struct {
    std::string tz, name;
  } cases[] = {
      {":" + dir + "/berlin", "Europe/Berlin"},
      {dir + "/berlin", "Europe/Berlin"},
      {":" + dir + "/chain", "Asia/Tokyo"},
      {dir + "/sub/../chain", "Asia/Tokyo"},
      {dir + "/plain", "UTC"},
      {dir + "/copy", "UTC"},
      {":" + dir + "/dangling", "UTC"},
      {dir + "/loop", "UTC"},
      {dir + "/zoneinfo/localtime", "Asia/Tokyo"},
      {"Europe/Berlin", "Europe/Berlin"},
  };
  for (const auto& c : cases)
    ExpectSystemZoneOfTZ(clock, c.tz, c.name);
  unsetenv("TZ");
  fs::remove_all(dir);
}

// Points dir/localtime at a zone by an atomic rename, as package tools do.
void LinkZone(const std::string& dir, const char* zone);

TEST_F(ClockTest, TheZoneNamedByTheLocaltimeLinkOrTheTimezoneFile) {
  unsetenv("TZ");
  char dir[] = "/tmp/zv-clock-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  SysClockSetSystemConfigDir(dir);
  const struct {
    std::string zone, name;
  } links[] = {
      {"posix/Europe/Berlin", "Europe/Berlin"},
      {"right/Asia/Tokyo", "Asia/Tokyo"},
      {kName63, kName63},
      {kName64, "UTC"},
  };
  for (const auto& c : links) {
    SCOPED_TRACE(c.zone);
    ZVTimeZoneSetDefault(ZVTimeZoneOfName("Europe/Kyiv"));
    LinkZone(dir, c.zone.c_str());
    SysClockUpdateTimeZonePlatform();
    ExpectSystemZone(clock, c.name);
  }
  std::string localtime = std::string(dir) + "/localtime",
              timezone = std::string(dir) + "/timezone", hop = std::string(dir) + "/hop";
  // A chain of links, the first relative, is followed as one from TZ is.
  ASSERT_EQ(symlink("/usr/share/zoneinfo/Asia/Tokyo", hop.c_str()), 0);
  unlink(localtime.c_str());
  ASSERT_EQ(symlink("hop", localtime.c_str()), 0);
  SysClockUpdateTimeZonePlatform();
  ExpectSystemZone(clock, "Asia/Tokyo");
  unlink(hop.c_str());
  unlink(localtime.c_str());
  const struct {
    std::string line, name;
  } files[] = {{kName64 + "\n", "UTC"}, {"America/New_York\n", "America/New_York"}};
  for (const auto& c : files) {
    SCOPED_TRACE(c.line);
    FILE* f = fopen(timezone.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs(c.line.c_str(), f);
    fclose(f);
    ZVTimeZoneSetDefault(ZVTimeZoneOfName("Europe/Kyiv"));
    SysClockUpdateTimeZonePlatform();
    ExpectSystemZone(clock, c.name);
  }
  unlink(timezone.c_str());
  rmdir(dir);
  SysClockSetSystemConfigDir("/etc");
}

TEST_F(ClockTest, AZoneChangePulsesOnceAndARewriteWithTheSameTargetPulsesNothing) {
  unsetenv("TZ");
  char dir[] = "/tmp/zv-clock-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  LinkZone(dir, "Europe/Berlin");
  SysClockSetSystemConfigDir(dir);
  SysClockUpdateTimeZone(false);
  ASSERT_EQ(SysClockWatchTimeZone(th), 0);
  ASSERT_EQ(Call(clock, ZVSysOp_ObjectObserve, kSysClockSignalZoneChanged), 0);

  auto pollFor = [this](u64 ns) {
    std::vector<ZVSysSignalEvent> all;
    u64 until = SysClockMonotonic() + ns;
    alignas(8) u8 buf[256];
    while (SysClockMonotonic() < until) {
      i64 n = Call(0, ZVSysOp_EventPoll, (u64)(uintptr_t)buf, sizeof buf, until);
      for (i64 i = 0; i < n; i++)
        all.push_back(((ZVSysSignalEvent*)buf)[i]);
    }
    return all;
  };
  LinkZone(dir, "America/New_York");
  auto events = pollFor(300000000);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].pulse, kSysClockSignalZoneChanged);
  EXPECT_EQ(events[0].source, 0u);
  ZVSysClockInfo info;
  ASSERT_EQ(Call(clock, ZVSysOp_ClockReadInfo, (u64)(uintptr_t)&info, sizeof info), 0);
  EXPECT_STREQ(info.timeZoneName, "America/New_York");

  LinkZone(dir, "America/New_York");
  EXPECT_TRUE(pollFor(200000000).empty());
  unlink((std::string(dir) + "/localtime").c_str());
  rmdir(dir);
}

} // namespace
