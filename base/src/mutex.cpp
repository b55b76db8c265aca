// ZVMutex and ZVSemaphore: the algorithms on the lock word. A thread about to sleep on a word first
// counts itself in a process-wide table of sleepers, so an unlock or a signal calls the wake only
// when someone may be asleep: without waiters, every operation is one read-modify-write of the word
// and no system call. A wake takes the threads it woke off the count itself, so the unlocks that
// follow before those threads run again make no wake call for sleepers already woken.
#include "zv/mutex.h"

#include "address_wait.h"
#include "zv/panic.h"

#include <atomic>

namespace {

constexpr u32 READER_MASK = ZVMutex_READER_MASK;

// Every hand-over of the lock is an atomic operation on the word itself, so the ordering needs
// nothing from the sleeping layer (and ThreadSanitizer sees it without annotations). Changes of the
// word are sequentially consistent: on x86 a read-modify-write costs the same either way, and the
// sleeper hand-shake below relies on it.
std::atomic_ref<u32> Word(u32& w) {
  return std::atomic_ref<u32>(w);
}

// Sleeper counts, indexed by a hash of the word's address. Words that share a count only cost each
// other a wake call nobody needed. One count per cache line, so threads going to sleep on one lock
// rarely slow down the unlocks of another.
struct alignas(64) SleeperCount {
  std::atomic<u32> n;
};
constexpr u32 kSleeperCountBits = 8;
constinit SleeperCount gSleepers[1u << kSleeperCountBits];

std::atomic<u32>& SleepersOf(const u32* addr) {
  // Multiplicative hashing: the top bits of the product depend on every bit of the address.
  u64 h = (u64)(uintptr_t)addr * 0x9E3779B97F4A7C15ull;
  return gSleepers[h >> (64 - kSleeperCountBits)].n;
}

// Locks are mostly held for a few instructions, while a sleep and its wake cost two system calls:
// a waiter first re-reads the word for a while. The allowance is per operation, not per change of
// the word, so a thread that keeps losing the race goes to sleep instead of spinning on.
constexpr int kSpins = 100;

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  __asm__ __volatile__("yield");
#endif
}

// Returns once the word may no longer hold `seen` (possibly early); callers re-read the word.
// spinsLeft is the caller's remaining spin allowance for this operation.
//
// The hand-shake with WakeSleepers: this side counts itself, then re-reads the word; the waker
// changes the word, then reads the count. All four are sequentially consistent, so in their single
// total order either the change comes first, and our re-read sees it and we do not sleep, or the
// count comes first, and the waker sees it and wakes us. A wake that arrives before we are asleep
// is caught by the futex's own compare; if the word went back to `seen` meanwhile, whoever changes
// it next also finds us counted.
//
// Every count is taken back once: by the wake that took this thread off the address (it knows how
// many it woke), or else by this thread.
void WaitWhile(u32* addr, u32 seen, int* spinsLeft) {
  auto word = Word(*addr);
  for (; *spinsLeft > 0; --*spinsLeft) {
    CpuRelax();
    if (word.load(std::memory_order_relaxed) != seen) return;
  }
  std::atomic<u32>& sleepers = SleepersOf(addr);
  sleepers.fetch_add(1, std::memory_order_seq_cst);
  bool woken = word.load(std::memory_order_seq_cst) == seen && ZVAddressWait(addr, seen);
  if (!woken) sleepers.fetch_sub(1, std::memory_order_seq_cst);
}

void WakeCounted(u32* addr, std::atomic<u32>& sleepers, bool all) {
  u32 woken = ZVAddressWake(addr, all);
  if (woken) sleepers.fetch_sub(woken, std::memory_order_seq_cst);
}

// Called after a sequentially consistent change of the word that may let sleepers proceed. Inline:
// with nobody asleep it is one load on the unlock path.
inline __attribute__((always_inline)) void WakeSleepers(u32* addr, bool all) {
  std::atomic<u32>& sleepers = SleepersOf(addr);
  if (sleepers.load(std::memory_order_seq_cst) != 0) WakeCounted(addr, sleepers, all);
}

} // namespace

extern "C" {

void ZVMutexLock(ZVMutex* m) {
  auto word = Word(m->word);
  int spins = kSpins;
  u32 s = 0; // the first attempt expects a free lock, which saves a read
  for (;;) {
    if (s & ZVMutex_WRITER) {
      WaitWhile(&m->word, s, &spins);
      s = word.load(std::memory_order_relaxed);
      continue;
    }
    if (word.compare_exchange_weak(s, s | ZVMutex_WRITER, std::memory_order_seq_cst,
                                   std::memory_order_relaxed))
      break;
  }
  // The writer bit is ours: no new reader enters; wait for those inside to leave.
  s |= ZVMutex_WRITER;
  while (s & READER_MASK) {
    WaitWhile(&m->word, s, &spins);
    s = word.load(std::memory_order_acquire);
  }
}

void ZVMutexUnlock(ZVMutex* m) {
  Word(m->word).exchange(0, std::memory_order_seq_cst);
  WakeSleepers(&m->word, true);
}

void ZVMutexRLock(ZVMutex* m) {
  auto word = Word(m->word);
  int spins = kSpins;
  u32 s = 0; // as in ZVMutexLock
  for (;;) {
    if (s & ZVMutex_WRITER) {
      WaitWhile(&m->word, s, &spins);
      s = word.load(std::memory_order_relaxed);
      continue;
    }
    ZVExpectMsg((s & READER_MASK) != READER_MASK, "ZVMutex reader count overflow");
    if (word.compare_exchange_weak(s, s + 1, std::memory_order_seq_cst, std::memory_order_relaxed))
      return;
  }
}

void ZVMutexRUnlock(ZVMutex* m) {
  u32 before = Word(m->word).fetch_sub(1, std::memory_order_seq_cst);
  if ((before & READER_MASK) == 1) WakeSleepers(&m->word, true);
}

bool ZVMutexIsLocked(ZVMutex* m) {
  return (Word(m->word).load(std::memory_order_acquire) & ZVMutex_WRITER) != 0;
}

void ZVSemaphoreWait(ZVSemaphore* s) {
  auto count = Word(s->count);
  int spins = kSpins;
  u32 c = count.load(std::memory_order_relaxed);
  for (;;) {
    if (c == 0) {
      WaitWhile(&s->count, 0, &spins);
      c = count.load(std::memory_order_relaxed);
      continue;
    }
    if (count.compare_exchange_weak(c, c - 1, std::memory_order_seq_cst, std::memory_order_relaxed))
      return;
  }
}

void ZVSemaphoreSignal(ZVSemaphore* sem, u32 count) {
  if (count == 0) return;
  auto word = Word(sem->count);
  u32 s = word.load(std::memory_order_relaxed);
  for (;;) {
    ZVExpectMsg(s <= U32_MAX - count, "ZVSemaphore count overflow");
    if (word.compare_exchange_weak(s, s + count, std::memory_order_seq_cst,
                                   std::memory_order_relaxed))
      break;
  }
  // Not only when the count was 0: a sleeper woken earlier may not have taken its unit yet while
  // others still sleep.
  WakeSleepers(&sem->count, count != 1);
}

} // extern "C"
