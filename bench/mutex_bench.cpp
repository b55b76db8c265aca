// ZVMutex against std::mutex (Base_) and std::shared_mutex (Base2_): one thread alone, and eight
// threads taking one lock around a shared counter.
#include "zv/mutex.h"

#include <benchmark/benchmark.h>

#include <mutex>
#include <shared_mutex>
#include <thread>

namespace {

ZVMutex gZvLock;
std::mutex gStdLock;
std::shared_mutex gSharedLock;
u64 gCounter;

void Zv_MutexUncontended(benchmark::State& state) {
  ZVMutex m = {};
  for (auto _ : state) {
    ZVMutexLock(&m);
    benchmark::ClobberMemory();
    ZVMutexUnlock(&m);
  }
}

void Base_MutexUncontended(benchmark::State& state) {
  std::mutex m;
  for (auto _ : state) {
    m.lock();
    benchmark::ClobberMemory();
    m.unlock();
  }
}

void Base2_MutexUncontended(benchmark::State& state) {
  std::shared_mutex m;
  for (auto _ : state) {
    m.lock();
    benchmark::ClobberMemory();
    m.unlock();
  }
}

void Zv_MutexContended(benchmark::State& state) {
  for (auto _ : state) {
    ZVMutexLock(&gZvLock);
    gCounter++;
    ZVMutexUnlock(&gZvLock);
  }
}

void Base_MutexContended(benchmark::State& state) {
  for (auto _ : state) {
    gStdLock.lock();
    gCounter++;
    gStdLock.unlock();
  }
}

void Base2_MutexContended(benchmark::State& state) {
  for (auto _ : state) {
    gSharedLock.lock();
    gCounter++;
    gSharedLock.unlock();
  }
}

// The shared side: readers only, all on one lock.
void Zv_MutexReadContended(benchmark::State& state) {
  for (auto _ : state) {
    ZVMutexRLock(&gZvLock);
    benchmark::DoNotOptimize(gCounter);
    ZVMutexRUnlock(&gZvLock);
  }
}

void Base_MutexReadContended(benchmark::State& state) {
  for (auto _ : state) {
    gSharedLock.lock_shared();
    benchmark::DoNotOptimize(gCounter);
    gSharedLock.unlock_shared();
  }
}

BENCHMARK(Zv_MutexUncontended);
BENCHMARK(Base_MutexUncontended);
BENCHMARK(Base2_MutexUncontended);
BENCHMARK(Zv_MutexContended)->Threads(8)->UseRealTime();
BENCHMARK(Base_MutexContended)->Threads(8)->UseRealTime();
BENCHMARK(Base2_MutexContended)->Threads(8)->UseRealTime();
BENCHMARK(Zv_MutexReadContended)->Threads(8)->UseRealTime();
BENCHMARK(Base_MutexReadContended)->Threads(8)->UseRealTime();

} // namespace

// The runtime always runs more than one thread. The C library drops the atomic instructions of
// std::mutex while a process has never had a second thread, which would make the uncontended
// baseline measure a lock no runtime ever sees: start one first.
int main(int argc, char** argv) {
  std::thread([] {}).join();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
