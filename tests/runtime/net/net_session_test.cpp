// Network sessions (NetSessionOpen, NetSessionOpenStream, NetSessionId) and their streams without
// an access-point server: the argument and right checks, streams before the login, a session's
// close, the port check of the pump and a port above 16 bits, a connection whose server does not
// answer, and a session handle that outlives the thread owning its connection. The connections
// reach a closed loopback port or a name that resolves to nothing.
#include "peer_thread.h"
#include "net_session_support.h"

#include <string>
#include <vector>

using namespace zv;

namespace {

constexpr u32 kReady = ZVSysNetSessionSignal_READY;
constexpr u32 kReachable = ZVSysNetSessionSignal_REACHABLE;
constexpr u32 kReadable = ZVSysStreamSignal_READABLE, kWritable = ZVSysStreamSignal_WRITABLE;
constexpr u32 kStreamEnded = ZVSysStreamSignal_WRITE_CLOSED | ZVSysStreamSignal_READ_CLOSED;
constexpr u64 kSecond = 1'000'000'000ull;

struct NetSessionTest : NetSessionCallsTest {
  std::string closed; // "127.0.0.1:<a port nothing answers on>"

  void SetUp() override {
    NetSessionCallsTest::SetUp();
    closed = "127.0.0.1:" + std::to_string(ClosedPort(AF_INET, SOCK_DGRAM));
  }
  // A session to the closed port on a key of its own.
  i64 OpenClosed(const std::string& id = "session") {
    ZVSysNetSessionOptions o = SessionOptions(closed, FreshNamespaceKey());
    return OpenSessionWith(id, &o);
  }
  i64 Id(u32 session, void* buffer, u64 capacity) {
    return Call(session, ZVSysOp_NetSessionId, Addr(buffer), capacity);
  }
  // Turns the run loop until pred holds, for at most ten seconds by the clock: a turn ends at
  // the first event, so a count of turns would be no bound of time.
  template <typename Pred> bool TurnUntil(Pred pred) { return PumpUntilMs(pred, 10000); }
};

struct OpenCase {
  const char* name;
  u64 idLength;
  bool nullId;
  u64 optionsSize;
  bool nullOptions;
  bool nullAddress; // the address length stays, its pointer goes
  i32 result;       // 0: a handle
};

TEST_F(NetSessionTest, OpenChecksItsArguments) {
  setenv("ZV_AP_HOST", "127.0.0.1", 1); // sessions without options go to the closed port
  setenv("ZV_AP_PORT", closed.substr(closed.find(':') + 1).c_str(), 1);
  constexpr u64 kRecord = sizeof(ZVSysNetSessionOptions);
  const OpenCase cases[] = {
      {"a 64-byte id", 64, false, kRecord, false, false, 0},
      {"a 1-byte id", 1, false, kRecord, false, false, 0},
      {"no options", 8, false, 0, true, false, 0},
      {"a larger record", 8, false, 1000, false, false, 0},
      {"a 65-byte id", 65, false, kRecord, false, false, ZVSysErr_INVALID},
      {"an empty id", 0, false, kRecord, false, false, ZVSysErr_INVALID},
      {"a null id", 8, true, kRecord, false, false, ZVSysErr_INVALID},
      {"a record of 27 bytes", 8, false, kRecord - 1, false, false, ZVSysErr_INVALID},
      {"a record of 1 byte", 8, false, 1, false, false, ZVSysErr_INVALID},
      {"a null record", 8, false, kRecord, true, false, ZVSysErr_INVALID},
      {"a null address", 8, false, kRecord, false, true, ZVSysErr_INVALID},
  };
  for (const OpenCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id(c.idLength, 'i');
    std::vector<u8> record(1000, 0xEE); // bytes past the record are never looked at
    u64 key = FreshNamespaceKey();
    ZVSysNetSessionOptions o = SessionOptions(closed, key);
    if (c.nullAddress) o.address = 0;
    memcpy(record.data(), &o, sizeof o);
    i64 h = Call(net, ZVSysOp_NetSessionOpen, c.nullId ? 0 : Addr(id.data()), id.size(),
                 c.nullOptions ? 0 : Addr(record.data()), c.optionsSize);
    if (c.result != 0) {
      EXPECT_EQ(h, c.result);
      continue;
    }
    ASSERT_GT(h, 0);
    EXPECT_EQ(Get((u32)h)->object->type, SysObjectType_SysNetSession);
    SysNetSession* s = Session((u32)h);
    EXPECT_EQ(Text(s->id), id);
    EXPECT_EQ(s->namespaceKey, c.optionsSize ? key : 0);
    EXPECT_EQ(Text(s->address), c.optionsSize ? closed : "");
    ASSERT_NE(s->conn, nullptr);
    EXPECT_EQ(Text(s->conn->address), closed);
    EXPECT_EQ(Call((u32)h, ZVSysOp_HandleClose), 0);
  }
  EXPECT_EQ(HandleCount(SysObjectType_SysNetSession), 0);
}

TEST_F(NetSessionTest, TheIdComesBackIntoABufferThatHoldsIt) {
  std::string id(64, 0);
  for (size_t i = 0; i < id.size(); i++)
    id[i] = (char)(200 + i); // any bytes
  ZVSysNetSessionOptions o = SessionOptions(closed, FreshNamespaceKey());
  i64 h = OpenSessionWith(id, &o);
  ASSERT_GT(h, 0);
  std::string buffer(100, '.');
  EXPECT_EQ(Id((u32)h, buffer.data(), 64), 0); // not the length
  EXPECT_EQ(buffer.substr(0, 64), id);
  EXPECT_EQ(buffer.substr(64), std::string(36, '.'));
  buffer.assign(100, '.');
  EXPECT_EQ(Id((u32)h, buffer.data(), 63), ZVSysErr_BUFFER_TOO_SMALL);
  EXPECT_EQ(buffer, std::string(100, '.'));
  EXPECT_EQ(Id((u32)h, nullptr, 64), ZVSysErr_INVALID);
}

struct RightsCase {
  u32 rights;
  bool opensStreams;
  bool readsId;
};

TEST_F(NetSessionTest, StreamsNeedWriteAndTheIdNeedsRead) {
  i64 h = OpenClosed();
  ASSERT_GT(h, 0);
  const RightsCase cases[] = {
      {ZVSysRight_TRANSFER, false, false},
      {ZVSysRight_READ, false, true},
      {ZVSysRight_WRITE, true, false},
      {ZVSysRight_READ | ZVSysRight_WRITE, true, true},
  };
  for (const RightsCase& c : cases) {
    SCOPED_TRACE(c.rights);
    i32 dup = SysHandleDuplicate(th, Get((u32)h), c.rights, 0);
    ASSERT_GT(dup, 0);
    i64 stream = OpenStream((u32)dup);
    if (c.opensStreams) {
      EXPECT_GT(stream, 0);
    } else {
      EXPECT_EQ(stream, ZVSysErr_ACCESS_DENIED);
    }
    char id[64];
    EXPECT_EQ(Id((u32)dup, id, sizeof id), c.readsId ? 0 : ZVSysErr_ACCESS_DENIED);
    Call((u32)dup, ZVSysOp_HandleClose);
  }
}

TEST_F(NetSessionTest, AStreamBeforeTheLoginTakesNothingYet) {
  i64 h = OpenClosed();
  ASSERT_GT(h, 0);
  EXPECT_EQ(OpenStream((u32)h, ""), ZVSysErr_INVALID);
  EXPECT_EQ(OpenStream((u32)h, std::string(65, 'n')), ZVSysErr_INVALID);
  EXPECT_EQ(OpenStream((u32)h, "s", 1), ZVSysErr_INVALID);
  EXPECT_EQ(Call((u32)h, ZVSysOp_NetSessionOpenStream, 0, 4, 0), ZVSysErr_INVALID);
  i64 s = OpenStream((u32)h, std::string(64, 'n'));
  ASSERT_GT(s, 0);
  SysStream* stream = SysStreamOf(Get((u32)s)->object);
  EXPECT_EQ(stream->kind, SysStreamKind_ACCESS_POINT);
  EXPECT_EQ(Text(stream->name), std::string(64, 'n'));
  EXPECT_EQ(Signals((u32)s), 0u);
  EXPECT_EQ(Write((u32)s, "early"), ZVSysErr_AGAIN);
  EXPECT_EQ(Read((u32)s, 16), ZVSysErr_AGAIN);
  ZVSysStreamStats stats = {};
  EXPECT_EQ(Call((u32)s, ZVSysOp_StreamStatsRead, Addr(&stats), sizeof stats, 0), 0);
  EXPECT_EQ(stats.received, 0u);
  EXPECT_EQ(stats.read, 0u);
  EXPECT_EQ(Signals((u32)h) & (kReady | kReachable), 0u);
}

TEST_F(NetSessionTest, ClosingASessionClosesItsStreams) {
  i64 h = OpenClosed();
  ASSERT_GT(h, 0);
  i64 first = OpenStream((u32)h, "first");
  i64 second = OpenStream((u32)h, "second");
  ASSERT_GT(first, 0);
  ASSERT_GT(second, 0);
  APConn* conn = ConnOf((u32)h);
  ASSERT_EQ(Call((u32)h, ZVSysOp_HandleClose), 0);
  for (i64 s : {first, second}) {
    EXPECT_EQ(Write((u32)s, "late"), ZVSysErr_CANCELED);
    EXPECT_EQ(Read((u32)s, 16), 0);
    EXPECT_EQ(Signals((u32)s), kStreamEnded);
    EXPECT_EQ(Call((u32)s, ZVSysOp_HandleClose), 0);
  }
  {
    ZVMutexGuard lock(&conn->mutex);
    EXPECT_FALSE(APConnHasUsersLocked(conn));
  }
  // The record stays for the next session on the key.
  ZVSysNetSessionOptions o = SessionOptions(closed, conn->namespaceKey);
  i64 again = OpenSessionWith("again", &o);
  ASSERT_GT(again, 0);
  EXPECT_EQ(ConnOf((u32)again), conn);
}

struct PortCase {
  const char* port;
  bool valid;
};

TEST_F(NetSessionTest, ThePortIsCheckedWhenTheConnectionFirstConnects) {
  const PortCase cases[] = {
      {"4433", true},
      {"0", true},
      {" 443", true},
      {"4294967295", true},
      {"4294967296", false},
      {"44a3", false},
      {"0000000000004433", false}, // 16 characters
      {"000000000004433", true},   // 15
  };
  for (const PortCase& c : cases) {
    SCOPED_TRACE(c.port);
    u64 key = FreshNamespaceKey();
    ZVSysNetSessionOptions o = SessionOptions(std::string("127.0.0.1:") + c.port, key);
    i64 h = OpenSessionWith("port", &o);
    if (c.valid) {
      ASSERT_GT(h, 0);
      ConnView v = ViewOf(ConnOf((u32)h));
      EXPECT_NE(v.state, APConnState_FAILED) << v.error;
      Call((u32)h, ZVSysOp_HandleClose);
      continue;
    }
    EXPECT_EQ(h, ZVSysErr_INVALID);
    APConn* conn = nullptr;
    std::string address = std::string("127.0.0.1:") + c.port;
    ASSERT_EQ(SysAPConnAcquire(th, (const u8*)address.data(), address.size(), key, &conn), 0);
    ConnView v = ViewOf(conn);
    EXPECT_EQ(v.state, APConnState_FAILED);
    EXPECT_EQ(v.error, std::string("invalid AP port ") + c.port);
    // A failed connection answers every later session with its first error.
    EXPECT_EQ(OpenSessionWith("later", &o), ZVSysErr_INVALID);
  }
}

// A port above 65535 passes the check but resolves to nothing, where the resolver would have
// wrapped it round to another port: the attempt fails as for a name without address, and waits
// to try again.
TEST_F(NetSessionTest, APortAboveSixteenBitsReachesNoPort) {
  LoopbackPeer server(AF_INET, SOCK_DGRAM);
  ZVSysNetSessionOptions o =
      SessionOptions("127.0.0.1:" + std::to_string(server.port + 65536), FreshNamespaceKey());
  i64 h = OpenSessionWith("port", &o);
  ASSERT_GT(h, 0);
  APConn* conn = ConnOf((u32)h);
  ASSERT_TRUE(TurnUntil([&] { return ViewOf(conn).reconnectAt != 0; }));
  ConnView v = ViewOf(conn);
  EXPECT_EQ(v.state, APConnState_IDLE);
  EXPECT_EQ(v.errorCode, 0) << v.error;
  EXPECT_FALSE(server.Readable(0)) << "a packet reached the port " << server.port;
}

TEST_F(NetSessionTest, WithoutUsersTheConnectionNeitherResolvesNorWaits) {
  APConn* conn = nullptr;
  ASSERT_EQ(
      SysAPConnAcquire(th, (const u8*)closed.data(), closed.size(), FreshNamespaceKey(), &conn), 0);
  EXPECT_EQ(SysAPConnKick(conn), 0);
  EXPECT_EQ(SysAPConnKick(nullptr), ZVSysErr_INVALID);
  ConnView v = ViewOf(conn);
  EXPECT_EQ(v.state, APConnState_IDLE);
  EXPECT_FALSE(v.started);
  EXPECT_EQ(v.timer, 0u);
  EXPECT_EQ(v.reconnectAt, 0u);
}

// A server that does not answer: the QUIC handshake meets a closed port (a refused datagram) and
// the connection waits by the back-off rule, without failing; the first waits are 0.5 s, 1 s and
// 2 s to 3 s.
TEST_F(NetSessionTest, ARefusedConnectionIsRetriedByTheBackOffRule) {
  i64 h = OpenClosed();
  ASSERT_GT(h, 0);
  APConn* conn = ConnOf((u32)h);
  std::vector<u64> delays;
  u64 lastReconnect = 0;
  ASSERT_TRUE(TurnUntil([&] {
    ZVMutexGuard lock(&conn->mutex);
    if (conn->reconnectAt && conn->reconnectAt != lastReconnect) {
      lastReconnect = conn->reconnectAt;
      delays.push_back(conn->backoff);
      // The wait is the back-off, plus up to a second once it is longer than a second.
      u64 now = SysClockMonotonic();
      u64 jitter = conn->backoff > kSecond ? kSecond : 0;
      if (conn->reconnectAt > now) {
        EXPECT_LE(conn->reconnectAt - now, conn->backoff + jitter);
      }
    }
    return delays.size() == 3;
  }));
  EXPECT_EQ(delays, (std::vector<u64>{kSecond / 2, kSecond, 2 * kSecond}));
  ConnView v = ViewOf(conn);
  EXPECT_EQ(v.errorCode, 0) << v.error;
  EXPECT_NE(v.state, APConnState_FAILED);
  // The last user gone: no reconnection is waited for, and the timer goes.
  ASSERT_EQ(Call((u32)h, ZVSysOp_HandleClose), 0);
  EXPECT_TRUE(TurnUntil([&] {
    ConnView after = ViewOf(conn);
    return after.timer == 0 && after.reconnectAt == 0;
  }));
}

// The default host's name resolves to nothing (quickly, here): the attempt fails without an
// error and waits to try again.
TEST_F(NetSessionTest, TheDefaultHostReachesNobody) {
  ZVSysNetSessionOptions o = {};
  o.namespaceKey = FreshNamespaceKey();
  i64 h = OpenSessionWith("default", &o);
  ASSERT_GT(h, 0);
  APConn* conn = ConnOf((u32)h);
  EXPECT_EQ(Text(conn->address), std::string(kAPConnDefaultHost) + ":443");
  ASSERT_TRUE(TurnUntil([&] { return ViewOf(conn).reconnectAt != 0; }));
  ConnView v = ViewOf(conn);
  EXPECT_EQ(v.state, APConnState_IDLE);
  EXPECT_EQ(v.errorCode, 0) << v.error;
}

// A session handle given to another thread, whose connection's owner then ends: the connection
// fails with CANCELED instead of posting to a thread record that is gone.
TEST_F(NetSessionTest, ASessionOutlivesTheThreadOwningItsConnection) {
  PeerThread owner;
  ZVSysNetSessionOptions o = SessionOptions(closed, FreshNamespaceKey());
  i32 moved = 0;
  APConn* conn = nullptr;
  {
    // The resolution waits until the owner has ended, and its answer is dropped then.
    WorkerPoolHold hold;
    owner.Run([&] {
      SysObject* network = SysNetGetDefault();
      u32 ownNet = SysThreadHandleAdd(owner.th, SysObjectDefaultRights(network), network)->handleId;
      i64 h = OpenSessionWith("moved", &o, sizeof o, ownNet);
      ASSERT_GT(h, 0);
      SysHandle* handle = SysThreadHandleGet(owner.th, (u32)h);
      conn = SysNetSessionOf(handle->object)->conn;
      moved = SysHandleTransfer(owner.th, handle, th);
    });
    ASSERT_GT(moved, 0);
    owner.End();
  }
  WorkerPoolHold::Drain();
  EXPECT_EQ(OpenStream((u32)moved), ZVSysErr_CANCELED);
  ConnView v = ViewOf(conn);
  EXPECT_EQ(v.state, APConnState_FAILED);
  EXPECT_EQ(v.errorCode, ZVSysErr_CANCELED);
  EXPECT_EQ(v.error, "owner thread stopped");
  EXPECT_EQ(Call((u32)moved, ZVSysOp_HandleClose), 0);
}

} // namespace
