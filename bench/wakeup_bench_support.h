// Counts the sleeps a benchmark costs: voluntary context switches of the whole process per
// iteration, which a loaded machine changes far less than it changes the times.
#pragma once

#include <benchmark/benchmark.h>
#include <sys/resource.h>

inline long VoluntarySwitches() {
  rusage usage = {};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_nvcsw;
}

// Started before the timed loop; Report after it adds the "sleeps" counter (per iteration).
struct SleepCount {
  long start = VoluntarySwitches();
  void Report(benchmark::State& state) const {
    state.counters["sleeps"] = benchmark::Counter((double)(VoluntarySwitches() - start),
                                                  benchmark::Counter::kAvgIterations);
  }
};
