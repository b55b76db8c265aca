// QUIC transports against the Go test peer: the echo on both families, the QUIC ids streams get,
// streams the peer opens, a peer that sends ahead of the reads, datagrams, a peer that resets or
// stops one stream, the end of a stream, refused certificates, keep-alive and idle time-outs, a
// peer that restarts, and streams used from a thread other than the owner.
#include "quic_peer.h"
#include "test_certs.h"
#include "peer_thread.h"
#include "net_support.h"
#include "objects/net_transport.h"
#include "thread_message.h"

#include <glob.h>
#include <stdlib.h>

#include <set>
#include <string>
#include <vector>

using namespace zv;

namespace {

constexpr u32 kReady = ZVSysNetTransportSignal_READY, kClosed = ZVSysNetTransportSignal_CLOSED;
constexpr u32 kReadable = ZVSysStreamSignal_READABLE, kWritable = ZVSysStreamSignal_WRITABLE;
constexpr u32 kWriteClosed = ZVSysStreamSignal_WRITE_CLOSED;
constexpr u32 kReadClosed = ZVSysStreamSignal_READ_CLOSED;
constexpr u32 kStreamEnded = kWriteClosed | kReadClosed;
constexpr u32 kStreamSignals = kReadable | kWritable | kStreamEnded;
constexpr u64 kDuplex = ZVSysNetTransportStreamFlag_READ | ZVSysNetTransportStreamFlag_WRITE;
constexpr u64 kSendOnly = ZVSysNetTransportStreamFlag_WRITE;
constexpr u64 kDatagrams = kDuplex | ZVSysNetTransportStreamFlag_DATAGRAM;
constexpr u64 kMs = 1'000'000;

std::string Pattern(size_t n) {
  std::vector<u8> bytes = QuicPeerPattern(n);
  return std::string(bytes.begin(), bytes.end());
}

std::string Repeat(const std::string& part, size_t times) {
  std::string s;
  for (size_t i = 0; i < times; i++)
    s += part;
  return s;
}

std::string Digest(const std::string& bytes) {
  return QuicPeerDigest(bytes.data(), bytes.size());
}

// What the peer logs when the client's side of a stream ends cleanly after bytes.
std::string FinLine(u64 id, const std::string& bytes) {
  return "stream " + std::to_string(id) + " fin " + std::to_string(bytes.size()) + " " +
         Digest(bytes);
}

// The temporary root-certificate files a QUIC transport writes while it makes its engine.
std::set<std::string> CertFiles() {
  std::set<std::string> out;
  glob_t g = {};
  if (glob("/tmp/zv-nettransport-cert-*", 0, nullptr, &g) == 0) {
    for (size_t i = 0; i < g.gl_pathc; i++)
      out.insert(g.gl_pathv[i]);
  }
  globfree(&g);
  return out;
}

// True when no file that was not there before stays: other processes' files come and go within
// an open, a leaked one stays.
bool NoCertFileLeft(const std::set<std::string>& before) {
  return WaitFor([&] {
    for (const std::string& f : CertFiles())
      if (!before.count(f)) return false;
    return true;
  });
}

// Sets an environment variable for its lifetime.
struct ScopedEnv {
  std::string name;
  ScopedEnv(const char* name, const std::string& value) : name(name) {
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() { unsetenv(name.c_str()); }
};

// How a test reaches the peer: the options' time-out, server name and root certificates.
struct QuicSetup {
  u32 timeoutMs = 0;
  std::string serverName; // empty: the host
  std::string roots;      // PEM text; empty: none in the options
};

struct QuicTransportTest : NetTest {
  const TestCerts& certs = TestCertsGet();
  const std::string alpn = "zv.ap";
  QuicPeer peer;
  std::string listen = "127.0.0.1";

  void SetUp() override {
    NetTest::SetUp();
    unsetenv("ZV_QUIC_TEST_ROOT_CERT"); // only the cases that want it set it
  }
  bool StartPeer(std::vector<std::string> extra = {}) {
    QuicPeerConfig config;
    config.listen = listen;
    config.cert = certs.server;
    config.key = certs.serverKey;
    config.extra = std::move(extra);
    return peer.Start(config);
  }
  QuicSetup Trusted(u32 timeoutMs = 0) { return {timeoutMs, "", certs.caPem}; }
  // Opens a transport to the peer through the network handle network of the calling thread
  // (default: the test thread's).
  i64 OpenQuic(const QuicSetup& setup, u32 network = 0) {
    ZVSysNetTransportOptions o = Options(0, &alpn);
    o.timeoutMs = setup.timeoutMs;
    if (!setup.serverName.empty()) {
      o.serverName = Addr(setup.serverName.data());
      o.serverNameLen = (u32)setup.serverName.size();
    }
    if (!setup.roots.empty()) {
      o.rootCerts = Addr(setup.roots.data());
      o.rootCertsLen = (u32)setup.roots.size();
    }
    std::string address =
        "quic:" + (listen == "::1" ? "[::1]" : listen) + ":" + std::to_string(peer.Port());
    return Call(network ? network : net, ZVSysOp_NetTransportOpen, Addr(address.data()),
                address.size(), Addr(&o), sizeof o);
  }
  // A ready transport to the peer and one open stream of those flags.
  void Connect(const QuicSetup& setup, u32* transport, u32* stream, u64 flags = kDuplex) {
    i64 t = OpenQuic(setup);
    ASSERT_GT(t, 0);
    i64 s = OpenStream((u32)t, flags);
    ASSERT_GT(s, 0);
    PumpUntil([&] { return Signals((u32)t) & (kReady | kClosed); }, 2000);
    ASSERT_EQ(Signals((u32)t), kReady);
    ASSERT_TRUE(WaitSignals((u32)s, kWritable));
    *transport = (u32)t;
    *stream = (u32)s;
  }
  // Writes the bytes and reads them back from the echoing peer.
  std::string Echo(u32 s, const std::string& bytes) {
    if (Write(s, bytes) != (i64)bytes.size()) return "<write failed>";
    return ReadBytes(s, bytes.size());
  }
  // The peer's first line beginning with prefix (after line index from), turning this thread's
  // run loop (the owner's) while it waits; "" at the deadline.
  std::string PeerLine(const std::string& prefix, size_t from = 0) {
    std::string line;
    PumpUntilMs([&] { return !(line = peer.WaitLine(prefix, 0, from)).empty(); }, 10000);
    return line;
  }
  // Turns the run loop for ms milliseconds or until t closes; the milliseconds that passed.
  u64 TurnWhileOpen(u32 t, u64 ms) {
    u64 start = SysClockMonotonic(), deadline = start + ms * kMs;
    alignas(8) u8 buf[1024];
    while (!(Signals(t) & kClosed) && SysClockMonotonic() < deadline)
      Call(0, ZVSysOp_EventPoll, Addr(buf), sizeof buf, deadline);
    return (SysClockMonotonic() - start) / kMs;
  }
};

// The echo on both families, with the server name and the roots from each source; the peer sees
// the offered protocol, the name as SNI (none for an address), every byte, the stream's end, and
// the connection's close.
struct EchoCase {
  const char* name;
  const char* listen;
  const char* serverName; // "": the host
  bool rootsFromEnvironment;
  const char* hello; // the peer's line for the ClientHello
};

const EchoCase kEchoCases[] = {
    {"IPv4", "127.0.0.1", "", false, "hello sni= alpn=zv.ap"},
    {"IPv6", "::1", "", false, "hello sni= alpn=zv.ap"},
    {"NamedFromTheEnvironment", "127.0.0.1", "localhost", true, "hello sni=localhost alpn=zv.ap"},
};

struct QuicEchoTest : QuicTransportTest, ::testing::WithParamInterface<EchoCase> {};

INSTANTIATE_TEST_SUITE_P(Cases, QuicEchoTest, ::testing::ValuesIn(kEchoCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(QuicEchoTest, EchoesAStreamAndEndsIt) {
  const EchoCase& c = GetParam();
  listen = c.listen;
  ASSERT_TRUE(StartPeer());
  std::set<std::string> before = CertFiles();
  QuicSetup setup = Trusted();
  setup.serverName = c.serverName;
  std::unique_ptr<ScopedEnv> env;
  if (c.rootsFromEnvironment) {
    env = std::make_unique<ScopedEnv>("ZV_QUIC_TEST_ROOT_CERT", certs.ca);
    setup.roots.clear();
  }
  i64 t = OpenQuic(setup);
  ASSERT_GT(t, 0);
  i64 s = OpenStream((u32)t, kDuplex);
  ASSERT_GT(s, 0);
  EXPECT_EQ(Write((u32)s, "early"), ZVSysErr_AGAIN); // opens once the handshake is done
  EXPECT_EQ(SignalsSeenUntil((u32)t, kReady) & (kReady | kClosed), kReady);
  EXPECT_TRUE(WaitSignals((u32)s, kWritable));
  EXPECT_EQ(Signals((u32)s) & kStreamEnded, 0u);
  EXPECT_EQ(peer.WaitLine("hello "), c.hello);
  EXPECT_TRUE(NoCertFileLeft(before));

  std::string bytes = QuicPeerTestBytes(100000, 1);
  EXPECT_TRUE(Echo((u32)s, "hello quic") == "hello quic");
  EXPECT_TRUE(Echo((u32)s, bytes) == bytes);
  ZVSysStreamStats stats;
  ASSERT_EQ(Call((u32)s, ZVSysOp_StreamStatsRead, Addr(&stats), sizeof stats, 0), 0);
  EXPECT_EQ(stats.received, 10 + bytes.size());
  EXPECT_EQ(stats.read, 10 + bytes.size());

  ASSERT_EQ(Call((u32)s, ZVSysOp_HandleClose), 0);
  EXPECT_EQ(PeerLine("stream 0 fin"), FinLine(0, "hello quic" + bytes));
  EXPECT_EQ(Signals((u32)t), kReady); // the connection outlives its stream
  ASSERT_EQ(Call((u32)t, ZVSysOp_HandleClose), 0);
  // The close goes out once the peer has answered the stream's end, from this thread's run loop.
  EXPECT_EQ(PeerLine("conn closed"), "conn closed app 0");
}

// Byte streams take the client's QUIC ids in the order they were opened, whichever writes first:
// two bidirectional ones 0 and 4, a send-only one the unidirectional 2, which cannot read.
TEST_F(QuicTransportTest, StreamsTakeIdsInOpenOrder) {
  ASSERT_TRUE(StartPeer());
  u32 t, a;
  ASSERT_NO_FATAL_FAILURE(Connect(Trusted(), &t, &a));
  i64 b = OpenStream(t, kDuplex);
  ASSERT_GT(b, 0);
  i64 u = OpenStream(t, kSendOnly);
  ASSERT_GT(u, 0);
  EXPECT_EQ(Signals((u32)b) & kStreamSignals, kWritable);
  EXPECT_EQ(Signals((u32)u) & kStreamSignals, kWritable | kReadClosed);
  EXPECT_EQ(Read((u32)u, 8), ZVSysErr_NOT_SUPPORTED);

  EXPECT_EQ(Echo((u32)b, "second"), "second");
  EXPECT_EQ(Echo(a, "first"), "first");
  EXPECT_EQ(Write((u32)u, "one way"), 7);
  for (u32 h : {a, (u32)b, (u32)u})
    ASSERT_EQ(Call(h, ZVSysOp_HandleClose), 0);
  EXPECT_EQ(PeerLine("stream 0 fin"), FinLine(0, "first"));
  EXPECT_EQ(PeerLine("stream 4 fin"), FinLine(4, "second"));
  EXPECT_EQ(PeerLine("stream 2 fin"), FinLine(2, "one way"));
  EXPECT_EQ(peer.WaitLine("stream 0 open"), "stream 0 open bidi");
  EXPECT_EQ(peer.WaitLine("stream 4 open"), "stream 4 open bidi");
  EXPECT_EQ(peer.WaitLine("stream 2 open"), "stream 2 open uni");
  EXPECT_EQ(Signals(t), kReady);
}

// Data on streams the peer opens reaches no stream of the guest's, and the transport goes on.
TEST_F(QuicTransportTest, StreamsThePeerOpensAreDropped) {
  ASSERT_TRUE(StartPeer());
  u32 t, s;
  ASSERT_NO_FATAL_FAILURE(Connect(Trusted(), &t, &s));
  EXPECT_EQ(Echo(s, "before"), "before");
  peer.Command("open bidi 3000");
  peer.Command("open uni 3000");
  EXPECT_EQ(peer.WaitLine("opened 1"), "opened 1");
  EXPECT_EQ(peer.WaitLine("opened 3"), "opened 3");
  EXPECT_GE(TurnWhileOpen(t, 300), 300u); // time for their bytes to come
  peer.Command("send 0 5");
  EXPECT_EQ(ReadBytes(s, 5), Pattern(5));
  EXPECT_EQ(Echo(s, "after"), "after");
  EXPECT_EQ(Read(s, 64), ZVSysErr_AGAIN);
  ZVSysStreamStats stats;
  ASSERT_EQ(Call(s, ZVSysOp_StreamStatsRead, Addr(&stats), sizeof stats, 0), 0);
  EXPECT_EQ(stats.received, 16u);
  EXPECT_EQ(Signals(t), kReady);
}

// A peer that sends far more than the guest reads gets no further than the stream's window ahead
// of the reads: the stream holds no more, the transport stays, and as the guest reads the rest
// comes, byte for byte.
TEST_F(QuicTransportTest, APeerSendsNoFurtherAheadOfTheReadsThanTheWindow) {
  ASSERT_TRUE(StartPeer({"-mode", "discard"}));
  u32 t, s;
  ASSERT_NO_FATAL_FAILURE(Connect(Trusted(), &t, &s));
  ASSERT_EQ(Write(s, "x"), 1);
  ASSERT_EQ(PeerLine("stream 0 open"), "stream 0 open bidi");
  constexpr size_t kFlood = 8 << 20;
  peer.Command("send 0 " + std::to_string(kFlood));
  ASSERT_TRUE(PumpUntilMs([&] { return Unread(s) >= kRTQuicStreamWindow; }, 10000));
  EXPECT_FALSE(PumpUntilMs([&] { return Unread(s) > kRTQuicStreamWindow; }, 500))
      << Unread(s) << " bytes unread";
  EXPECT_EQ(Signals(t), kReady);
  u64 most;
  std::string got = ReadBytesNotingUnread(s, kFlood, &most);
  EXPECT_EQ(got.size(), kFlood);
  EXPECT_TRUE(got == Pattern(kFlood));
  EXPECT_LE(most, kRTQuicStreamWindow);
}

// Streams closed with their window full of unread bytes, while the peer still sends on them,
// hand the connection's credit back: eight of them take more than the connection's window, and
// a later stream still gets its bytes.
TEST_F(QuicTransportTest, StreamsClosedUnreadLeaveTheConnectionItsWindow) {
  ASSERT_TRUE(StartPeer({"-mode", "discard"}));
  u32 t, first;
  ASSERT_NO_FATAL_FAILURE(Connect(Trusted(), &t, &first));
  u32 s = first;
  for (u64 id = 0; id < 8 * 4; id += 4) {
    SCOPED_TRACE(id);
    if (id != 0) {
      i64 next = OpenStream(t, kDuplex);
      ASSERT_GT(next, 0);
      ASSERT_TRUE(WaitSignals((u32)next, kWritable));
      s = (u32)next;
    }
    ASSERT_EQ(Write(s, "x"), 1);
    std::string open = "stream " + std::to_string(id) + " open";
    ASSERT_EQ(PeerLine(open), open + " bidi");
    peer.Command("send " + std::to_string(id) + " 400000");
    ASSERT_TRUE(PumpUntilMs([&] { return Unread(s) >= kRTQuicStreamWindow; }, 10000))
        << Unread(s) << " bytes unread";
    ASSERT_EQ(Call(s, ZVSysOp_HandleClose), 0);
  }
  i64 last = OpenStream(t, kDuplex);
  ASSERT_GT(last, 0);
  ASSERT_TRUE(WaitSignals((u32)last, kWritable));
  ASSERT_EQ(Write((u32)last, "x"), 1);
  ASSERT_EQ(PeerLine("stream 32 open"), "stream 32 open bidi");
  peer.Command("send 32 1000");
  EXPECT_EQ(ReadBytes((u32)last, 1000), Pattern(1000));
  EXPECT_EQ(Signals(t), kReady);
}

// A datagram stream reads one DATAGRAM frame per read, keeps a frame that does not fit, sends
// one frame per write, and drops none but those that came before it existed. A frame above what
// the peer takes fails the transport.
TEST_F(QuicTransportTest, DatagramsOnePerReadAndPerWrite) {
  ASSERT_TRUE(StartPeer({"-datagram-echo"}));
  u32 t, s;
  ASSERT_NO_FATAL_FAILURE(Connect(Trusted(), &t, &s));
  EXPECT_EQ(Echo(s, "x"), "x"); // the peer knows the stream
  // No readable datagram stream yet: dropped. The stream's bytes after it order the two.
  peer.Command("datagram 10");
  peer.Command("send 0 1");
  EXPECT_EQ(ReadBytes(s, 1), Pattern(1));

  i64 d = OpenStream(t, kDatagrams);
  ASSERT_GT(d, 0);
  EXPECT_EQ(Signals((u32)d) & kStreamSignals, kWritable);
  peer.Command("datagram 30");
  peer.Command("datagram 40");
  ASSERT_TRUE(WaitSignals((u32)d, kReadable));
  EXPECT_EQ(Read((u32)d, 29), ZVSysErr_BUFFER_TOO_SMALL);
  std::string got;
  EXPECT_EQ(RetryWhileAgain([&] { return Read((u32)d, 100, &got); }), 30);
  EXPECT_EQ(got, Pattern(30));
  EXPECT_EQ(RetryWhileAgain([&] { return Read((u32)d, 100, &got); }), 40);
  EXPECT_EQ(got, Pattern(40));
  EXPECT_EQ(Read((u32)d, 100), ZVSysErr_AGAIN);
  EXPECT_EQ(Signals((u32)d) & kReadable, 0u);

  // The peer echoes each frame it gets.
  EXPECT_EQ(Write((u32)d, "abc"), 3);
  EXPECT_EQ(PeerLine("datagram 3 "), "datagram 3 " + Digest("abc"));
  EXPECT_EQ(RetryWhileAgain([&] { return Read((u32)d, 100, &got); }), 3);
  EXPECT_EQ(got, "abc");
  const char ab[] = "ab", cd[] = "cd";
  ZVSysIoVec two[2] = {Vec(ab, 2), Vec(cd, 2)};
  EXPECT_EQ(Call((u32)d, ZVSysOp_StreamWrite, Addr(two), 2, 0), 4);
  EXPECT_EQ(PeerLine("datagram 4 "), "datagram 4 " + Digest("abcd"));
  EXPECT_EQ(RetryWhileAgain([&] { return Read((u32)d, 100, &got); }), 4);
  EXPECT_EQ(got, "abcd");
  std::string frame = QuicPeerTestBytes(1000, 2);
  EXPECT_EQ(Write((u32)d, frame), 1000);
  EXPECT_EQ(RetryWhileAgain([&] { return Read((u32)d, 2000, &got); }), 1000);
  EXPECT_TRUE(got == frame);

  EXPECT_EQ(Write((u32)d, QuicPeerTestBytes(1221, 3)), ZVSysErr_IO_ERR);
  EXPECT_EQ(Signals(t), kClosed);
  EXPECT_EQ(Signals((u32)d) & kStreamSignals, kStreamEnded);
  EXPECT_EQ(Signals(s) & kStreamSignals, kStreamEnded);
  EXPECT_EQ(Write(s, "x"), ZVSysErr_CANCELED);
}

// A peer that sends datagrams far faster than the guest reads them: the datagram stream holds a
// window of them and drops the rest, as the network may, and the process grows by no more than
// that. Once read, the stream takes datagrams again.
TEST_F(QuicTransportTest, DatagramsPastTheWindowAreDropped) {
  ASSERT_TRUE(StartPeer());
  u32 t, s;
  ASSERT_NO_FATAL_FAILURE(Connect(Trusted(), &t, &s));
  EXPECT_EQ(Echo(s, "x"), "x"); // the peer knows the stream
  i64 d = OpenStream(t, kDatagrams);
  ASSERT_GT(d, 0);
  const u64 residentBefore = ResidentBytes();
  constexpr int kCount = 2000;
  constexpr u64 kSize = 1100;
  // From a thread of their own: the peer sends no more than its congestion window before this
  // thread's run loop acknowledges, and takes no command meanwhile.
  std::thread commands([&] {
    for (int i = 0; i < kCount; i++)
      peer.Command("datagram " + std::to_string(kSize));
    // The peer takes its commands in order: this byte goes out after the last datagram.
    peer.Command("send 0 1");
  });
  u64 most = 0;
  std::string marker;
  bool marked = PumpUntilMs(
      [&] {
        most = std::max(most, Buffered((u32)d));
        return Read(s, 1, &marker) == 1;
      },
      60000);
  commands.join();
  ASSERT_TRUE(marked);
  most = std::max(most, Buffered((u32)d));
  EXPECT_LE(most, kNetTransportReceiveWindow);
  u64 residentAfter = ResidentBytes();
  EXPECT_LT(residentAfter > residentBefore ? residentAfter - residentBefore : 0, 32u << 20);

  u64 records = 0;
  std::string got;
  for (; Read((u32)d, 2 * kSize, &got) == (i64)kSize; records++)
    ASSERT_TRUE(got == Pattern(kSize)) << "datagram " << records;
  EXPECT_GT(records, 0u);
  EXPECT_LE(records * (kSize + sizeof(u32)), kNetTransportReceiveWindow);
  EXPECT_EQ(Signals(t), kReady);
  peer.Command("datagram 30");
  EXPECT_EQ(RetryWhileAgain([&] { return Read((u32)d, 100, &got); }), 30);
  EXPECT_EQ(got, Pattern(30));
}

// A peer that resets its side of one stream, or asks to stop sending on it, ends that stream
// only: the other stream and the transport go on. A stop is learnt when the stream next sends.
TEST_F(QuicTransportTest, APeerResetOrStopEndsOneStream) {
  struct Case {
    const char* command;
    bool sendAfter;
  };
  const Case cases[] = {{"reset 0 7", false}, {"stop 0 9", true}};
  ASSERT_TRUE(StartPeer());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    u32 t, a;
    ASSERT_NO_FATAL_FAILURE(Connect(Trusted(), &t, &a));
    i64 b = OpenStream(t, kDuplex);
    ASSERT_GT(b, 0);
    EXPECT_EQ(Echo(a, "a"), "a");
    EXPECT_EQ(Echo((u32)b, "b"), "b");
    peer.Command(c.command);
    EXPECT_TRUE(PumpUntil(
        [&] {
          if (c.sendAfter) Write(a, "more"); // taken until the stop is known, then refused
          return (Signals(a) & kStreamEnded) == kStreamEnded;
        },
        2000));
    EXPECT_EQ(Signals(a) & kStreamSignals, kStreamEnded);
    EXPECT_EQ(Write(a, "x"), ZVSysErr_CANCELED);
    // What came before the end stays readable: echoes of what was sent after the command.
    std::string rest, part;
    i64 n;
    while ((n = Read(a, 64, &part)) > 0)
      rest += part;
    EXPECT_EQ(n, 0);
    EXPECT_EQ(rest, c.sendAfter ? Repeat("more", rest.size() / 4) : "");
    EXPECT_EQ(Echo((u32)b, "still"), "still");
    EXPECT_EQ(Signals(t), kReady);
    EXPECT_EQ(Call(t, ZVSysOp_HandleClose), 0);
    EXPECT_EQ(Signals((u32)b) & kStreamSignals, kStreamEnded);
  }
}

// Certificates the transport must refuse: the handshake fails, the transport closes without
// having been ready, its stream ends, and no temporary root file is left.
TEST_F(QuicTransportTest, RefusedCertificatesCloseWithoutReady) {
  ASSERT_TRUE(StartPeer());
  struct Case {
    const char* name;
    QuicSetup setup;
  };
  const Case cases[] = {
      {"roots of another CA", {0, "", test_certs::ReadText(certs.otherCa)}},
      {"a name the certificate lacks", {0, "other.invalid", certs.caPem}},
      {"roots that are no PEM", {0, "", "not a certificate"}},
      {"the system's roots", {0, "", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::set<std::string> before = CertFiles();
    i64 t = OpenQuic(c.setup);
    ASSERT_GT(t, 0);
    i64 s = OpenStream((u32)t, kDuplex);
    ASSERT_GT(s, 0);
    EXPECT_EQ(SignalsSeenUntil((u32)t, kClosed), kClosed);
    EXPECT_EQ(Signals((u32)s) & kStreamSignals, kStreamEnded);
    EXPECT_EQ(Write((u32)s, "x"), ZVSysErr_CANCELED);
    EXPECT_TRUE(NoCertFileLeft(before));
    EXPECT_EQ(Call((u32)t, ZVSysOp_HandleClose), 0);
  }
  for (const std::string& line : peer.Lines())
    EXPECT_NE(line, "conn open");
}

// A peer that restarts on its port has forgotten the connection and answers the next packet
// with a stateless reset: the transport closes, what had arrived can still be read, then the end.
TEST_F(QuicTransportTest, APeerThatRestartsClosesTheTransport) {
  ASSERT_TRUE(StartPeer());
  u32 t, s;
  ASSERT_NO_FATAL_FAILURE(Connect(Trusted(), &t, &s));
  EXPECT_EQ(Write(s, "kept"), 4);
  EXPECT_TRUE(WaitSignals(s, kReadable));
  ASSERT_TRUE(peer.Restart());
  EXPECT_EQ(Write(s, QuicPeerTestBytes(2000, 4)), 2000); // a packet large enough to be answered
  EXPECT_TRUE(WaitSignals(t, kClosed));
  EXPECT_EQ(Signals(t), kClosed);
  EXPECT_EQ(Signals(s) & (kWritable | kStreamEnded), kStreamEnded);
  std::string got;
  EXPECT_EQ(Read(s, 64, &got), 4);
  EXPECT_EQ(got, "kept");
  EXPECT_EQ(Read(s, 64), 0);
  EXPECT_EQ(Write(s, "x"), ZVSysErr_CANCELED);
}

// A stream moved to another thread: its writes there are carried by the owner's loop, it reads
// there what the owner received, and when it closes there right after writing, the peer still
// gets every byte before the end.
TEST_F(QuicTransportTest, AStreamUsedOnAnotherThread) {
  ASSERT_TRUE(StartPeer());
  u32 t, s;
  ASSERT_NO_FATAL_FAILURE(Connect(Trusted(), &t, &s));
  SysObject* stream = Get(s)->object;
  PeerThread other;
  i32 moved = SysHandleTransfer(th, Get(s), other.th);
  ASSERT_GT(moved, 0);
  u32 h = (u32)moved;
  i64 wrote = 0;
  other.Run([&] { wrote = Write(h, "ping"); });
  EXPECT_EQ(wrote, 4);
  EXPECT_TRUE(PumpUntil([&] { return stream->state.load() & kReadable; }, 2000));
  std::string got;
  other.Run([&] { Read(h, 16, &got); });
  EXPECT_EQ(got, "ping");

  // The owner does not turn its loop until the stream has closed: the bytes are all queued then.
  std::string bytes = QuicPeerTestBytes(300000, 5);
  std::vector<i64> results;
  other.Run([&] {
    for (size_t at = 0; at < bytes.size(); at += 65536)
      results.push_back(Write(h, bytes.substr(at, 65536)));
    results.push_back(Call(h, ZVSysOp_HandleClose));
  });
  ASSERT_EQ(results.size(), 6u);
  for (size_t i = 0; i < 5; i++)
    EXPECT_EQ(results[i], (i64)std::min<size_t>(65536, bytes.size() - i * 65536));
  EXPECT_EQ(results[5], 0);
  EXPECT_EQ(PeerLine("stream 0 fin"), FinLine(0, "ping" + bytes));
  EXPECT_EQ(Signals(t), kReady);
}

// An owner that has ended turns no loop: a write elsewhere cannot be carried, is CANCELED, and
// the transport fails.
TEST_F(QuicTransportTest, AWriteAfterTheOwnerEndedIsCanceled) {
  ASSERT_TRUE(StartPeer());
  u32 transport = 0, stream = 0;
  {
    PeerThread owner;
    owner.Run([&] {
      SysObject* network = SysNetGetDefault();
      u32 n = SysThreadHandleAdd(owner.th, SysObjectDefaultRights(network), network)->handleId;
      i64 t = OpenQuic(Trusted(), n);
      ASSERT_GT(t, 0);
      i64 s = OpenStream((u32)t, kDuplex);
      ASSERT_GT(s, 0);
      SysObject* so = SysThreadHandleGet(owner.th, (u32)s)->object;
      ASSERT_TRUE(PumpUntil([&] { return so->state.load() & kWritable; }, 2000));
      ASSERT_EQ(Write((u32)s, "owner"), 5);
      ASSERT_TRUE(PumpUntil([&] { return so->state.load() & kReadable; }, 2000));
      SysObject* to = SysThreadHandleGet(owner.th, (u32)t)->object;
      transport = SysThreadHandleAdd(th, SysObjectDefaultRights(to), to)->handleId;
      stream = SysThreadHandleAdd(th, SysObjectDefaultRights(so), so)->handleId;
    });
    ASSERT_NE(stream, 0u);
    owner.End();
  }
  EXPECT_EQ(Write(stream, "late"), ZVSysErr_CANCELED);
  EXPECT_EQ(Signals(transport), kClosed);
  EXPECT_EQ(Signals(stream) & kStreamSignals, kStreamEnded);
  std::string got;
  EXPECT_EQ(Read(stream, 16, &got), 5); // what the owner had received
  EXPECT_EQ(got, "owner");
  EXPECT_EQ(Read(stream, 16), 0);
  EXPECT_EQ(Call(stream, ZVSysOp_HandleClose), 0);
  EXPECT_EQ(Call(transport, ZVSysOp_HandleClose), 0);
}

// With a three-second idle time-out, keep-alive holds an idle connection open well past it;
// turned off again once ready, the connection closes as idle. The time-out leaves the handshake
// room for a lost packet's retransmission (a second at first) on a loaded machine.
TEST_F(QuicTransportTest, KeepAliveHoldsAnIdleConnection) {
  constexpr u64 kIdleMs = 3000;
  ASSERT_TRUE(StartPeer());
  struct Case {
    const char* name;
    u64 atOpen, onceReady; // intervals in ns; 0: off
    bool staysOpen;
  };
  const Case cases[] = {
      {"on from the open", kIdleMs / 3 * kMs, kIdleMs / 3 * kMs, true},
      {"off once ready", kIdleMs / 3 * kMs, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    i64 t = OpenQuic(Trusted(kIdleMs));
    ASSERT_GT(t, 0);
    EXPECT_EQ(Call((u32)t, ZVSysOp_NetTransportSetKeepAlive, c.atOpen), 0); // before any engine
    i64 s = OpenStream((u32)t, kDuplex);
    ASSERT_GT(s, 0);
    PumpUntil([&] { return Signals((u32)t) & (kReady | kClosed); }, 2000);
    ASSERT_EQ(Signals((u32)t), kReady) << "the handshake within the idle time-out";
    EXPECT_EQ(Call((u32)t, ZVSysOp_NetTransportSetKeepAlive, c.onceReady), 0);
    EXPECT_EQ(Echo((u32)s, "idle next"), "idle next");
    u64 ms = TurnWhileOpen((u32)t, 2 * kIdleMs + 1000);
    if (c.staysOpen) {
      EXPECT_EQ(Signals((u32)t), kReady);
      EXPECT_EQ(Echo((u32)s, "still here"), "still here");
    } else {
      EXPECT_EQ(Signals((u32)t), kClosed);
      EXPECT_LT(ms, 2 * kIdleMs);
      EXPECT_EQ(Signals((u32)s) & kStreamSignals, kStreamEnded);
    }
    EXPECT_EQ(Call((u32)t, ZVSysOp_HandleClose), 0);
  }
}

// The options' time-out is the idle time-out: a connection whose peer falls silent closes after
// about 1.5 seconds, well before the 5-second default.
TEST_F(QuicTransportTest, AnIdleTimeOutFromTheOptions) {
  ASSERT_TRUE(StartPeer());
  u32 t, s;
  ASSERT_NO_FATAL_FAILURE(Connect(Trusted(1500), &t, &s));
  EXPECT_EQ(Echo(s, "last words"), "last words");
  peer.Pause();
  u64 ms = TurnWhileOpen(t, 10000);
  peer.Resume();
  EXPECT_EQ(Signals(t), kClosed);
  EXPECT_GE(ms, 1000u);
  EXPECT_LE(ms, 4500u);
  EXPECT_EQ(Signals(s) & kStreamSignals, kStreamEnded);
  EXPECT_EQ(Read(s, 16), 0);
}

// A transport whose connection ended without an answer, carried in a message that is never read:
// dropping the message closes the transport, whose close then has no connection to close. That
// close reports an error nobody can take, and the process goes on.
TEST_F(QuicTransportTest, AnEndedTransportInADroppedMessage) {
  LoopbackPeer silent(AF_INET, SOCK_DGRAM); // bound, never read
  ZVSysNetTransportOptions o = Options(0, &alpn);
  o.timeoutMs = 200;
  i64 t = Open("quic:127.0.0.1:" + std::to_string(silent.port), o);
  ASSERT_GT(t, 0);
  TurnWhileOpen((u32)t, 10000);
  ASSERT_EQ(Signals((u32)t), kClosed);
  u32 id = (u32)t;
  ASSERT_EQ(Call(ZVSysHandle_SELF_THREAD, ZVSysOp_ThreadWrite, 0, 0, Addr(&id), 1), 0);
  SysThreadInboxDrain(th);
  EXPECT_EQ(HandleCount(ZVSysObjectType_NetTransport), 0);
}

// Four open streams that the guest has not read yet hold a stream window each; a fifth stream,
// which the guest reads, still gets its bytes: the connection's window is not what they hold.
TEST_F(QuicTransportTest, UnreadStreamsDoNotStarveAStreamThatIsRead) {
  ASSERT_TRUE(StartPeer({"-mode", "discard"}));
  u32 t, first;
  ASSERT_NO_FATAL_FAILURE(Connect(Trusted(), &t, &first));
  std::vector<u32> streams = {first};
  for (int i = 1; i < 5; i++) {
    i64 next = OpenStream(t, kDuplex);
    ASSERT_GT(next, 0);
    ASSERT_TRUE(WaitSignals((u32)next, kWritable));
    streams.push_back((u32)next);
  }
  for (u64 i = 0; i < 5; i++) {
    ASSERT_EQ(Write(streams[i], "x"), 1);
    std::string open = "stream " + std::to_string(4 * i) + " open";
    ASSERT_EQ(PeerLine(open), open + " bidi");
  }
  for (u64 id = 0; id < 16; id += 4)
    peer.Command("send " + std::to_string(id) + " 400000");
  for (u64 i = 0; i < 4; i++)
    ASSERT_TRUE(PumpUntilMs([&] { return Unread(streams[i]) >= kRTQuicStreamWindow; }, 10000));
  peer.Command("send 16 1000");
  std::string got;
  PumpUntilMs(
      [&] {
        std::string part;
        while (got.size() < 1000 && Read(streams[4], 1000 - got.size(), &part) > 0)
          got += part;
        return got.size() >= 1000;
      },
      20000);
  EXPECT_EQ(got.size(), 1000u) << "the read stream starved";
  EXPECT_TRUE(got == Pattern(got.size()));
}

} // namespace
