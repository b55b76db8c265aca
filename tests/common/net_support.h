// Network transport tests: loopback peers run with plain socket calls, a hold on the worker pool
// that keeps name resolutions waiting, and a test thread with the network handle.
#pragma once

#include "io_support.h"
#include "io+posix.h"
#include "objects/net.h"
#include "objects/stream.h"
#include "worker_pool.h"
#include "zv/mutex.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

using namespace zv;

// Waits up to ten seconds for pred, off the run loop; true as soon as it holds once (a predicate
// over what other processes do may stop holding again).
template <typename Pred> bool WaitFor(Pred pred) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// A socket on 127.0.0.1 or [::1] with a free port: a TCP listener or a bound UDP socket.
struct LoopbackPeer {
  int fd = -1;
  int family;
  u16 port = 0;
  LoopbackPeer(int family, int type) : family(family) {
    fd = socket(family, type | SOCK_CLOEXEC, 0);
    EXPECT_GE(fd, 0);
    sockaddr_storage ss = {};
    socklen_t len;
    if (family == AF_INET6) {
      sockaddr_in6* a = (sockaddr_in6*)&ss;
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      len = sizeof *a;
    } else {
      sockaddr_in* a = (sockaddr_in*)&ss;
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *a;
    }
    EXPECT_EQ(bind(fd, (sockaddr*)&ss, len), 0);
    EXPECT_EQ(getsockname(fd, (sockaddr*)&ss, &len), 0);
    port =
        ntohs(family == AF_INET6 ? ((sockaddr_in6*)&ss)->sin6_port : ((sockaddr_in*)&ss)->sin_port);
    if (type == SOCK_STREAM) {
      EXPECT_EQ(listen(fd, 4), 0);
    }
  }
  ~LoopbackPeer() { Close(); }
  LoopbackPeer(const LoopbackPeer&) = delete;
  LoopbackPeer& operator=(const LoopbackPeer&) = delete;
  void Close() {
    if (fd >= 0) close(fd);
    fd = -1;
  }
  // "tcp:127.0.0.1:port", "udp:[::1]:port", ...
  std::string Address(const char* scheme) const {
    return std::string(scheme) + (family == AF_INET6 ? "[::1]" : "127.0.0.1") + ":" +
           std::to_string(port);
  }
  bool Readable(int timeoutMs = 0) const {
    pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, timeoutMs) == 1;
  }
  // The next connection, non-blocking; -1 when none came within ten seconds.
  int Accept() const {
    if (!Readable(10000)) return -1;
    return accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  }
};

// The process's resident memory in bytes.
inline u64 ResidentBytes() {
  FILE* f = fopen("/proc/self/statm", "r");
  unsigned long size = 0, resident = 0;
  if (f) {
    if (fscanf(f, "%lu %lu", &size, &resident) != 2) resident = 0;
    fclose(f);
  }
  return (u64)resident * (u64)sysconf(_SC_PAGESIZE);
}

// Repeats op, turning the run loop in between, while it answers AGAIN; its first other answer.
template <typename Op> i64 RetryWhileAgain(Op op) {
  i64 n = ZVSysErr_AGAIN;
  PumpUntil(
      [&] {
        if (n == ZVSysErr_AGAIN) n = op();
        return n != ZVSysErr_AGAIN;
      },
      2000);
  return n;
}

// The port of a loopback socket that was bound and closed again: nothing answers there.
inline u16 ClosedPort(int family, int type) {
  LoopbackPeer gone(family, type);
  return gone.port;
}

// Every worker of the pool waits in a job of this hold until Release, so that jobs submitted
// meanwhile (name resolutions) wait behind it. Once made, every job submitted before it has
// finished: making one and releasing it drains the pool.
class WorkerPoolHold {
public:
  WorkerPoolHold() {
    for (u32 i = 0; i < kWorkerPoolThreads; i++)
      WorkerPoolSubmit(Hold, this);
    EXPECT_TRUE(WaitFor([this] { return entered_.load() == kWorkerPoolThreads; }));
  }
  ~WorkerPoolHold() { Release(); }
  WorkerPoolHold(const WorkerPoolHold&) = delete;
  WorkerPoolHold& operator=(const WorkerPoolHold&) = delete;
  void Release() {
    if (released_) return;
    released_ = true;
    ZVSemaphoreSignal(&gate_, kWorkerPoolThreads);
    EXPECT_TRUE(WaitFor([this] { return left_.load() == kWorkerPoolThreads; }));
  }
  static void Drain() { WorkerPoolHold().Release(); }

private:
  static void Hold(void* context) {
    WorkerPoolHold* hold = (WorkerPoolHold*)context;
    hold->entered_++;
    ZVSemaphoreWait(&hold->gate_);
    hold->left_++;
  }
  std::atomic<u32> entered_{0}, left_{0};
  ZVSemaphore gate_ = {};
  bool released_ = false;
};

// A test thread with the network handle, opening transports on it.
struct NetTest : StreamCallsTest {
  u32 net = 0;
  void SetUp() override {
    IoPosixIgnoreSigPipe(); // as the process start-up does
    StreamCallsTest::SetUp();
    SysObject* object = SysNetGetDefault();
    net = SysThreadHandleAdd(th, SysObjectDefaultRights(object), object)->handleId;
  }
  void TearDown() override {
    // Answers still on their way reach this thread before it ends.
    WorkerPoolHold::Drain();
    StreamCallsTest::TearDown();
  }
  static ZVSysNetTransportOptions Options(u32 flags = 0, const std::string* alpn = nullptr) {
    ZVSysNetTransportOptions o = {};
    o.flags = flags;
    if (alpn) {
      o.alpn = Addr(alpn->data());
      o.alpnLen = (u32)alpn->size();
    }
    return o;
  }
  i64 Open(const std::string& address, const ZVSysNetTransportOptions& o) {
    return Call(net, ZVSysOp_NetTransportOpen, Addr(address.data()), address.size(), Addr(&o),
                sizeof o);
  }
  i64 Open(const std::string& address, u32 flags = 0) { return Open(address, Options(flags)); }
  i64 OpenStream(u32 transport, u64 flags) {
    return Call(transport, ZVSysOp_NetTransportOpenStream, flags);
  }
  // Turns the run loop while reading s until n bytes came; what came by the deadline.
  std::string ReadBytes(u32 s, size_t n) {
    std::string got;
    PumpUntil(
        [&] {
          std::string part;
          while (got.size() < n && Read(s, n - got.size(), &part) > 0)
            got += part;
          return got.size() >= n;
        },
        2000);
    return got;
  }
  // Bytes that came on a buffered stream and that the guest has not read yet.
  u64 Unread(u32 s) {
    SysStream* stream = SysStreamOf(Get(s)->object);
    return stream->received.load() - stream->read.load();
  }
  // What a buffered stream's receive buffer holds: bytes, and the lengths of datagram records.
  u64 Buffered(u32 s) {
    SysStream* stream = SysStreamOf(Get(s)->object);
    ZVMutexGuard lock(&stream->object.mutex);
    return ZVByteQueueLen(&stream->receiveBuffer);
  }
  // Reads n bytes from s as they come, turning the run loop for up to a minute; *mostUnread is
  // the most that waited unread before a read.
  std::string ReadBytesNotingUnread(u32 s, size_t n, u64* mostUnread) {
    std::string got;
    *mostUnread = 0;
    PumpUntilMs(
        [&] {
          *mostUnread = std::max(*mostUnread, Unread(s));
          std::string part;
          while (got.size() < n && Read(s, 65536, &part) > 0)
            got += part;
          return got.size() >= n;
        },
        60000);
    return got;
  }
  // Live handles of an object type in the test thread's table.
  i64 HandleCount(u16 type) {
    return Call(0, ZVSysOp_HandleList, 0, 0, sizeof(ZVSysHandleInfo), 3, type);
  }
  bool WaitSignals(u32 h, u32 bits) {
    return PumpUntil([&] { return (Signals(h) & bits) == bits; }, 2000);
  }
  // Turns the run loop until h shows any of bits; every signal h showed on the way, as its
  // observer records told them.
  u32 SignalsSeenUntil(u32 h, u32 bits) {
    EXPECT_EQ(Call(h, ZVSysOp_ObjectObserve,
                   ZVSysNetTransportSignal_READY | ZVSysNetTransportSignal_CLOSED, 0),
              0);
    u32 seen = 0;
    auto poll = [&](u64 waitNs) {
      alignas(8) u8 buf[4096];
      i64 n = Call(0, ZVSysOp_EventPoll, Addr(buf), sizeof buf, SysClockMonotonic() + waitNs);
      u64 at = 0;
      for (i64 i = 0; i < n; i++) {
        ZVSysEvent* e = (ZVSysEvent*)(buf + at);
        if (e->type == ZVSysEventType_SIGNAL && ((ZVSysSignalEvent*)e)->handleId == h)
          seen |= ((ZVSysSignalEvent*)e)->signals;
        at += e->size;
      }
    };
    u64 deadline = SysClockMonotonic() + 10'000'000'000ull;
    while (!(Signals(h) & bits) && SysClockMonotonic() < deadline)
      poll(5'000'000);
    poll(0); // records of the last change
    return seen | Signals(h);
  }
};
