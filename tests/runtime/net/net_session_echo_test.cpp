// Sessions against the QUIC test peer in its echo mode, which answers the client's HELLO with the
// HELLO itself: a reply of status 0 whose body is the stored token. That is enough for a
// connection with a stored token to log in: the streams then open on the control stream and the
// next QUIC streams, carry bytes both ways, hold no more than their window of what the server sends
// ahead of the reads, end with every byte written before their close, and the last user gone
// closes the QUIC connection, once the server has every byte the streams sent, also over a slow
// link.
#include "peer_thread.h"
#include "ap_session_support.h"
#include "rate_relay.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

using namespace zv;

namespace {

constexpr u32 kSessionReady = ZVSysNetSessionSignal_READY;
constexpr u32 kReachable = ZVSysNetSessionSignal_REACHABLE;
constexpr u32 kWritable = ZVSysStreamSignal_WRITABLE;
constexpr u64 kSecond = 1'000'000'000ull;

struct NetSessionEchoTest : ApSessionTest {
  void SetUp() override {
    ApSessionTest::SetUp();
    QuicPeerConfig config;
    config.cert = certs.server;
    config.key = certs.serverKey;
    ASSERT_NO_FATAL_FAILURE(StartPeerWith(config));
    // A stored token: the echoed HELLO accepts it.
    FILE* f = fopen(StatePath().c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("{\n    \"auth_token_hex\": \"746f6b656e\"\n}\n", f);
    fclose(f);
  }
  // A new session's second stream, on QUIC stream 4 and ready to write (the first, returned in
  // *first, continues on the control stream); 0 when it did not come.
  u32 SecondStream(u32* session, u32* first) {
    i64 s = OpenSession(FreshNamespaceKey());
    i64 f = s > 0 ? OpenStream((u32)s, "first") : 0;
    i64 second = f > 0 ? OpenStream((u32)s, "second") : 0;
    if (second <= 0 || !WaitSignals((u32)second, kWritable) || QuicIdOf((u32)second) != 4) return 0;
    *session = (u32)s;
    *first = (u32)f;
    return (u32)second;
  }
  // The peer's line for the clean end of a stream that carried bytes.
  static std::string FinLine(u64 id, const std::string& bytes) {
    return "stream " + std::to_string(id) + " fin " + std::to_string(bytes.size()) + " " +
           QuicPeerDigest(bytes.data(), bytes.size());
  }
};

TEST_F(NetSessionEchoTest, AStoredTokenLogsInAndStreamsCarryBytesBothWays) {
  i64 session = OpenSession(FreshNamespaceKey());
  ASSERT_GT(session, 0);
  i64 first = OpenStream((u32)session, "first");
  i64 second = OpenStream((u32)session, "second");
  ASSERT_GT(first, 0);
  ASSERT_GT(second, 0);
  ASSERT_TRUE(WaitSignals((u32)session, kSessionReady));
  EXPECT_EQ(Signals((u32)session), kSessionReady | kReachable);
  EXPECT_EQ(PeerLine("hello "), "hello sni=localhost alpn=zv.ap");
  ASSERT_TRUE(WaitSignals((u32)first, kWritable));
  ASSERT_TRUE(WaitSignals((u32)second, kWritable));
  // The first stream continues on the control stream.
  EXPECT_EQ(QuicIdOf((u32)first), 0);
  EXPECT_EQ(QuicIdOf((u32)second), 4);
  std::string a = QuicPeerTestBytes(100000, 1), b = QuicPeerTestBytes(3000, 2);
  ASSERT_EQ(Write((u32)first, a), (i64)a.size());
  ASSERT_EQ(Write((u32)second, b), (i64)b.size());
  EXPECT_EQ(ReadBytes((u32)first, a.size()), a);
  EXPECT_EQ(ReadBytes((u32)second, b.size()), b);
  // A later stream takes the next QUIC stream.
  i64 third = OpenStream((u32)session, "third");
  ASSERT_GT(third, 0);
  ASSERT_TRUE(WaitSignals((u32)third, kWritable));
  EXPECT_EQ(QuicIdOf((u32)third), 8);
  ZVSysStreamStats stats = {};
  ASSERT_EQ(Call((u32)first, ZVSysOp_StreamStatsRead, Addr(&stats), sizeof stats, 0), 0);
  EXPECT_EQ(stats.received, a.size());
  EXPECT_EQ(stats.read, a.size());
}

// Bytes written on another thread and the stream's close right after, before the owner ran a
// pump: every byte goes out, then the stream's end.
TEST_F(NetSessionEchoTest, AClosedStreamSendsWhatWasWrittenBeforeItsEnd) {
  u32 session, control;
  u32 stream = SecondStream(&session, &control);
  ASSERT_NE(stream, 0u);
  PeerThread other;
  i32 moved = SysHandleTransfer(th, Get((u32)stream), other.th);
  ASSERT_GT(moved, 0);
  std::string bytes = QuicPeerTestBytes(50000, 3);
  other.Run([&] {
    ZVSysIoVec v = Vec(bytes.data(), bytes.size());
    EXPECT_EQ(zv_syscall((u32)moved, ZVSysOp_StreamWrite, Addr(&v), 1, 0, 0, 0, 0),
              (i64)bytes.size());
    EXPECT_EQ(zv_syscall((u32)moved, ZVSysOp_HandleClose, 0, 0, 0, 0, 0, 0), 0);
  });
  EXPECT_EQ(PeerLine("stream 4 fin "), FinLine(4, bytes));
}

TEST_F(NetSessionEchoTest, TheLastUserGoneClosesTheConnectionAndItsTimer) {
  i64 session = OpenSession(FreshNamespaceKey());
  ASSERT_GT(session, 0);
  i64 stream = OpenStream((u32)session, "only");
  ASSERT_GT(stream, 0);
  ASSERT_TRUE(WaitSignals((u32)stream, kWritable));
  APConn* conn = SysNetSessionOf(Get((u32)session)->object)->conn;
  ASSERT_EQ(Call((u32)stream, ZVSysOp_HandleClose), 0);
  ASSERT_EQ(Call((u32)session, ZVSysOp_HandleClose), 0);
  EXPECT_EQ(PeerLine("conn closed "), "conn closed app 0");
  EXPECT_TRUE(PumpUntil(
      [&] {
        ConnView v = ViewOf(conn);
        return v.state == APConnState_IDLE && v.timer == 0 && !v.started;
      },
      2000));
  EXPECT_EQ(ViewOf(conn).errorCode, 0) << ViewOf(conn).error;
}

// A large write on a session stream, then every user closed at once: the server still gets every
// byte and the stream's end before the connection's close.
// The server echoes what it reads; in the second row it also sends sixteen mebibytes of its own on
// the stream, which the guest never reads: after the close they are dropped. In the third a
// mebibyte goes through a relay at 120 kB/s: the bytes take longer than the connection's time-out
// to arrive, and the close waits while they move.
TEST_F(NetSessionEchoTest, WhatTheWritesAcceptedArrivesBeforeTheLastUsersClose) {
  const struct {
    const char* name;
    bool flood;
    u64 rate; // of a relay between the connection and the server, bytes per second; 0: none
    size_t size;
  } cases[] = {
      {"a server that echoes", false, 0, 4 << 20},
      {"a server that also sends", true, 0, 4 << 20},
      {"a server that echoes, at 120 kB/s", false, 120000, 1 << 20},
  };
  const std::string direct = address;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<UdpRelay> relay;
    address = direct;
    if (c.rate)
      address = relay.emplace(peer.Port(), UdpRelay::Script{.clientRate = c.rate}).Address("");
    u32 session, control;
    u32 stream = SecondStream(&session, &control);
    ASSERT_NE(stream, 0u);
    size_t from = PeerLineCount();
    std::string bytes = QuicPeerTestBytes(c.size, 5);
    if (c.flood) {
      ASSERT_EQ(Write(stream, "x"), 1);
      ASSERT_EQ(ReadBytes(stream, 1), "x"); // the server knows the stream
      peer.Command("send 4 " + std::to_string(16 << 20));
      bytes = "x" + bytes;
    }
    ASSERT_EQ(Write(stream, bytes.substr(c.flood ? 1 : 0)), (i64)bytes.size() - (c.flood ? 1 : 0));
    for (u32 h : {stream, control, session})
      ASSERT_EQ(Call(h, ZVSysOp_HandleClose), 0);
    EXPECT_EQ(PeerLine("conn closed ", from, 60000), "conn closed app 0");
    std::vector<std::string> lines = peer.Lines();
    lines.erase(lines.begin(), lines.begin() + (std::ptrdiff_t)from);
    EXPECT_TRUE(std::find(lines.begin(), lines.end(), FinLine(4, bytes)) <
                std::find(lines.begin(), lines.end(), "conn closed app 0"))
        << "no end of the stream with all its bytes before the close";
  }
}

// A server that sends far more on a session stream than the guest reads gets no further than the
// stream's window ahead of the reads: the stream holds no more, the session stays ready, and as
// the guest reads the rest comes, byte for byte.
TEST_F(NetSessionEchoTest, AServerSendsNoFurtherAheadOfTheReadsThanTheWindow) {
  u32 session, first;
  ASSERT_NE(SecondStream(&session, &first), 0u);
  constexpr size_t kFlood = 8 << 20;
  peer.Command("send 0 " + std::to_string(kFlood)); // the control stream, now the first stream's
  // The window, less the login's reply, which came first on the same QUIC stream.
  ASSERT_TRUE(PumpUntilMs([&] { return Unread(first) >= kRTQuicStreamWindow - 1024; }, 10000));
  EXPECT_FALSE(PumpUntilMs([&] { return Unread(first) > kRTQuicStreamWindow; }, 500))
      << Unread(first) << " bytes unread";
  EXPECT_EQ(Signals(session), kSessionReady | kReachable);
  u64 most;
  std::string got = ReadBytesNotingUnread(first, kFlood, &most);
  EXPECT_EQ(got.size(), kFlood);
  std::vector<u8> pattern = QuicPeerPattern(kFlood);
  EXPECT_TRUE(got == std::string(pattern.begin(), pattern.end()));
  EXPECT_LE(most, kRTQuicStreamWindow);
}

// Session streams closed or reset with their window full of unread bytes, while the server
// still sends on them, hand the connection's credit back: eight of them take more than the
// connection's window, and a later stream still gets its bytes.
TEST_F(NetSessionEchoTest, StreamsClosedOrResetUnreadLeaveTheConnectionItsWindow) {
  for (bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "closed");
    i64 session = OpenSession(FreshNamespaceKey());
    ASSERT_GT(session, 0);
    for (int round = 0; round <= 8; round++) {
      SCOPED_TRACE(round);
      i64 s = OpenStream((u32)session, "stream");
      ASSERT_GT(s, 0);
      ASSERT_TRUE(WaitSignals((u32)s, kWritable));
      std::string id = std::to_string(QuicIdOf((u32)s));
      ASSERT_EQ(Write((u32)s, "x"), 1);
      ASSERT_EQ(ReadBytes((u32)s, 1), "x"); // the server knows the stream
      if (round == 8) {
        peer.Command("send " + id + " 1000");
        std::vector<u8> pattern = QuicPeerPattern(1000);
        EXPECT_EQ(ReadBytes((u32)s, 1000), std::string(pattern.begin(), pattern.end()));
        break;
      }
      peer.Command("send " + id + " 400000");
      ASSERT_TRUE(PumpUntilMs([&] { return Unread((u32)s) >= kRTQuicStreamWindow - 1024; }, 10000));
      if (reset) {
        peer.Command("reset " + id + " 7");
        ASSERT_TRUE(PumpUntilMs([&] { return QuicIdOf((u32)s) != std::stoll(id); }, 10000))
            << "not reopened on the next QUIC stream";
      }
      ASSERT_EQ(Call((u32)s, ZVSysOp_HandleClose), 0);
    }
    EXPECT_EQ(Signals((u32)session), kSessionReady | kReachable);
    ASSERT_EQ(Call((u32)session, ZVSysOp_HandleClose), 0);
  }
}

// Each connection is closed by the server right after the login: a connection that did not last
// counts as a failed attempt, so the waits grow instead of reconnecting at handshake speed.
TEST_F(NetSessionEchoTest, AServerThatDropsEachConnectionAtOnceIsRetriedLaterEachTime) {
  i64 session = OpenSession(FreshNamespaceKey());
  ASSERT_GT(session, 0);
  ASSERT_GT(OpenStream((u32)session, "stream"), 0);
  APConn* conn = SysNetSessionOf(Get((u32)session)->object)->conn;
  for (u64 expected : {kSecond / 2, kSecond}) {
    SCOPED_TRACE(expected);
    ASSERT_TRUE(WaitSignals((u32)session, kSessionReady));
    peer.Command("close 7 bye");
    ASSERT_TRUE(PumpUntil([&] { return ViewOf(conn).reconnectAt != 0; }, 2000));
    EXPECT_EQ(ViewOf(conn).backoff, expected);
  }
  EXPECT_EQ(ViewOf(conn).errorCode, 0) << ViewOf(conn).error;
}

// A state file that can no longer be saved: the new token is kept in memory, the error is
// recorded, and the connection still reconnects after a loss.
TEST_F(NetSessionEchoTest, AStateFileThatCannotBeSavedDoesNotStopReconnection) {
  std::string folder = dir / "folder", path = folder + "/state.json";
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  {
    BareConn stored(path);
    ZVStr key = {};
    const char* step = "";
    ASSERT_EQ(APConnGenerateKeyPem(&key, &step), 0);
    stored.Set(&ConnAuthState::instanceKeyPem, Text(key));
    stored.Set(&ConnAuthState::authToken, "token");
    ZVMemFree(&gZVMemGPA, key.ptr);
    ASSERT_EQ(stored.Save(), 0);
  }
  setenv("ZV_AP_STATE_FILE", path.c_str(), 1);
  i64 session = OpenSession(FreshNamespaceKey());
  ASSERT_GT(session, 0);
  ASSERT_GT(OpenStream((u32)session, "stream"), 0);
  APConn* conn = SysNetSessionOf(Get((u32)session)->object)->conn;
  // Read at the open; from now on a file stands where the folder was.
  ASSERT_EQ(rename(folder.c_str(), (dir / "moved").c_str()), 0);
  FILE* f = fopen(folder.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fclose(f);
  ASSERT_TRUE(WaitSignals((u32)session, kSessionReady));
  EXPECT_EQ(ViewOf(conn).error, "open(" + path + "): Not a directory");
  peer.Command("close 7 bye");
  ASSERT_TRUE(PumpUntil([&] { return !(Signals((u32)session) & kSessionReady); }, 2000));
  EXPECT_TRUE(WaitSignals((u32)session, kSessionReady));
  EXPECT_EQ(ViewOf(conn).state, APConnState_READY);
}

} // namespace
