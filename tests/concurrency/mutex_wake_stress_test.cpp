// ZVMutex and ZVSemaphore under a mixed load where waiters keep going to sleep: writers, readers,
// lock and semaphore rounds, semaphore hand-offs and many small locks at once, so that sleepers of
// different words share the process-wide sleeper counts. A lost wake-up leaves a thread asleep for
// good; the watchdog then stops the process with the stuck workers named and every thread's stack
// shown instead of letting the test hang.
#include "thread_stacks.h"
#include "zv/mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

#if defined(ZV_TSAN)
constexpr u32 kScale = 4; // ThreadSanitizer runs the same interleavings, fewer times
#else
constexpr u32 kScale = 1;
#endif

struct Worker {
  std::string name;
  std::atomic<u64> rounds{0};
  std::atomic<bool> done{false};
  std::thread thread;
};

// The workers of one run; the watchdog aborts the process when none of them has finished a round
// for kStall, listing which ones are still inside and where every thread is.
struct Crew {
  static constexpr auto kStall = std::chrono::seconds(20);
  std::deque<Worker> workers; // stable addresses

  template <typename Body> void Start(std::string name, Body body) {
    Worker& w = workers.emplace_back();
    w.name = std::move(name);
    w.thread = std::thread([&w, body] {
      body(w.rounds);
      w.done = true;
    });
  }

  void JoinUnderWatch() {
    std::atomic<bool> finished{false};
    std::thread watchdog([&] {
      u64 last = U64_MAX;
      Clock::time_point since = Clock::now();
      while (!finished.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        u64 total = 0;
        for (Worker& w : workers)
          total += w.rounds.load();
        if (total != last) {
          last = total;
          since = Clock::now();
        } else if (Clock::now() - since > kStall && !finished.load()) {
          fprintf(stderr, "no progress for %lld s: a waiter was never woken. Still running:\n",
                  (long long)kStall.count());
          for (Worker& w : workers)
            if (!w.done.load())
              fprintf(stderr, "  %s after %llu rounds\n", w.name.c_str(),
                      (unsigned long long)w.rounds.load());
          fflush(stderr);
          WriteThreadStacksTo(getpid(), STDERR_FILENO);
          std::abort();
        }
      }
    });
    for (Worker& w : workers)
      w.thread.join();
    finished = true;
    watchdog.join();
  }
};

// Keeps a lock held (or a unit back) for longer than a waiter spins, so the waiter goes to sleep.
void HoldPastTheSpin() {
  Clock::time_point until = Clock::now() + std::chrono::microseconds(30);
  while (Clock::now() < until) {
  }
}

u32 Load(u32& word) {
  return std::atomic_ref<u32>(word).load();
}

TEST(MutexWakeStress, EverySleeperIsWokenUnderAMixedLoad) {
  Crew crew;

  // Writers and readers on one lock; every eighth hold outlasts the waiters' spin.
  constexpr u32 kWriters = 3, kReaders = 3, kWriterRounds = 40000 / kScale;
  ZVMutex rw = {};
  u64 a = 0, b = 0;
  std::atomic<u32> writersLeft{kWriters};
  std::atomic<u64> torn{0};
  for (u32 t = 0; t < kWriters; t++) {
    crew.Start("writer " + std::to_string(t), [&, t](std::atomic<u64>& rounds) {
      for (u32 i = 0; i < kWriterRounds; i++) {
        ZVMutexLock(&rw);
        a++;
        if (i % 8 == t) HoldPastTheSpin();
        b++;
        ZVMutexUnlock(&rw);
        rounds++;
      }
      writersLeft--;
    });
  }
  for (u32 t = 0; t < kReaders; t++) {
    crew.Start("reader " + std::to_string(t), [&, t](std::atomic<u64>& rounds) {
      for (u32 i = 0; writersLeft.load() > 0; i++) {
        ZVMutexRLock(&rw);
        if (a != b) torn++;
        if (i % 8 == t) HoldPastTheSpin();
        ZVMutexRUnlock(&rw);
        rounds++;
      }
    });
  }

  // Rounds on one lock: a holder keeps it past the waiters' spin while two waiters (asleep by then)
  // queue for it; each waiter passes once per round. A waiter left asleep after the last unlock of
  // a round stops the rounds, where in the free-running loads above a later unlock would rescue it.
  constexpr u32 kBatonWaiters = 2, kBatonRounds = 4000 / kScale;
  ZVMutex baton = {};
  ZVSemaphore batonGo[kBatonWaiters] = {}, batonDone = {};
  std::atomic<u32> batonQueued{0};
  for (u32 w = 0; w < kBatonWaiters; w++) {
    crew.Start("baton waiter " + std::to_string(w), [&, w](std::atomic<u64>& rounds) {
      for (u32 r = 0; r < kBatonRounds; r++) {
        ZVSemaphoreWait(&batonGo[w]);
        batonQueued++;
        ZVMutexLock(&baton);
        ZVMutexUnlock(&baton);
        ZVSemaphoreSignal(&batonDone, 1);
        rounds++;
      }
    });
  }
  crew.Start("baton holder", [&](std::atomic<u64>& rounds) {
    for (u32 r = 0; r < kBatonRounds; r++) {
      ZVMutexLock(&baton);
      for (u32 w = 0; w < kBatonWaiters; w++)
        ZVSemaphoreSignal(&batonGo[w], 1);
      while (batonQueued.load() < (r + 1) * kBatonWaiters)
        std::this_thread::yield();
      HoldPastTheSpin();
      ZVMutexUnlock(&baton);
      for (u32 w = 0; w < kBatonWaiters; w++)
        ZVSemaphoreWait(&batonDone);
      rounds++;
    }
  });

  // Semaphore pairs passing one unit back and forth: nearly every wait sleeps.
  constexpr u32 kPairs = 2, kHandOffs = 60000 / kScale;
  ZVSemaphore ping[kPairs] = {}, pong[kPairs] = {};
  for (u32 p = 0; p < kPairs; p++) {
    crew.Start("ping " + std::to_string(p), [&, p](std::atomic<u64>& rounds) {
      for (u32 i = 0; i < kHandOffs; i++) {
        ZVSemaphoreSignal(&ping[p], 1);
        ZVSemaphoreWait(&pong[p]);
        rounds++;
      }
    });
    crew.Start("pong " + std::to_string(p), [&, p](std::atomic<u64>& rounds) {
      for (u32 i = 0; i < kHandOffs; i++) {
        ZVSemaphoreWait(&ping[p]);
        ZVSemaphoreSignal(&pong[p], 1);
        rounds++;
      }
    });
  }

  // Rounds on one semaphore: three consumers wait on it (most likely asleep), then units for all
  // three arrive as one signal of 3 (wake all) or as quick signals of 1 and 2, where a later signal
  // comes while the consumer woken by the first has not taken its unit yet. Each consumer takes
  // one unit per round, so a sleeper left behind stops the round.
  constexpr u32 kConsumers = 3, kUnitRounds = 6000 / kScale;
  static const std::vector<u32> kSplits[] = {{3}, {1, 1, 1}, {2, 1}, {1, 2}};
  ZVSemaphore units = {}, acks = {}, next[kConsumers] = {};
  std::atomic<u32> waiting{0};
  for (u32 c = 0; c < kConsumers; c++) {
    crew.Start("consumer " + std::to_string(c), [&, c](std::atomic<u64>& rounds) {
      for (u32 r = 0; r < kUnitRounds; r++) {
        waiting++;
        ZVSemaphoreWait(&units);
        ZVSemaphoreSignal(&acks, 1);
        ZVSemaphoreWait(&next[c]);
        rounds++;
      }
    });
  }
  crew.Start("producer", [&](std::atomic<u64>& rounds) {
    for (u32 r = 0; r < kUnitRounds; r++) {
      while (waiting.load() < (r + 1) * kConsumers)
        std::this_thread::yield();
      HoldPastTheSpin();
      for (u32 n : kSplits[r % 4])
        ZVSemaphoreSignal(&units, n);
      for (u32 c = 0; c < kConsumers; c++)
        ZVSemaphoreWait(&acks);
      for (u32 c = 0; c < kConsumers; c++)
        ZVSemaphoreSignal(&next[c], 1);
      rounds++;
    }
  });

  // More small locks than the table has counts, so sleepers of unrelated locks share counts.
  constexpr u32 kLocks = 1024, kLockers = 4, kLockerRounds = 300000 / kScale;
  struct Guarded {
    ZVMutex mutex;
    u32 value;
  };
  std::vector<Guarded> locks(kLocks);
  for (u32 t = 0; t < kLockers; t++) {
    crew.Start("locker " + std::to_string(t), [&, t](std::atomic<u64>& rounds) {
      u32 x = 0x9e3779b9u * (t + 1);
      for (u32 i = 0; i < kLockerRounds; i++) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        Guarded& g = locks[x % 16 == 0 ? x % 4 : x % kLocks]; // a few hot locks among many
        ZVMutexLock(&g.mutex);
        g.value++;
        if (i % 32 == 0) HoldPastTheSpin();
        ZVMutexUnlock(&g.mutex);
        rounds++;
      }
    });
  }

  crew.JoinUnderWatch();

  EXPECT_EQ(a, (u64)kWriters * kWriterRounds);
  EXPECT_EQ(b, a);
  EXPECT_EQ(torn.load(), 0u);
  EXPECT_EQ(Load(rw.word), 0u);
  EXPECT_EQ(Load(baton.word), 0u);
  for (u32 p = 0; p < kPairs; p++) {
    EXPECT_EQ(Load(ping[p].count), 0u);
    EXPECT_EQ(Load(pong[p].count), 0u);
  }
  EXPECT_EQ(Load(units.count), 0u);
  EXPECT_EQ(Load(acks.count), 0u);
  u64 sum = 0;
  for (Guarded& g : locks) {
    sum += g.value;
    EXPECT_EQ(Load(g.mutex.word), 0u);
  }
  EXPECT_EQ(sum, (u64)kLockers * kLockerRounds);
}

} // namespace
