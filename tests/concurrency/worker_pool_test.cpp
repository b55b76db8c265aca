// The worker pool: every job runs once, and the pool's threads run jobs side by side.
#include "worker_pool.h"

#include "zv/mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

using namespace zv;

namespace {

// Shared by every job of the first test: ran counts how many times a job body executed, and done
// gets one signal per job so the main thread can wait for all of them.
struct Counter {
  std::atomic<u32> ran{0};
  ZVSemaphore done = {};
};

TEST(WorkerPool, JobsFromManyThreadsAllRunOnce) {
  constexpr u32 kSubmitters = 4, kEach = 2500;
  Counter counter;
  std::vector<std::thread> submitters;
  for (u32 s = 0; s < kSubmitters; s++) {
    submitters.emplace_back([&counter] {
      for (u32 i = 0; i < kEach; i++) {
        WorkerPoolSubmit(
            [](void* c) {
              ((Counter*)c)->ran.fetch_add(1);
              // Signalling after the increment means that once the main thread has taken every
              // signal, each of those jobs' increments is already in ran.
              ZVSemaphoreSignal(&((Counter*)c)->done, 1);
            },
            &counter);
      }
    });
  }
  // Joining first means all 4 × 2500 submissions have been made before the main thread starts
  // waiting for them.
  for (auto& t : submitters)
    t.join();
  // One wait per submitted job, 4 × 2500 = 10000; a lost job would leave a wait blocked, and an
  // extra run would push the count past the expected value.
  for (u32 i = 0; i < kSubmitters * kEach; i++)
    ZVSemaphoreWait(&counter.done);
  EXPECT_EQ(counter.ran.load(), kSubmitters * kEach);
}

// Each job waits until all of them are running: only as many threads as jobs can get through.
TEST(WorkerPool, EveryThreadOfThePoolRunsAJobAtTheSameTime) {
  struct Meeting {
    std::atomic<u32> arrived{0};
    std::atomic<u32> metAll{0};
    ZVSemaphore done = {};
  } meeting;
  for (u32 i = 0; i < kWorkerPoolThreads; i++) {
    WorkerPoolSubmit(
        [](void* m) {
          Meeting* meeting = (Meeting*)m;
          meeting->arrived.fetch_add(1);
          auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
          // Each job spins until every one of the kWorkerPoolThreads jobs has arrived. The 10 s
          // limit makes a pool with fewer threads fail the check below instead of hanging.
          while (meeting->arrived.load() < kWorkerPoolThreads &&
                 std::chrono::steady_clock::now() < until)
            std::this_thread::yield();
          // Only a job that saw all the others arrive counts, so metAll equals kWorkerPoolThreads
          // only when all of them ran at the same time.
          if (meeting->arrived.load() == kWorkerPoolThreads) meeting->metAll.fetch_add(1);
          ZVSemaphoreSignal(&meeting->done, 1);
        },
        &meeting);
  }
  for (u32 i = 0; i < kWorkerPoolThreads; i++)
    ZVSemaphoreWait(&meeting.done);
  EXPECT_EQ(meeting.metAll.load(), kWorkerPoolThreads);
}

} // namespace
