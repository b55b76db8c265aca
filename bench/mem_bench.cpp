// gZVMemGPA against malloc/free: allocate and free blocks of mixed sizes, 16 B to 64 KiB, keeping a
// window of live blocks so that frees and reuse interleave as in real programs.
#include "zv/mem.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

namespace {

constexpr size_t kLive = 256;

// Sizes spread evenly over the powers of two from 16 B to 64 KiB, so small blocks dominate by count
// as they do in practice, while every size class is exercised.
const std::vector<u32>& MixedSizes() {
  static const std::vector<u32> sizes = [] {
    std::vector<u32> out;
    u64 state = 0x9E3779B97F4A7C15ull;
    for (int i = 0; i < 4096; i++) {
      state = state * 6364136223846793005ull + 1442695040888963407ull;
      u32 shift = 4 + (u32)((state >> 33) % 13); // 16 B .. 64 KiB
      u32 base = 1u << shift;
      out.push_back(base + (u32)((state >> 13) % base) / 2);
    }
    return out;
  }();
  return sizes;
}

template <typename Alloc, typename Free>
void AllocFreeMixed(benchmark::State& state, Alloc alloc, Free release) {
  const std::vector<u32>& sizes = MixedSizes();
  void* live[kLive] = {};
  size_t k = (size_t)state.thread_index() * 977;
  for (auto _ : state) {
    size_t slot = k % kLive;
    release(live[slot]);
    live[slot] = alloc(sizes[k % sizes.size()]);
    *(volatile char*)live[slot] = 1;
    k++;
  }
  for (void* p : live)
    release(p);
  state.SetItemsProcessed(state.iterations());
}

void Zv_MemMixed(benchmark::State& state) {
  AllocFreeMixed(
      state, [](u64 n) { return ZVMemAlloc(&gZVMemGPA, n, 0); },
      [](void* p) { ZVMemFree(&gZVMemGPA, p); });
}

void Base_MemMixed(benchmark::State& state) {
  AllocFreeMixed(
      state, [](u64 n) { return malloc(n); }, [](void* p) { free(p); });
}

BENCHMARK(Zv_MemMixed)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(Base_MemMixed)->Threads(1)->Threads(8)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
