// Monotonic and wall time, clock information and the system time-zone change notice.
#include "kernel_support.h"

#include "objects/clock.h"

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

namespace {

struct ClockTest : KernelTest {
  u32 clock = 0;
  void SetUp() override {
    KernelTest::SetUp();
    clock = SysThreadHandleAdd(th, SysObjectTypeDefaultRights(SysObjectType_SysClock),
                               SysClockGetDefault())->handleId;
  }
};

TEST_F(ClockTest, MonotonicNeverGoesBackAndStartsNearZero) {
  u64 first = SysClockMonotonic();
  EXPECT_LT(first, 60ull * 1000000000ull);
  u64 prev = first;
  for (int i = 0; i < 10000; i++) {
    u64 t = (u64)Call(0, 56);
    ASSERT_GE(t, prev);
    prev = t;
  }
  i64 wall = Call(clock, 25);
  EXPECT_GT(wall, 1700000000ll * 1000000);
}

TEST_F(ClockTest, InfoReportsTheSystemZoneName) {
  setenv("TZ", "Europe/Berlin", 1);
  SysClockUpdateTimeZonePlatform();
  ZVSysClockInfo info;
  memset(&info, 0xAA, sizeof info);
  ASSERT_EQ(Call(clock, 60, (u64)(uintptr_t)&info, sizeof info), 0);
  EXPECT_STREQ(info.timeZoneName, "Europe/Berlin");
  EXPECT_EQ(info.timeZoneNameLen, 13);
  setenv("TZ", ":/usr/share/zoneinfo/Asia/Tokyo", 1);
  SysClockUpdateTimeZonePlatform();
  ASSERT_EQ(Call(clock, 60, (u64)(uintptr_t)&info, sizeof info), 0);
  EXPECT_STREQ(info.timeZoneName, "Asia/Tokyo");
  EXPECT_DEATH(Call(clock, 60, (u64)(uintptr_t)&info, 63), "info too small");
  Get(clock)->rights &= ~(u32)ZVSysRight_READ;
  EXPECT_EQ(Call(clock, 60, (u64)(uintptr_t)&info, sizeof info), ZVSysErr_ACCESS_DENIED);
  EXPECT_EQ(Call(clock, 25), ZVSysErr_ACCESS_DENIED);
  unsetenv("TZ");
}

// Points dir/localtime at a zone by an atomic rename, as package tools do.
void LinkZone(const std::string& dir, const char* zone) {
  std::string tmp = dir + "/.localtime.new", target = std::string("/usr/share/zoneinfo/") + zone;
  unlink(tmp.c_str());
  ASSERT_EQ(symlink(target.c_str(), tmp.c_str()), 0);
  ASSERT_EQ(rename(tmp.c_str(), (dir + "/localtime").c_str()), 0);
}

TEST_F(ClockTest, AZoneChangePulsesOnceAndARewriteWithTheSameTargetPulsesNothing) {
  unsetenv("TZ");
  char dir[] = "/tmp/zv-clock-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  LinkZone(dir, "Europe/Berlin");
  SysClockSetSystemConfigDir(dir);
  SysClockUpdateTimeZone(false);
  ASSERT_EQ(SysClockWatchTimeZone(th), 0);
  ASSERT_EQ(Call(clock, 57, kSysClockSignalZoneChanged), 0);

  auto pollFor = [this](u64 ns) {
    std::vector<ZVSysSignalEvent> all;
    u64 until = SysClockMonotonic() + ns;
    alignas(8) u8 buf[256];
    while (SysClockMonotonic() < until) {
      i64 n = Call(0, 58, (u64)(uintptr_t)buf, sizeof buf, until);
      for (i64 i = 0; i < n; i++) all.push_back(((ZVSysSignalEvent*)buf)[i]);
    }
    return all;
  };
  LinkZone(dir, "America/New_York");
  auto events = pollFor(300000000);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].pulse, kSysClockSignalZoneChanged);
  EXPECT_EQ(events[0].source, 0u);
  ZVSysClockInfo info;
  ASSERT_EQ(Call(clock, 60, (u64)(uintptr_t)&info, sizeof info), 0);
  EXPECT_STREQ(info.timeZoneName, "America/New_York");

  LinkZone(dir, "America/New_York");
  EXPECT_TRUE(pollFor(200000000).empty());
  unlink((std::string(dir) + "/localtime").c_str());
  rmdir(dir);
}

} // namespace
