// TLS and DTLS transports against `openssl s_server` on 127.0.0.1: which certificates and names
// make a connection, where the roots come from, data both ways, the peer's close, its death and
// its reset, the handshake's time-out against a peer that never answers, a DTLS flight lost on
// the way, datagrams DTLS cannot take (empty, no record, forged), one DTLS record per socket event
// and per read after the close, a large write that the owner's poll alone carries to a server that
// drains slowly, and one that still arrives, then the end, when the stream and the transport are
// closed at once, also at a server that talks all the while and over a slow link. Then QUIC
// against the QUIC test peer: a stream echoed, bytes queued when another thread closes a stream,
// and the same close at once, also over a slow link. A peer that goes away ends the wait of such a
// close.
#include "quic_peer.h"
#include "test_certs.h"
#include "peer_thread.h"
#include "net_support.h"
#include "rate_relay.h"
#include "objects/net_transport.h"
#include "objects/stream.h"
#include "tls_server.h"

#include <stdlib.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

using namespace zv;

namespace {

constexpr u32 kReady = ZVSysNetTransportSignal_READY, kClosed = ZVSysNetTransportSignal_CLOSED;
constexpr u32 kReadable = ZVSysStreamSignal_READABLE;
constexpr u32 kStreamEnded = ZVSysStreamSignal_WRITE_CLOSED | ZVSysStreamSignal_READ_CLOSED;
constexpr u64 kDuplex = ZVSysNetTransportStreamFlag_READ | ZVSysNetTransportStreamFlag_WRITE;
constexpr const char* kRootEnv = "ZV_QUIC_TEST_ROOT_CERT";

std::string ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// What a transport is opened with; empty texts are left out of the options record.
struct Secure {
  std::string roots; // PEM text
  std::string name;  // server name
  std::string alpn;
  std::string envRoot; // ZV_QUIC_TEST_ROOT_CERT while the transport opens
  u32 timeoutMs = 0;
};

// Bytes whose runs never spell a word the server prints of its own.
std::string Pattern(size_t size) {
  std::string bytes(size, 0);
  for (size_t i = 0; i < size; i++)
    bytes[i] = (char)(i % 251);
  return bytes;
}

// The run of Pattern from byte from on.
std::string PatternFrom(u64 from, size_t size) {
  std::string bytes(size, 0);
  for (size_t i = 0; i < size; i++)
    bytes[i] = (char)((from + i) % 251);
  return bytes;
}

// Shrinks the send buffer of a transport's socket: it fills long before a large write is out.
void ShrinkSendBuffer(SysObject* transport) {
  int small = 4096;
  int fd = SysNetTransportOfObject(transport)->platform.socket;
  ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
}

// The socket of a transport the test holds a reference on; -1 once it is released.
int SocketOf(SysObject* transport) {
  SysNetTransport* t = SysNetTransportOfObject(transport);
  ZVMutexGuard lock(&t->object.mutex);
  return t->platform.socket;
}

// Closes the stream, then the transport (held by the test), while the peer takes nothing: the
// transport keeps its socket for the bytes it accepted. Then kill ends the peer, and the run loop
// turns until the socket is released: within thirty seconds, half the minute the close may wait
// for a peer that reads nothing. A QUIC client learns of the death only from its next probe,
// which comes later the longer the peer was silent.
template <typename Kill>
void ExpectTheWaitEndsWithThePeer(u32 t, u32 s, SysObject* transport, Kill kill) {
  EXPECT_EQ(zv_syscall(s, ZVSysOp_HandleClose, 0, 0, 0, 0, 0, 0), 0);
  EXPECT_EQ(zv_syscall(t, ZVSysOp_HandleClose, 0, 0, 0, 0, 0, 0), 0);
  PumpUntilMs([] { return false; }, 100);
  EXPECT_GE(SocketOf(transport), 0) << "the close did not wait for the bytes";
  kill();
  EXPECT_TRUE(PumpUntilMs([&] { return SocketOf(transport) < 0; }, 30000));
}

// A transport to s_server: TLS, or DTLS when dtls is set.
struct NetTlsTest : NetTest {
  TlsServer server;
  const TestCerts& certs = TestCertsGet();
  bool dtls = false;

  const char* Scheme() const { return dtls ? "udp:" : "tcp:"; }

  // Starts s_server with the certificate and key, and more arguments.
  void StartServer(const std::string& cert, const std::string& key,
                   std::vector<std::string> more = {}) {
    std::vector<std::string> args = {"-cert", cert, "-key", key};
    if (dtls) args.push_back("-dtls");
    args.insert(args.end(), more.begin(), more.end());
    ASSERT_TRUE(server.Start(args)) << server.Output();
  }
  void StartServer(std::vector<std::string> more = {}) {
    StartServer(certs.server, certs.serverKey, more);
  }

  i64 OpenSecure(const Secure& s) { return OpenSecureAt(server.Address(Scheme()), s); }
  i64 OpenSecureAt(const std::string& address, const Secure& s) {
    ZVSysNetTransportOptions o = Options(ZVSysNetTransportOption_SECURE);
    o.timeoutMs = s.timeoutMs;
    auto text = [](const std::string& t, u64* ptr, u32* len) {
      if (t.empty()) return;
      *ptr = Addr(t.data());
      *len = (u32)t.size();
    };
    text(s.roots, &o.rootCerts, &o.rootCertsLen);
    text(s.name, &o.serverName, &o.serverNameLen);
    text(s.alpn, &o.alpn, &o.alpnLen);
    o.timeoutMs = s.timeoutMs;
    if (!s.envRoot.empty()) setenv(kRootEnv, s.envRoot.c_str(), 1);
    i64 t = Open(address, o);
    unsetenv(kRootEnv);
    return t;
  }

  // A transport to the server (or to address, a relay's) with its stream, both ready; by default
  // it trusts the test CA.
  void Connect(u32* transport, u32* stream, const Secure& s, const std::string& address = "") {
    i64 t = OpenSecureAt(address.empty() ? server.Address(Scheme()) : address, s);
    ASSERT_GT(t, 0);
    i64 st = OpenStream((u32)t, kDuplex);
    ASSERT_GT(st, 0);
    ASSERT_EQ(SignalsSeenUntil((u32)t, kReady | kClosed) & (kReady | kClosed), kReady)
        << server.Output();
    *transport = (u32)t;
    *stream = (u32)st;
  }
  void Connect(u32* transport, u32* stream) { Connect(transport, stream, {certs.caPem}); }

  // The next message that arrives on the stream (DTLS: one datagram).
  std::string Receive(u32 stream) {
    std::string got;
    i64 n = RetryWhileAgain([&] { return Read(stream, 65536, &got); });
    return n > 0 ? got : "<" + std::to_string(n) + ">";
  }
};

// TLS (false) or DTLS (true).
struct NetSecureTest : NetTlsTest, ::testing::WithParamInterface<bool> {
  void SetUp() override {
    dtls = GetParam();
    NetTlsTest::SetUp();
  }
};

INSTANTIATE_TEST_SUITE_P(Protocols, NetSecureTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "DTLS" : "TLS"; });

// The chain must lead to a trusted root and the certificate must name the server: the host's IP
// address, or the server name of the options.
TEST_P(NetSecureTest, CertificatesAndNames) {
  struct Case {
    const char* name;
    bool wrongNameCert; // the server shows the certificate for other.invalid
    bool otherCa;       // the options trust the CA that signed nothing here
    const char* serverName;
    bool ready;
  };
  const Case cases[] = {
      {"test CA, the host's address", false, false, "", true},
      {"test CA, localhost", false, false, "localhost", true},
      {"another CA", false, true, "", false},
      {"a certificate for another name", true, false, "", false},
      {"a name the certificate lacks", false, false, "other.invalid", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.Stop(); // a DTLS server serves its first client only
    if (c.wrongNameCert) {
      ASSERT_NO_FATAL_FAILURE(StartServer(certs.wrongName, certs.wrongNameKey));
    } else {
      ASSERT_NO_FATAL_FAILURE(StartServer());
    }
    std::string otherCa = ReadFile(certs.otherCa);
    i64 t = OpenSecure({c.otherCa ? otherCa : certs.caPem, c.serverName});
    ASSERT_GT(t, 0);
    i64 s = OpenStream((u32)t, kDuplex);
    ASSERT_GT(s, 0);
    u32 seen = SignalsSeenUntil((u32)t, kReady | kClosed);
    if (!c.ready) {
      EXPECT_EQ(seen & (kReady | kClosed), kClosed);
      EXPECT_EQ(Signals((u32)s) & kStreamEnded, kStreamEnded);
      EXPECT_EQ(Write((u32)s, "x"), ZVSysErr_CANCELED);
    } else {
      EXPECT_EQ(seen & (kReady | kClosed), kReady);
      EXPECT_EQ(Write((u32)s, "ping\n"), 5);
      EXPECT_TRUE(server.WaitOutput("ping\n"));
      server.Send("pong\n");
      EXPECT_EQ(Receive((u32)s), "pong\n");
    }
    EXPECT_EQ(Call((u32)s, ZVSysOp_HandleClose), 0);
    EXPECT_EQ(Call((u32)t, ZVSysOp_HandleClose), 0);
  }
}

TEST_P(NetSecureTest, TheServerSeesTheNameAndTheProtocol) {
  ASSERT_NO_FATAL_FAILURE(StartServer({"-tlsextdebug", "-alpn", "zv.ap"}));
  u32 t, s;
  ASSERT_NO_FATAL_FAILURE(Connect(&t, &s, {certs.caPem, "localhost", "zv.ap"}));
  EXPECT_TRUE(server.WaitOutput(".....localhost")); // the SNI extension, as the server dumps it
  EXPECT_TRUE(server.WaitOutput("ALPN protocols advertised by the client: zv.ap\n"));
}

// Roots from the options, from the test root file named when the transport opens, or the
// system's, which do not know the test CA.
TEST_P(NetSecureTest, WhereTheRootsComeFrom) {
  struct Case {
    const char* name;
    Secure secure;
    bool ready;
  };
  const Case cases[] = {
      {"the options", {certs.caPem}, true},
      {"the test root file", {"", "", "", certs.ca}, true},
      {"the options before the test root file", {certs.caPem, "", "", certs.otherCa}, true},
      {"the system's", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.Stop(); // a DTLS server serves its first client only
    ASSERT_NO_FATAL_FAILURE(StartServer());
    i64 t = OpenSecure(c.secure);
    ASSERT_GT(t, 0);
    ASSERT_GT(OpenStream((u32)t, kDuplex), 0);
    u32 seen = SignalsSeenUntil((u32)t, kReady | kClosed);
    EXPECT_EQ(seen & (kReady | kClosed), c.ready ? kReady : kClosed) << server.Output();
    EXPECT_EQ(Call((u32)t, ZVSysOp_HandleClose), 0); // closes the stream too
  }
}

// Set-up failures before the first handshake message: the transport closes, never ready.
TEST_P(NetSecureTest, SetUpFailures) {
  std::string key = ReadFile(certs.caKey);
  std::string ca = certs.caPem;
  std::string broken = ca.substr(0, 40) + "!!!" + ca.substr(43);
  std::string longName(256, 'n');
  struct Case {
    const char* name;
    Secure secure;
  };
  const Case cases[] = {
      {"roots that are not PEM", {"not a certificate at all"}},
      {"PEM with a key and no certificate", {key}},
      {"a certificate whose base64 is broken", {broken}},
      {"a test root file that is missing", {"", "", "", "/nonexistent/zv-root.pem"}},
      {"a server name longer than SNI allows", {ca, longName}},
  };
  ASSERT_NO_FATAL_FAILURE(StartServer());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    i64 t = OpenSecure(c.secure);
    ASSERT_GT(t, 0);
    EXPECT_EQ(SignalsSeenUntil((u32)t, kReady | kClosed) & (kReady | kClosed), kClosed);
    EXPECT_EQ(Call((u32)t, ZVSysOp_HandleClose), 0);
  }
}

// The server's death ends the transport: TLS sees the connection end without close_notify, DTLS
// the refusal of its next datagram (the write that sends it may already hear of it).
TEST_P(NetSecureTest, AKilledServerClosesTheTransport) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  u32 t, s;
  ASSERT_NO_FATAL_FAILURE(Connect(&t, &s));
  server.Kill();
  if (dtls) {
    i64 n = Write(s, "anyone?");
    EXPECT_TRUE(n == 7 || n == ZVSysErr_IO_ERR) << n;
  }
  SignalsSeenUntil(t, kClosed);
  EXPECT_EQ(Signals(t), kClosed);
  EXPECT_EQ(Signals(s) & kStreamEnded, kStreamEnded);
  EXPECT_EQ(Read(s, 16), 0);
  EXPECT_EQ(Write(s, "x"), ZVSysErr_CANCELED);
}

// A peer that never answers: the handshake ends at the options' time-out, never ready.
TEST_P(NetSecureTest, AHandshakeWithoutAnswerEndsAtTheTimeOut) {
  LoopbackPeer silent(AF_INET, dtls ? SOCK_DGRAM : SOCK_STREAM); // never read, never accepted
  i64 t = OpenSecureAt(silent.Address(Scheme()), {certs.caPem, "", "", "", 300});
  ASSERT_GT(t, 0);
  i64 s = OpenStream((u32)t, kDuplex);
  ASSERT_GT(s, 0);
  EXPECT_EQ(SignalsSeenUntil((u32)t, kReady | kClosed) & (kReady | kClosed), kClosed);
  EXPECT_EQ(Signals((u32)s) & kStreamEnded, kStreamEnded);
}

// A server that sends far faster than the guest reads, to a guest that turns its event loop and
// reads nothing. A TLS stream holds its window and no more: the transport stops reading the
// socket, so TCP's flow control holds the server back, and once the guest reads, every byte comes
// in order. A DTLS stream holds its window of records and drops the rest, as the network may.
// Either way the process grows by no more than the buffers' worth.
TEST_P(NetSecureTest, AFloodingServerFillsTheWindowAndNoMore) {
  // A quiet server takes no commands from its input; but only a TCP one can say it listens. The
  // DTLS server is fed bytes that begin no command.
  ASSERT_NO_FATAL_FAILURE(
      StartServer(dtls ? std::vector<std::string>{} : std::vector<std::string>{"-quiet"}));
  u32 t, s;
  ASSERT_NO_FATAL_FAILURE(Connect(&t, &s));
  const u64 residentBefore = ResidentBytes();
  const u64 flood = dtls ? 16 << 20 : 64 << 20;
  constexpr u64 kPiece = 65536, kMsNs = 1'000'000;
  u64 offered = 0, most = 0;
  // Fed until all of it is taken, or until the server takes nothing for half a second: it is
  // held back.
  const u64 start = SysClockMonotonic();
  u64 lastTaken = start;
  alignas(8) u8 events[1024];
  auto turn = [&] {
    Call(0, ZVSysOp_EventPoll, Addr(events), sizeof events, SysClockMonotonic() + kMsNs);
    most = std::max(most, Buffered(s));
  };
  while (offered < flood && SysClockMonotonic() - lastTaken < 500 * kMsNs &&
         SysClockMonotonic() - start < 30'000 * kMsNs) {
    size_t n = server.Offer(dtls ? std::string(kPiece, 'z') : PatternFrom(offered, kPiece));
    if (n) lastTaken = SysClockMonotonic();
    offered += n;
    turn();
  }
  for (u64 until = SysClockMonotonic() + 300 * kMsNs; SysClockMonotonic() < until;)
    turn();
  EXPECT_LE(most, kNetTransportReceiveWindow);
  u64 residentAfter = ResidentBytes();
  EXPECT_LT(residentAfter > residentBefore ? residentAfter - residentBefore : 0, 32u << 20);
  EXPECT_EQ(Signals(t), kReady);
  if (!dtls) {
    EXPECT_LT(offered, flood) << "the server was never held back";
    u64 mostUnread;
    std::string got = ReadBytesNotingUnread(s, offered, &mostUnread);
    EXPECT_EQ(got.size(), offered);
    EXPECT_TRUE(got == PatternFrom(0, offered)) << "the bytes came out of order";
    EXPECT_LE(mostUnread, kNetTransportReceiveWindow);
    return;
  }
  // Whole records, as many as the window held.
  u64 records = 0, bytes = 0;
  std::string got;
  for (i64 n; (n = Read(s, 65536, &got)) > 0; records++)
    bytes += (u64)n;
  EXPECT_GT(records, 0u);
  EXPECT_LE(bytes + records * sizeof(u32), kNetTransportReceiveWindow);
}

// The server's close_notify ends the transport; what came before it is still read, then the end.
TEST_F(NetTlsTest, CloseNotifyLeavesBufferedDataReadable) {
  ASSERT_NO_FATAL_FAILURE(StartServer({"-rev"}));
  u32 t, s;
  ASSERT_NO_FATAL_FAILURE(Connect(&t, &s));
  EXPECT_EQ(Write(s, "olleh\nCLOSE\n"), 12);
  SignalsSeenUntil(t, kClosed);
  EXPECT_EQ(Signals(t), kClosed);
  EXPECT_EQ(Signals(s) & kStreamEnded, kStreamEnded);
  std::string got;
  EXPECT_EQ(Read(s, 64, &got), 6);
  EXPECT_EQ(got, "hello\n");
  EXPECT_EQ(Read(s, 64), 0);
  EXPECT_EQ(Write(s, "more"), ZVSysErr_CANCELED);
}

// Datagrams the server sent while the owner was not polling are read one per socket event: each
// pump takes one record, each read returns one datagram.
TEST_F(NetTlsTest, DtlsTakesOneRecordPerPump) {
  dtls = true;
  ASSERT_NO_FATAL_FAILURE(StartServer());
  u32 t, s;
  ASSERT_NO_FATAL_FAILURE(Connect(&t, &s));
  // The server sends each line it reads as one record; the pauses keep them apart.
  const std::string lines[] = {"1111\n", "22\n", "333333\n"};
  for (const std::string& line : lines) {
    server.Send(line);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  SysNetTransport* transport = SysNetTransportOfObject(Get(t)->object);
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    ASSERT_TRUE(TlsServer::WaitUntil(
        [&] {
          SysNetTransportPump(transport);
          return Signals(s) & kReadable;
        },
        10000));
    std::string got;
    EXPECT_EQ(Read(s, 64, &got), (i64)line.size());
    EXPECT_EQ(got, line);
    EXPECT_EQ(Read(s, 64), ZVSysErr_AGAIN); // the next record waits for the next pump
  }
}

// A lost flight of the DTLS handshake is sent again: the client's first datagram never reaches
// the server, and the transport still becomes ready and carries data.
TEST_F(NetTlsTest, DtlsSendsALostFlightAgain) {
  dtls = true;
  ASSERT_NO_FATAL_FAILURE(StartServer());
  UdpRelay relay(server.Port(), {.loseFirst = true});
  // A time-out well past the wait below: the handshake has all the time the test gives it.
  i64 t = OpenSecureAt(relay.Address("udp:"), {certs.caPem, "", "", "", 60000});
  ASSERT_GT(t, 0);
  i64 s = OpenStream((u32)t, kDuplex);
  ASSERT_GT(s, 0);
  ASSERT_EQ(SignalsSeenUntil((u32)t, kReady | kClosed) & (kReady | kClosed), kReady)
      << server.Output();
  EXPECT_EQ(Write((u32)s, "ping\n"), 5);
  EXPECT_TRUE(server.WaitOutput("ping\n"));
  server.Send("pong\n");
  EXPECT_EQ(Receive((u32)s), "pong\n");
}

// Datagrams that anyone may send to the client's port and that carry no record it can take (an
// empty one, bytes that are no record, a record that fails its check) are dropped, during the
// handshake and after it: the transport stays and carries data.
TEST_F(NetTlsTest, DtlsDropsDatagramsItCannotTake) {
  dtls = true;
  std::string forged = "\x17\xfe\xfd\x00\x01\x00\x00\x00\x00\x00\x07\x00\x20" + Pattern(32);
  const struct {
    const char* name;
    std::string bytes;
    bool duringHandshake;
  } cases[] = {
      {"an empty datagram during the handshake", "", true},
      {"an empty datagram once ready", "", false},
      {"bytes that are no record, during the handshake", "no record at all", true},
      {"bytes that are no record, once ready", "no record at all", false},
      {"a record that fails its check, once ready", forged, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.Stop(); // a DTLS server serves its first client only
    ASSERT_NO_FATAL_FAILURE(StartServer());
    UdpRelay::Script script;
    if (c.duringHandshake) script.beforeFirstReply = {c.bytes};
    UdpRelay relay(server.Port(), script);
    i64 t = OpenSecureAt(relay.Address("udp:"), {certs.caPem});
    ASSERT_GT(t, 0);
    i64 s = OpenStream((u32)t, kDuplex);
    ASSERT_GT(s, 0);
    u32 seen = SignalsSeenUntil((u32)t, kReady | kClosed) & (kReady | kClosed);
    EXPECT_EQ(seen, kReady);
    if (seen != kReady) continue;
    if (!c.duringHandshake) relay.Inject(c.bytes);
    server.Send("pong\n"); // after what the relay sent on its own
    EXPECT_EQ(Receive((u32)s), "pong\n");
    EXPECT_EQ(Signals((u32)t), kReady);
    EXPECT_EQ(Write((u32)s, "ping\n"), 5);
    EXPECT_TRUE(server.WaitOutput("ping\n"));
    EXPECT_EQ(Call((u32)t, ZVSysOp_HandleClose), 0);
  }
}

// Datagrams that arrived before the transport closed are still read one per read, as they came,
// then the end.
TEST_F(NetTlsTest, DtlsDatagramsReadAfterTheTransportClosed) {
  dtls = true;
  ASSERT_NO_FATAL_FAILURE(StartServer());
  u32 t, s;
  ASSERT_NO_FATAL_FAILURE(Connect(&t, &s));
  SysStream* stream = SysStreamOf(Get(s)->object);
  u64 expected = 0;
  const std::string lines[] = {"hello\n", "bye\n"};
  for (const std::string& line : lines) {
    server.Send(line); // one record each: the next is sent once this one arrived
    expected += line.size();
    ASSERT_TRUE(PumpUntil([&] { return stream->received.load() == expected; }, 2000));
  }
  EXPECT_EQ(Call(t, ZVSysOp_HandleClose), 0);
  for (const std::string& line : lines) {
    std::string got;
    EXPECT_EQ(Read(s, 64, &got), (i64)line.size());
    EXPECT_EQ(got, line);
  }
  EXPECT_EQ(Read(s, 64), 0);
}

// Four mebibytes written at once reach a server that takes them slowly: the guest makes no other
// call; the owner's poll alone moves the rest each time the socket has room.
TEST_F(NetTlsTest, ALargeWriteDrainsWithOnlyTheOwnersPoll) {
  ASSERT_NO_FATAL_FAILURE(StartServer({"-quiet"}));
  u32 t, s;
  ASSERT_NO_FATAL_FAILURE(Connect(&t, &s));
  int small = 4096; // the socket fills long before the write is out
  SysNetTransport* transport = SysNetTransportOfObject(Get(t)->object);
  ASSERT_EQ(setsockopt(transport->platform.socket, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);

  constexpr size_t kSize = 4 << 20;
  std::string out(kSize, 0);
  for (size_t i = 0; i < kSize; i++)
    out[i] = (char)(i % 251);
  ASSERT_EQ(Write(s, out), (i64)kSize);
  SysStream* stream = SysStreamOf(Get(s)->object);
  auto queued = [&] {
    ZVMutexGuard lock(&stream->object.mutex);
    return ZVByteQueueLen(&stream->sendBuffer);
  };
  EXPECT_GT(queued(), 0u); // the socket took only part of it

  alignas(8) u8 events[1024];
  const std::string& got = server.Output(0);
  bool drained = TlsServer::WaitUntil(
      [&] {
        Call(0, ZVSysOp_EventPoll, Addr(events), sizeof events, SysClockMonotonic() + 2'000'000);
        server.Output(16384); // a slow reader
        return got.size() >= kSize;
      },
      30000);
  ASSERT_TRUE(drained) << got.size() << " bytes arrived, " << queued() << " still queued";
  EXPECT_TRUE(got == out);
  EXPECT_EQ(queued(), 0u);
  EXPECT_EQ(Signals(t), kReady);
}

// A server that resets the connection while the guest writes: the writes end in CANCELED, the
// transport closes, and the process goes on.
TEST_F(NetTlsTest, AResetDuringWrites) {
  ASSERT_NO_FATAL_FAILURE(StartServer({"-quiet"}));
  u32 t, s;
  ASSERT_NO_FATAL_FAILURE(Connect(&t, &s));
  std::string chunk(1 << 20, 'r');
  // The server's output is never read: it stops reading the socket, whose unread bytes make the
  // kernel reset the connection when the server dies.
  for (int i = 0; i < 4; i++)
    ASSERT_EQ(Write(s, chunk), (i64)chunk.size());
  PumpUntil([] { return false; }, 20);
  server.Kill();
  i64 last = 0;
  bool canceled = PumpUntil(
      [&] {
        last = Write(s, chunk);
        return last == ZVSysErr_CANCELED;
      },
      2000);
  EXPECT_TRUE(canceled) << last;
  EXPECT_EQ(Signals(t) & (kReady | kClosed), kClosed);
  EXPECT_EQ(Signals(s) & kStreamEnded, kStreamEnded);
}

// Four mebibytes accepted through a small send buffer, then the stream and the transport closed
// at once: the owner's poll alone still carries every byte to the server, then the session's end;
// also to a server that talks all the while, whose bytes the closed transport reads and drops
// until the server's end: a socket closed with bytes unread would reset the connection, and the
// server would lose what it has not read yet. And a mebibyte over a link of 300 kB/s: the bytes
// take several times the transport's time-out to arrive, and the close waits while they move.
TEST_F(NetTlsTest, WhatTheWritesAcceptedArrivesBeforeTheEndAfterAnImmediateClose) {
  const struct {
    const char* name;
    bool talking;
    u64 rate; // of a relay between the transport and the server, bytes per second; 0: none
    size_t size;
    u32 timeoutMs;
  } cases[] = {
      {"a quiet server", false, 0, 4 << 20, 0},
      {"a server that talks", true, 0, 4 << 20, 0},
      {"a quiet server at 300 kB/s", false, 300000, 1 << 20, 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.Stop();
    ASSERT_NO_FATAL_FAILURE(StartServer());
    std::optional<TcpRelay> relay;
    if (c.rate) relay.emplace(AF_INET, server.Port(), c.rate);
    Secure secure = {certs.caPem};
    secure.timeoutMs = c.timeoutMs;
    u32 t, s;
    ASSERT_NO_FATAL_FAILURE(Connect(&t, &s, secure, relay ? relay->Address("tcp:") : ""));
    // The socket's own buffer holds much of what is on its way to a talking server.
    if (!c.talking) {
      ASSERT_NO_FATAL_FAILURE(ShrinkSendBuffer(Get(t)->object));
    }
    const std::string talk = std::string(65535, 't') + "\n"; // a pipe's worth
    if (c.talking) server.Offer(talk);
    const std::string out = Pattern(c.size);
    ASSERT_EQ(Write(s, out), (i64)out.size());
    EXPECT_EQ(Call(s, ZVSysOp_HandleClose), 0);
    EXPECT_EQ(Call(t, ZVSysOp_HandleClose), 0);

    // The server prints what it receives, then "DONE" for a close_notify or "ERROR" for a
    // connection that ended without one.
    const std::string& got = server.Output(0);
    alignas(8) u8 events[1024];
    bool ended = TlsServer::WaitUntil(
        [&] {
          Call(0, ZVSysOp_EventPoll, Addr(events), sizeof events, SysClockMonotonic() + 2'000'000);
          if (c.talking) server.Offer(talk);
          server.Output();
          return got.find("DONE\n") != std::string::npos || got.find("ERROR") != std::string::npos;
        },
        60000);
    ASSERT_TRUE(ended) << got.size() << " bytes of output";
    size_t at = got.find(out);
    ASSERT_NE(at, std::string::npos)
        << "not every byte arrived: " << got.size() << " bytes of output, then "
        << (got.find("DONE\n") != std::string::npos ? "DONE" : "ERROR");
    EXPECT_EQ(got.substr(at + out.size(), 5), "DONE\n");
  }
}

// A server that stops reading keeps the closed transport waiting with the bytes it accepted; the
// server's death, a reset since it leaves bytes unread, ends the wait at once.
TEST_F(NetTlsTest, AResetEndsTheWaitOfAClosedTransport) {
  ASSERT_NO_FATAL_FAILURE(StartServer({"-quiet"})); // its output is never read
  u32 t, s;
  Secure longTimeout = {certs.caPem};
  longTimeout.timeoutMs = 60000;
  ASSERT_NO_FATAL_FAILURE(Connect(&t, &s, longTimeout));
  SysObject* transport = Get(t)->object;
  ASSERT_NO_FATAL_FAILURE(ShrinkSendBuffer(transport));
  SysObjectRetain(transport);
  const std::string out = Pattern(16 << 20); // more than the server's socket and pipe hold
  ASSERT_EQ(Write(s, out), (i64)out.size());
  ExpectTheWaitEndsWithThePeer(t, s, transport, [&] { server.Kill(); });
  SysObjectRelease(transport);
}

// QUIC transports to the QUIC test peer, through the same open as TLS.
struct NetQuicPumpTest : NetTest {
  QuicPeer peer;
  const TestCerts& certs = TestCertsGet();
  std::optional<UdpRelay> relay; // between the transport and the peer, when Connect has a rate

  // A ready QUIC transport to the peer (in the given mode) and a stream on it; through a relay
  // when it has a rate for what the transport sends, in bytes per second.
  void Connect(const char* mode, u32* transport, u32* stream, u32 timeoutMs = 0, u64 rate = 0) {
    QuicPeerConfig config;
    config.cert = certs.server;
    config.key = certs.serverKey;
    config.extra = {"-mode", mode};
    relay.reset();
    ASSERT_TRUE(peer.Start(config));
    std::string address = "quic:127.0.0.1:" + std::to_string(peer.Port());
    if (rate)
      address = relay.emplace(peer.Port(), UdpRelay::Script{.clientRate = rate}).Address("quic:");
    const std::string alpn = "zv.ap";
    ZVSysNetTransportOptions o = Options(0, &alpn);
    o.timeoutMs = timeoutMs;
    o.rootCerts = Addr(certs.caPem.data());
    o.rootCertsLen = (u32)certs.caPem.size();
    i64 t = Open(address, o);
    ASSERT_GT(t, 0);
    i64 s = OpenStream((u32)t, kDuplex);
    ASSERT_GT(s, 0);
    ASSERT_EQ(SignalsSeenUntil((u32)t, kReady | kClosed) & (kReady | kClosed), kReady);
    *transport = (u32)t;
    *stream = (u32)s;
  }
  // Turns the run loop until the peer prints a line that starts with prefix: a lost packet is
  // sent again only from the owner's timer. "" after timeoutMs.
  std::string PumpUntilLine(const std::string& prefix, int timeoutMs = 10000) {
    std::string line;
    PumpUntilMs([&] { return !(line = peer.WaitLine(prefix, 0)).empty(); }, timeoutMs);
    return line;
  }
  static std::string FinLine(u64 streamId, const std::string& bytes) {
    return "stream " + std::to_string(streamId) + " fin " + std::to_string(bytes.size()) + " " +
           QuicPeerDigest(bytes.data(), bytes.size());
  }
};

TEST_F(NetQuicPumpTest, AStreamIsEchoedAndEnds) {
  u32 t, s;
  ASSERT_NO_FATAL_FAILURE(Connect("echo", &t, &s));
  const std::string hello = "hello over QUIC";
  EXPECT_EQ(Write(s, hello), (i64)hello.size());
  std::string echoed, part;
  ASSERT_TRUE(PumpUntil(
      [&] {
        if (Read(s, 64, &part) > 0) echoed += part;
        return echoed.size() >= hello.size();
      },
      2000));
  EXPECT_EQ(echoed, hello);
  EXPECT_EQ(Call(s, ZVSysOp_HandleClose), 0);
  EXPECT_NE(PumpUntilLine(FinLine(0, hello)), "");
  EXPECT_EQ(Signals(t), kReady);
}

// Bytes another thread wrote just before it closed the stream, while the owner was not polling,
// still go out before the stream's end.
TEST_F(NetQuicPumpTest, BytesQueuedBeforeACloseElsewhereGoBeforeTheEnd) {
  u32 t, s;
  ASSERT_NO_FATAL_FAILURE(Connect("sink", &t, &s));
  std::string bytes(100000, 0);
  for (size_t i = 0; i < bytes.size(); i++)
    bytes[i] = (char)(i * 7 % 253);
  PeerThread writer;
  SysObject* object = Get(s)->object;
  u32 moved = SysThreadHandleAdd(writer.th, SysObjectDefaultRights(object), object)->handleId;
  EXPECT_EQ(Call(s, ZVSysOp_HandleClose), 0); // the writer's handle is the last
  writer.Run([&] {
    ZVSysIoVec v = Vec(bytes.data(), bytes.size());
    EXPECT_EQ(zv_syscall(moved, ZVSysOp_StreamWrite, Addr(&v), 1, 0, 0, 0, 0), (i64)bytes.size());
    EXPECT_EQ(zv_syscall(moved, ZVSysOp_HandleClose, 0, 0, 0, 0, 0, 0), 0);
  });
  EXPECT_EQ(PumpUntilLine("stream 0 fin"), FinLine(0, bytes));
  EXPECT_EQ(Signals(t), kReady);
}

// Four mebibytes written through a small send buffer, then the stream and the transport closed at
// once: the peer still gets every byte, then the stream's end, then the connection's close; also
// a peer that echoes all the while, whose bytes fill the stream's window before the close and are
// dropped after it. And a mebibyte over a link of 300 kB/s: the bytes take several times the
// transport's time-out to arrive, and the close waits while they move.
TEST_F(NetQuicPumpTest, WhatTheWritesAcceptedArrivesBeforeTheEndAfterAnImmediateClose) {
  const struct {
    const char* name;
    const char* mode;
    u64 rate; // of a relay between the transport and the peer, bytes per second; 0: none
    size_t size;
    u32 timeoutMs;
  } cases[] = {
      {"sink", "sink", 0, 4 << 20, 0},
      {"echo", "echo", 0, 4 << 20, 0},
      {"sink at 300 kB/s", "sink", 300000, 1 << 20, 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    u32 t, s;
    ASSERT_NO_FATAL_FAILURE(Connect(c.mode, &t, &s, c.timeoutMs, c.rate));
    ASSERT_NO_FATAL_FAILURE(ShrinkSendBuffer(Get(t)->object));
    const std::string out = Pattern(c.size);
    ASSERT_EQ(Write(s, out), (i64)out.size());
    EXPECT_EQ(Call(s, ZVSysOp_HandleClose), 0);
    EXPECT_EQ(Call(t, ZVSysOp_HandleClose), 0);
    std::string closed = PumpUntilLine("conn closed", 60000);
    EXPECT_EQ(closed, "conn closed app 0");
    std::vector<std::string> lines = peer.Lines();
    auto fin = std::find(lines.begin(), lines.end(), FinLine(0, out));
    EXPECT_TRUE(fin < std::find(lines.begin(), lines.end(), closed))
        << "no end of the stream with all its bytes before the close";
  }
}

// A peer that stops answering keeps the closed transport waiting with the bytes it accepted; the
// peer's death (its port then refuses the packets) ends the wait at once.
TEST_F(NetQuicPumpTest, APeerThatGoesAwayEndsTheWaitOfAClosedTransport) {
  u32 t, s;
  ASSERT_NO_FATAL_FAILURE(Connect("sink", &t, &s, 60000));
  SysObject* transport = Get(t)->object;
  SysObjectRetain(transport);
  peer.Pause();
  const std::string out = Pattern(4 << 20);
  ASSERT_EQ(Write(s, out), (i64)out.size());
  ExpectTheWaitEndsWithThePeer(t, s, transport, [&] { peer.Kill(); });
  SysObjectRelease(transport);
}

} // namespace
