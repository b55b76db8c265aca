// Secure stream throughput, 16 MiB per iteration in 64 KiB writes:
// - QUIC: a QUIC transport stream to the Go test peer, which reads and counts (sink mode), beside
//   the same bytes driven straight through the QUIC client on one socket to the same peer;
// - TLS: a TLS transport stream to `openssl s_server -quiet`, beside a blocking SSL_write loop to
//   the same server.
// Each iteration has a connection of its own, made untimed, and ends with its close.
// An iteration ends when the peer has every byte: its log line for the stream's end (QUIC), or
// the count of bytes the server wrote out (TLS), and the close has finished: the peer logs the
// connection's close (QUIC), the transport has released its socket (TLS). The runtime's
// iterations close the stream and the transport at once, as a guest ends a conversation.
#include "loopback_port.h"
#include "objects/net_transport.h"
#include "quic/quic.h"
#include "quic_peer.h"
#include "runtime_thread.h"
#include "secure_stream_bench_support.h"
#include "zv/err.h"

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace zv;

extern char** environ;

namespace {

// What the peer logs for a stream that carried one iteration's bytes.
std::string FinLine(u64 streamId) {
  static const std::string sha = [] {
    std::string all;
    for (u64 at = 0; at < kTotal; at += kChunk)
      all += Chunk();
    return QuicPeerDigest(all.data(), all.size());
  }();
  return "stream " + std::to_string(streamId) + " fin " + std::to_string(kTotal) + " " + sha;
}

// One iteration's bytes on a transport stream; false when a write failed.
bool WriteIteration(u32 stream) {
  for (u64 sent = 0; sent < kTotal; sent += kChunk) {
    ZVSysIoVec v = {Addr(Chunk().data()), kChunk};
    if (zv_syscall(stream, ZVSysOp_StreamWrite, Addr(&v), 1, 0, 0, 0, 0) != (i64)kChunk)
      return false;
  }
  return true;
}

bool StartSink(QuicPeer* peer) {
  QuicPeerConfig config;
  config.cert = TestCertsGet().server;
  config.key = TestCertsGet().serverKey;
  config.extra = {"-mode", "sink"};
  return peer->Start(config);
}

// Turns the loop until the peer logs, from its log line `from` on, the end of stream 0 and then
// the connection's close; false at the deadline or when the stream's line tells of other bytes.
template <typename Turn> bool PeerGotStreamAndClose(QuicPeer* peer, size_t from, Turn turn) {
  if (!TurnUntil([&] { return !peer->WaitLine("conn closed", 0, from).empty(); }, turn))
    return false;
  return !peer->WaitLine(FinLine(0), 0, from).empty();
}

// Closes the stream and its transport at once, as a guest ends a conversation: the bytes still
// go out, then the ends.
void CloseBoth(u32 stream, u32 transport) {
  zv_syscall(stream, ZVSysOp_HandleClose, 0, 0, 0, 0, 0, 0);
  zv_syscall(transport, ZVSysOp_HandleClose, 0, 0, 0, 0, 0, 0);
}

// Each iteration on a transport of its own, opened untimed: the bytes, then the stream and the
// transport closed, until the peer has logged the connection's close after the stream's end.
void Zv_QuicStream(benchmark::State& state) {
  QuicPeer peer;
  if (!StartSink(&peer)) return state.SkipWithError("peer");
  SysThread* th = RuntimeThreadStart();
  const std::string address = "quic:127.0.0.1:" + std::to_string(peer.Port());
  for (auto _ : state) {
    state.PauseTiming();
    u32 transport = 0;
    u32 stream = OpenSecureStream(th, address, 0, &transport);
    size_t from = peer.Lines().size();
    state.ResumeTiming();
    if (stream == 0 || !WriteIteration(stream)) {
      state.SkipWithError("write");
      break;
    }
    CloseBoth(stream, transport);
    if (!PeerGotStreamAndClose(&peer, from, TurnLoop)) {
      state.SkipWithError("peer");
      break;
    }
  }
  state.SetBytesProcessed((i64)(state.iterations() * kTotal));
  RuntimeThreadEnd(th);
}

// The QUIC client driven by hand on one connected socket: every turn receives what came and
// sends everything the engine has ready.
struct QuicDriver {
  RTQuicEngine* engine = nullptr;
  RTQuicConn* conn = nullptr;
  int fd = -1;
  sockaddr_in peerAddr = {};
  RTQuicLocalAddress local = {};
  bool ready = false, closed = false;

  static int Callback(RTQuicConn*, u64, const u8*, u64, RTQuicEvent event, void* user, void*) {
    QuicDriver* d = (QuicDriver*)user;
    if (event == RTQuicEvent_READY) d->ready = true;
    if (event == RTQuicEvent_CLOSE || event == RTQuicEvent_APP_CLOSE ||
        event == RTQuicEvent_STATELESS_RESET)
      d->closed = true;
    return 0;
  }
  bool Connect(u16 port) {
    peerAddr.sin_family = AF_INET;
    peerAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    peerAddr.sin_port = htons(port);
    const sockaddr* to = (const sockaddr*)&peerAddr;
    if (RTQuicSocketCreateConnected(&fd, &local, to) != 0) return false;
    if (RTQuicEngineCreate(&engine, TestCertsGet().ca.c_str()) != 0) return false;
    RTQuicEngineEnforceClientOnly(engine, 1);
    RTQuicEngineSetDefaultHandshakeTimeout(engine, 5000 * kMs);
    RTQuicEngineSetDefaultIdleTimeout(engine, 5000 * kMs);
    if (RTQuicConnCreateClient(&conn, engine, to, kServerName.c_str(), kAlpn.c_str(), Callback,
                               this) != 0 ||
        RTQuicConnStartClient(conn) != 0)
      return false;
    return TurnUntil([&] { return ready || closed; }, [&] { Turn(kMs); }) && ready;
  }
  // Waits at most waitNs (less when the engine is due sooner) for packets, then feeds and sends.
  void Turn(u64 waitNs) {
    u64 delay = RTQuicEngineWakeDelayMicros(engine, SysClockMonotonic() + waitNs);
    pollfd p = {fd, POLLIN, 0};
    timespec timeout = {(time_t)(delay / 1000000000), (long)(delay % 1000000000)};
    ppoll(&p, 1, &timeout, nullptr);
    u8 packet[1536];
    ssize_t n;
    while ((n = recv(fd, packet, sizeof packet, 0)) >= 0) {
      if (n > 0)
        RTQuicEngineIncomingPacket(engine, packet, (u64)n, (const sockaddr*)&peerAddr,
                                   (const sockaddr*)local.storage);
    }
    u64 length;
    while (RTQuicEnginePrepareNextPacket(engine, packet, sizeof packet, &length) == 0 &&
           length != 0) {
      if (send(fd, packet, length, 0) < 0) break; // a full socket: the engine sends it again
    }
  }
  ~QuicDriver() {
    RTQuicConnFree(conn);
    RTQuicEngineFree(engine);
    if (fd >= 0) close(fd);
  }
};

// Each iteration on a connection of its own, made untimed: the bytes and the stream's end, then
// the connection's close once the peer has them, until the peer logs that close.
void Base_QuicStream(benchmark::State& state) {
  QuicPeer peer;
  if (!StartSink(&peer)) return state.SkipWithError("peer");
  for (auto _ : state) {
    state.PauseTiming();
    auto driver = std::make_unique<QuicDriver>();
    bool connected = driver->Connect(peer.Port());
    size_t from = peer.Lines().size();
    state.ResumeTiming();
    RTQuicConn* conn = driver->conn;
    bool queued = connected;
    for (u64 sent = 0; sent < kTotal && queued; sent += kChunk) {
      queued = RTQuicConnAddToStream(conn, 0, (const u8*)Chunk().data(), kChunk, 0) == 0;
      driver->Turn(0);
    }
    if (!queued || RTQuicConnAddToStream(conn, 0, nullptr, 0, 1) != 0) {
      state.SkipWithError("queue");
      break;
    }
    auto turn = [&] { driver->Turn(kMs); };
    if (!TurnUntil([&] { return !peer.WaitLine(FinLine(0), 0, from).empty(); }, turn) ||
        RTQuicConnClose(conn, 0) != 0 || !PeerGotStreamAndClose(&peer, from, turn)) {
      state.SkipWithError("peer");
      break;
    }
    state.PauseTiming();
    driver.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed((i64)(state.iterations() * kTotal));
}

// `openssl s_server -quiet` on a free loopback port with the test server certificate; a thread
// counts the bytes it writes out, which are the bytes its client sent.
struct TlsServer {
  pid_t pid = -1;
  int input = -1; // its standard input, kept open: at its end the server would stop
  u16 port = 0;
  std::atomic<u64> received{0};
  std::thread reader;

  bool Start() {
    port = LoopbackFreeTcpPort();
    int in[2], out[2];
    if (port == 0 || pipe2(in, O_CLOEXEC) != 0) return false;
    input = in[1];
    if (pipe2(out, O_CLOEXEC) != 0) {
      close(in[0]);
      return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::string accept = "127.0.0.1:" + std::to_string(port);
    const TestCerts& certs = TestCertsGet();
    std::vector<const char*> argv = {"openssl",
                                     "s_server",
                                     "-quiet",
                                     "-accept",
                                     accept.c_str(),
                                     "-cert",
                                     certs.server.c_str(),
                                     "-key",
                                     certs.serverKey.c_str(),
                                     nullptr};
    int r = posix_spawnp(&pid, "openssl", &actions, nullptr, (char* const*)argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    if (r != 0) {
      pid = -1;
      close(out[0]);
      return false;
    }
    reader = std::thread([this, fd = out[0]] {
      std::string buf(kChunk, 0);
      ssize_t n;
      while ((n = read(fd, buf.data(), buf.size())) > 0) {
        received.fetch_add((u64)n);
      }
      close(fd);
    });
    return Listening();
  }
  // True once a connection is accepted; the server shrugs off the probe's empty handshake.
  bool Listening() {
    for (int i = 0; i < 1000; i++) {
      int fd = ConnectTo(port);
      if (fd >= 0) {
        close(fd);
        return true;
      }
      usleep(10000);
    }
    return false;
  }
  // A blocking TCP connection to the loopback port, or -1.
  static int ConnectTo(u16 port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (fd >= 0 && connect(fd, (sockaddr*)&a, sizeof a) == 0) return fd;
    if (fd >= 0) close(fd);
    return -1;
  }
  ~TlsServer() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (input >= 0) close(input);
    if (reader.joinable()) reader.join();
  }
};

// Whether a transport the caller holds has released its socket: its close has finished.
bool Released(SysObject* object) {
  SysNetTransport* t = SysNetTransportOfObject(object);
  ZVMutexGuard lock(&t->object.mutex);
  return t->platform.socket < 0;
}

// Each iteration on a transport of its own, opened untimed: the bytes, then the stream and the
// transport closed, until the server has every byte and the transport has finished its close.
void Zv_TlsStream(benchmark::State& state) {
  signal(SIGPIPE, SIG_IGN);
  TlsServer server;
  if (!server.Start()) return state.SkipWithError("server");
  SysThread* th = RuntimeThreadStart();
  const std::string address = "tcp:127.0.0.1:" + std::to_string(server.port);
  u64 target = 0;
  for (auto _ : state) {
    state.PauseTiming();
    u32 transport = 0;
    u32 stream = OpenSecureStream(th, address, ZVSysNetTransportOption_SECURE, &transport);
    SysObject* object = stream ? SysThreadHandleGet(th, transport)->object : nullptr;
    if (object) SysObjectRetain(object);
    target += kTotal;
    state.ResumeTiming();
    if (stream == 0 || !WriteIteration(stream)) {
      if (object) SysObjectRelease(object);
      state.SkipWithError("write");
      break;
    }
    CloseBoth(stream, transport);
    bool done =
        TurnUntil([&] { return server.received.load() >= target && Released(object); }, TurnLoop);
    SysObjectRelease(object);
    if (!done) {
      state.SkipWithError("server");
      break;
    }
  }
  state.SetBytesProcessed((i64)(state.iterations() * kTotal));
  RuntimeThreadEnd(th);
}

// Each iteration on a connection of its own, made untimed: the bytes, close_notify and the
// socket's close, until the server has every byte.
void Base_TlsStream(benchmark::State& state) {
  signal(SIGPIPE, SIG_IGN);
  TlsServer server;
  if (!server.Start()) return state.SkipWithError("server");
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_load_verify_locations(ctx, TestCertsGet().ca.c_str(), nullptr);
  u64 target = 0;
  for (auto _ : state) {
    state.PauseTiming();
    SSL* ssl = SSL_new(ctx);
    int fd = TlsServer::ConnectTo(server.port);
    bool connected = fd >= 0 && SSL_set_fd(ssl, fd) == 1 &&
                     SSL_set_tlsext_host_name(ssl, kServerName.c_str()) == 1 &&
                     SSL_set1_host(ssl, kServerName.c_str()) == 1 && SSL_connect(ssl) == 1;
    target += kTotal;
    state.ResumeTiming();
    bool written = connected;
    for (u64 sent = 0; sent < kTotal && written; sent += kChunk)
      written = SSL_write(ssl, Chunk().data(), (int)kChunk) == (int)kChunk;
    if (written) SSL_shutdown(ssl);
    // What the server sent (its session tickets) is read first: unread, the close would reset
    // the connection, and the server would lose bytes.
    char drop[4096];
    while (fd >= 0 && recv(fd, drop, sizeof drop, MSG_DONTWAIT) > 0) {
    }
    SSL_free(ssl);
    if (fd >= 0) close(fd);
    if (!written) {
      state.SkipWithError("write");
      break;
    }
    if (!TurnUntil([&] { return server.received.load() >= target; }, [] { usleep(100); })) {
      state.SkipWithError("server");
      break;
    }
  }
  state.SetBytesProcessed((i64)(state.iterations() * kTotal));
  SSL_CTX_free(ctx);
}

// An iteration is one connection of tens of milliseconds: a second of them per repetition keeps
// a slow connection from deciding the median.
BENCHMARK(Zv_QuicStream)->UseRealTime()->MinTime(1.0);
BENCHMARK(Base_QuicStream)->UseRealTime()->MinTime(1.0);
BENCHMARK(Zv_TlsStream)->UseRealTime()->MinTime(1.0);
BENCHMARK(Base_TlsStream)->UseRealTime()->MinTime(1.0);

} // namespace

BENCHMARK_MAIN();
