// Session streams end to end against the QUIC test peer as the access-point server: a real login
// (the peer puts the login code into its challenge, the e-mail address comes from ZV_AP_EMAIL),
// then bytes through the streams as the peer echoes them. Covered: the streams' QUIC ids after
// the login, writes before it, a session's close, bytes written on another thread before a
// close, a stream the server resets or stops, a server restart, heavy packet loss, and a new
// session after the last one left.
#include "peer_thread.h"
#include "ap_session_support.h"

#include <string>
#include <vector>

using namespace zv;

namespace {

constexpr u32 kReady = ZVSysNetSessionSignal_READY;
constexpr u32 kReadable = ZVSysStreamSignal_READABLE, kWritable = ZVSysStreamSignal_WRITABLE;
constexpr u32 kStreamEnded = ZVSysStreamSignal_WRITE_CLOSED | ZVSysStreamSignal_READ_CLOSED;
constexpr u64 kSecond = 1'000'000'000ull;
constexpr char kEmail[] = "user@example.test";

struct NetSessionStreamTest : ApSessionTest {
  void SetUp() override {
    ApSessionTest::SetUp();
    setenv("ZV_AP_EMAIL", kEmail, 1);
  }

  // Turns this thread's run loop until pred holds, for at most `seconds`.
  template <typename Pred> bool Within(u64 seconds, Pred pred) {
    u64 deadline = SysClockMonotonic() + seconds * kSecond;
    alignas(8) u8 buf[1024];
    while (!pred()) {
      if (SysClockMonotonic() >= deadline) return false;
      zv_syscall(0, ZVSysOp_EventPoll, Addr(buf), sizeof buf, SysClockMonotonic() + 5'000'000, 0, 0,
                 0);
    }
    return true;
  }
  // A peer that takes the login code from the challenge, and a session on a key of its own that
  // has logged in; its handle, 0 when it did not get there.
  u32 LoggedInSession() {
    StartPeer({"-ap-code-in-challenge"});
    i64 session = OpenSession(FreshNamespaceKey());
    EXPECT_GT(session, 0);
    if (session <= 0) return 0;
    if (!Within(30, [&] { return Signals((u32)session) & kReady; })) {
      ConnView v = ViewOf(ConnOf((u32)session));
      ADD_FAILURE() << "no login: state " << v.state << " " << v.error;
      return 0;
    }
    return (u32)session;
  }
  // A logged-in session with two streams open, on the control stream and on QUIC stream 4.
  u32 session = 0;
  u32 streams[2] = {};
  void LogInWithTwoStreams() {
    ASSERT_NE(session = LoggedInSession(), 0u);
    ASSERT_NE(streams[0] = OpenWritable(session, "first"), 0u);
    ASSERT_NE(streams[1] = OpenWritable(session, "second"), 0u);
    ASSERT_EQ(QuicIdOf(streams[0]), 0);
    ASSERT_EQ(QuicIdOf(streams[1]), 4);
  }
  // A stream of the session, open on its QUIC stream; 0 when it did not open.
  u32 OpenWritable(u32 session, const std::string& name) {
    i64 s = OpenStream(session, name);
    EXPECT_GT(s, 0);
    if (s <= 0 || !Within(10, [&] { return Signals((u32)s) & kWritable; })) return 0;
    return (u32)s;
  }
  u64 Received(u32 stream) {
    ZVSysStreamStats stats = {};
    EXPECT_EQ(Call(stream, ZVSysOp_StreamStatsRead, Addr(&stats), sizeof stats, 0), 0);
    return stats.received;
  }
  // Reads until n bytes came or the deadline passed; what came.
  std::string ReadWithin(u32 stream, size_t n, u64 seconds = 10) {
    std::string got, part;
    Within(seconds, [&] {
      while (got.size() < n && Read(stream, n - got.size(), &part) > 0)
        got += part;
      return got.size() >= n;
    });
    return got;
  }
  // Writes the bytes and reads their echo back; true when it came back unchanged.
  bool Echoes(u32 stream, const std::string& bytes, u64 seconds = 10) {
    EXPECT_EQ(Write(stream, bytes), (i64)bytes.size());
    return ReadWithin(stream, bytes.size(), seconds) == bytes;
  }
  // The peer's first line from `from` on that begins with prefix; "" at the deadline.
  std::string PeerLineWithin(const std::string& prefix, size_t from = 0, u64 seconds = 10) {
    std::string line;
    Within(seconds, [&] { return !(line = peer.WaitLine(prefix, 0, from)).empty(); });
    return line;
  }
  // What the peer logs when the client ends a session stream that carried bytes.
  static std::string FinLine(i64 quicId, const std::string& bytes) {
    return "stream " + std::to_string(quicId) + " fin " + std::to_string(bytes.size()) + " " +
           QuicPeerDigest(bytes.data(), bytes.size());
  }
};

// Streams opened before the login take nothing; once logged in, the first of them continues on
// the control stream and the next ones take every fourth QUIC stream, also one opened later.
TEST_F(NetSessionStreamTest, AfterTheLoginStreamsTakeTheControlStreamThenEveryFourth) {
  StartPeer({"-ap-code-in-challenge"});
  std::string id(64, 0);
  for (size_t i = 0; i < id.size(); i++)
    id[i] = (char)(i * 7 + 1);
  i64 session = OpenSession(FreshNamespaceKey(), id);
  ASSERT_GT(session, 0);
  i64 first = OpenStream((u32)session, "first"), second = OpenStream((u32)session, "second");
  ASSERT_GT(first, 0);
  ASSERT_GT(second, 0);
  // The connection has only begun: nothing is open, nothing may be written.
  EXPECT_EQ(Signals((u32)first), 0u);
  EXPECT_EQ(Write((u32)first, "early"), ZVSysErr_AGAIN);
  EXPECT_EQ(Read((u32)first, 16), ZVSysErr_AGAIN);
  ASSERT_TRUE(Within(30, [&] { return Signals((u32)session) & kReady; }))
      << ViewOf(ConnOf((u32)session)).error;
  // A registration, with the code the challenge carried.
  std::string registered = PeerLine("ap register complete ");
  EXPECT_EQ(registered.rfind("ap register complete email=17 code=6 csr=", 0), 0u) << registered;
  EXPECT_TRUE(registered.size() > 9 && registered.substr(registered.size() - 9) == " status=1")
      << registered;
  std::string buffer(64, 0);
  EXPECT_EQ(Call((u32)session, ZVSysOp_NetSessionId, Addr(buffer.data()), buffer.size()), 0);
  EXPECT_EQ(buffer, id);
  ASSERT_TRUE(Within(10, [&] { return Signals((u32)second) & kWritable; }));
  u32 third = OpenWritable((u32)session, "third");
  ASSERT_NE(third, 0u);
  const u32 streams[] = {(u32)first, (u32)second, third};
  std::vector<std::string> sent;
  for (size_t i = 0; i < 3; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(QuicIdOf(streams[i]), (i64)(4 * i));
    EXPECT_EQ(Signals(streams[i]), kWritable);
    sent.push_back(QuicPeerTestBytes(20000 + 1000 * i, (u32)i));
    EXPECT_TRUE(Echoes(streams[i], sent[i]));
  }
  EXPECT_EQ(PeerLine("ap session stream "), "ap session stream 0");
  // Each stream's bytes went on its own QUIC stream: the peer counts them at each one's end.
  for (size_t i = 0; i < 3; i++) {
    SCOPED_TRACE(i);
    ASSERT_EQ(Call(streams[i], ZVSysOp_HandleClose), 0);
    EXPECT_EQ(PeerLineWithin("stream " + std::to_string(4 * i) + " fin "), FinLine(4 * i, sent[i]));
  }
}

// Closing a session closes its streams: each ends after its bytes, writes are refused, and the
// echo that came before the close can still be read, then the end. Another session keeps the
// connection, whose streams go on.
TEST_F(NetSessionStreamTest, AClosedSessionRefusesWritesAndKeepsWhatCameForReading) {
  ASSERT_NO_FATAL_FAILURE(LogInWithTwoStreams());
  i64 keeper = OpenSession(ConnOf(session)->namespaceKey, "keeper");
  ASSERT_GT(keeper, 0);
  ASSERT_EQ(ConnOf((u32)keeper), ConnOf(session));
  std::string bytes[] = {QuicPeerTestBytes(70000, 4), QuicPeerTestBytes(5000, 5)};
  for (int i = 0; i < 2; i++)
    ASSERT_EQ(Write(streams[i], bytes[i]), (i64)bytes[i].size());
  u32 kept = OpenWritable((u32)keeper, "kept");
  ASSERT_NE(kept, 0u);
  // Echoed in full, read by nobody yet.
  ASSERT_TRUE(Within(10, [&] {
    return Received(streams[0]) == bytes[0].size() && Received(streams[1]) == bytes[1].size();
  }));
  ASSERT_EQ(Call(session, ZVSysOp_HandleClose), 0);
  for (int i = 0; i < 2; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(Signals(streams[i]), kStreamEnded);
    EXPECT_EQ(Write(streams[i], "late"), ZVSysErr_CANCELED);
    std::string got;
    EXPECT_EQ(Read(streams[i], bytes[i].size() + 1, &got), (i64)bytes[i].size());
    EXPECT_EQ(got, bytes[i]);
    EXPECT_EQ(Read(streams[i], 16), 0);
    EXPECT_EQ(Write(streams[i], "later"), ZVSysErr_CANCELED);
    EXPECT_EQ(PeerLineWithin("stream " + std::to_string(4 * i) + " fin "),
              FinLine(4 * i, bytes[i]));
  }
  EXPECT_EQ(QuicIdOf(kept), 8);
  EXPECT_TRUE(Echoes(kept, QuicPeerTestBytes(2000, 6)));
  EXPECT_EQ(Signals((u32)keeper) & kReady, kReady);
}

// Bytes written on another thread, then the stream's close there, before the connection's owner
// had a turn: each stream ends after every byte, the one on the control stream too.
TEST_F(NetSessionStreamTest, BytesWrittenBeforeACloseElsewhereAllGoOutBeforeTheEnd) {
  ASSERT_NO_FATAL_FAILURE(LogInWithTwoStreams());
  PeerThread other;
  i32 moved[2];
  std::string all[2];
  for (int i = 0; i < 2; i++) {
    moved[i] = SysHandleTransfer(th, Get(streams[i]), other.th);
    ASSERT_GT(moved[i], 0);
  }
  other.Run([&] {
    for (int i = 0; i < 2; i++) {
      for (u32 part = 0; part < 4; part++) {
        std::string bytes = QuicPeerTestBytes(200000 + 1000 * part, 10 * i + part);
        ZVSysIoVec v = Vec(bytes.data(), bytes.size());
        EXPECT_EQ(zv_syscall((u32)moved[i], ZVSysOp_StreamWrite, Addr(&v), 1, 0, 0, 0, 0),
                  (i64)bytes.size());
        all[i] += bytes;
      }
      EXPECT_EQ(zv_syscall((u32)moved[i], ZVSysOp_HandleClose, 0, 0, 0, 0, 0, 0), 0);
    }
  });
  for (int i = 0; i < 2; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(PeerLineWithin("stream " + std::to_string(4 * i) + " fin "), FinLine(4 * i, all[i]));
  }
}

struct ServerEndCase {
  const char* command; // "reset" or "stop", on the QUIC stream of the stream named next
  int stream;          // 0: the one on the control stream, 1: the other
  // The QUIC library tells of a stop only when the client next sends on the stream: a write
  // whose bytes the server declined.
  bool probe;
};

// The server resets a stream, or stops its sending, while the connection stays up: the stream
// is opened again at once on the next QUIC stream, keeps the bytes that had come, then reads
// AGAIN, not its end, and carries bytes again. The other stream goes on as it was.
TEST_F(NetSessionStreamTest, AStreamTheServerEndsIsReopenedOnTheNextQuicStream) {
  ASSERT_NO_FATAL_FAILURE(LogInWithTwoStreams());
  const ServerEndCase cases[] = {
      {"reset", 1, false}, {"stop", 1, true}, {"reset", 0, false}, {"stop", 0, true}};
  i64 expectedId = 8;
  for (const ServerEndCase& c : cases) {
    u32 s = streams[c.stream];
    i64 quicId = QuicIdOf(s);
    SCOPED_TRACE(std::string(c.command) + " " + std::to_string(quicId));
    std::string before = QuicPeerTestBytes(3000, (u32)expectedId);
    u64 received = Received(s);
    ASSERT_EQ(Write(s, before), (i64)before.size());
    ASSERT_TRUE(Within(10, [&] { return Received(s) == received + before.size(); }));
    size_t from = PeerLineCount();
    Script(std::string(c.command) + " " + std::to_string(quicId) + " 7");
    if (c.probe) {
      ASSERT_TRUE(Within(10, [&] { return QuicIdOf(s) != quicId || (Write(s, "probe"), false); }));
    }
    ASSERT_TRUE(Within(10, [&] { return QuicIdOf(s) == expectedId; })) << QuicIdOf(s);
    EXPECT_EQ(Signals(s), kReadable | kWritable);
    std::string got;
    EXPECT_EQ(Read(s, before.size() + 1, &got), (i64)before.size());
    EXPECT_EQ(got, before);
    EXPECT_EQ(Read(s, 16), ZVSysErr_AGAIN);
    EXPECT_TRUE(Echoes(s, QuicPeerTestBytes(4000, 99)));
    EXPECT_EQ(PeerLineWithin("stream " + std::to_string(expectedId) + " open", from),
              "stream " + std::to_string(expectedId) + " open bidi");
    expectedId += 4;
  }
  EXPECT_EQ(ViewOf(ConnOf(session)).state, APConnState_READY);
  EXPECT_EQ(ViewOf(ConnOf(session)).errorCode, 0);
}

// A restarted server knows nothing of the connection: its streams end and refuse writes, the
// bytes that had come stay readable, and once the stored token has logged in again the same
// streams are opened on the new connection (the first on its control stream) and carry bytes.
TEST_F(NetSessionStreamTest, AfterAServerRestartTheStreamsComeBackOnTheNewConnection) {
  ASSERT_NO_FATAL_FAILURE(LogInWithTwoStreams());
  std::string before = QuicPeerTestBytes(9000, 6);
  ASSERT_EQ(Write(streams[0], before), (i64)before.size());
  ASSERT_TRUE(Within(10, [&] { return Received(streams[0]) == before.size(); }));
  {
    // The reconnection's name resolution waits here: the lost state lasts while it is looked at.
    WorkerPoolHold hold;
    ASSERT_TRUE(peer.Restart());
    // A packet large enough to be answered meets a server that answers with a stateless reset.
    ASSERT_EQ(Write(streams[1], QuicPeerTestBytes(2000, 7)), 2000);
    ASSERT_TRUE(Within(20, [&] {
      return (Signals(streams[0]) & kStreamEnded) == kStreamEnded &&
             (Signals(streams[1]) & kStreamEnded) == kStreamEnded;
    }));
    EXPECT_EQ(Signals(session) & kReady, 0u);
    for (int i = 0; i < 2; i++) {
      SCOPED_TRACE(i);
      EXPECT_EQ(Signals(streams[i]) & kWritable, 0u);
      EXPECT_EQ(Write(streams[i], "lost"), ZVSysErr_CANCELED);
    }
    std::string got;
    EXPECT_EQ(Read(streams[0], before.size() + 1, &got), (i64)before.size());
    EXPECT_EQ(got, before);
    EXPECT_EQ(Read(streams[0], 16), 0);
    EXPECT_EQ(Read(streams[1], 16), 0);
    EXPECT_EQ(ViewOf(ConnOf(session)).errorCode, 0) << ViewOf(ConnOf(session)).error;
  }
  ASSERT_TRUE(Within(20, [&] {
    return (Signals(session) & kReady) && (Signals(streams[0]) & kWritable) &&
           (Signals(streams[1]) & kWritable);
  }));
  EXPECT_EQ(QuicIdOf(streams[0]), 0);
  EXPECT_EQ(QuicIdOf(streams[1]), 4);
  EXPECT_EQ(PeerLineWithin("ap hello "), "ap hello token=32 status=0");
  EXPECT_EQ(PeerLineWithin("ap session stream "), "ap session stream 0");
  for (int i = 0; i < 2; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(Signals(streams[i]), kWritable);
    EXPECT_EQ(Read(streams[i], 16), ZVSysErr_AGAIN);
    EXPECT_TRUE(Echoes(streams[i], QuicPeerTestBytes(30000, 20 + i)));
  }
}

// A fifth of the packets lost both ways, from the handshake on: the login gets through and a
// mebibyte comes back byte for byte; the peer saw every byte on the control stream.
TEST_F(NetSessionStreamTest, AMebibyteEchoesThroughLoss) {
  StartPeer({"-ap-code-in-challenge"});
  Script("loss 20 20");
  i64 session = OpenSession(FreshNamespaceKey());
  ASSERT_GT(session, 0);
  ASSERT_TRUE(Within(60, [&] { return Signals((u32)session) & kReady; }))
      << ViewOf(ConnOf((u32)session)).error;
  u32 stream = OpenWritable((u32)session, "lossy");
  ASSERT_NE(stream, 0u);
  std::string bytes = QuicPeerTestBytes(1 << 20, 7);
  EXPECT_TRUE(Echoes(stream, bytes, 60));
  ASSERT_EQ(Call(stream, ZVSysOp_HandleClose), 0);
  EXPECT_EQ(PeerLineWithin("stream 0 fin ", 0, 60), FinLine(0, bytes));
  EXPECT_EQ(ViewOf(ConnOf((u32)session)).errorCode, 0);
}

// The last session gone closes the QUIC connection and leaves the connection idle without a
// timer; a new session on the key takes the same record, which connects again and logs in with
// the token the first registration stored.
TEST_F(NetSessionStreamTest, ANewSessionAfterTheLastOneLeftReconnects) {
  u32 session = LoggedInSession();
  ASSERT_NE(session, 0u);
  APConn* conn = ConnOf(session);
  u64 key = conn->namespaceKey;
  u32 stream = OpenWritable(session, "before");
  ASSERT_NE(stream, 0u);
  EXPECT_TRUE(Echoes(stream, QuicPeerTestBytes(1000, 8)));
  ASSERT_EQ(Call(session, ZVSysOp_HandleClose), 0);
  EXPECT_EQ(PeerLineWithin("conn closed "), "conn closed app 0");
  ASSERT_TRUE(Within(10, [&] {
    ConnView v = ViewOf(conn);
    return v.state == APConnState_IDLE && !v.started && v.timer == 0 && v.reconnectAt == 0;
  }));
  EXPECT_EQ(ViewOf(conn).errorCode, 0) << ViewOf(conn).error;
  size_t from = PeerLineCount();
  i64 again = OpenSession(key, "again");
  ASSERT_GT(again, 0);
  EXPECT_EQ(ConnOf((u32)again), conn);
  ASSERT_TRUE(Within(30, [&] { return Signals((u32)again) & kReady; })) << ViewOf(conn).error;
  EXPECT_EQ(PeerLineWithin("conn open", from), "conn open");
  EXPECT_EQ(PeerLineWithin("ap hello ", from), "ap hello token=32 status=0");
  u32 after = OpenWritable((u32)again, "after");
  ASSERT_NE(after, 0u);
  EXPECT_EQ(QuicIdOf(after), 0);
  EXPECT_TRUE(Echoes(after, QuicPeerTestBytes(1000, 9)));
  // One registration in all: the second login used the stored token.
  size_t registrations = 0;
  for (const std::string& line : peer.Lines())
    registrations += line.rfind("ap register complete ", 0) == 0;
  EXPECT_EQ(registrations, 1u);
}

} // namespace
