// Network transports: the open's checks, plain TCP and UDP against loopback peers the test runs
// (a TCP close while the peer talks, also over a slow link, a port above 16 bits), the streams a
// transport takes, keep-alive, and transports that fail or close while resolving or resolve while
// login prompts wait.
#include "peer_thread.h"
#include "ap_auth_support.h"
#include "net_support.h"
#include "rate_relay.h"
#include "objects/net_transport.h"

#include <errno.h>
#include <poll.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

using namespace zv;

namespace {

constexpr u32 kReady = ZVSysNetTransportSignal_READY, kClosed = ZVSysNetTransportSignal_CLOSED;
constexpr u32 kReadable = ZVSysStreamSignal_READABLE, kWritable = ZVSysStreamSignal_WRITABLE;
constexpr u32 kStreamEnded = ZVSysStreamSignal_WRITE_CLOSED | ZVSysStreamSignal_READ_CLOSED;
constexpr u64 kDuplex = ZVSysNetTransportStreamFlag_READ | ZVSysNetTransportStreamFlag_WRITE;
constexpr u16 kTransportType = SysObjectType_SysNetTransport;

struct NetTransportTest : NetTest {
  // Opens a transport to address on owner's thread, which stays its owner; the transport's object,
  // with a handle in this test's table too (*held).
  SysObject* OpenOnOwner(PeerThread& owner, const std::string& address, u32* held) {
    SysObject* object = nullptr;
    owner.Run([&] {
      SysObject* network = SysNetGetDefault();
      u32 n = SysThreadHandleAdd(owner.th, SysObjectDefaultRights(network), network)->handleId;
      ZVSysNetTransportOptions o = Options();
      i64 t = zv_syscall(n, ZVSysOp_NetTransportOpen, Addr(address.data()), address.size(),
                         Addr(&o), sizeof o, 0, 0);
      ASSERT_GT(t, 0);
      object = SysThreadHandleGet(owner.th, (u32)t)->object;
      *held = SysThreadHandleAdd(th, SysObjectDefaultRights(object), object)->handleId;
    });
    return object;
  }
};

// Rows of the open (NetTransportOpen): the address, the options, and what the call answers. The
// result is decided at once; an accepted transport then resolves, connects or fails through its
// signals.
TEST_F(NetTransportTest, OpenTable) {
  const std::string h3 = "h3", list = "a;b", alpn255(255, 'p'), alpn256(256, 'p'), empty;
  enum Record { NORMAL, SIZE_55, NULL_OPTIONS, NULL_ADDRESS, NULL_ALPN, NULL_NAME, NULL_CERTS };
  struct Case {
    const char* name;
    std::string address;
    u32 flags;
    const std::string* alpn;
    Record options;
    i64 want; // 0: a handle
  };
  const Case cases[] = {
      {"options one byte short", "udp:127.0.0.1:53", 0, nullptr, SIZE_55, ZVSysErr_INVALID},
      {"no options", "udp:127.0.0.1:53", 0, nullptr, NULL_OPTIONS, ZVSysErr_INVALID},
      {"empty address", "", 0, nullptr, NORMAL, ZVSysErr_INVALID},
      {"address without bytes", "udp:127.0.0.1:53", 0, nullptr, NULL_ADDRESS, ZVSysErr_INVALID},
      {"IPv6 literal in brackets", "udp:[::1]:53", 0, nullptr, NORMAL, 0},
      {"IPv6 literal without brackets", "udp:::1:53", 0, nullptr, NORMAL, ZVSysErr_INVALID},
      {"empty port", "tcp:example:", 0, nullptr, NORMAL, ZVSysErr_INVALID},
      {"empty host", "tcp::80", 0, nullptr, NORMAL, ZVSysErr_INVALID},
      {"no port", "tcp:example", 0, nullptr, NORMAL, ZVSysErr_INVALID},
      {"bare quic scheme", "quic:", 0, &h3, NORMAL, ZVSysErr_INVALID},
      {"bare tcp scheme", "tcp:", 0, nullptr, NORMAL, ZVSysErr_INVALID},
      {"empty brackets", "tcp:[]:80", 0, nullptr, NORMAL, ZVSysErr_INVALID},
      {"brackets without port", "tcp:[::1]", 0, nullptr, NORMAL, ZVSysErr_INVALID},
      {"brackets, colon, nothing", "tcp:[::1]:", 0, nullptr, NORMAL, ZVSysErr_INVALID},
      {"brackets without colon", "tcp:[::1]80", 0, nullptr, NORMAL, ZVSysErr_INVALID},
      {"unclosed bracket", "tcp:[::1:80", 0, nullptr, NORMAL, ZVSysErr_INVALID},
      {"two bytes", "tc", 0, nullptr, NORMAL, ZVSysErr_NOT_SUPPORTED},
      {"upper-case scheme", "TCP:127.0.0.1:80", 0, nullptr, NORMAL, ZVSysErr_NOT_SUPPORTED},
      {"unknown scheme", "sctp:127.0.0.1:80", 0, nullptr, NORMAL, ZVSysErr_NOT_SUPPORTED},
      {"port above 16 bits", "tcp:127.0.0.1:99999", 0, nullptr, NORMAL, 0},
      {"port at 32 bits", "tcp:127.0.0.1:4294967295", 0, nullptr, NORMAL, 0},
      {"port beyond 32 bits", "tcp:127.0.0.1:4294967296", 0, nullptr, NORMAL, ZVSysErr_INVALID},
      {"letter in the port", "tcp:127.0.0.1:8a", 0, nullptr, NORMAL, ZVSysErr_INVALID},
      {"sign in the port", "tcp:127.0.0.1:+80", 0, nullptr, NORMAL, ZVSysErr_INVALID},
      {"15 digits", "tcp:127.0.0.1:000000000000080", 0, nullptr, NORMAL, 0},
      {"16 digits", "tcp:127.0.0.1:0000000000000080", 0, nullptr, NORMAL, ZVSysErr_INVALID},
      {"QUIC without ALPN", "quic:127.0.0.1:443", 0, nullptr, NORMAL, ZVSysErr_INVALID},
      {"QUIC with an empty ALPN", "quic:127.0.0.1:443", 0, &empty, NORMAL, ZVSysErr_INVALID},
      {"QUIC with an ALPN list", "quic:127.0.0.1:443", 0, &list, NORMAL, ZVSysErr_NOT_SUPPORTED},
      {"QUIC with 255 bytes of ALPN", "quic:127.0.0.1:443", 0, &alpn255, NORMAL, 0},
      {"QUIC with 256 bytes of ALPN", "quic:127.0.0.1:443", 0, &alpn256, NORMAL,
       ZVSysErr_TOO_LARGE},
      {"QUIC with flag 1", "quic:127.0.0.1:443", 1, &h3, NORMAL, 0},
      {"QUIC with flags 2", "quic:127.0.0.1:443", 2, &h3, NORMAL, ZVSysErr_INVALID},
      {"TCP with flags 2", "tcp:127.0.0.1:80", 2, nullptr, NORMAL, ZVSysErr_INVALID},
      {"plain TCP ignores an ALPN list", "tcp:127.0.0.1:80", 0, &list, NORMAL, 0},
      {"plain TCP ignores a long ALPN", "tcp:127.0.0.1:80", 0, &alpn256, NORMAL, 0},
      {"TLS checks an ALPN list", "tcp:127.0.0.1:80", 1, &list, NORMAL, ZVSysErr_NOT_SUPPORTED},
      {"TLS checks a long ALPN", "tcp:127.0.0.1:80", 1, &alpn256, NORMAL, ZVSysErr_TOO_LARGE},
      {"TLS without ALPN", "tcp:127.0.0.1:80", 1, nullptr, NORMAL, 0},
      {"DTLS checks an ALPN list", "udp:127.0.0.1:53", 1, &list, NORMAL, ZVSysErr_NOT_SUPPORTED},
      // A text with a null pointer is refused before anything else, even where it is ignored.
      {"ALPN without bytes", "tcp:127.0.0.1:80", 0, nullptr, NULL_ALPN, ZVSysErr_INVALID},
      {"ALPN without bytes, bad scheme", "TCP:x", 0, nullptr, NULL_ALPN, ZVSysErr_INVALID},
      {"server name without bytes", "quic:127.0.0.1:443", 0, &h3, NULL_NAME, ZVSysErr_INVALID},
      {"certificates without bytes", "quic:127.0.0.1:443", 0, &h3, NULL_CERTS, ZVSysErr_INVALID},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZVSysNetTransportOptions o = Options(c.flags, c.alpn);
    if (c.options == NULL_ALPN) o.alpnLen = 2;
    if (c.options == NULL_NAME) o.serverNameLen = 9;
    if (c.options == NULL_CERTS) o.rootCertsLen = 64;
    u64 address = c.options == NULL_ADDRESS ? 0 : Addr(c.address.data());
    u64 options = c.options == NULL_OPTIONS ? 0 : Addr(&o);
    u64 size = c.options == SIZE_55 ? 55 : sizeof o;
    i64 r = Call(net, ZVSysOp_NetTransportOpen, address, c.address.size(), options, size);
    if (c.want != 0) {
      EXPECT_EQ(r, c.want);
      EXPECT_EQ(HandleCount(kTransportType), 0); // nothing is left of a refused open
      continue;
    }
    ASSERT_GT(r, 0);
    EXPECT_EQ(HandleCount(kTransportType), 1);
    // Whatever the resolver and the peer make of it, the transport settles.
    EXPECT_TRUE(PumpUntil([&] { return Signals((u32)r) & (kReady | kClosed); }, 2000));
    EXPECT_EQ(Call((u32)r, ZVSysOp_HandleClose), 0);
  }
}

// Resolution and connection happen on the owner's loop after the open has returned; a closed
// transport is never ready.
TEST_F(NetTransportTest, FailuresAfterTheOpenShowOnlyAsClosed) {
  const std::string h3 = "h3";
  // A server that answers the TLS client in plain text and hangs up.
  LoopbackPeer listener(AF_INET, SOCK_STREAM);
  std::thread plainServer([&] {
    int fd = listener.Accept();
    if (fd < 0) return;
    const char reply[] = "HTTP/1.0 400 Bad Request\r\n\r\n";
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 10000) == 1) {
      EXPECT_GT(write(fd, reply, sizeof reply - 1), 0);
    }
    close(fd);
  });
  struct Case {
    const char* name;
    std::string address;
    ZVSysNetTransportOptions options;
  };
  const Case cases[] = {
      {"closed TCP port", "tcp:127.0.0.1:" + std::to_string(ClosedPort(AF_INET, SOCK_STREAM)),
       Options()},
      {"unknown host", "tcp:no-such-host.invalid:80", Options()},
      {"TLS to a plain-text server", listener.Address("tcp:"),
       Options(ZVSysNetTransportOption_SECURE)},
      {"DTLS", "udp:127.0.0.1:9", Options(ZVSysNetTransportOption_SECURE)},
      {"QUIC", "quic:127.0.0.1:443", Options(0, &h3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    i64 t = Open(c.address, c.options);
    ASSERT_GT(t, 0);
    EXPECT_EQ(Signals((u32)t), 0u);
    EXPECT_EQ(SignalsSeenUntil((u32)t, kClosed), kClosed);
    EXPECT_EQ(Call((u32)t, ZVSysOp_HandleClose), 0);
  }
  plainServer.join();
}

// Plain TCP against a listener on 127.0.0.1 and on [::1].
struct NetTcpTest : NetTest, ::testing::WithParamInterface<int> {
  std::unique_ptr<LoopbackPeer> listener;
  int server = -1;
  void SetUp() override {
    NetTest::SetUp();
    listener = std::make_unique<LoopbackPeer>(GetParam(), SOCK_STREAM);
  }
  void TearDown() override {
    if (server >= 0) close(server);
    listener.reset();
    NetTest::TearDown();
  }
  // A ready transport with its stream, and the server's end of the connection; the transport goes
  // to the listener, or to address (a relay's).
  void Connect(u32* transport, u32* stream, const std::string& address = "", u32 timeoutMs = 0) {
    ZVSysNetTransportOptions o = Options();
    o.timeoutMs = timeoutMs;
    i64 t = Open(address.empty() ? listener->Address("tcp:") : address, o);
    ASSERT_GT(t, 0);
    i64 s = OpenStream((u32)t, kDuplex);
    ASSERT_GT(s, 0);
    ASSERT_TRUE(WaitSignals((u32)t, kReady));
    server = listener->Accept();
    ASSERT_GE(server, 0);
    *transport = (u32)t;
    *stream = (u32)s;
  }
};

INSTANTIATE_TEST_SUITE_P(Families, NetTcpTest, ::testing::Values(AF_INET, AF_INET6),
                         [](const auto& info) { return info.param == AF_INET ? "IPv4" : "IPv6"; });

TEST_P(NetTcpTest, TheOpenReturnsBeforeAnyConnectAndTheOwnerPollMakesItReady) {
  i64 t = Open(listener->Address("tcp:"));
  ASSERT_GT(t, 0);
  usleep(20000); // time enough for the resolver; the answer still waits for the owner's poll
  EXPECT_FALSE(listener->Readable());
  EXPECT_EQ(Signals((u32)t), 0u);

  i64 s = OpenStream((u32)t, kDuplex);
  ASSERT_GT(s, 0);
  EXPECT_EQ(Signals((u32)s), 0u);
  EXPECT_EQ(Write((u32)s, "early"), ZVSysErr_AGAIN);
  EXPECT_EQ(Read((u32)s, 8), ZVSysErr_AGAIN); // and the transport lives on
  EXPECT_EQ(OpenStream((u32)t, kDuplex), ZVSysErr_NOT_SUPPORTED);
  EXPECT_EQ(HandleCount(SysObjectType_SysStream), 1);

  EXPECT_EQ(SignalsSeenUntil((u32)t, kReady) & (kReady | kClosed), kReady);
  EXPECT_TRUE(WaitSignals((u32)s, kWritable));
  EXPECT_EQ(Signals((u32)s) & kStreamEnded, 0u);
  server = listener->Accept();
  ASSERT_GE(server, 0);
  EXPECT_EQ(Read((u32)s, 8), ZVSysErr_AGAIN);
  EXPECT_EQ(Signals((u32)t), kReady);
  EXPECT_EQ(OpenStream((u32)t, kDuplex), ZVSysErr_NOT_SUPPORTED);
}

// A mebibyte each way, through full and empty sockets: AGAIN clears the signal, the watcher sets
// it again when the socket is ready.
TEST_P(NetTcpTest, AMebibyteEachWay) {
  // Small buffers on both ends: the guest's writes soon find the socket full.
  int small = 4096;
  ASSERT_EQ(setsockopt(listener->fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  u32 t, s;
  ASSERT_NO_FATAL_FAILURE(Connect(&t, &s));
  int socket = SysNetTransportOfObject(Get(t)->object)->platform.socket;
  ASSERT_EQ(setsockopt(socket, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  constexpr size_t kSize = 1 << 20;
  std::string out(kSize, 0), in;
  for (size_t i = 0; i < kSize; i++)
    out[i] = (char)(i * 7 + i / 251);

  // Guest to server: the guest writes until the socket is full, then the server takes what
  // came and the guest waits to be told there is room.
  std::string got;
  char buf[65536];
  auto drain = [&] {
    ssize_t n;
    while ((n = read(server, buf, sizeof buf)) > 0)
      got.append(buf, (size_t)n);
  };
  size_t sent = 0;
  int waits = 0;
  while (sent < kSize) {
    i64 n = Write(s, out.substr(sent, std::min<size_t>(kSize - sent, 200000)));
    if (n > 0) {
      sent += (size_t)n;
      continue;
    }
    ASSERT_EQ(n, ZVSysErr_AGAIN);
    EXPECT_EQ(Signals(s) & kWritable, 0u);
    waits++;
    ASSERT_TRUE(PumpUntil(
        [&] {
          drain();
          return Signals(s) & kWritable;
        },
        2000));
  }
  ASSERT_TRUE(WaitFor([&] {
    drain();
    return got.size() == kSize;
  }));
  EXPECT_TRUE(got == out);
  EXPECT_GE(waits, 1);

  // Server to guest: the server writes what the socket takes, the guest reads until nothing is
  // left and waits to be told of more.
  size_t written = 0;
  while (in.size() < kSize) {
    ssize_t w;
    while (written < kSize && (w = write(server, out.data() + written, kSize - written)) > 0)
      written += (size_t)w;
    ASSERT_TRUE(WaitSignals(s, kReadable));
    std::string part;
    i64 n;
    while ((n = Read(s, 100000, &part)) > 0)
      in += part;
    ASSERT_EQ(n, ZVSysErr_AGAIN);
    EXPECT_EQ(Signals(s) & kReadable, 0u);
  }
  EXPECT_TRUE(in == out);
  ZVSysStreamStats stats;
  ASSERT_EQ(Call(s, ZVSysOp_StreamStatsRead, Addr(&stats), sizeof stats, 0), 0);
  EXPECT_EQ(stats.received, kSize);
  EXPECT_EQ(stats.read, kSize);
  EXPECT_EQ(Signals(t), kReady);
}

TEST_P(NetTcpTest, ClosingTheStreamClosesTheTransport) {
  u32 t, s;
  ASSERT_NO_FATAL_FAILURE(Connect(&t, &s));
  ASSERT_EQ(Call(s, ZVSysOp_HandleClose), 0);
  EXPECT_TRUE(WaitSignals(t, kClosed));
  EXPECT_EQ(Signals(t) & kReady, 0u);
  char c;
  pollfd p = {server, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 10000), 1);
  EXPECT_EQ(read(server, &c, 1), 0); // the peer sees the end
  EXPECT_EQ(OpenStream(t, kDuplex), ZVSysErr_CANCELED);
  EXPECT_EQ(HandleCount(SysObjectType_SysStream), 0);
}

// The server's end of a connection on a thread of its own: it reads everything the client sends
// while it sends bytes of its own whenever the socket takes them, until the client's end (then it
// closes), a reset, or a minute.
struct TalkingServer {
  std::atomic<u64> received{0};
  std::atomic<bool> ended{false}, reset{false};
  std::thread thread;

  explicit TalkingServer(int fd) : thread([this, fd] { Run(fd); }) {}
  ~TalkingServer() { thread.join(); }
  TalkingServer(const TalkingServer&) = delete;
  TalkingServer& operator=(const TalkingServer&) = delete;

private:
  void Run(int fd) {
    const std::string talk(16384, 't');
    char buf[4096]; // a slow reader: the client's bytes queue up on their way
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p = {fd, POLLIN | POLLOUT, 0};
      poll(&p, 1, 100);
      // A send that meets a reset takes its error: a read after it would see a plain end.
      if ((p.revents & POLLOUT) &&
          send(fd, talk.data(), talk.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0 && errno != EAGAIN &&
          errno != EINTR) {
        reset = true;
        break;
      }
      ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        received += (u64)n;
      } else if (n == 0) {
        ended = true;
        break;
      } else if (errno != EAGAIN && errno != EINTR) {
        reset = true;
        break;
      }
    }
    close(fd);
  }
};

// Eight mebibytes that the socket accepted, then the stream closed at once, while the server
// talks all the while: the closed transport reads and drops what the server sends until the
// server's end. A socket closed with bytes unread would reset the connection, and the server would
// lose what it had not read yet. Also a mebibyte over a link of 300 kB/s, where the bytes take
// several times the transport's time-out to arrive.
TEST_P(NetTcpTest, WhatTheWritesAcceptedReachesAServerThatTalksAfterAnImmediateClose) {
  const struct {
    const char* name;
    u64 rate; // of a relay between the transport and the server, bytes per second; 0: none
    u64 size;
    u32 timeoutMs;
  } cases[] = {
      {"directly", 0, 8 << 20, 0},
      {"at 300 kB/s", 300000, 1 << 20, 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<TcpRelay> relay;
    if (c.rate) relay.emplace(GetParam(), listener->port, c.rate);
    u32 t, s;
    ASSERT_NO_FATAL_FAILURE(Connect(&t, &s, relay ? relay->Address("tcp:") : "", c.timeoutMs));
    TalkingServer talker(server);
    server = -1; // the talker's now
    const std::string chunk(65536, 'c');
    u64 written = 0;
    while (written < c.size) {
      i64 n = Write(s, chunk);
      if (n == ZVSysErr_AGAIN) {
        ASSERT_TRUE(PumpUntilMs([&] { return Signals(s) & kWritable; }, 60000));
        continue;
      }
      ASSERT_GT(n, 0);
      written += (u64)n;
    }
    ASSERT_EQ(Call(s, ZVSysOp_HandleClose), 0);
    EXPECT_TRUE(PumpUntilMs([&] { return talker.ended || talker.reset; }, 60000));
    EXPECT_FALSE(talker.reset) << talker.received << " of " << written << " bytes arrived";
    EXPECT_EQ(talker.received, written);
    EXPECT_TRUE(WaitSignals(t, kClosed));
  }
}

// A port above 65535 reaches no port at all: the transport closes as for an unknown service,
// where the resolver would have wrapped it round to the listener's.
TEST_P(NetTcpTest, APortAboveSixteenBitsClosesTheTransportWithoutConnecting) {
  std::string address = listener->Address("tcp:");
  address.replace(address.rfind(':') + 1, std::string::npos,
                  std::to_string(listener->port + 65536));
  i64 t = Open(address);
  ASSERT_GT(t, 0);
  EXPECT_EQ(SignalsSeenUntil((u32)t, kReady | kClosed), kClosed);
  EXPECT_FALSE(listener->Readable(20)) << "a connection reached the port " << listener->port;
}

TEST_P(NetTcpTest, APeerCloseReadsAsTheEndThenClosesTheTransport) {
  u32 t, s;
  ASSERT_NO_FATAL_FAILURE(Connect(&t, &s));
  ASSERT_EQ(write(server, "bye", 3), 3);
  close(server);
  server = -1;
  ASSERT_TRUE(WaitSignals(s, kReadable));
  std::string got;
  EXPECT_EQ(Read(s, 16, &got), 3);
  EXPECT_EQ(got, "bye");
  EXPECT_EQ(RetryWhileAgain([&] { return Read(s, 16); }), 0);
  EXPECT_EQ(Signals(t), kClosed);
  EXPECT_EQ(Signals(s) & (kReadable | kWritable | kStreamEnded), kStreamEnded);
  EXPECT_EQ(Read(s, 16), 0);
  EXPECT_EQ(Write(s, "x"), ZVSysErr_CANCELED);
}

// A reset while the guest writes: CANCELED, the transport closes, and SIGPIPE does not end the
// process.
TEST_P(NetTcpTest, APeerResetDuringWritesIsCanceled) {
  u32 t, s;
  ASSERT_NO_FATAL_FAILURE(Connect(&t, &s));
  linger hard = {1, 0};
  ASSERT_EQ(setsockopt(server, SOL_SOCKET, SO_LINGER, &hard, sizeof hard), 0);
  close(server);
  server = -1;
  std::string chunk(65536, 'r');
  EXPECT_EQ(RetryWhileAgain([&] {
              i64 n;
              while ((n = Write(s, chunk)) > 0) {
              }
              return n;
            }),
            ZVSysErr_CANCELED);
  EXPECT_EQ(Signals(t), kClosed);
  EXPECT_EQ(Signals(s) & kStreamEnded, kStreamEnded);
  EXPECT_EQ(Write(s, "x"), ZVSysErr_CANCELED);
  EXPECT_EQ(Read(s, 8), 0);
}

// Closing the handle while the answer is still on its way: the answer finds the transport
// closed, connects nothing and lets go of it.
TEST_P(NetTcpTest, TheHandleClosedWhileResolving) {
  WorkerPoolHold hold;
  i64 t = Open(listener->Address("tcp:"));
  ASSERT_GT(t, 0);
  SysObject* object = Get((u32)t)->object;
  SysObjectRetain(object); // to watch the references; the last goes below
  ASSERT_EQ(Call((u32)t, ZVSysOp_HandleClose), 0);
  EXPECT_EQ(object->refCount.load(), 2); // this test's and the pending answer's
  EXPECT_EQ(object->state.load() & (kReady | kClosed), kClosed);
  hold.Release();
  EXPECT_TRUE(PumpUntil([&] { return object->refCount.load() == 1; }, 2000));
  EXPECT_FALSE(listener->Readable(20));
  SysObjectRelease(object);
}

// Login prompts waiting for a line that does not come hold none of the workers that resolve
// names: a transport opened while four of them wait resolves and connects.
TEST_F(NetTransportTest, ResolvesWhileLoginPromptsWait) {
  int input[2];
  ASSERT_EQ(pipe(input), 0);
  int savedInput = dup(0);
  ASSERT_EQ(dup2(input[0], 0), 0);
  AuthDelivery prompts[4];
  for (AuthDelivery& d : prompts)
    EXPECT_EQ(AuthRequest(RTApAuthKind_EMAIL, th, &d), 0);
  LoopbackPeer listener(AF_INET, SOCK_STREAM);
  i64 t = Open(listener.Address("tcp:"));
  ASSERT_GT(t, 0);
  EXPECT_TRUE(WaitSignals((u32)t, kReady));
  for (const AuthDelivery& d : prompts)
    EXPECT_EQ(d.calls.load(), 0);

  // The end of input cancels them one after another.
  close(input[1]);
  EXPECT_TRUE(PumpUntil(
      [&] {
        for (const AuthDelivery& d : prompts)
          if (d.calls.load() == 0) return false;
        return true;
      },
      2000));
  for (const AuthDelivery& d : prompts)
    EXPECT_EQ(AuthSummary(d, th), AuthExpected(ZVSysErr_CANCELED, nullptr));
  dup2(savedInput, 0);
  close(savedInput);
  close(input[0]);
}

// An owner that ends while its transport resolves gets no answer; the transport is let go all
// the same, and a holder elsewhere sees it closed.
TEST_F(NetTransportTest, AnOwnerThatEndsWhileResolving) {
  WorkerPoolHold hold;
  SysObject* object = nullptr;
  u32 held = 0;
  {
    PeerThread owner;
    object = OpenOnOwner(owner, "tcp:127.0.0.1:9", &held);
    ASSERT_NE(object, nullptr);
    SysObjectRetain(object); // to watch the references; the last goes below
    owner.End();
  }
  EXPECT_EQ(Signals(held), 0u);
  hold.Release();
  WorkerPoolHold::Drain();
  EXPECT_EQ(object->refCount.load(), 2); // this test's and its handle's
  EXPECT_EQ(Signals(held), kClosed);
  EXPECT_EQ(OpenStream(held, kDuplex), ZVSysErr_CANCELED);
  EXPECT_EQ(Call(held, ZVSysOp_HandleClose), 0);
  SysObjectRelease(object);
}

// An answer that reaches the owner's loop while it is not polling runs among the owner's last
// tasks when it ends: the transport fails there instead of connecting on a loop that no longer
// turns.
TEST_F(NetTransportTest, AnAnswerLeftForAnEndingOwnerFailsTheTransport) {
  LoopbackPeer listener(AF_INET, SOCK_STREAM);
  WorkerPoolHold hold;
  u32 held = 0;
  {
    PeerThread owner;
    ASSERT_NE(OpenOnOwner(owner, listener.Address("tcp:"), &held), nullptr);
    hold.Release();
    WorkerPoolHold::Drain(); // the answer waits on the owner's loop
    EXPECT_EQ(Signals(held), 0u);
    owner.End();
  }
  EXPECT_EQ(Signals(held), kClosed);
  EXPECT_FALSE(listener.Readable());
  EXPECT_EQ(Call(held, ZVSysOp_HandleClose), 0);
}

// Plain UDP, with stream flags 3 and 7 alike, on both families.
struct NetUdpTest : NetTest, ::testing::WithParamInterface<std::tuple<int, u64>> {
  std::unique_ptr<LoopbackPeer> peer;
  sockaddr_storage guest = {};
  socklen_t guestLen = 0;
  void SetUp() override {
    NetTest::SetUp();
    peer = std::make_unique<LoopbackPeer>(std::get<0>(GetParam()), SOCK_DGRAM);
  }
  void TearDown() override {
    peer.reset();
    NetTest::TearDown();
  }
  u32 OpenReady(const std::string& address, u32* transport) {
    i64 t = Open(address);
    EXPECT_GT(t, 0);
    i64 s = OpenStream((u32)t, std::get<1>(GetParam()));
    EXPECT_GT(s, 0);
    EXPECT_TRUE(WaitSignals((u32)t, kReady));
    EXPECT_TRUE(WaitSignals((u32)s, kWritable));
    *transport = (u32)t;
    return (u32)s;
  }
  std::string Receive() {
    char buf[256];
    if (!peer->Readable(10000)) return "<nothing>";
    guestLen = sizeof guest;
    ssize_t n = recvfrom(peer->fd, buf, sizeof buf, 0, (sockaddr*)&guest, &guestLen);
    return n >= 0 ? std::string(buf, (size_t)n) : "<error>";
  }
  void Send(const std::string& bytes) {
    ASSERT_EQ(sendto(peer->fd, bytes.data(), bytes.size(), 0, (sockaddr*)&guest, guestLen),
              (ssize_t)bytes.size());
  }
};

INSTANTIATE_TEST_SUITE_P(FamiliesAndFlags, NetUdpTest,
                         ::testing::Combine(::testing::Values(AF_INET, AF_INET6),
                                            ::testing::Values(3u, 7u)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param) == AF_INET ? "IPv4"
                                                                                 : "IPv6") +
                                  "Flags" + std::to_string(std::get<1>(info.param));
                         });

TEST_P(NetUdpTest, OneDatagramPerReadAndPerWrite) {
  u32 t;
  u32 s = OpenReady(peer->Address("udp:"), &t);
  EXPECT_EQ(Write(s, "one"), 3);
  const char ab[] = "ab", cd[] = "cd";
  ZVSysIoVec two[2] = {Vec(ab, 2), Vec(cd, 2)};
  EXPECT_EQ(Call(s, ZVSysOp_StreamWrite, Addr(two), 2, 0), 4);
  EXPECT_EQ(Call(s, ZVSysOp_StreamWrite, Addr(two), 0, 0), 0); // nothing is no datagram
  EXPECT_EQ(Receive(), "one");
  EXPECT_EQ(Receive(), "abcd");
  EXPECT_FALSE(peer->Readable(20));

  ASSERT_NO_FATAL_FAILURE(Send("first"));
  ASSERT_NO_FATAL_FAILURE(Send("second"));
  ASSERT_TRUE(WaitSignals(s, kReadable));
  std::string got;
  EXPECT_GT(RetryWhileAgain([&] { return Read(s, 64, &got); }), 0);
  EXPECT_EQ(got, "first");
  EXPECT_GT(RetryWhileAgain([&] { return Read(s, 64, &got); }), 0);
  EXPECT_EQ(got, "second");

  // A datagram longer than the vectors is cut to them; its rest is gone.
  ASSERT_NO_FATAL_FAILURE(Send("truncated!"));
  ASSERT_NO_FATAL_FAILURE(Send("next"));
  char a[3], b[2];
  ZVSysIoVec split[2] = {Vec(a, 3), Vec(b, 2)};
  EXPECT_EQ(RetryWhileAgain([&] { return Call(s, ZVSysOp_StreamRead, Addr(split), 2, 0); }), 5);
  EXPECT_EQ(std::string(a, 3) + std::string(b, 2), "trunc");
  EXPECT_GT(RetryWhileAgain([&] { return Read(s, 64, &got); }), 0);
  EXPECT_EQ(got, "next");

  // No room: 0, and the datagram stays for the next read.
  ASSERT_NO_FATAL_FAILURE(Send("kept"));
  ASSERT_TRUE(WaitSignals(s, kReadable));
  ZVSysIoVec none[2] = {Vec(a, 0), Vec(b, 0)};
  EXPECT_EQ(Call(s, ZVSysOp_StreamRead, Addr(none), 2, 0), 0);
  EXPECT_EQ(Call(s, ZVSysOp_StreamRead, Addr(none), 0, 0), 0);
  EXPECT_EQ(Read(s, 64, &got), 4);
  EXPECT_EQ(got, "kept");
  EXPECT_EQ(Read(s, 64), ZVSysErr_AGAIN);
  EXPECT_EQ(Signals(t), kReady);
}

// A ready transport without a stream leaves its owner's loop idle; a stream attached later
// hears of the socket's readiness all the same.
TEST_P(NetUdpTest, AStreamAttachedAfterReady) {
  i64 t = Open(peer->Address("udp:"));
  ASSERT_GT(t, 0);
  ASSERT_TRUE(WaitSignals((u32)t, kReady));
  // Returns at its deadline: no watcher fires over and over.
  alignas(8) u8 buf[256];
  EXPECT_EQ(Call(0, ZVSysOp_EventPoll, Addr(buf), sizeof buf, SysClockMonotonic() + 20'000'000), 0);
  i64 s = OpenStream((u32)t, std::get<1>(GetParam()));
  ASSERT_GT(s, 0);
  EXPECT_EQ(Signals((u32)s) & (kWritable | kStreamEnded), kWritable);
  EXPECT_EQ(Write((u32)s, "hello"), 5);
  EXPECT_EQ(Receive(), "hello");
  ASSERT_NO_FATAL_FAILURE(Send("back"));
  ASSERT_TRUE(WaitSignals((u32)s, kReadable));
  std::string got;
  EXPECT_EQ(Read((u32)s, 16, &got), 4);
  EXPECT_EQ(got, "back");
}

// The refusal of a send to a closed port comes back to a later read.
TEST_P(NetUdpTest, ASendToAClosedPortIsCanceledOnTheNextRead) {
  int family = std::get<0>(GetParam());
  std::string address = std::string("udp:") + (family == AF_INET6 ? "[::1]" : "127.0.0.1") + ":" +
                        std::to_string(ClosedPort(family, SOCK_DGRAM));
  u32 t;
  u32 s = OpenReady(address, &t);
  EXPECT_EQ(Write(s, "anyone?"), 7);
  EXPECT_EQ(RetryWhileAgain([&] { return Read(s, 64); }), ZVSysErr_CANCELED);
  EXPECT_EQ(Signals(t), kClosed);
  EXPECT_EQ(Signals(s) & kStreamEnded, kStreamEnded);
  EXPECT_EQ(Write(s, "x"), ZVSysErr_CANCELED);
  EXPECT_EQ(Read(s, 64), 0);
}

// The flags of a stream (NetTransportOpenStream) by transport kind, while every transport still
// resolves: a stream the kind takes is attached; a refused one leaves no handle.
TEST_F(NetTransportTest, StreamFlagsTable) {
  const std::string h3 = "h3";
  struct Case {
    const char* transport;
    u64 flags;
    i64 want; // 0: a stream
  };
  const Case cases[] = {
      {"tcp", 3, 0},
      {"tcp", 0, ZVSysErr_INVALID},
      {"tcp", 1, ZVSysErr_NOT_SUPPORTED},
      {"tcp", 2, ZVSysErr_NOT_SUPPORTED},
      {"tcp", 4, ZVSysErr_INVALID},
      {"tcp", 7, ZVSysErr_NOT_SUPPORTED},
      {"tcp", 8, ZVSysErr_INVALID},
      {"tcp", (1ull << 32) | 3, ZVSysErr_INVALID},
      {"udp", 3, 0},
      {"udp", 7, 0},
      {"udp", 1, ZVSysErr_NOT_SUPPORTED},
      {"udp", 2, ZVSysErr_NOT_SUPPORTED},
      {"udp", 5, ZVSysErr_NOT_SUPPORTED},
      {"udp", 6, ZVSysErr_NOT_SUPPORTED},
      {"udp", 15, ZVSysErr_INVALID},
      {"quic", 2, 0},
      {"quic", 3, 0},
      {"quic", 6, 0},
      {"quic", 7, 0},
      {"quic", 1, ZVSysErr_NOT_SUPPORTED},
      {"quic", 5, ZVSysErr_NOT_SUPPORTED},
      {"quic", 4, ZVSysErr_INVALID},
      {"quic", 0, ZVSysErr_INVALID},
      {"quic", 8, ZVSysErr_INVALID},
  };
  WorkerPoolHold hold;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.transport) + " flags " + std::to_string(c.flags));
    std::string address = std::string(c.transport) + ":127.0.0.1:9";
    i64 t = Open(address, Options(0, &h3));
    ASSERT_GT(t, 0);
    i64 s = OpenStream((u32)t, c.flags);
    if (c.want != 0) {
      EXPECT_EQ(s, c.want);
      EXPECT_EQ(HandleCount(SysObjectType_SysStream), 0);
    } else {
      EXPECT_GT(s, 0);
      EXPECT_EQ(Signals((u32)s), 0u); // attached, not open
      EXPECT_EQ(Write((u32)s, "x"), ZVSysErr_AGAIN);
      EXPECT_EQ(Call((u32)s, ZVSysOp_HandleClose), 0);
    }
    EXPECT_EQ(Call((u32)t, ZVSysOp_HandleClose), 0);
  }

  // QUIC takes any number of byte streams and one datagram stream.
  i64 quic = Open("quic:127.0.0.1:443", Options(0, &h3));
  ASSERT_GT(quic, 0);
  EXPECT_GT(OpenStream((u32)quic, 3), 0);
  EXPECT_GT(OpenStream((u32)quic, 6), 0);
  EXPECT_GT(OpenStream((u32)quic, 2), 0);
  EXPECT_EQ(OpenStream((u32)quic, 7), ZVSysErr_NOT_SUPPORTED);
  EXPECT_EQ(OpenStream((u32)quic, 6), ZVSysErr_NOT_SUPPORTED);
  EXPECT_GT(OpenStream((u32)quic, 3), 0);
  EXPECT_GT(OpenStream((u32)quic, 3), 0);
  EXPECT_EQ(HandleCount(SysObjectType_SysStream), 5);
  // Closing the transport ends its streams.
  EXPECT_EQ(Call((u32)quic, ZVSysOp_HandleClose), 0);
  EXPECT_EQ(HandleCount(SysObjectType_SysStream), 5);
}

// A transport that has failed takes no stream, and its stream writes nothing.
TEST_F(NetTransportTest, AFailedTransportCancelsItsStreams) {
  const std::string h3 = "h3";
  const std::string cases[] = {
      "tcp:127.0.0.1:" + std::to_string(ClosedPort(AF_INET, SOCK_STREAM)),
      "quic:127.0.0.1:443",
  };
  for (const std::string& address : cases) {
    SCOPED_TRACE(address);
    i64 t = Open(address, Options(0, &h3));
    ASSERT_GT(t, 0);
    i64 s = OpenStream((u32)t, kDuplex);
    ASSERT_GT(s, 0);
    ASSERT_TRUE(WaitSignals((u32)t, kClosed));
    EXPECT_EQ(Signals((u32)t), kClosed);
    EXPECT_EQ(Signals((u32)s) & (kReadable | kWritable | kStreamEnded), kStreamEnded);
    EXPECT_EQ(Write((u32)s, "x"), ZVSysErr_CANCELED);
    EXPECT_EQ(Read((u32)s, 8), 0);
    EXPECT_EQ(OpenStream((u32)t, kDuplex), ZVSysErr_CANCELED);
    EXPECT_EQ(OpenStream((u32)t, 6),
              address[0] == 'q' ? ZVSysErr_CANCELED : ZVSysErr_NOT_SUPPORTED);
    EXPECT_EQ(Call((u32)s, ZVSysOp_HandleClose), 0);
    EXPECT_EQ(Call((u32)t, ZVSysOp_HandleClose), 0);
  }
}

// A closed connection waits for its peer while the peer takes what it is owed at least once a
// stall time, however slowly; it ends when the peer has taken it all, when it takes nothing for a
// stall time, or at the bound. Steps: milliseconds since the wait began, what is owed and what
// the peer has acknowledged then, and whether the wait goes on.
TEST(NetLingerWaitTest, TheWaitLastsWhileThePeerTakesBytes) {
  constexpr u64 kMsNs = 1'000'000, kStall = 1000 * kMsNs;
  struct Step {
    u64 ms, owed, acked;
    bool goesOn;
  };
  const struct {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"a slow peer takes a little every stall time",
       {{900, 990, 0, true}, {1800, 980, 0, true}, {2700, 970, 0, true}, {3600, 1, 0, true}}},
      {"a peer that takes nothing stalls",
       {{500, 1000, 0, true}, {999, 1000, 0, true}, {1000, 1000, 0, false}}},
      {"a peer that stalls after taking some",
       {{400, 500, 0, true}, {1399, 500, 0, true}, {1400, 500, 0, false}}},
      {"owed rising again is no progress",
       {{500, 1200, 0, true}, {900, 1000, 0, true}, {1000, 1000, 0, false}}},
      {"acknowledgements while the owed stays are progress",
       {{900, 1000, 8192, true},
        {1800, 1000, 16384, true},
        {2700, 1000, 16384, true},
        {2800, 1000, 16384, false}}},
      {"nothing owed ends the wait at once", {{10, 0, 8192, false}}},
      {"the bound ends even a peer that keeps taking",
       {{kNetLingerMaxNs / kMsNs - 500, 2, 0, true}, {kNetLingerMaxNs / kMsNs, 1, 0, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    constexpr u64 kStart = 1'000'000'000'000ull;
    NetLingerWait wait;
    NetLingerWaitStart(&wait, 1000, 0, kStart);
    EXPECT_EQ(NetLingerWaitNextLook(&wait, kStall), kStart + kStall);
    for (const Step& step : c.steps) {
      SCOPED_TRACE(step.ms);
      u64 now = kStart + step.ms * kMsNs;
      EXPECT_EQ(NetLingerWaitGoesOn(&wait, step.owed, step.acked, now, kStall), step.goesOn);
      if (step.goesOn) {
        u64 look = NetLingerWaitNextLook(&wait, kStall);
        EXPECT_GT(look, now);
        EXPECT_LE(look, kStart + kNetLingerMaxNs);
      }
    }
  }
}

// Keep-alive (NetTransportSetKeepAlive) is for QUIC; the stream and keep-alive calls need WRITE on
// the handle.
TEST_F(NetTransportTest, KeepAliveAndRights) {
  const std::string h3 = "h3";
  struct Case {
    const char* address;
    u64 interval;
    i64 want;
  };
  const Case cases[] = {
      {"tcp:127.0.0.1:9", 0, 0},
      {"tcp:127.0.0.1:9", 1, ZVSysErr_NOT_SUPPORTED},
      {"udp:127.0.0.1:9", 0, 0},
      {"udp:127.0.0.1:9", 1'000'000'000, ZVSysErr_NOT_SUPPORTED},
      {"quic:127.0.0.1:443", 0, 0},
      {"quic:127.0.0.1:443", 1, 0},
      {"quic:127.0.0.1:443", 15'000'000'000, 0},
      {"quic:127.0.0.1:443", ~0ull, 0},
  };
  WorkerPoolHold hold;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.address) + " " + std::to_string(c.interval));
    i64 t = Open(c.address, Options(0, &h3));
    ASSERT_GT(t, 0);
    EXPECT_EQ(Call((u32)t, ZVSysOp_NetTransportSetKeepAlive, c.interval), c.want);
    i64 readOnly = Call((u32)t, ZVSysOp_HandleDuplicate, ZVSysRight_READ | ZVSysRight_OBSERVE);
    ASSERT_GT(readOnly, 0);
    EXPECT_EQ(Call((u32)readOnly, ZVSysOp_NetTransportSetKeepAlive, 0), ZVSysErr_ACCESS_DENIED);
    EXPECT_EQ(OpenStream((u32)readOnly, kDuplex), ZVSysErr_ACCESS_DENIED);
    EXPECT_EQ(HandleCount(SysObjectType_SysStream), 0);
    EXPECT_EQ(Call((u32)readOnly, ZVSysOp_HandleClose), 0);
    EXPECT_EQ(Call((u32)t, ZVSysOp_HandleClose), 0);
  }
}

} // namespace
