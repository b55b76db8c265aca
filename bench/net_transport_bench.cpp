// TCP stream throughput: 64 MiB in 64 KiB writes on a plain TCP transport to a loopback sink
// thread that reads and discards, waiting in the event poll whenever the socket is full, beside
// write(2) on a plain non-blocking loopback socket that waits in poll(2).
#include "handle.h"
#include "net_transport_open.h"
#include "runtime_thread.h"
#include "thread.h"
#include "zv/err.h"

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

using namespace zv;

namespace {

constexpr u64 kChunk = 64 * 1024;
constexpr u64 kTotal = 64 * 1024 * 1024;

u64 Addr(const void* p) {
  return (u64)(uintptr_t)p;
}

void WaitForEvents() {
  alignas(8) u8 buf[512];
  zv_syscall(0, ZVSysOp_EventPoll, Addr(buf), sizeof buf, U64_MAX, 0, 0, 0);
}

// kTotal bytes per iteration in writes of at most kChunk; write gives a count, AGAIN (then wait
// runs) or another error, which ends the run.
template <typename Write, typename Wait>
void SendAll(benchmark::State& state, Write write, Wait wait) {
  std::string chunk(kChunk, 'z');
  bool failed = false;
  for (auto _ : state) {
    for (u64 sent = 0; sent < kTotal && !failed;) {
      u64 offset = sent % kChunk;
      i64 r = write(chunk.data() + offset, kChunk - offset);
      if (r > 0)
        sent += (u64)r;
      else if (r == ZVSysErr_AGAIN)
        wait();
      else
        failed = true;
    }
  }
  if (failed) state.SkipWithError("write");
  state.SetBytesProcessed((i64)(state.iterations() * kTotal));
}

// A loopback listener and a thread that accepts one connection and reads it to its end.
struct Sink {
  int listenFd = -1;
  u16 port = 0;
  std::thread os;

  bool Start() {
    listenFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listenFd < 0 || bind(listenFd, (sockaddr*)&a, sizeof a) != 0 || listen(listenFd, 1) != 0 ||
        getsockname(listenFd, (sockaddr*)&a, &len) != 0)
      return false;
    port = ntohs(a.sin_port);
    os = std::thread([this] {
      int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::string buf(kChunk, 0);
      while (read(fd, buf.data(), kChunk) > 0) {
      }
      close(fd);
    });
    return true;
  }
  // Wakes an accept still waiting when no connection came.
  void Join() {
    if (listenFd >= 0) shutdown(listenFd, SHUT_RDWR);
    if (os.joinable()) os.join();
    if (listenFd >= 0) close(listenFd);
  }
};

// A plain TCP transport to the sink, ready, and its stream observed for writability; the stream's
// handle id, or 0.
u32 OpenStream(SysThread* th, u16 port, u32* transportOut) {
  i64 t = OpenLoopbackTcpTransport(th, port);
  if (t <= 0) return 0;
  *transportOut = (u32)t;
  u32 signals = ZVSysNetTransportSignal_READY | ZVSysNetTransportSignal_CLOSED;
  zv_syscall((u32)t, ZVSysOp_ObjectObserve, signals, 0, 0, 0, 0, 0);
  SysObject* object = SysThreadHandleGet(th, (u32)t)->object;
  while ((object->state.load() & signals) == 0)
    WaitForEvents();
  if (object->state.load() != ZVSysNetTransportSignal_READY) return 0;
  i64 s = zv_syscall((u32)t, ZVSysOp_NetTransportOpenStream,
                     ZVSysNetTransportStreamFlag_READ | ZVSysNetTransportStreamFlag_WRITE, 0, 0, 0,
                     0, 0);
  if (s <= 0) return 0;
  zv_syscall((u32)s, ZVSysOp_ObjectObserve,
             ZVSysStreamSignal_WRITABLE | ZVSysStreamSignal_WRITE_CLOSED, 0, 0, 0, 0, 0);
  return (u32)s;
}

void Zv_TcpStream(benchmark::State& state) {
  signal(SIGPIPE, SIG_IGN);
  Sink sink;
  if (!sink.Start()) return state.SkipWithError("listener");
  SysThread* th = RuntimeThreadStart();
  u32 transport = 0;
  u32 stream = OpenStream(th, sink.port, &transport);
  if (stream == 0) {
    state.SkipWithError("transport");
  } else {
    SendAll(
        state,
        [&](const char* bytes, u64 n) {
          ZVSysIoVec v = {Addr(bytes), n};
          return zv_syscall(stream, ZVSysOp_StreamWrite, Addr(&v), 1, 0, 0, 0, 0);
        },
        WaitForEvents);
  }
  if (transport) zv_syscall(transport, ZVSysOp_HandleClose, 0, 0, 0, 0, 0, 0);
  RuntimeThreadEnd(th);
  sink.Join();
}

void Base_TcpStream(benchmark::State& state) {
  signal(SIGPIPE, SIG_IGN);
  Sink sink;
  if (!sink.Start()) return state.SkipWithError("listener");
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(sink.port);
  if (fd < 0 || connect(fd, (sockaddr*)&a, sizeof a) != 0 ||
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) {
    state.SkipWithError("connect");
  } else {
    SendAll(
        state,
        [&](const char* bytes, u64 n) -> i64 {
          ssize_t r = write(fd, bytes, n);
          if (r >= 0) return r;
          return errno == EAGAIN ? ZVSysErr_AGAIN : ZVSysErr_IO_ERR;
        },
        [&] {
          pollfd p = {fd, POLLOUT, 0};
          poll(&p, 1, -1);
        });
  }
  if (fd >= 0) close(fd);
  sink.Join();
}

BENCHMARK(Zv_TcpStream)->UseRealTime();
BENCHMARK(Base_TcpStream)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
