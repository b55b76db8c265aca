// ZVMutex and ZVSemaphore on one thread: the lock word's states, counts, and the overflow stops.
// The tests with several threads are under tests/concurrency.
#include "test_support.h"

#include "zv/mutex.h"

#include <gtest/gtest.h>

#include <atomic>

namespace {

u32 WordOf(ZVMutex& m) {
  return std::atomic_ref<u32>(m.word).load();
}

TEST(Mutex, TheWordRecordsTheWriterAndTheReaders) {
  ZVMutex m = {};
  EXPECT_FALSE(ZVMutexIsLocked(&m));
  ZVMutexLock(&m);
  EXPECT_EQ(WordOf(m), ZVMutex_WRITER);
  EXPECT_TRUE(ZVMutexIsLocked(&m));
  ZVMutexUnlock(&m);
  EXPECT_EQ(WordOf(m), 0u);

  ZVMutexRLock(&m);
  ZVMutexRLock(&m); // two readers at once
  EXPECT_EQ(WordOf(m), 2u);
  EXPECT_FALSE(ZVMutexIsLocked(&m)); // readers alone do not count as locked
  ZVMutexRUnlock(&m);
  ZVMutexRUnlock(&m);
  EXPECT_EQ(WordOf(m), 0u);
  { // the scoped guard
    ZVMutexGuard guard(&m);
    EXPECT_TRUE(ZVMutexIsLocked(&m));
  }
  EXPECT_FALSE(ZVMutexIsLocked(&m));
}

TEST(Mutex, CopiedAndZeroFilledLocksAreUnlockedLocks) {
  struct Record {
    u64 value;
    ZVMutex mutex;
  };
  Record* r = (Record*)ZVMemAllocz(&gZVMemGPA, sizeof(Record));
  ASSERT_NE(r, nullptr);
  ZVMutexLock(&r->mutex);
  ZVMutexUnlock(&r->mutex);
  Record copy = *r;
  ZVMutexLock(&copy.mutex);
  EXPECT_TRUE(ZVMutexIsLocked(&copy.mutex));
  EXPECT_FALSE(ZVMutexIsLocked(&r->mutex));
  ZVMutexUnlock(&copy.mutex);
  ZVMemFree(&gZVMemGPA, r);
}

TEST(Semaphore, SignalAddsUnitsAndWaitTakesOne) {
  ZVSemaphore s = {};
  ZVSemaphoreSignal(&s, 0);
  EXPECT_EQ(s.count, 0u);
  ZVSemaphoreSignal(&s, 2);
  ZVSemaphoreWait(&s); // a count of 2: returns at once
  EXPECT_EQ(s.count, 1u);
  ZVSemaphoreSignal(&s, 3);
  EXPECT_EQ(s.count, 4u);
  for (int i = 0; i < 4; i++)
    ZVSemaphoreWait(&s);
  EXPECT_EQ(s.count, 0u);
  s.count = U32_MAX - 5;
  ZVSemaphoreSignal(&s, 5); // up to the limit exactly
  EXPECT_EQ(s.count, U32_MAX);
}

TEST(MutexDeathTest, OverflowsStopTheProcess) {
  static ZVSemaphore sem;
  sem.count = U32_MAX - 1;
  EXPECT_DEATH(ZVSemaphoreSignal(&sem, 2),
               PanicReport("Expect assertion failed: ZVSemaphore count overflow "
                           "(s <= U32_MAX - count)",
                           "ZVSemaphoreSignal"));
  sem.count = 1;
  EXPECT_DEATH(ZVSemaphoreSignal(&sem, U32_MAX),
               PanicReport("Expect assertion failed: ZVSemaphore count overflow "
                           "(s <= U32_MAX - count)",
                           "ZVSemaphoreSignal"));

  static ZVMutex m;
  m.word = ZVMutex_READER_MASK;
  EXPECT_DEATH(ZVMutexRLock(&m),
               PanicReport("Expect assertion failed: ZVMutex reader count overflow "
                           "((s & READER_MASK) != READER_MASK)",
                           "ZVMutexRLock"));
}

} // namespace
