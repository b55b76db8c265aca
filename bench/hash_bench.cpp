// ZVHashRapidHash throughput on short, medium and large inputs, against wyhash, the hash rapidhash
// descends from.
#include "zv/hash.h"

#include <benchmark/benchmark.h>

#include <wyhash/wyhash.h>

#include <vector>

namespace {

template <class Hash> void HashBytes(benchmark::State& state, Hash hash) {
  std::vector<u8> bytes(state.range(0));
  for (size_t i = 0; i < bytes.size(); i++)
    bytes[i] = (u8)(i * 131 + 7);
  for (auto _ : state) {
    // Marking the data pointer on each pass keeps the compiler from hoisting the hash of unchanged
    // bytes out of the loop.
    benchmark::DoNotOptimize(bytes.data());
    benchmark::DoNotOptimize(hash(bytes.data(), bytes.size()));
  }
  // The throughput is reported as bytes hashed per second for each input size.
  state.SetBytesProcessed(state.iterations() * (int64_t)bytes.size());
}

void Zv_Hash(benchmark::State& state) {
  HashBytes(state, [](const u8* p, size_t n) { return ZVHashRapidHash(p, n); });
}

void Base_Hash(benchmark::State& state) {
  // The baseline hashes with seed 0 and wyhash's default secret.
  HashBytes(state, [](const u8* p, size_t n) { return wyhash(p, n, 0, _wyp); });
}

BENCHMARK(Zv_Hash)->Arg(16)->Arg(1024)->Arg(1 << 20);
BENCHMARK(Base_Hash)->Arg(16)->Arg(1024)->Arg(1 << 20);

} // namespace

BENCHMARK_MAIN();
