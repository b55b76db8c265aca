// ZVSnprintf against the C library's snprintf on typical diagnostic lines.
#include "zv/fmt.h"

#include <benchmark/benchmark.h>

#include <stdio.h>

namespace {

// Returns the length so the work is not optimised away.
template <class Format> void LogLines(benchmark::State& state, Format format) {
  // Both lambdas pass 256 as the size, so this buffer must stay at least that large or the
  // formatters could write past it.
  char buf[256];
  u64 n = 0;
  for (auto _ : state) {
    n += format(buf, "error: [net] connect to %s:%u failed: %s (in %s)\n", "relay.example", 443u,
                "TIMEOUT", "RTApConnPump");
    n += format(buf, "warning: frame %llu took %.3f ms, %d late\n", 123456789ull, 16.6667, 3);
    n += format(buf, "%s %d %x %c\n", "handle", -42, 0xbeefu, 'z');
    // Summing the returned lengths and handing the sum to DoNotOptimize keeps every call's result
    // in use.
    benchmark::DoNotOptimize(n);
  }
  // Three lines are formatted per iteration, so items count lines, not iterations.
  state.SetItemsProcessed(state.iterations() * 3);
}

void Zv_SnprintfLogLines(benchmark::State& state) {
  // The generic lambda forwards the same format and arguments to each formatter, so both variants
  // format identical lines.
  LogLines(state, [](char* buf, const char* fmt, auto... args) {
    return ZVSnprintf(buf, 256, fmt, args...);
  });
}

void Base_SnprintfLogLines(benchmark::State& state) {
  LogLines(state, [](char* buf, const char* fmt, auto... args) {
    return snprintf(buf, 256, fmt, args...);
  });
}

BENCHMARK(Zv_SnprintfLogLines);
BENCHMARK(Base_SnprintfLogLines);

} // namespace

BENCHMARK_MAIN();
