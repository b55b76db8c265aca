// The access-point connection's pump against the QUIC test peer as the server: the keep-alive
// that holds an idle connection up, the waits between attempts (a host that does not resolve, a
// server that closes each connection after its handshake, a server lost after a long connection
// and back later), and the close at process exit. Waits are read from the connection's record,
// never timed with a wall clock.
#include "guest_process.h"
#include "ap_session_support.h"

#include <string>
#include <vector>

using namespace zv;

namespace {

constexpr u32 kReady = ZVSysNetSessionSignal_READY;
constexpr u32 kWritable = ZVSysStreamSignal_WRITABLE;
constexpr u64 kMs = 1'000'000ull;
constexpr u64 kSecond = 1000 * kMs;
// How far a wait may stray from the back-off rule.
constexpr i64 kSlack = 50 * (i64)kMs;

// One wait between attempts as the record shows it: the back-off it left, and the bounds of the
// wait itself. The reconnection time is the failure's time plus the wait, and the failure came
// within the turn of the run loop after which the new time was seen.
struct RetryWait {
  u64 backoff;
  i64 shortest, longest;
  u64 connectedAt; // the latest ready event's time when the wait began
};

// A wait of `backoff` lasting from lo to hi, give or take kSlack.
struct ExpectedWait {
  u64 backoff, lo, hi;
};

void ExpectWaits(const std::vector<RetryWait>& waits, const std::vector<ExpectedWait>& expected) {
  ASSERT_EQ(waits.size(), expected.size());
  for (size_t i = 0; i < waits.size(); i++) {
    SCOPED_TRACE("wait " + std::to_string(i));
    EXPECT_EQ(waits[i].backoff, expected[i].backoff);
    EXPECT_GE(waits[i].longest, (i64)expected[i].lo - kSlack);
    EXPECT_LE(waits[i].shortest, (i64)expected[i].hi + kSlack);
  }
}

struct ApConnPumpTest : ApSessionTest {
  u32 session = 0, stream = 0;

  // A session with one stream on a key of its own; the login goes through the automated input,
  // which the peer's -ap-code-in-challenge completes.
  void OpenWithStream() {
    setenv("ZV_AP_EMAIL", "pump@example.com", 1);
    i64 s = OpenSession(FreshNamespaceKey());
    ASSERT_GT(s, 0);
    i64 st = OpenStream((u32)s);
    ASSERT_GT(st, 0);
    session = (u32)s;
    stream = (u32)st;
  }
  void WaitLoggedIn() {
    ASSERT_TRUE(WaitSignals(session, kReady));
    ASSERT_TRUE(WaitSignals(stream, kWritable));
  }
  // The stream's bytes come back from the peer's echo.
  void ExpectEcho(const std::string& bytes) {
    EXPECT_EQ(Write(stream, bytes), (i64)bytes.size());
    EXPECT_EQ(ReadBytes(stream, bytes.size()), bytes);
  }

  static u64 ConnectedAt(APConn* conn) {
    ZVMutexGuard lock(&conn->mutex);
    return conn->connectedAt;
  }
  size_t PeerLinesStarting(const std::string& prefix, size_t from = 0) {
    std::vector<std::string> lines = peer.Lines();
    size_t n = 0;
    for (size_t i = from; i < lines.size(); i++)
      n += lines[i].compare(0, prefix.size(), prefix) == 0;
    return n;
  }

  // One turn of this thread's run loop, where the connection's work runs: up to 5 ms.
  void Turn() {
    alignas(8) u8 buf[1024];
    Call(0, ZVSysOp_EventPoll, Addr(buf), sizeof buf, SysClockMonotonic() + 5 * kMs);
  }
  // Turns the run loop until pred holds, for at most ns; whether it held.
  template <typename Pred> bool TurnUntil(u64 ns, Pred pred) {
    u64 deadline = SysClockMonotonic() + ns;
    while (!pred()) {
      if (SysClockMonotonic() >= deadline) return false;
      Turn();
    }
    return true;
  }
  // Turns the run loop until the connection has set `count` new reconnection times, or for at
  // most ns; the waits they began. Expected network trouble never fails the connection, which
  // is checked on every turn.
  std::vector<RetryWait> RetryWaits(APConn* conn, size_t count, u64 ns) {
    std::vector<RetryWait> waits;
    u64 last = ViewOf(conn).reconnectAt;
    u64 deadline = SysClockMonotonic() + ns;
    while (waits.size() < count && SysClockMonotonic() < deadline) {
      u64 before = SysClockMonotonic();
      Turn();
      u64 after = SysClockMonotonic();
      ConnView v = ViewOf(conn);
      if (v.state == APConnState_FAILED || v.errorCode) {
        ADD_FAILURE() << "state " << v.state << ", error " << v.errorCode << ": " << v.error;
        break;
      }
      if (v.reconnectAt && v.reconnectAt != last)
        waits.push_back({v.backoff, (i64)(v.reconnectAt - after), (i64)(v.reconnectAt - before),
                         ConnectedAt(conn)});
      last = v.reconnectAt;
    }
    return waits;
  }
};

// Four of the peer's idle time-outs with no data either way: the client's keep-alive holds the
// one QUIC connection, which still carries bytes afterwards.
TEST_F(ApConnPumpTest, AnIdleConnectionIsHeldUpByItsKeepAlive) {
  QuicPeerConfig config = PeerConfig({"-ap-code-in-challenge"});
  config.idleMs = 5000; // as the client's own
  ASSERT_NO_FATAL_FAILURE(StartPeerWith(config));
  ASSERT_NO_FATAL_FAILURE(OpenWithStream());
  ASSERT_NO_FATAL_FAILURE(WaitLoggedIn());
  APConn* conn = ConnOf(session);
  u64 connectedAt = ConnectedAt(conn);
  size_t from = PeerLineCount();
  u64 end = SysClockMonotonic() + 20 * kSecond;
  while (SysClockMonotonic() < end) {
    Turn();
    ConnView v = ViewOf(conn);
    ASSERT_EQ(v.state, APConnState_READY) << v.error;
    ASSERT_EQ(Signals(session) & kReady, kReady);
  }
  EXPECT_EQ(ConnectedAt(conn), connectedAt) << "the same QUIC connection throughout";
  EXPECT_EQ(PeerLinesStarting("conn ", from), 0u) << "neither closed nor opened again";
  ExpectEcho("still here");
}

// The resolution fails each time: the waits grow 0.5 s, 1 s, 2 s to 3 s, then stay at 4 s to 5 s,
// and the connection never fails.
TEST_F(ApConnPumpTest, AnUnresolvableHostIsRetriedAfterGrowingWaits) {
  address = "nohost.zorvan.invalid:443";
  i64 h = OpenSession(FreshNamespaceKey());
  ASSERT_GT(h, 0);
  APConn* conn = ConnOf((u32)h);
  std::vector<RetryWait> waits = RetryWaits(conn, 5, 60 * kSecond);
  ExpectWaits(waits, {{kSecond / 2, kSecond / 2, kSecond / 2},
                      {kSecond, kSecond, kSecond},
                      {2 * kSecond, 2 * kSecond, 3 * kSecond},
                      {4 * kSecond, 4 * kSecond, 5 * kSecond},
                      {4 * kSecond, 4 * kSecond, 5 * kSecond}});
  ConnView v = ViewOf(conn);
  EXPECT_EQ(v.state, APConnState_IDLE);
  EXPECT_NE(v.timer, 0u) << "the next attempt waits on the timer";
}

// Each connection completes its handshake and is closed at once: a connection that short counts
// as a failed attempt, so the waits grow; once the server keeps them, the next attempt logs in.
TEST_F(ApConnPumpTest, AServerThatClosesEachConnectionAfterItsHandshakeIsRetriedLaterEachTime) {
  ASSERT_NO_FATAL_FAILURE(StartPeer({"-ap-code-in-challenge"}));
  Script("ap close-after-handshake 7");
  ASSERT_NO_FATAL_FAILURE(OpenWithStream());
  APConn* conn = ConnOf(session);
  std::vector<RetryWait> waits = RetryWaits(conn, 3, 30 * kSecond);
  ExpectWaits(waits, {{kSecond / 2, kSecond / 2, kSecond / 2},
                      {kSecond, kSecond, kSecond},
                      {2 * kSecond, 2 * kSecond, 3 * kSecond}});
  u64 previous = 0;
  for (const RetryWait& w : waits) {
    EXPECT_GT(w.connectedAt, previous) << "each attempt reached the ready event";
    previous = w.connectedAt;
  }
  // The peer's lines come through a pipe: the last close may be seen before its line.
  EXPECT_TRUE(TurnUntil(10 * kSecond,
                        [&] { return PeerLinesStarting("ap closed after handshake app 7") >= 3; }));
  Script("ap close-after-handshake off");
  ASSERT_NO_FATAL_FAILURE(WaitLoggedIn());
  ExpectEcho("kept");
}

// A connection up for longer than the idle time-out whose server is killed: the next keep-alive
// meets a closed port, and a new attempt starts at once with the back-off reset. While the server
// is down the refused attempts wait 0.5 s, then 1 s, and nothing fails; the connection is back
// when the server is. Then the last user leaving closes it with code 0 and the timer goes.
TEST_F(ApConnPumpTest, AServerLostAfterALongConnectionIsReconnectedAtOnceAndWhenItIsBack) {
  ASSERT_NO_FATAL_FAILURE(StartPeer({"-ap-code-in-challenge"}));
  // Refused attempts before the first connection leave a back-off behind them.
  peer.Kill();
  ASSERT_NO_FATAL_FAILURE(OpenWithStream());
  APConn* conn = ConnOf(session);
  ASSERT_EQ(RetryWaits(conn, 2, 20 * kSecond).size(), 2u);
  ASSERT_TRUE(peer.Restart());
  ASSERT_NO_FATAL_FAILURE(WaitLoggedIn());
  ASSERT_GE(ViewOf(conn).backoff, kSecond) << "a young connection leaves the back-off alone";
  u64 connectedAt = ConnectedAt(conn);
  ASSERT_TRUE(TurnUntil(20 * kSecond, [&] {
    return ViewOf(conn).state != APConnState_READY ||
           SysClockMonotonic() - connectedAt >= 6 * kSecond;
  }));
  ASSERT_EQ(ViewOf(conn).state, APConnState_READY) << ViewOf(conn).error;
  {
    // Resolutions wait meanwhile, so that the attempt after the loss is seen under way.
    WorkerPoolHold hold;
    peer.Kill();
    // Until the loss has either started an attempt or set a wait for one.
    ASSERT_TRUE(TurnUntil(20 * kSecond, [&] {
      ConnView v = ViewOf(conn);
      return v.state == APConnState_CONNECTING || v.state == APConnState_FAILED ||
             v.reconnectAt > SysClockMonotonic();
    }));
    ConnView v = ViewOf(conn);
    EXPECT_EQ(v.state, APConnState_CONNECTING);
    EXPECT_TRUE(v.started);
    EXPECT_EQ(v.reconnectAt, 0u) << "no wait";
    EXPECT_EQ(v.backoff, 0u);
    EXPECT_EQ(v.errorCode, 0) << v.error;
  }
  std::vector<RetryWait> down = RetryWaits(conn, 2, 20 * kSecond);
  ExpectWaits(down, {{kSecond / 2, kSecond / 2, kSecond / 2}, {kSecond, kSecond, kSecond}});
  ASSERT_TRUE(peer.Restart());
  ASSERT_NO_FATAL_FAILURE(WaitLoggedIn());
  EXPECT_EQ(PeerLine("ap hello "), "ap hello token=32 status=0") << "the stored token again";
  ExpectEcho("back");

  ASSERT_EQ(Call(stream, ZVSysOp_HandleClose), 0);
  ASSERT_EQ(Call(session, ZVSysOp_HandleClose), 0);
  EXPECT_EQ(PeerLine("conn closed "), "conn closed app 0");
  EXPECT_TRUE(TurnUntil(10 * kSecond, [&] {
    ConnView v = ViewOf(conn);
    return v.state == APConnState_IDLE && !v.started && v.timer == 0 && v.reconnectAt == 0;
  }));
  EXPECT_EQ(ViewOf(conn).errorCode, 0) << ViewOf(conn).error;
}

// A guest returns from main while its session and stream are open: the process's exit closes
// the connection with application code 0.
TEST_F(ApConnPumpTest, TheProcessExitClosesAConnectionThatStillHasUsers) {
  ASSERT_NO_FATAL_FAILURE(StartPeer({"-ap-code-in-challenge"}));
  GuestRun run =
      RunGuest(ZV_AP_EXIT_GUEST,
               {"ZV_DEVELOPMENT_DISABLE_GUI=1", "ZV_AP_HOST=127.0.0.1",
                "ZV_AP_PORT=" + std::to_string(peer.Port()), "ZV_AP_EMAIL=exit@example.com"},
               30000);
  ASSERT_TRUE(run.Exited(0)) << run;
  EXPECT_EQ(run.out, "ready\n");
  EXPECT_EQ(peer.WaitLine("ap session stream "), "ap session stream 0");
  EXPECT_EQ(peer.WaitLine("conn closed "), "conn closed app 0");
  EXPECT_EQ(PeerLinesStarting("conn open"), 1u);
}

} // namespace
