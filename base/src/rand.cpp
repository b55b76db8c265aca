// wyrand over one atomic word shared by the whole process.
#include "zv/rand.h"

#include "zv/hash.h"

#include <atomic>

namespace {

constexpr u64 kRandIncrement = 0xa0761d6478bd642full;
constexpr u64 kRandMixer = 0xe7037ed1a0b428dbull;

} // namespace

extern "C" {

// Its own address is a cheap starting point that still differs between processes under ASLR.
alignas(8) u64 gZVRandState = (u64)(uintptr_t)&gZVRandState;

void ZVRandSeed(u64 seed) {
  std::atomic_ref<u64>(gZVRandState).store(seed, std::memory_order_release);
}

u64 ZVRand(void) {
  u64 s = std::atomic_ref<u64>(gZVRandState).fetch_add(kRandIncrement, std::memory_order_acq_rel) +
          kRandIncrement;
  return ZVHashRapidMix(s, s ^ kRandMixer);
}

} // extern "C"
