// ZVMutex and ZVSemaphore across threads: mutual exclusion, writer preference and waking waiters.
// A thread known to sleep in the kernel on a lock word is found through /proc, so every step of the
// scripted cases waits for a state instead of for time.
#include "zv/mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace {

// True while thread `tid` of this process sleeps in the futex call on `word`.
bool SleepsOn(pid_t tid, const void* word) {
  char path[64];
  snprintf(path, sizeof path, "/proc/self/task/%d/syscall", (int)tid);
  FILE* f = fopen(path, "r");
  if (!f) return false;
  long nr = -1;
  unsigned long arg0 = 0;
  int fields = fscanf(f, "%ld %lx", &nr, &arg0);
  fclose(f);
  return fields == 2 && nr == SYS_futex && arg0 == (unsigned long)(uintptr_t)word;
}

// Waits for a state another thread reaches; the deadline only turns a broken lock's hang into a
// failure, no result depends on timing.
template <typename Pred> [[nodiscard]] bool WaitUntil(Pred pred) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// A thread that publishes its kernel thread id before running `body`.
struct TrackedThread {
  std::atomic<pid_t> tid{0};
  std::thread thread;

  template <typename Body> void Start(Body body) {
    thread = std::thread([this, body] {
      tid.store(gettid());
      body();
    });
    while (tid.load() == 0)
      std::this_thread::yield();
  }
  [[nodiscard]] bool WaitUntilSleepingOn(const void* word) {
    return WaitUntil([&] { return SleepsOn(tid.load(), word); });
  }
};

u32 WordOf(ZVMutex& m) {
  return std::atomic_ref<u32>(m.word).load();
}

TEST(MutexThreads, EightThreadsIncrementAPlainCounter) {
  ZVMutex m = {};
  u64 counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([&] {
      for (int i = 0; i < 100000; i++) {
        ZVMutexLock(&m);
        counter++;
        ZVMutexUnlock(&m);
      }
    });
  }
  for (std::thread& t : threads)
    t.join();
  EXPECT_EQ(counter, 800000u);
  EXPECT_EQ(WordOf(m), 0u);
}

TEST(MutexThreads, ReadersNeverSeeAHalfDoneWrite) {
  ZVMutex m = {};
  u64 a = 0, b = 0;
  std::atomic<int> writersLeft{4};
  std::atomic<u64> torn{0}, reads{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; i++) {
        ZVMutexGuard guard(&m);
        a++;
        b++;
      }
      writersLeft--;
    });
    threads.emplace_back([&] {
      while (writersLeft.load() > 0) {
        ZVMutexRLock(&m);
        if (a != b) torn++;
        ZVMutexRUnlock(&m);
        reads++;
      }
    });
  }
  for (std::thread& t : threads)
    t.join();
  EXPECT_EQ(a, 80000u);
  EXPECT_EQ(b, 80000u);
  EXPECT_EQ(torn.load(), 0u);
  EXPECT_GT(reads.load(), 0u);
  EXPECT_EQ(WordOf(m), 0u);
}

// Two readers are in; a writer arrives and waits for them; a reader arriving after the writer waits
// behind it although only readers hold the lock; the last reader out lets the writer in.
TEST(MutexThreads, AWaitingWriterGoesBeforeLaterReaders) {
  ZVMutex m = {};
  ZVSemaphore readersIn = {}, readerLeave[2] = {}, writerLeave = {};
  std::atomic<bool> writerEntered{false}, writerDone{false}, lateReaderEntered{false};
  std::atomic<bool> lateReaderSawWriterDone{false};

  std::thread readers[2];
  for (int r = 0; r < 2; r++) {
    readers[r] = std::thread([&, r] {
      ZVMutexRLock(&m);
      ZVSemaphoreSignal(&readersIn, 1);
      ZVSemaphoreWait(&readerLeave[r]);
      ZVMutexRUnlock(&m);
    });
  }
  ZVSemaphoreWait(&readersIn);
  ZVSemaphoreWait(&readersIn);
  EXPECT_EQ(WordOf(m), 2u);
  EXPECT_FALSE(ZVMutexIsLocked(&m));

  TrackedThread writer;
  writer.Start([&] {
    ZVMutexLock(&m);
    writerEntered = true;
    ZVSemaphoreWait(&writerLeave);
    writerDone = true;
    ZVMutexUnlock(&m);
  });
  ASSERT_TRUE(writer.WaitUntilSleepingOn(&m.word)); // it claimed bit 31, waits for the readers
  EXPECT_EQ(WordOf(m), ZVMutex_WRITER | 2);
  EXPECT_TRUE(ZVMutexIsLocked(&m)); // a waiting writer counts as locked
  EXPECT_FALSE(writerEntered.load());

  TrackedThread lateReader;
  lateReader.Start([&] {
    ZVMutexRLock(&m);
    lateReaderSawWriterDone = writerDone.load();
    lateReaderEntered = true;
    ZVMutexRUnlock(&m);
  });
  ASSERT_TRUE(lateReader.WaitUntilSleepingOn(&m.word));
  EXPECT_FALSE(lateReaderEntered.load());
  EXPECT_EQ(WordOf(m), ZVMutex_WRITER | 2);

  ZVSemaphoreSignal(&readerLeave[0], 1);
  readers[0].join();
  EXPECT_EQ(WordOf(m), ZVMutex_WRITER | 1);
  EXPECT_FALSE(writerEntered.load());

  ZVSemaphoreSignal(&readerLeave[1], 1); // the last reader out wakes the writer
  readers[1].join();
  ASSERT_TRUE(WaitUntil([&] { return writerEntered.load(); }));
  EXPECT_EQ(WordOf(m), ZVMutex_WRITER);
  ASSERT_TRUE(lateReader.WaitUntilSleepingOn(&m.word)); // still behind the writer
  EXPECT_FALSE(lateReaderEntered.load());

  ZVSemaphoreSignal(&writerLeave, 1);
  writer.thread.join();
  lateReader.thread.join();
  EXPECT_TRUE(lateReaderEntered.load());
  EXPECT_TRUE(lateReaderSawWriterDone.load());
  EXPECT_EQ(WordOf(m), 0u);
}

TEST(MutexThreads, WritersWaitForEachOther) {
  ZVMutex m = {};
  ZVMutexLock(&m);
  std::atomic<bool> entered{false};
  TrackedThread second;
  second.Start([&] {
    ZVMutexLock(&m);
    entered = true;
    ZVMutexUnlock(&m);
  });
  ASSERT_TRUE(second.WaitUntilSleepingOn(&m.word));
  EXPECT_FALSE(entered.load());
  ZVMutexUnlock(&m); // any thread may unlock; the sleeper is woken
  second.thread.join();
  EXPECT_TRUE(entered.load());
}

TEST(SemaphoreThreads, SignalReleasesAsManyWaitersAsUnits) {
  ZVSemaphore sem = {};
  std::atomic<int> passed{0};
  std::atomic<bool> done[5] = {};
  TrackedThread waiters[5];
  for (int i = 0; i < 5; i++) {
    waiters[i].Start([&, i] {
      ZVSemaphoreWait(&sem);
      passed++;
      done[i] = true;
    });
  }
  for (TrackedThread& w : waiters)
    ASSERT_TRUE(w.WaitUntilSleepingOn(&sem.count));
  EXPECT_EQ(passed.load(), 0);

  ZVSemaphoreSignal(&sem, 3);
  ASSERT_TRUE(WaitUntil([&] { return passed.load() == 3; }));
  EXPECT_EQ(std::atomic_ref<u32>(sem.count).load(), 0u); // all three units taken
  int asleep = 0;
  for (int i = 0; i < 5; i++) { // the others went back to sleep on the word
    ASSERT_TRUE(WaitUntil([&] { return done[i] || SleepsOn(waiters[i].tid.load(), &sem.count); }));
    asleep += !done[i].load();
  }
  EXPECT_EQ(asleep, 2);
  EXPECT_EQ(passed.load(), 3);

  ZVSemaphoreSignal(&sem, 1); // wakes one
  ASSERT_TRUE(WaitUntil([&] { return passed.load() == 4; }));
  ZVSemaphoreSignal(&sem, 1);
  for (TrackedThread& w : waiters)
    w.thread.join();
  EXPECT_EQ(passed.load(), 5);
  EXPECT_EQ(sem.count, 0u);
}

// Every unit signalled reaches a waiter: no wake-up is lost between the count and the sleep.
TEST(SemaphoreThreads, ManyUnitsReachManyWaiters) {
  constexpr int kUnits = 60000;
  ZVSemaphore sem = {};
  std::vector<std::thread> consumers;
  for (int c = 0; c < 4; c++) {
    consumers.emplace_back([&] {
      for (int i = 0; i < kUnits / 4; i++)
        ZVSemaphoreWait(&sem);
    });
  }
  for (int sent = 0; sent < kUnits;) {
    u32 n = sent % 7 == 0 ? 3 : 1; // a mix of wake-one and wake-all signals
    if (sent + (int)n > kUnits) n = 1;
    ZVSemaphoreSignal(&sem, n);
    sent += (int)n;
  }
  for (std::thread& t : consumers)
    t.join();
  EXPECT_EQ(sem.count, 0u);
}

// The consumer's n-th unit carries the producer's writes made before the n-th signal.
TEST(SemaphoreThreads, UnitsPublishTheDataWrittenBeforeTheSignal) {
  constexpr u32 kItems = 50000;
  std::vector<u32> items(kItems);
  ZVSemaphore ready = {};
  u64 sum = 0;
  std::thread consumer([&] {
    for (u32 i = 0; i < kItems; i++) {
      ZVSemaphoreWait(&ready);
      sum += items[i];
    }
  });
  for (u32 i = 0; i < kItems; i++) {
    items[i] = i + 1;
    ZVSemaphoreSignal(&ready, 1);
  }
  consumer.join();
  EXPECT_EQ(sum, (u64)kItems * (kItems + 1) / 2);
  EXPECT_EQ(ready.count, 0u);
}

} // namespace
