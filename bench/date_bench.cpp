// The thread log's time stamp: ZVDateFormat style 4 against localtime_r and strftime.
#include "zv/tz.h"

#include <benchmark/benchmark.h>

#include <stdio.h>
#include <stdlib.h>
#include <time.h>

namespace {

constexpr const char* kZone = "America/New_York";
constexpr i64 kStart = 1625140800000000; // 2021-07-01 12:00:00 UTC, in microseconds
constexpr i64 kStep = 1234567;           // a little over a second between stamps

void Zv_DateStamp(benchmark::State& state) {
  ZVTimeZone tz = ZVTimeZoneOfName(kZone);
  char buf[64];
  i64 t = kStart;
  for (auto _ : state) {
    benchmark::DoNotOptimize(ZVDateFormat(t, tz, 4, buf, sizeof buf));
    t += kStep;
  }
}

void Base_DateStamp(benchmark::State& state) {
  setenv("TZ", kZone, 1);
  tzset();
  char buf[64];
  i64 t = kStart;
  for (auto _ : state) {
    time_t seconds = (time_t)(t / 1000000);
    struct tm local;
    localtime_r(&seconds, &local);
    size_t n = strftime(buf, sizeof buf, "%b %-d %H:%M:%S", &local);
    benchmark::DoNotOptimize(snprintf(buf + n, sizeof buf - n, ".%06u", (unsigned)(t % 1000000)));
    t += kStep;
  }
}

BENCHMARK(Zv_DateStamp);
BENCHMARK(Base_DateStamp);

} // namespace

BENCHMARK_MAIN();
