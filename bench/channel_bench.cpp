// Channel throughput and thread-message round trips, each beside a mutex + condition-variable
// baseline (Base_) and a Linux pipe baseline (Base2_); the round trip also beside the bare wake-up
// mechanism of the runtime's run loops (Base3_: an eventfd in an epoll set per thread).
#include "handle.h"
#include "objects/channel.h"
#include "runtime_thread.h"
#include "thread.h"
#include "wakeup_bench_support.h"
#include "zv/err.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

using namespace zv;

namespace {

constexpr u64 kEntriesPerRound = 1 << 16;
constexpr u32 kBatch = 16;      // entries per call on every transport
constexpr u32 kCapacity = 1024; // entries the channel and the locked queue hold

// One thread's part in a throughput run: set up once, move its share each round, tear down.
struct Role {
  std::function<void()> setup, round, teardown;
};

// Runs the roles on threads of their own, one round per benchmark iteration.
void RunRounds(benchmark::State& state, std::vector<Role> roles,
               std::function<void()> beforeRound) {
  std::barrier sync((ptrdiff_t)roles.size() + 1);
  std::atomic<bool> quit{false};
  std::vector<std::thread> threads;
  for (Role& role : roles)
    threads.emplace_back([&] {
      if (role.setup) role.setup();
      for (;;) {
        sync.arrive_and_wait();
        if (quit.load()) break;
        role.round();
        sync.arrive_and_wait();
      }
      if (role.teardown) role.teardown();
    });
  // One round untimed: every thread running and the ring and caches warm before the clock starts.
  beforeRound();
  sync.arrive_and_wait();
  sync.arrive_and_wait();
  for (auto _ : state) {
    beforeRound();
    sync.arrive_and_wait();
    sync.arrive_and_wait();
  }
  quit = true;
  sync.arrive_and_wait();
  for (auto& t : threads)
    t.join();
  state.SetItemsProcessed((i64)(state.iterations() * kEntriesPerRound));
  state.SetBytesProcessed((i64)(state.iterations() * kEntriesPerRound * state.range(0)));
}

// Sleeps in the event poll until the handle's signal is set (at once when it already is).
void WaitSignal(u32 handle, u32 signal) {
  zv_syscall(handle, ZVSysOp_ObjectObserve, signal, 1, 0, 0, 0, 0);
  alignas(8) u8 events[256];
  zv_syscall(0, ZVSysOp_EventPoll, (u64)(uintptr_t)events, sizeof events, U64_MAX, 0, 0, 0);
}

// Arguments: entry size, writers, readers. The channel's calls never block: a reader that finds it
// empty, or a writer that finds it full, either yields and tries again or (poll) waits in the event
// poll for the readable or writable signal, as a guest would.
void ChannelThroughput(benchmark::State& state, bool poll) {
  u32 entrySize = (u32)state.range(0), writers = (u32)state.range(1), readers = (u32)state.range(2);
  SysThread* owner = RuntimeThreadStart();
  u32 flags = (writers > 1 ? SysChannelMode_MANY_WRITERS : 0) |
              (readers > 1 ? SysChannelMode_MANY_READERS : 0);
  u32 read = 0;
  i64 write = zv_syscall(0, ZVSysOp_ChannelCreate, entrySize, kCapacity, kCapacity,
                         (u64)(uintptr_t)&read, flags, 0);
  SysObject* channel = SysThreadHandleGet(owner, (u32)write)->object;
  std::atomic<i64> left{0};
  std::vector<Role> roles;
  for (u32 w = 0; w < writers + readers; w++) {
    bool isWriter = w < writers;
    auto handle = std::make_shared<u32>(0);
    auto buffer = std::make_shared<std::vector<u8>>((size_t)kBatch * entrySize, 1);
    Role role;
    role.setup = [=] {
      SysThread* th = RuntimeThreadStart();
      *handle = SysThreadHandleAdd(th, isWriter ? 0x621 : 0x611, channel)->handleId;
    };
    role.teardown = [] { RuntimeThreadEnd(SysThreadCurrent()); };
    if (isWriter) {
      role.round = [=] {
        u64 quota = kEntriesPerRound / writers;
        for (u64 sent = 0; sent < quota;) {
          u64 n = std::min<u64>(kBatch, quota - sent);
          i64 r = zv_syscall(*handle, ZVSysOp_ChannelWrite, (u64)(uintptr_t)buffer->data(),
                             entrySize, n, 0, 0, 0);
          if (r > 0)
            sent += (u64)r;
          else if (poll)
            WaitSignal(*handle, SysChannelSignal_WRITABLE);
          else
            sched_yield();
        }
      };
    } else {
      role.round = [=, &left] {
        while (left.load(std::memory_order_relaxed) > 0) {
          i64 r = zv_syscall(*handle, ZVSysOp_ChannelRead, (u64)(uintptr_t)buffer->data(),
                             entrySize, kBatch, 0, 0, 0);
          if (r > 0)
            left.fetch_sub(r, std::memory_order_relaxed);
          else if (poll)
            WaitSignal(*handle, SysChannelSignal_READABLE);
          else
            sched_yield();
        }
      };
    }
    roles.push_back(std::move(role));
  }
  RunRounds(state, std::move(roles), [&] { left = (i64)kEntriesPerRound; });
  RuntimeThreadEnd(owner);
}

void Zv_ChannelThroughput(benchmark::State& state) {
  ChannelThroughput(state, false);
}
// One writer and one reader only: with several, the signals stay set and the poll would not wait.
void Zv_ChannelThroughputPolled(benchmark::State& state) {
  ChannelThroughput(state, true);
}

// A bounded queue of fixed-size entries under one mutex, with a condition variable per side.
struct LockedQueue {
  std::mutex m;
  std::condition_variable notEmpty, notFull;
  std::vector<u8> ring;
  u32 entrySize;
  u64 head = 0, tail = 0;
  i64 left = 0; // entries still to be taken this round

  explicit LockedQueue(u32 size) : ring((size_t)kCapacity * size), entrySize(size) {}
  u64 Push(const u8* entries, u64 n) {
    std::unique_lock lock(m);
    notFull.wait(lock, [&] { return tail - head < kCapacity; });
    u64 k = std::min<u64>(n, kCapacity - (tail - head));
    for (u64 i = 0; i < k; i++, tail++)
      memcpy(&ring[(tail % kCapacity) * entrySize], entries + i * entrySize, entrySize);
    lock.unlock();
    notEmpty.notify_one();
    return k;
  }
  // 0 once the round's entries are all taken.
  u64 Pop(u8* entries, u64 n) {
    std::unique_lock lock(m);
    notEmpty.wait(lock, [&] { return tail > head || left <= 0; });
    u64 k = std::min<u64>(n, tail - head);
    for (u64 i = 0; i < k; i++, head++)
      memcpy(entries + i * entrySize, &ring[(head % kCapacity) * entrySize], entrySize);
    left -= (i64)k;
    bool roundOver = left <= 0;
    lock.unlock();
    notFull.notify_one();
    if (roundOver) notEmpty.notify_all();
    return k;
  }
};

void Base_ChannelThroughput(benchmark::State& state) {
  u32 entrySize = (u32)state.range(0), writers = (u32)state.range(1), readers = (u32)state.range(2);
  LockedQueue q(entrySize);
  std::vector<Role> roles;
  for (u32 w = 0; w < writers + readers; w++) {
    auto buffer = std::make_shared<std::vector<u8>>((size_t)kBatch * entrySize, 1);
    Role role;
    if (w < writers) {
      role.round = [=, &q] {
        u64 quota = kEntriesPerRound / writers;
        for (u64 sent = 0; sent < quota;)
          sent += q.Push(buffer->data(), std::min<u64>(kBatch, quota - sent));
      };
    } else {
      role.round = [=, &q] {
        while (q.Pop(buffer->data(), kBatch) > 0) {
        }
      };
    }
    roles.push_back(std::move(role));
  }
  RunRounds(state, std::move(roles), [&] { q.left = (i64)kEntriesPerRound; });
}

// A pipe carries the entries as bytes; readers wait in poll on it and on a second pipe that the
// reader taking the round's last byte makes readable.
void Base2_ChannelThroughput(benchmark::State& state) {
  u32 entrySize = (u32)state.range(0), writers = (u32)state.range(1), readers = (u32)state.range(2);
  int data[2], stop[2];
  if (pipe2(data, O_CLOEXEC) != 0 || pipe2(stop, O_CLOEXEC | O_NONBLOCK) != 0) {
    state.SkipWithError("pipe2 failed");
    return;
  }
  fcntl(data[0], F_SETFL, O_NONBLOCK);
  std::atomic<i64> leftBytes{0};
  std::vector<Role> roles;
  for (u32 w = 0; w < writers + readers; w++) {
    auto buffer = std::make_shared<std::vector<u8>>((size_t)kBatch * entrySize, 1);
    Role role;
    if (w < writers) {
      role.round = [=] {
        u64 quota = kEntriesPerRound / writers;
        for (u64 sent = 0; sent < quota;) {
          u64 bytes = std::min<u64>(kBatch, quota - sent) * entrySize;
          for (u64 done = 0; done < bytes;) {
            ssize_t r = write(data[1], buffer->data() + done, bytes - done);
            if (r > 0) done += (u64)r;
          }
          sent += bytes / entrySize;
        }
      };
    } else {
      role.round = [=, &leftBytes] {
        pollfd fds[2] = {{data[0], POLLIN, 0}, {stop[0], POLLIN, 0}};
        while (leftBytes.load(std::memory_order_relaxed) > 0) {
          if (poll(fds, 2, -1) < 0 || (fds[1].revents & POLLIN)) break;
          ssize_t r = read(data[0], buffer->data(), buffer->size());
          if (r <= 0) continue; // another reader took it
          if (leftBytes.fetch_sub(r) == r && write(stop[1], "x", 1) != 1) break;
        }
      };
    }
    roles.push_back(std::move(role));
  }
  RunRounds(state, std::move(roles), [&] {
    char drain[16];
    while (read(stop[0], drain, sizeof drain) > 0) {
    }
    leftBytes = (i64)(kEntriesPerRound * entrySize);
  });
  for (int fd : {data[0], data[1], stop[0], stop[1]})
    close(fd);
}

void ThroughputArgs(benchmark::internal::Benchmark* b) {
  for (i64 size : {16, 256})
    for (auto [w, r] : {std::pair<i64, i64>{1, 1}, {4, 2}})
      b->Args({size, w, r});
  b->UseRealTime()->Unit(benchmark::kMicrosecond);
}
BENCHMARK(Zv_ChannelThroughput)->Apply(ThroughputArgs);
BENCHMARK(Base_ChannelThroughput)->Apply(ThroughputArgs);
BENCHMARK(Base2_ChannelThroughput)->Apply(ThroughputArgs);

// The locked queue and the pipe already sleep when empty or full: the same baselines.
void Base_ChannelThroughputPolled(benchmark::State& state) {
  Base_ChannelThroughput(state);
}
void Base2_ChannelThroughputPolled(benchmark::State& state) {
  Base2_ChannelThroughput(state);
}
void PolledArgs(benchmark::internal::Benchmark* b) {
  for (i64 size : {16, 256})
    b->Args({size, 1, 1});
  b->UseRealTime()->Unit(benchmark::kMicrosecond);
}
BENCHMARK(Zv_ChannelThroughputPolled)->Apply(PolledArgs);
BENCHMARK(Base_ChannelThroughputPolled)->Apply(PolledArgs);
BENCHMARK(Base2_ChannelThroughputPolled)->Apply(PolledArgs);

constexpr u64 kQuit = ~0ull;

// Takes the calling thread's next 8-byte message, sleeping in the event poll until one arrives.
// A one-shot observer of the message signal wakes the poll (at once when a message came in after
// the read looked).
u64 WaitMessage() {
  for (;;) {
    u64 value = 0;
    u32 length = sizeof value, count = 0;
    if (zv_syscall(0, ZVSysOp_ThreadRead, (u64)(uintptr_t)&value, (u64)(uintptr_t)&length, 0,
                   (u64)(uintptr_t)&count, 0, 0) == 0)
      return value;
    WaitSignal(ZVSysHandle_SELF_THREAD, SysThreadSignal_MESSAGE);
  }
}

void SendMessage(u32 to, u64 value) {
  while (zv_syscall(to, ZVSysOp_ThreadWrite, (u64)(uintptr_t)&value, sizeof value, 0, 0, 0, 0) ==
         ZVSysErr_AGAIN) {
  }
}

// A message to an echo thread and its answer back; both sides wait in their event polls.
void Zv_MessageRoundTrip(benchmark::State& state) {
  SysThread* self = RuntimeThreadStart();
  zv_syscall(ZVSysHandle_SELF_THREAD, ZVSysOp_HandleDuplicate, (u64)-1, 0, 0, 0, 0,
             0); // kept open by our own count
  std::atomic<SysThread*> echoThread{nullptr};
  std::thread echo([&] {
    SysThread* th = RuntimeThreadStart();
    u32 back = SysThreadHandleAdd(th, kSysThreadDefaultRights, &self->object)->handleId;
    echoThread = th;
    for (u64 v; (v = WaitMessage()) != kQuit;)
      SendMessage(back, v);
    RuntimeThreadEnd(th);
  });
  while (!echoThread.load())
    sched_yield();
  u32 to = SysThreadHandleAdd(self, kSysThreadDefaultRights, &echoThread.load()->object)->handleId;
  u64 i = 0;
  SleepCount sleeps;
  for (auto _ : state) {
    SendMessage(to, i);
    benchmark::DoNotOptimize(WaitMessage());
    i++;
  }
  sleeps.Report(state);
  SendMessage(to, kQuit);
  echo.join();
  RuntimeThreadEnd(self);
}

struct Mailbox {
  std::mutex m;
  std::condition_variable cv;
  std::deque<u64> q;
  void Put(u64 v) {
    {
      std::lock_guard lock(m);
      q.push_back(v);
    }
    cv.notify_one();
  }
  u64 Take() {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return !q.empty(); });
    u64 v = q.front();
    q.pop_front();
    return v;
  }
};

// A value to an echo thread through `there` and back through `back`, each side with Put and Take.
template <class Side> void EchoRoundTrip(benchmark::State& state, Side& there, Side& back) {
  std::thread echo([&] {
    for (u64 v; (v = there.Take()) != kQuit;)
      back.Put(v);
  });
  u64 i = 0;
  SleepCount sleeps;
  for (auto _ : state) {
    there.Put(i++);
    benchmark::DoNotOptimize(back.Take());
  }
  sleeps.Report(state);
  there.Put(kQuit);
  echo.join();
}

void Base_MessageRoundTrip(benchmark::State& state) {
  Mailbox there, back;
  EchoRoundTrip(state, there, back);
}

void Base2_MessageRoundTrip(benchmark::State& state) {
  int there[2], back[2];
  if (pipe2(there, O_CLOEXEC) != 0 || pipe2(back, O_CLOEXEC) != 0) {
    state.SkipWithError("pipe2 failed");
    return;
  }
  std::thread echo([&] {
    for (u64 v; read(there[0], &v, sizeof v) == sizeof v && v != kQuit;)
      if (write(back[1], &v, sizeof v) != sizeof v) break;
  });
  u64 i = 0, v;
  SleepCount sleeps;
  for (auto _ : state) {
    if (write(there[1], &i, sizeof i) != sizeof i || read(back[0], &v, sizeof v) != sizeof v) break;
    i++;
  }
  sleeps.Report(state);
  if (write(there[1], &kQuit, sizeof kQuit) != sizeof kQuit) state.SkipWithError("write failed");
  echo.join();
  for (int fd : {there[0], there[1], back[0], back[1]})
    close(fd);
}

// One side of the bare round trip: a one-value slot and the eventfd that wakes the side's epoll,
// edge-triggered and never read back, as in the runtime's run loop.
struct EventfdSide {
  static constexpr u64 kEmpty = kQuit - 1;
  int epfd = epoll_create1(EPOLL_CLOEXEC);
  int wakefd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  std::atomic<u64> slot{kEmpty};
  EventfdSide() {
    epoll_event ev = {};
    ev.events = EPOLLIN | EPOLLET;
    if (epfd >= 0 && wakefd >= 0) epoll_ctl(epfd, EPOLL_CTL_ADD, wakefd, &ev);
  }
  ~EventfdSide() {
    close(epfd);
    close(wakefd);
  }
  bool Ok() const { return epfd >= 0 && wakefd >= 0; }
  void Put(u64 v) {
    u64 one = 1;
    slot.store(v, std::memory_order_release);
    if (write(wakefd, &one, sizeof one) != sizeof one) abort();
  }
  // Every write reports once, so each value costs this side exactly one wait.
  u64 Take() {
    for (;;) {
      epoll_event ev;
      if (epoll_wait(epfd, &ev, 1, -1) != 1) continue;
      u64 v = slot.exchange(kEmpty, std::memory_order_acquire);
      if (v != kEmpty) return v;
    }
  }
};

void Base3_MessageRoundTrip(benchmark::State& state) {
  EventfdSide there, back;
  if (!there.Ok() || !back.Ok()) {
    state.SkipWithError("eventfd or epoll failed");
    return;
  }
  EchoRoundTrip(state, there, back);
}

BENCHMARK(Zv_MessageRoundTrip)->UseRealTime();
BENCHMARK(Base_MessageRoundTrip)->UseRealTime();
BENCHMARK(Base2_MessageRoundTrip)->UseRealTime();
BENCHMARK(Base3_MessageRoundTrip)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
