// The default time zone, read by guest threads while another thread registers rule zones and makes
// each the default, as the runtime does when the system zone changes.
#include "zv/tz.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

// Zone k is k hours east and named for it ("+03"), so that a reader can tell a zone read whole
// from one read before it was written.
TEST(TimeZoneConcurrency, ReadersSeeEachNewRuleZoneWhole) {
  constexpr int kZones = 8, kReaders = 3, kRounds = 500;
  std::atomic<bool> done{false};
  std::atomic<int> reading{0};
  std::atomic<u64> wrong{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; i++) {
    readers.emplace_back([&] {
      reading.fetch_add(1);
      while (!done.load(std::memory_order_relaxed)) {
        ZVTimeZone tz = ZVTimeZoneDefault();
        if (tz.id == 1) continue;
        i32 hours = ZVTimeZoneUTCOffset(tz) / 3600;
        std::string name = "+0" + std::to_string(hours);
        char text[64];
        ZVDateFormat(0, tz, 0, text, sizeof text);
        std::string expected = "1970-01-01 0" + std::to_string(hours) + ":00:00 " + name;
        if (hours < 0 || hours >= kZones || ZVTimeZoneShortNameAt(tz, 0) != name ||
            text != expected)
          wrong.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  while (reading.load() < kReaders)
    std::this_thread::yield();
  bool registered = true;
  for (int round = 0; round < kRounds && registered; round++) {
    for (int k = 0; k < kZones && registered; k++) {
      std::string rule = "<+0" + std::to_string(k) + ">-" + std::to_string(k);
      ZVTimeZone tz = ZVTimeZoneOfName(rule.c_str());
      registered = tz.id != 0;
      if (registered) ZVTimeZoneSetDefault(tz);
    }
  }
  done.store(true);
  for (std::thread& t : readers)
    t.join();
  ZVTimeZoneSetDefault({1});
  EXPECT_TRUE(registered);
  EXPECT_EQ(wrong.load(), 0u);
}

} // namespace
