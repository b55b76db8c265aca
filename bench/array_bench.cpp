// ZVAnyArray against std::vector: append n elements one at a time to an empty array, then free it.
#include "zv/array.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

void Zv_ArrayAppend(benchmark::State& state) {
  const u64 n = (u64)state.range(0);
  for (auto _ : state) {
    ZVAnyArray a = {};
    for (u64 i = 0; i < n; i++)
      *(u64*)ZVAnyArrayAlloc(&a, sizeof(u64), &gZVMemGPA, 1) = i;
    benchmark::DoNotOptimize(a.ptr);
    ZVAnyArrayFree(&a, sizeof(u64), &gZVMemGPA);
  }
  state.SetItemsProcessed(state.iterations() * (int64_t)n);
}

void Base_ArrayAppend(benchmark::State& state) {
  const u64 n = (u64)state.range(0);
  for (auto _ : state) {
    std::vector<u64> v;
    for (u64 i = 0; i < n; i++)
      v.push_back(i);
    benchmark::DoNotOptimize(v.data());
  }
  state.SetItemsProcessed(state.iterations() * (int64_t)n);
}

BENCHMARK(Zv_ArrayAppend)->Arg(16)->Arg(1024)->Arg(65536);
BENCHMARK(Base_ArrayAppend)->Arg(16)->Arg(1024)->Arg(65536);

} // namespace

BENCHMARK_MAIN();
