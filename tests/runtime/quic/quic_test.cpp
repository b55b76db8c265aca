// The QUIC client against the Go test peer on loopback: the handshake and its certificate checks,
// the packet size it accepts, stream bytes and ends both ways, resets and stops, datagrams, the
// ways a connection ends, keep-alive, time-outs, routing on a shared engine, loss, and the calls'
// panics.
#include "quic_peer.h"
#include "test_certs.h"
#include "quic_support.h"

#include <gmock/gmock.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/un.h>

using namespace zv;

namespace {

using ::testing::HasSubstr;

constexpr u64 kStream0 = 0;

class QuicTest : public ::testing::Test {
protected:
  QuicPeer peer;
  QuicClient client;

  static QuicPeerConfig PeerConfig() {
    const TestCerts& certs = TestCertsGet();
    QuicPeerConfig config;
    config.cert = certs.server;
    config.key = certs.serverKey;
    return config;
  }
  static QuicClientOptions Trusting() {
    QuicClientOptions o;
    o.rootFile = TestCertsGet().ca;
    return o;
  }
  sockaddr_storage PeerAddress() { return QuicLoopback(peerFamily, peer.Port()); }
  // A peer, and the client ready on it.
  void Connect(const QuicPeerConfig& config = PeerConfig(),
               const QuicClientOptions& o = Trusting()) {
    peerFamily = config.listen == "::1" ? AF_INET6 : AF_INET;
    ASSERT_TRUE(peer.Start(config));
    ASSERT_NO_FATAL_FAILURE(client.Open(PeerAddress(), o));
    ASSERT_TRUE(client.WaitReady());
    // The peer takes commands for the connection once it has accepted it.
    ASSERT_TRUE(PeerLogged("conn open"));
  }
  // Keeps the client turning (acknowledging, answering) while the peer gets to the line.
  bool PeerLogged(const std::string& line, int timeoutMs = 10000) {
    return PeerLogged(client, line, timeoutMs);
  }
  bool PeerLogged(QuicClient& c, const std::string& line, int timeoutMs = 10000) {
    bool found = false;
    c.RunUntil([&] { return found = !peer.WaitLine(line, 0).empty(); }, timeoutMs);
    return found;
  }

  int peerFamily = AF_INET;
};

// Rows of the handshake: who the peer is, what the client trusts and asks for, and whether it
// becomes ready. A client that refuses the server never reports READY: it closes with a TLS
// alert.
TEST_F(QuicTest, HandshakeChecksChainNameAndProtocol) {
  const TestCerts& certs = TestCertsGet();
  enum Roots { TEST_CA, OTHER_CA, SYSTEM, MISSING };
  struct Case {
    const char* name;
    const char* listen;
    bool wrongNameCert;
    const char* serverName;
    Roots roots;
    const char* peerAlpn;
    bool ready;
    const char* hello; // what the peer saw of the ClientHello
  };
  const Case cases[] = {
      {"name", "127.0.0.1", false, "localhost", TEST_CA, "zv.ap", true,
       "hello sni=localhost alpn=zv.ap"},
      {"IPv4 address against its SAN, no SNI", "127.0.0.1", false, "127.0.0.1", TEST_CA, "zv.ap",
       true, "hello sni= alpn=zv.ap"},
      {"IPv6 address against its SAN, no SNI", "::1", false, "::1", TEST_CA, "zv.ap", true,
       "hello sni= alpn=zv.ap"},
      {"chain to another CA", "127.0.0.1", false, "localhost", OTHER_CA, "zv.ap", false, nullptr},
      {"system roots only", "127.0.0.1", false, "localhost", SYSTEM, "zv.ap", false, nullptr},
      {"root file missing", "127.0.0.1", false, "localhost", MISSING, "zv.ap", false, nullptr},
      {"certificate for another name", "127.0.0.1", true, "localhost", TEST_CA, "zv.ap", false,
       "hello sni=localhost alpn=zv.ap"},
      {"certificate without the address", "127.0.0.1", true, "127.0.0.1", TEST_CA, "zv.ap", false,
       nullptr},
      {"no name to check", "127.0.0.1", false, "", TEST_CA, "zv.ap", false, nullptr},
      {"protocol refused", "127.0.0.1", false, "localhost", TEST_CA, "other", false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QuicPeerConfig config = PeerConfig();
    config.listen = c.listen;
    config.alpn = c.peerAlpn;
    if (c.wrongNameCert) {
      config.cert = certs.wrongName;
      config.key = certs.wrongNameKey;
    }
    peerFamily = config.listen == "::1" ? AF_INET6 : AF_INET;
    ASSERT_TRUE(peer.Start(config));
    QuicClientOptions o;
    o.serverName = c.serverName;
    o.rootFile = c.roots == TEST_CA    ? certs.ca
                 : c.roots == OTHER_CA ? certs.otherCa
                 : c.roots == MISSING  ? certs.dir + "/no-such-root.pem"
                                       : "";
    QuicClient one;
    ASSERT_NO_FATAL_FAILURE(one.Open(PeerAddress(), o));
    EXPECT_TRUE(one.RunUntil([&] { return one.Has(RTQuicEvent_READY) || one.Ended(); }));
    EXPECT_EQ(one.Has(RTQuicEvent_READY), c.ready);
    if (c.hello) {
      EXPECT_EQ(peer.WaitLine("hello"), c.hello);
    }
    if (c.ready) {
      EXPECT_TRUE(PeerLogged(one, "conn open"));
    } else {
      const QuicEventRecord* close = one.Find(RTQuicEvent_CLOSE);
      ASSERT_NE(close, nullptr);
      EXPECT_EQ(close->streamId & ~0xffull, 0x100u) << "a TLS alert: " << close->streamId;
      EXPECT_TRUE(peer.WaitLine("conn open", 200).empty());
    }
    EXPECT_TRUE(one.engineErrors.empty());
    peer.Kill();
  }
}

// A stream opened from inside the READY handler (the users do that): bytes echo back as they
// come, and the end follows the client's end.
TEST_F(QuicTest, StreamEchoesBytesAndEnds) {
  client.onEvent = [&](const QuicEventRecord& e) {
    if (e.event == RTQuicEvent_READY) {
      u64 id = RTQuicConnNextLocalStreamId(client.conn, 0);
      EXPECT_EQ(id, kStream0);
      EXPECT_EQ(client.Add(id, "hello ", false), 0);
    }
    return 0;
  };
  ASSERT_NO_FATAL_FAILURE(Connect());
  std::string hello = "hello ";
  EXPECT_TRUE(client.RunUntil([&] { return client.StreamBytes(0).size() == hello.size(); }));
  std::vector<u8> tail = QuicPeerPattern(100000);
  ASSERT_EQ(client.Add(0, tail, true), 0);
  EXPECT_TRUE(client.RunUntil([&] { return client.StreamEnded(0); }));
  std::vector<u8> want(hello.begin(), hello.end());
  want.insert(want.end(), tail.begin(), tail.end());
  EXPECT_EQ(client.StreamBytes(0), want);
  EXPECT_EQ(peer.WaitLine("stream 0 fin"), "stream 0 fin " + std::to_string(want.size()) + " " +
                                               QuicPeerDigest(want.data(), want.size()));
  // An ended stream takes nothing more.
  EXPECT_NE(client.Add(0, "late", false), 0);
  EXPECT_TRUE(client.engineErrors.empty());
}

// The end of a stream with no bytes at all (the peer in sink mode closes its side after the
// client's end) and with the last bytes (streams the peer opens and ends at once).
TEST_F(QuicTest, StreamEndsWithAndWithoutBytes) {
  QuicPeerConfig config = PeerConfig();
  config.extra = {"-mode", "sink"};
  ASSERT_NO_FATAL_FAILURE(Connect(config));
  ASSERT_EQ(client.Add(0, "to the sink", true), 0);
  EXPECT_TRUE(client.RunUntil([&] { return client.StreamEnded(0); }));
  for (const QuicEventRecord& e : client.events) {
    EXPECT_FALSE(e.streamId == 0 && e.event == RTQuicEvent_DATA) << "bytes from the sink";
    EXPECT_FALSE(e.streamId == 0 && e.event == RTQuicEvent_FIN && !e.bytes.empty());
  }

  // quic-go may send a stream's end apart from its bytes; over three streams it carries them at
  // least once.
  bool finWithBytes = false;
  for (u64 id : {3u, 7u, 11u}) {
    peer.Command("open uni 300");
    EXPECT_TRUE(client.RunUntil([&] { return client.StreamEnded(id); })) << id;
    EXPECT_EQ(client.StreamBytes(id), QuicPeerPattern(300)) << id;
    for (const QuicEventRecord& e : client.events)
      if (e.streamId == id && e.event == RTQuicEvent_FIN && !e.bytes.empty()) finWithBytes = true;
  }
  EXPECT_TRUE(finWithBytes);
}

// A bidirectional stream the peer opens carries bytes both ways; a unidirectional one only
// towards the client.
TEST_F(QuicTest, StreamsThePeerOpens) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  peer.Command("open bidi 5000");
  EXPECT_TRUE(client.RunUntil([&] { return client.StreamEnded(1); }));
  EXPECT_EQ(client.StreamBytes(1), QuicPeerPattern(5000));
  EXPECT_EQ(client.Add(1, "answer", true), 0);
  EXPECT_TRUE(PeerLogged("stream 1 fin 6 " + QuicPeerDigest("answer", 6)));
  peer.Command("open uni 10");
  EXPECT_TRUE(client.RunUntil([&] { return client.StreamEnded(3); }));
  EXPECT_NE(client.Add(3, "x", false), 0);
}

// Stream ids: reserved in turn per kind; writing to a higher id first opens the lower ones, in
// order, and each still takes its own bytes. Ids the client may not write to are refused.
TEST_F(QuicTest, StreamIdsReserveAndOpenInOrder) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  EXPECT_EQ(RTQuicConnNextLocalStreamId(client.conn, 0), 0u);
  EXPECT_EQ(RTQuicConnNextLocalStreamId(client.conn, 0), 4u);
  EXPECT_EQ(RTQuicConnNextLocalStreamId(client.conn, 1), 2u);
  EXPECT_EQ(RTQuicConnNextLocalStreamId(client.conn, 0), 8u);
  EXPECT_EQ(RTQuicConnNextLocalStreamId(client.conn, 1), 6u);
  ASSERT_EQ(client.Add(8, "eight", true), 0);
  client.RunFor(50);
  ASSERT_EQ(client.Add(0, "zero", true), 0);
  ASSERT_EQ(client.Add(4, "four", true), 0);
  ASSERT_EQ(client.Add(6, "six", true), 0);
  // Written without reserving: the next reservation goes past it.
  ASSERT_EQ(client.Add(16, "sixteen", true), 0);
  EXPECT_EQ(RTQuicConnNextLocalStreamId(client.conn, 0), 20u);
  for (auto [id, text] :
       {std::pair<u64, std::string>{0, "zero"}, {4, "four"}, {8, "eight"}, {16, "sixteen"}}) {
    EXPECT_TRUE(client.RunUntil([&] { return client.StreamEnded(id); })) << id;
    EXPECT_EQ(client.StreamBytes(id), std::vector<u8>(text.begin(), text.end())) << id;
  }
  EXPECT_TRUE(PeerLogged("stream 6 fin 3 " + QuicPeerDigest("six", 3)));
  EXPECT_FALSE(peer.WaitLine("stream 12 open bidi").empty()); // opened on the way to 16
  const struct {
    u64 id;
    const char* why;
  } refused[] = {{1, "the peer's, never opened"},
                 {3, "the peer's, one way towards the client"},
                 {1ull << 62, "beyond QUIC's ids"}};
  for (const auto& r : refused)
    EXPECT_NE(client.Add(r.id, "x", false), 0) << r.why;
  EXPECT_TRUE(client.engineErrors.empty());
}

// The peer resets its side of one stream and stops the client's side of another: each reaches
// the client as that stream's event, and the connection goes on.
TEST_F(QuicTest, PeerResetAndStopEndOnlyTheirStream) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  ASSERT_EQ(client.Add(0, "a", false), 0);
  ASSERT_EQ(client.Add(4, "b", false), 0);
  ASSERT_TRUE(client.RunUntil([&] { return client.StreamBytes(4).size() == 1; }));
  peer.Command("reset 0 7");
  EXPECT_TRUE(client.RunUntil([&] { return client.HasStreamEvent(RTQuicEvent_RESET, 0); }));
  // ngtcp2 reports a STOP_SENDING when the stream's next bytes meet it.
  peer.Command("stop 4 9");
  EXPECT_TRUE(client.RunUntil([&] {
    if (client.HasStreamEvent(RTQuicEvent_STOP_SENDING, 4)) return true;
    EXPECT_EQ(client.Add(4, "more", false), 0);
    return false;
  }));
  EXPECT_NE(client.Add(4, "after the stop", false), 0);
  // Stream 0 is still the client's to end.
  ASSERT_EQ(client.Add(0, "bc", true), 0);
  EXPECT_TRUE(PeerLogged("stream 0 fin 3 " + QuicPeerDigest("abc", 3)));
  EXPECT_FALSE(client.Ended());
  EXPECT_TRUE(client.engineErrors.empty());
}

// DATAGRAM frames both ways; one larger than the peer takes (its limit is 1220 bytes of frame)
// is refused when it is queued.
TEST_F(QuicTest, DatagramsBothWaysWithinThePeersLimit) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  peer.Command("datagram 300");
  EXPECT_TRUE(client.RunUntil([&] { return client.Has(RTQuicEvent_DATAGRAM); }));
  EXPECT_EQ(client.Find(RTQuicEvent_DATAGRAM)->bytes, QuicPeerPattern(300));
  EXPECT_EQ(client.Find(RTQuicEvent_DATAGRAM)->streamId, 0u);

  std::vector<u8> small = QuicPeerPattern(5);
  std::vector<u8> largest = QuicPeerPattern(1217); // 1 type byte, 2 length bytes
  std::vector<u8> tooLarge = QuicPeerPattern(1218);
  EXPECT_NE(RTQuicConnSendDatagram(client.conn, tooLarge.data(), tooLarge.size()), 0);
  ASSERT_EQ(RTQuicConnSendDatagram(client.conn, small.data(), small.size()), 0);
  ASSERT_EQ(RTQuicConnSendDatagram(client.conn, largest.data(), largest.size()), 0);
  EXPECT_TRUE(PeerLogged("datagram 5 " + QuicPeerDigest(small.data(), small.size())));
  EXPECT_TRUE(PeerLogged("datagram 1217 " + QuicPeerDigest(largest.data(), largest.size())));
  EXPECT_TRUE(peer.WaitLine("datagram 1218", 100).empty());
  EXPECT_TRUE(client.engineErrors.empty());
}

// The client announces no larger packet than one receive takes (1536 bytes), so that a peer
// whose path carries more never sends what would arrive cut short.
TEST_F(QuicTest, TheClientAcceptsNoLargerPacketThanItReads) {
  QuicPeerConfig config = PeerConfig();
  config.extra = {"-log-client-params"};
  ASSERT_NO_FATAL_FAILURE(Connect(config));
  EXPECT_EQ(peer.WaitLine("client params", 0),
            "client params max_udp_payload=1536 max_datagram_frame=1536");
}

// The peer's close with an application code ends the connection once, with that code.
TEST_F(QuicTest, PeerCloseReportsItsCode) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  peer.Command("close 42 bye");
  EXPECT_TRUE(client.RunUntil([&] { return client.Ended(); }));
  ASSERT_NE(client.Find(RTQuicEvent_APP_CLOSE), nullptr);
  EXPECT_EQ(client.Find(RTQuicEvent_APP_CLOSE)->streamId, 42u);
  size_t count = client.events.size();
  client.RunFor(100);
  EXPECT_EQ(client.events.size(), count);
  EXPECT_NE(client.Add(0, "x", false), 0);
  EXPECT_TRUE(client.engineErrors.empty());
}

// The client's close: CLOSE with its code comes once the CONNECTION_CLOSE has been handed out,
// and the peer sees the code.
TEST_F(QuicTest, LocalCloseReportsCloseAfterSending) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  ASSERT_EQ(RTQuicConnClose(client.conn, 7), 0);
  EXPECT_FALSE(client.Has(RTQuicEvent_CLOSE)); // only recorded
  u64 sent = client.packetsOut;
  EXPECT_TRUE(client.RunUntil([&] { return client.Ended(); }));
  EXPECT_GT(client.packetsOut, sent);
  ASSERT_NE(client.Find(RTQuicEvent_CLOSE), nullptr);
  EXPECT_EQ(client.Find(RTQuicEvent_CLOSE)->streamId, 7u);
  EXPECT_FALSE(peer.WaitLine("conn closed app 7").empty());
  EXPECT_NE(RTQuicConnClose(client.conn, 8), 0);
}

// Time-outs reach ngtcp2 in nanoseconds: 3 s of silence ends the connection after about 3 s (a
// peer that stopped answering), and a handshake nothing answers ends after about 1.5 s. The idle
// time-out also runs during the handshake: it leaves room for a lost packet's retransmission (a
// second at first) on a loaded machine.
TEST_F(QuicTest, TimeOutsCloseAfterTheirTime) {
  QuicClientOptions o = Trusting();
  o.idleTimeout = 3000 * kQuicMs;
  ASSERT_NO_FATAL_FAILURE(Connect(PeerConfig(), o));
  peer.Pause();
  u64 start = SysClockMonotonic();
  EXPECT_TRUE(client.RunUntil([&] { return client.Ended(); }));
  u64 took = SysClockMonotonic() - start;
  peer.Resume();
  ASSERT_NE(client.Find(RTQuicEvent_CLOSE), nullptr);
  EXPECT_GT(took, 2000 * kQuicMs);
  EXPECT_LT(took, 6000 * kQuicMs);

  int mute = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_storage muteAddr = QuicLoopback(AF_INET, 0);
  socklen_t len = sizeof muteAddr;
  ASSERT_EQ(bind(mute, (sockaddr*)&muteAddr, len), 0);
  ASSERT_EQ(getsockname(mute, (sockaddr*)&muteAddr, &len), 0);
  QuicClient unanswered;
  o.handshakeTimeout = 1500 * kQuicMs;
  o.idleTimeout = 5000 * kQuicMs;
  start = SysClockMonotonic();
  ASSERT_NO_FATAL_FAILURE(unanswered.Open(muteAddr, o));
  EXPECT_TRUE(unanswered.RunUntil([&] { return unanswered.Ended(); }));
  took = SysClockMonotonic() - start;
  EXPECT_FALSE(unanswered.Has(RTQuicEvent_READY));
  EXPECT_NE(unanswered.Find(RTQuicEvent_CLOSE), nullptr);
  EXPECT_GT(took, 1000 * kQuicMs);
  EXPECT_LT(took, 4000 * kQuicMs);
  close(mute);
}

// Keep-alive against a 3 s idle time-out on both sides: the default interval (asked for with a
// negative value) keeps a silent connection open past three time-outs; off, it ends. The
// time-out leaves the handshake room for a lost packet's retransmission (a second at first) on a
// loaded machine.
TEST_F(QuicTest, KeepAliveHoldsAnIdleConnection) {
  constexpr u64 kIdleMs = 3000;
  const struct {
    const char* name;
    u64 interval;
    bool survives;
  } cases[] = {{"default", (u64)-1, true}, {"off", 0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QuicPeerConfig config = PeerConfig();
    config.idleMs = kIdleMs;
    QuicClientOptions o = Trusting();
    o.idleTimeout = kIdleMs * kQuicMs;
    QuicClient one;
    ASSERT_TRUE(peer.Start(config));
    ASSERT_NO_FATAL_FAILURE(one.Open(QuicLoopback(AF_INET, peer.Port()), o));
    ASSERT_TRUE(one.WaitReady());
    ASSERT_TRUE(PeerLogged(one, "conn open"));
    RTQuicConnSetKeepAlive(one.conn, c.interval);
    one.RunUntil([&] { return one.Ended(); }, 3 * kIdleMs + 500);
    EXPECT_EQ(one.Ended(), !c.survives);
    EXPECT_EQ(peer.WaitLine("conn closed", c.survives ? 0 : kIdleMs).empty(), c.survives);
    peer.Kill();
  }
}

// A peer that lost the connection (restarted on its port with the same reset key) answers with a
// stateless reset, which ends the connection.
TEST_F(QuicTest, StatelessResetAfterPeerRestart) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  ASSERT_TRUE(peer.Restart());
  ASSERT_EQ(client.Add(0, QuicPeerPattern(200), false), 0);
  EXPECT_TRUE(client.RunUntil([&] { return client.Ended(); }));
  EXPECT_TRUE(client.Has(RTQuicEvent_STATELESS_RESET));
  EXPECT_TRUE(client.engineErrors.empty());
}

// Once its record is freed a connection reports nothing, though its packets are still read.
TEST_F(QuicTest, NoEventAfterConnFree) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  RTQuicConnFree(client.conn);
  client.conn = nullptr;
  size_t count = client.events.size();
  u64 received = client.packetsIn;
  peer.Command("datagram 20");
  peer.Command("open uni 20");
  peer.Command("close 3 gone");
  client.RunFor(300);
  EXPECT_GT(client.packetsIn, received);
  EXPECT_EQ(client.events.size(), count);
  EXPECT_TRUE(client.engineErrors.empty());
}

// The wake delay: never past the deadline, 0 once it has passed, 0 without an engine.
TEST_F(QuicTest, WakeDelayStaysWithinTheDeadline) {
  EXPECT_EQ(RTQuicEngineWakeDelayMicros(nullptr, SysClockMonotonic() + 1000 * kQuicMs), 0u);
  ASSERT_NO_FATAL_FAILURE(Connect());
  client.RunFor(50);
  u64 now = SysClockMonotonic();
  EXPECT_EQ(RTQuicEngineWakeDelayMicros(client.engine, 0), 0u);
  EXPECT_EQ(RTQuicEngineWakeDelayMicros(client.engine, now - 1), 0u);
  u64 delay = RTQuicEngineWakeDelayMicros(client.engine, now + 1000 * kQuicMs);
  EXPECT_LE(delay, 1000 * kQuicMs);
  EXPECT_GT(RTQuicEngineWakeDelayMicros(client.engine, now + 60000 * kQuicMs), 0u);
  // A close owes a packet at once.
  ASSERT_EQ(RTQuicConnClose(client.conn, 0), 0);
  EXPECT_EQ(RTQuicEngineWakeDelayMicros(client.engine, now + 60000 * kQuicMs), 0u);
}

// The user's callback failing (it could not store the bytes) makes the engine call fail and ends
// the connection.
TEST_F(QuicTest, CallbackFailureFailsTheConnection) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  client.onEvent = [](const QuicEventRecord& e) {
    return e.event == RTQuicEvent_DATA || e.event == RTQuicEvent_FIN ? ZVSysErr_NO_MEM : 0;
  };
  peer.Command("open uni 100");
  EXPECT_TRUE(client.RunUntil([&] { return client.Ended(); }));
  ASSERT_FALSE(client.engineErrors.empty());
  EXPECT_EQ(client.engineErrors[0], ZVSysErr_NO_MEM);
  EXPECT_TRUE(client.Has(RTQuicEvent_CLOSE));
  EXPECT_FALSE(peer.WaitLine("conn closed other").empty());
}

// Two connections on one engine and one socket: each packet reaches the connection its id names,
// and packets that are no QUIC at all reach none.
TEST_F(QuicTest, OneEngineRoutesPacketsToTheirConnection) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  RTQuicConn* second = client.AddConnection(Trusting());
  ASSERT_NE(second, nullptr);
  ASSERT_EQ(RTQuicConnStartClient(second), 0);
  auto readyOn = [&](RTQuicConn* c) {
    for (const QuicEventRecord& e : client.events)
      if (e.conn == c && e.event == RTQuicEvent_READY) return true;
    return false;
  };
  ASSERT_TRUE(client.RunUntil([&] { return readyOn(second); }));

  const std::vector<u8> garbage[] = {
      {0x40},                                        // short header, no room for an id
      std::vector<u8>(50, 0x41),                     // short header, an id nobody has
      std::vector<u8>(60, 0xff),                     // long header, nonsense version
      {0xc0, 0, 0, 0, 1, 8, 1, 2, 3, 4, 5, 6, 7, 8}, // long header cut short
  };
  for (const std::vector<u8>& g : garbage)
    EXPECT_EQ(RTQuicEngineIncomingPacket(client.engine, g.data(), g.size(),
                                         (const sockaddr*)&client.peer,
                                         (const sockaddr*)client.local.storage),
              0);

  std::string one = "first connection", two = "second connection";
  ASSERT_EQ(client.Add(0, one, true), 0);
  ASSERT_EQ(RTQuicConnAddToStream(second, 0, (const u8*)two.data(), two.size(), 1), 0);
  auto bytesOn = [&](RTQuicConn* c, bool* ended) {
    std::string text;
    *ended = false;
    for (const QuicEventRecord& e : client.events)
      if (e.conn == c && e.streamId == 0 &&
          (e.event == RTQuicEvent_DATA || e.event == RTQuicEvent_FIN)) {
        text.append(e.bytes.begin(), e.bytes.end());
        *ended |= e.event == RTQuicEvent_FIN;
      }
    return text;
  };
  bool firstEnded, secondEnded;
  EXPECT_TRUE(client.RunUntil([&] {
    bytesOn(client.conn, &firstEnded);
    bytesOn(second, &secondEnded);
    return firstEnded && secondEnded;
  }));
  EXPECT_EQ(bytesOn(client.conn, &firstEnded), one);
  EXPECT_EQ(bytesOn(second, &secondEnded), two);
  EXPECT_FALSE(client.Ended());
  RTQuicConnFree(second);
}

// An engine holds eight connections.
TEST(QuicEngineTest, EightConnectionsAtMost) {
  RTQuicEngine* engine = nullptr;
  ASSERT_EQ(RTQuicEngineCreate(&engine, nullptr), 0);
  sockaddr_storage peer = QuicLoopback(AF_INET, 9);
  std::vector<RTQuicConn*> conns;
  for (int i = 0; i < 9; i++) {
    RTQuicConn* c = nullptr;
    i32 r = RTQuicConnCreateClient(&c, engine, (const sockaddr*)&peer, "localhost", "zv.ap",
                                   nullptr, nullptr);
    EXPECT_EQ(r, i < 8 ? 0 : ZVSysErr_NO_MEM) << i;
    if (r == 0) conns.push_back(c);
  }
  // Freed in the wrong order, the records no longer reach their connections.
  RTQuicEngineFree(engine);
  for (RTQuicConn* c : conns) {
    EXPECT_EQ(c->cnx, nullptr);
    RTQuicConnFree(c);
  }
}

// 20 % of the datagrams lost each way: a mebibyte still echoes back byte for byte.
TEST_F(QuicTest, MebibyteEchoesThroughLoss) {
  QuicPeerConfig config = PeerConfig();
  ASSERT_TRUE(peer.Start(config));
  peer.Command("loss 20 20");
  ASSERT_NO_FATAL_FAILURE(client.Open(PeerAddress(), Trusting()));
  ASSERT_TRUE(client.WaitReady(30000));
  std::vector<u8> bytes = QuicPeerPattern(1 << 20);
  for (size_t i = 0; i < bytes.size(); i++)
    bytes[i] ^= (u8)(i >> 12); // not periodic at 251
  ASSERT_EQ(client.Add(0, bytes, true), 0);
  EXPECT_TRUE(client.RunUntil([&] { return client.StreamEnded(0) || client.Ended(); }, 60000));
  EXPECT_TRUE(client.StreamBytes(0) == bytes);
  EXPECT_EQ(peer.WaitLine("stream 0 fin"),
            "stream 0 fin 1048576 " + QuicPeerDigest(bytes.data(), bytes.size()));
  EXPECT_TRUE(client.engineErrors.empty());
}

size_t OpenDescriptors() {
  size_t n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d))
      n++;
    closedir(d);
  }
  return n;
}

// The connected socket: non-blocking, close-on-exec, connected to the peer, its local address
// read back; a family UDP does not have fails with that errno and leaves nothing open.
TEST(QuicSocketTest, ConnectedSocketOrTheErrno) {
  for (int family : {AF_INET, AF_INET6}) {
    SCOPED_TRACE(family);
    int server = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_storage peer = QuicLoopback(family, 0);
    socklen_t len = sizeof peer;
    ASSERT_EQ(bind(server, (sockaddr*)&peer,
                   family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in)),
              0);
    ASSERT_EQ(getsockname(server, (sockaddr*)&peer, &len), 0);
    int fd = -1;
    RTQuicLocalAddress local;
    memset(&local, 0xee, sizeof local);
    ASSERT_EQ(RTQuicSocketCreateConnected(&fd, &local, (const sockaddr*)&peer), 0);
    EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    sockaddr_storage connected = {};
    socklen_t connectedLen = sizeof connected;
    ASSERT_EQ(getpeername(fd, (sockaddr*)&connected, &connectedLen), 0);
    EXPECT_EQ(connectedLen, len);
    EXPECT_EQ(memcmp(&connected, &peer, len), 0);
    const sockaddr* mine = (const sockaddr*)local.storage;
    EXPECT_EQ(mine->sa_family, family);
    EXPECT_EQ(local.len, len);
    EXPECT_EQ(local.storage[sizeof local.storage - 1], 0); // zeroed past the address
    EXPECT_EQ(send(fd, "x", 1, 0), 1);
    char got;
    EXPECT_EQ(recv(server, &got, 1, 0), 1);
    close(fd);
    close(server);
  }
  sockaddr_un unixPeer = {};
  unixPeer.sun_family = AF_UNIX;
  sockaddr unknownPeer = {};
  unknownPeer.sa_family = AF_MAX + 1;
  const struct {
    const char* name;
    const sockaddr* peer;
    int errnoWanted;
  } failures[] = {{"no UDP for the family", (const sockaddr*)&unixPeer, EPROTONOSUPPORT},
                  {"no such family", &unknownPeer, EAFNOSUPPORT}};
  for (const auto& f : failures) {
    size_t before = OpenDescriptors();
    int fd = 123;
    RTQuicLocalAddress local = {};
    EXPECT_EQ(RTQuicSocketCreateConnected(&fd, &local, f.peer), ZVSysErrOfErrno(f.errnoWanted))
        << f.name;
    EXPECT_EQ(fd, -1) << f.name;
    EXPECT_EQ(OpenDescriptors(), before) << f.name;
  }
}

// Every call checks what it is given: the conditions the process stops with.
TEST(QuicDeathTest, MissingArgumentsStopTheProcess) {
  RTQuicEngine* engine = nullptr;
  ASSERT_EQ(RTQuicEngineCreate(&engine, nullptr), 0);
  sockaddr_storage peer = QuicLoopback(AF_INET, 9);
  const sockaddr* addr = (const sockaddr*)&peer;
  RTQuicConn* conn = nullptr;
  ASSERT_EQ(RTQuicConnCreateClient(&conn, engine, addr, "localhost", "zv.ap", nullptr, nullptr), 0);
  RTQuicEngine noContext = {nullptr};
  RTQuicConn noConnection = {};
  u8 buf[16];
  u64 length;
  int fd;
  RTQuicLocalAddress local;
  const std::string conns = "conn != NULL && conn->cnx != NULL";
  const std::string engines = "engine != NULL && engine->quic != NULL";
  const struct {
    const char* name;
    std::function<void()> call;
    std::string condition;
  } cases[] = {
      {"create without out", [] { RTQuicEngineCreate(nullptr, nullptr); }, "engineOut != NULL"},
      {"client only", [] { RTQuicEngineEnforceClientOnly(nullptr, 1); }, engines},
      {"handshake time-out", [&] { RTQuicEngineSetDefaultHandshakeTimeout(&noContext, 1); },
       engines},
      {"idle time-out", [] { RTQuicEngineSetDefaultIdleTimeout(nullptr, 1); }, engines},
      {"packet in, no engine", [&] { RTQuicEngineIncomingPacket(nullptr, buf, 1, addr, addr); },
       engines},
      {"packet in, no packet", [&] { RTQuicEngineIncomingPacket(engine, nullptr, 1, addr, addr); },
       "packet != NULL"},
      {"packet in, no peer", [&] { RTQuicEngineIncomingPacket(engine, buf, 1, nullptr, addr); },
       "peerAddr != NULL"},
      {"packet in, no local", [&] { RTQuicEngineIncomingPacket(engine, buf, 1, addr, nullptr); },
       "localAddr != NULL"},
      {"packet out, no engine",
       [&] { RTQuicEnginePrepareNextPacket(&noContext, buf, sizeof buf, &length); }, engines},
      {"packet out, no buffer",
       [&] { RTQuicEnginePrepareNextPacket(engine, nullptr, sizeof buf, &length); },
       "packet != NULL"},
      {"packet out, no length",
       [&] { RTQuicEnginePrepareNextPacket(engine, buf, sizeof buf, nullptr); },
       "sendLengthOut != NULL"},
      {"client without out",
       [&] { RTQuicConnCreateClient(nullptr, engine, addr, "a", "b", nullptr, nullptr); },
       "connOut != NULL"},
      {"client without engine",
       [&] { RTQuicConnCreateClient(&conn, nullptr, addr, "a", "b", nullptr, nullptr); }, engines},
      {"client without peer",
       [&] { RTQuicConnCreateClient(&conn, engine, nullptr, "a", "b", nullptr, nullptr); },
       "peerAddr != NULL"},
      {"start", [] { RTQuicConnStartClient(nullptr); }, conns},
      {"add", [&] { RTQuicConnAddToStream(&noConnection, 0, buf, 1, 0); }, conns},
      {"datagram", [&] { RTQuicConnSendDatagram(nullptr, buf, 1); }, conns},
      {"close", [&] { RTQuicConnClose(&noConnection, 0); }, conns},
      {"next stream id", [] { RTQuicConnNextLocalStreamId(nullptr, 0); }, conns},
      {"socket without out", [&] { RTQuicSocketCreateConnected(nullptr, &local, addr); },
       "fdOut != NULL"},
      {"socket without local", [&] { RTQuicSocketCreateConnected(&fd, nullptr, addr); },
       "localAddr != NULL"},
      {"socket without peer", [&] { RTQuicSocketCreateConnected(&fd, &local, nullptr); },
       "peerAddr != NULL"},
  };
  for (const auto& c : cases)
    EXPECT_DEATH(c.call(),
                 HasSubstr("\nRuntime panic: Expect assertion failed: " + c.condition + " (in "))
        << c.name;
  // These take null as nothing to do.
  RTQuicConnSetKeepAlive(nullptr, 1);
  RTQuicConnFree(nullptr);
  RTQuicEngineFree(nullptr);
  RTQuicConnFree(conn);
  RTQuicEngineFree(engine);
}

} // namespace
