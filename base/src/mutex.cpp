// ZVMutex and ZVSemaphore on Linux futexes: every wait sits in a loop that re-reads the word.
#include "zv/mutex.h"

#include "zv/panic.h"

#include <errno.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

namespace {

constexpr u32 READER_MASK = ZVMutex_READER_MASK;

// Every hand-over of the lock is an acquire or release operation on the word itself, so the
// ordering needs nothing from the futex calls (and ThreadSanitizer sees it without annotations);
// the futex only puts waiters to sleep.
std::atomic_ref<u32> Word(u32& w) {
  return std::atomic_ref<u32>(w);
}

// Waits while *addr still holds seen; spurious returns are fine, callers re-read.
void AddressWait(u32* addr, u32 seen) {
  int saved = errno;
  syscall(SYS_futex, addr, FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
  errno = saved;
}

void AddressWake(u32* addr, bool all) {
  int saved = errno;
  syscall(SYS_futex, addr, FUTEX_WAKE_PRIVATE, all ? INT32_MAX : 1, nullptr, nullptr, 0);
  errno = saved;
}

} // namespace

extern "C" {

void ZVMutexLock(ZVMutex* m) {
  auto word = Word(m->word);
  for (;;) {
    u32 s = word.load(std::memory_order_relaxed);
    if (s & ZVMutex_WRITER) {
      AddressWait(&m->word, s);
      continue;
    }
    if (word.compare_exchange_weak(s, s | ZVMutex_WRITER, std::memory_order_acquire,
                                   std::memory_order_relaxed))
      break;
  }
  // The writer bit is ours: no new reader enters; wait for those inside to leave.
  for (;;) {
    u32 s = word.load(std::memory_order_acquire);
    if ((s & ZVMutex_READER_MASK) == 0) return;
    AddressWait(&m->word, s);
  }
}

void ZVMutexUnlock(ZVMutex* m) {
  Word(m->word).store(0, std::memory_order_release);
  AddressWake(&m->word, true);
}

void ZVMutexRLock(ZVMutex* m) {
  auto word = Word(m->word);
  for (;;) {
    u32 s = word.load(std::memory_order_relaxed);
    if (s & ZVMutex_WRITER) {
      AddressWait(&m->word, s);
      continue;
    }
    ZVExpectMsg((s & READER_MASK) != READER_MASK, "ZVMutex reader count overflow");
    if (word.compare_exchange_weak(s, s + 1, std::memory_order_acquire, std::memory_order_relaxed))
      return;
  }
}

void ZVMutexRUnlock(ZVMutex* m) {
  u32 before = Word(m->word).fetch_sub(1, std::memory_order_release);
  if ((before & ZVMutex_READER_MASK) == 1) AddressWake(&m->word, true);
}

bool ZVMutexIsLocked(ZVMutex* m) {
  return (Word(m->word).load(std::memory_order_acquire) & ZVMutex_WRITER) != 0;
}

void ZVSemaphoreWait(ZVSemaphore* s) {
  auto count = Word(s->count);
  for (;;) {
    u32 c = count.load(std::memory_order_relaxed);
    if (c == 0) {
      AddressWait(&s->count, 0);
      continue;
    }
    if (count.compare_exchange_weak(c, c - 1, std::memory_order_acquire, std::memory_order_relaxed))
      return;
  }
}

void ZVSemaphoreSignal(ZVSemaphore* sem, u32 count) {
  if (count == 0) return;
  auto word = Word(sem->count);
  u32 s = word.load(std::memory_order_relaxed);
  for (;;) {
    ZVExpectMsg(s <= U32_MAX - count, "ZVSemaphore count overflow");
    if (word.compare_exchange_weak(s, s + count, std::memory_order_release,
                                   std::memory_order_relaxed))
      break;
  }
  AddressWake(&sem->count, count != 1);
}

} // extern "C"
