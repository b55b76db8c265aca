// Echo throughput of a network session stream: 16 MiB per iteration in 64 KiB writes through a
// session stream to the Go test peer as the access-point server, which echoes it, read back
// byte for byte; beside the same bytes through a QUIC transport stream (ALPN "zv.ap") to the same
// peer. Both keep at most 1 MiB on the way and wait in the event poll when they can do nothing.
//
// The peer takes a client's first QUIC stream as its control stream: the session logs in on it
// and then continues on it, while the transport leaves it idle and uses its second stream, which
// the peer echoes the same way.
#include "quic_peer.h"
#include "runtime_thread.h"
#include "secure_stream_bench_support.h"
#include "zv/err.h"

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <string.h>

#include <filesystem>
#include <string>

using namespace zv;

namespace {

constexpr u64 kInFlight = 1024 * 1024;

// Arriving bytes end a wait in the event poll.
bool Observe(u32 stream) {
  u32 watched = ZVSysStreamSignal_READABLE | ZVSysStreamSignal_WRITE_CLOSED;
  return zv_syscall(stream, ZVSysOp_ObjectObserve, watched, 0, 0, 0, 0, 0) == 0;
}

// One iteration: kTotal bytes written and their echo read and checked; false on a failure.
bool EchoIteration(u32 stream) {
  static std::string buf(kChunk, 0);
  const std::string& chunk = Chunk();
  u64 written = 0, read = 0;
  u64 deadline = SysClockMonotonic() + kDeadlineNs;
  while (read < kTotal) {
    bool progress = false;
    if (written < kTotal && written - read < kInFlight) {
      ZVSysIoVec v = {Addr(chunk.data()), kChunk};
      i64 n = zv_syscall(stream, ZVSysOp_StreamWrite, Addr(&v), 1, 0, 0, 0, 0);
      if (n != (i64)kChunk) return false;
      written += kChunk;
      progress = true;
    }
    for (;;) {
      u64 offset = read % kChunk;
      ZVSysIoVec v = {Addr(buf.data()), kChunk - offset};
      i64 n = zv_syscall(stream, ZVSysOp_StreamRead, Addr(&v), 1, 0, 0, 0, 0);
      if (n == ZVSysErr_AGAIN) break;
      if (n <= 0 || memcmp(buf.data(), chunk.data() + offset, (size_t)n) != 0) return false;
      read += (u64)n;
      progress = true;
    }
    if (progress) continue;
    if (SysClockMonotonic() > deadline) return false;
    TurnLoop();
  }
  return true;
}

void RunIterations(benchmark::State& state, u32 stream) {
  for (auto _ : state) {
    if (!EchoIteration(stream)) {
      state.SkipWithError("echo");
      break;
    }
  }
  state.SetBytesProcessed((i64)(state.iterations() * kTotal));
}

// The peer in its access-point mode, with the login code in its challenge, its files and the
// client's state file in a temporary folder; the environment points the session there.
struct ApPeer {
  QuicPeer peer;
  std::string dir;

  bool Start() {
    std::string pattern = std::filesystem::temp_directory_path() / "zv-ap-bench-XXXXXX";
    if (!mkdtemp(pattern.data())) return false;
    dir = pattern;
    const TestCerts& certs = TestCertsGet();
    QuicPeerConfig config;
    config.cert = certs.server;
    config.key = certs.serverKey;
    config.extra = {
        "-mode",   "ap",          "-ap-ca-cert", certs.ca,      "-ap-ca-key",           certs.caKey,
        "-ap-dir", dir + "/peer", "-ap-mail",    dir + "/mail", "-ap-code-in-challenge"};
    setenv("ZV_AP_STATE_FILE", (dir + "/state.json").c_str(), 1);
    setenv("ZV_AP_ROOT_CERT", certs.ca.c_str(), 1);
    setenv("ZV_AP_EMAIL", "bench@example.test", 1);
    return peer.Start(config);
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(peer.Port()); }
  ~ApPeer() {
    peer.Kill();
    std::error_code ignored;
    if (!dir.empty()) std::filesystem::remove_all(dir, ignored);
  }
};

// The peer both benchmarks talk to, started once.
ApPeer* SharedPeer() {
  static ApPeer peer;
  static bool started = peer.Start();
  return started ? &peer : nullptr;
}

void Zv_ApSessionEcho(benchmark::State& state) {
  ApPeer* peer = SharedPeer();
  if (!peer) return state.SkipWithError("peer");
  SysThread* th = RuntimeThreadStart();
  u32 net = NetHandle(th);
  // A key of its own per run: the connection logs in afresh (a token after the first run).
  static u64 key = 0xbe4c000000000000ull;
  std::string address = peer->Address(), id = "bench", name = "echo";
  ZVSysNetSessionOptions o = {};
  o.namespaceKey = key++;
  o.address = Addr(address.data());
  o.addressLen = (u32)address.size();
  i64 session =
      zv_syscall(net, ZVSysOp_NetSessionOpen, Addr(id.data()), id.size(), Addr(&o), sizeof o, 0, 0);
  i64 stream = session > 0 ? zv_syscall((u32)session, ZVSysOp_NetSessionOpenStream,
                                        Addr(name.data()), name.size(), 0, 0, 0, 0)
                           : session;
  if (stream <= 0 || !WaitWritable(th, (u32)stream) || !Observe((u32)stream))
    state.SkipWithError("session");
  else
    RunIterations(state, (u32)stream);
  if (session > 0) zv_syscall((u32)session, ZVSysOp_HandleClose, 0, 0, 0, 0, 0, 0);
  RuntimeThreadEnd(th);
}

void Base_ApSessionEcho(benchmark::State& state) {
  ApPeer* peer = SharedPeer();
  if (!peer) return state.SkipWithError("peer");
  SysThread* th = RuntimeThreadStart();
  u32 transport = 0;
  u32 control = OpenSecureStream(th, "quic:" + peer->Address(), 0, &transport);
  u32 stream = control ? OpenReadyStream(th, transport) : 0;
  if (stream == 0 || !Observe(stream))
    state.SkipWithError("transport");
  else
    RunIterations(state, stream);
  if (transport) zv_syscall(transport, ZVSysOp_HandleClose, 0, 0, 0, 0, 0, 0);
  RuntimeThreadEnd(th);
}

// The first echo in the process runs slower on either side (the peer's heap, fresh pages): each
// measurement begins warm. On a loaded machine an iteration takes either about 0.25 s or about
// 0.45 s on both sides alike: several iterations per measurement even that out.
BENCHMARK(Zv_ApSessionEcho)->UseRealTime()->MinWarmUpTime(1.0)->MinTime(3.0);
BENCHMARK(Base_ApSessionEcho)->UseRealTime()->MinWarmUpTime(1.0)->MinTime(3.0);

} // namespace

BENCHMARK_MAIN();
