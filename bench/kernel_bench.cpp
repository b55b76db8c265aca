// Dispatch cost, the event queue, wake-ups, posted tasks and timers, each beside a plain baseline.
#include "event_queue.h"
#include "handle.h"
#include "objects/clock.h"
#include "runloop.h"
#include "runtime_thread.h"
#include "thread.h"
#include "timer.h"
#include "wakeup_bench_support.h"

#include <benchmark/benchmark.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

using namespace zv;

namespace {

// A runtime thread made current on the benchmark's OS thread, with a handle to the clock.
struct CurrentThread {
  SysThread* th;
  u32 clock;
  CurrentThread() {
    th = RuntimeThreadStart();
    clock = SysThreadHandleAdd(th, 0x213, SysClockGetDefault())->handleId;
  }
  ~CurrentThread() { RuntimeThreadEnd(th); }
};

void Zv_MonotonicTime(benchmark::State& state) {
  CurrentThread t;
  for (auto _ : state)
    benchmark::DoNotOptimize(zv_syscall(0, ZVSysOp_MonotonicTime, 0, 0, 0, 0, 0, 0));
}
void Base_MonotonicTime(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(SysClockMonotonic());
}
BENCHMARK(Zv_MonotonicTime);
BENCHMARK(Base_MonotonicTime);

void Zv_ClockRead(benchmark::State& state) {
  CurrentThread t;
  for (auto _ : state)
    benchmark::DoNotOptimize(zv_syscall(t.clock, ZVSysOp_ClockRead, 0, 0, 0, 0, 0, 0));
}
void Base_ClockRead(benchmark::State& state) {
  CurrentThread t;
  SysHandle* h = SysThreadHandleGet(t.th, t.clock);
  for (auto _ : state)
    benchmark::DoNotOptimize(SysClockRead(t.th, h));
}
BENCHMARK(Zv_ClockRead);
BENCHMARK(Base_ClockRead);

// Producers push 24-byte records while the benchmark thread consumes them. Timing starts once the
// producers have filled the queue to its bound, where both variants then stay, so that which side
// ran ahead at the start does not decide what is measured.
constexpr i64 kEventQueueBound = 100000;

void Zv_EventQueue(benchmark::State& state) {
  SysEventQueue q = {};
  static SysEventNodePrealloc nodes[kSysEventQueuePreallocCount];
  SysEventQueueInit(&q, &gZVMemGPA, nodes);
  int producers = (int)state.range(0);
  std::atomic<bool> stop{false};
  // As bounded as the baseline. The consumer publishes its count with a plain store, and a producer
  // re-reads it only when the count it last saw says the queue is full: the bound itself moves no
  // cache line between the two sides per record.
  std::atomic<i64> pushed{0};
  std::atomic<i64> popped{0};
  std::vector<std::thread> threads;
  for (int p = 0; p < producers; p++)
    threads.emplace_back([&] {
      ZVSysEvent e = {24, 1, 0};
      i64 poppedSeen = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        if (pushed.load(std::memory_order_relaxed) - poppedSeen >= kEventQueueBound) {
          poppedSeen = popped.load(std::memory_order_relaxed);
          continue;
        }
        SysEventQueuePush(&q, &e);
        pushed.fetch_add(1, std::memory_order_relaxed);
      }
    });
  while (pushed.load(std::memory_order_relaxed) < kEventQueueBound)
    std::this_thread::yield();
  i64 taken = 0;
  for (auto _ : state) {
    while (!SysEventQueuePopNode(&q)) {
    }
    popped.store(++taken, std::memory_order_relaxed);
  }
  stop = true;
  for (auto& t : threads)
    t.join();
  while (SysEventQueuePopNode(&q)) {
  }
  SysEventQueueFree(&q);
}
void Base_EventQueue(benchmark::State& state) {
  std::mutex m;
  std::deque<std::array<u8, 24>> q;
  int producers = (int)state.range(0);
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int p = 0; p < producers; p++)
    threads.emplace_back([&] {
      std::array<u8, 24> e = {};
      while (!stop.load(std::memory_order_relaxed)) {
        std::lock_guard<std::mutex> l(m);
        if ((i64)q.size() < kEventQueueBound) q.push_back(e);
      }
    });
  for (bool full = false; !full; std::this_thread::yield()) {
    std::lock_guard<std::mutex> l(m);
    full = (i64)q.size() >= kEventQueueBound;
  }
  for (auto _ : state) {
    for (;;) {
      std::lock_guard<std::mutex> l(m);
      if (!q.empty()) {
        q.pop_front();
        break;
      }
    }
  }
  stop = true;
  for (auto& t : threads)
    t.join();
}
BENCHMARK(Zv_EventQueue)->Arg(1)->Arg(4)->UseRealTime();
BENCHMARK(Base_EventQueue)->Arg(1)->Arg(4)->UseRealTime();

// A runtime thread on its own OS thread, polling until it is told to exit.
struct PollingOwner {
  std::atomic<SysThread*> target{nullptr};
  std::thread os;
  PollingOwner() {
    os = std::thread([this] {
      CurrentThread t;
      target = t.th;
      alignas(8) u8 buf[64];
      while (zv_syscall(0, ZVSysOp_EventPoll, (u64)(uintptr_t)buf, sizeof buf, U64_MAX, 0, 0, 0) !=
             -10) {
      }
    });
    while (!target.load())
      usleep(100);
  }
  ~PollingOwner() {
    SysThreadTellExit(target, 0);
    os.join();
  }
};

void CountTask(SysThread*, u64 counter, u64, u64, u64) {
  ((std::atomic<u64>*)counter)->fetch_add(1);
}

// Tasks posted to a polling runtime thread, each counted when it runs there: either waited for one
// by one (round trip) or posted back to back (throughput).
template <bool kWaitEach> void Zv_PostedTasks(benchmark::State& state) {
  PollingOwner owner;
  std::atomic<u64> done{0};
  u64 n = 0;
  SleepCount sleeps;
  for (auto _ : state) {
    SysThreadPostTask(owner.target, CountTask, (u64)(uintptr_t)&done, 0, 0, 0);
    n++;
    if constexpr (kWaitEach)
      while (done.load() != n) {
      }
  }
  sleeps.Report(state);
  while (done.load() != n) {
  }
}

// The same through a pipe to a plain thread that counts the bytes it reads.
template <bool kWaitEach> void Base_PostedTasks(benchmark::State& state) {
  int fds[2];
  if (pipe(fds) != 0) return;
  std::atomic<u64> done{0};
  std::thread owner([&] {
    char c[256];
    for (ssize_t r; (r = read(fds[0], c, sizeof c)) > 0;)
      done.fetch_add((u64)r);
  });
  u64 n = 0;
  SleepCount sleeps;
  for (auto _ : state) {
    if (write(fds[1], "x", 1) != 1) break;
    n++;
    if constexpr (kWaitEach)
      while (done.load() != n) {
      }
  }
  sleeps.Report(state);
  while (done.load() != n) {
  }
  close(fds[1]);
  owner.join();
  close(fds[0]);
}

void Zv_PostedTaskRoundTrip(benchmark::State& state) {
  Zv_PostedTasks<true>(state);
}
void Base_PostedTaskRoundTrip(benchmark::State& state) {
  Base_PostedTasks<true>(state);
}

// The bare wake-up mechanism of the runtime's run loops: the owner waits in epoll on an eventfd,
// edge-triggered and never read back, and counts what was posted each time it wakes.
void Base3_PostedTaskRoundTrip(benchmark::State& state) {
  int epfd = epoll_create1(EPOLL_CLOEXEC);
  int wakefd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event ev = {};
  ev.events = EPOLLIN | EPOLLET;
  if (epfd < 0 || wakefd < 0 || epoll_ctl(epfd, EPOLL_CTL_ADD, wakefd, &ev) != 0) {
    state.SkipWithError("eventfd or epoll failed");
    return;
  }
  std::atomic<u64> posted{0}, done{0};
  std::atomic<bool> stop{false};
  std::thread owner([&] {
    while (!stop.load()) {
      if (epoll_wait(epfd, &ev, 1, -1) == 1) done.store(posted.load());
    }
  });
  u64 one = 1, n = 0;
  SleepCount sleeps;
  for (auto _ : state) {
    posted.store(++n);
    if (write(wakefd, &one, sizeof one) != sizeof one) break;
    while (done.load() != n) {
    }
  }
  sleeps.Report(state);
  stop = true;
  if (write(wakefd, &one, sizeof one) != sizeof one) state.SkipWithError("write failed");
  owner.join();
  close(epfd);
  close(wakefd);
}

BENCHMARK(Zv_PostedTaskRoundTrip)->UseRealTime();
BENCHMARK(Base_PostedTaskRoundTrip)->UseRealTime();
BENCHMARK(Base3_PostedTaskRoundTrip)->UseRealTime();

void Zv_PostedTaskThroughput(benchmark::State& state) {
  Zv_PostedTasks<false>(state);
}
void Base_PostedTaskThroughput(benchmark::State& state) {
  Base_PostedTasks<false>(state);
}
BENCHMARK(Zv_PostedTaskThroughput)->UseRealTime();
BENCHMARK(Base_PostedTaskThroughput)->UseRealTime();

// From the start call to the parent's first event from the child (its running signal).
u64 ReturnAtOnce(u64, u64) {
  return 0;
}
void Zv_ChildThreadStart(benchmark::State& state) {
  CurrentThread t;
  ZVSysThreadConfig config = {};
  config.entry = (u64)(uintptr_t)ReturnAtOnce;
  config.rights = -1;
  alignas(8) u8 buf[256];
  for (auto _ : state) {
    i64 child = zv_syscall(1, ZVSysOp_ThreadStart, 1, (u64)(uintptr_t)&config, 0, 0, 0, 0);
    zv_syscall((u32)child, ZVSysOp_ObjectObserve, 1 | 2, 1, 0, 0, 0, 0);
    while (zv_syscall(0, ZVSysOp_EventPoll, (u64)(uintptr_t)buf, sizeof buf, U64_MAX, 0, 0, 0) ==
           0) {
    }
    state.PauseTiming();
    zv_syscall((u32)child, ZVSysOp_HandleClose, 0, 0, 0, 0, 0, 0);
    state.ResumeTiming();
  }
}
void Base_ChildThreadStart(benchmark::State& state) {
  for (auto _ : state) {
    std::atomic<bool> ran{false};
    std::thread child([&] { ran.store(true); });
    while (!ran.load()) {
    }
    state.PauseTiming();
    child.join();
    state.ResumeTiming();
  }
}
BENCHMARK(Zv_ChildThreadStart)->UseRealTime();
BENCHMARK(Base_ChildThreadStart)->UseRealTime();

// Start and cancel one timer while 10,000 others are armed.
void Zv_TimerStartCancel(benchmark::State& state) {
  CurrentThread t;
  u64 far = SysClockMonotonic() + 3600ull * 1000000000ull;
  auto noop = [](SysThread*, void*) {};
  for (int i = 0; i < 10000; i++)
    SysThreadTimerStart(t.th, far + (u64)i * 1000, 0, noop, nullptr);
  u64 k = 0;
  for (auto _ : state) {
    u64 id = SysThreadTimerStart(t.th, far + (k++ % 20000) * 500, 0, noop, nullptr);
    SysThreadTimerCancel(t.th, id);
  }
}
BENCHMARK(Zv_TimerStartCancel);

} // namespace

BENCHMARK_MAIN();
