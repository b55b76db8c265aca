// QUIC transports used from a thread other than the one that opened them, while the owner turns
// its run loop: a moved stream written and closed there, and a moved transport whose streams are
// opened, written and closed there before the transport itself. The peer must get every byte of
// every stream, then its end.
#include "quic_peer.h"
#include "objects/net_transport.h"
#include "secure_owner.h"

#include <string>
#include <vector>

using namespace zv;

namespace {

constexpr u64 kDuplex = ZVSysNetTransportStreamFlag_READ | ZVSysNetTransportStreamFlag_WRITE;
constexpr size_t kChunk = 64 * 1024;
constexpr int kWaitMs = 10000;

// An owner with a QUIC transport to the peer and one stream on it.
struct QuicOwner : SecureOwner {
  void Start(u16 port) { SecureOwner::Start("quic:127.0.0.1:" + std::to_string(port)); }
};

struct NetTransportQuicOwnerTest : StreamCallsTest {
  QuicPeer peer;
  void SetUp() override {
    StreamCallsTest::SetUp();
    QuicPeerConfig config;
    config.cert = TestCertsGet().server;
    config.key = TestCertsGet().serverKey;
    config.extra = {"-mode", "sink"};
    ASSERT_TRUE(peer.Start(config));
  }
  // The peer's line for the clean end of a stream that carried bytes.
  void ExpectFin(u64 id, const std::string& bytes) {
    std::string prefix = "stream " + std::to_string(id) + " fin";
    EXPECT_EQ(peer.WaitLine(prefix, kWaitMs), prefix + " " + std::to_string(bytes.size()) + " " +
                                                  QuicPeerDigest(bytes.data(), bytes.size()));
  }
  i64 WriteAll(u32 h, const std::string& bytes) {
    i64 total = 0;
    for (size_t at = 0; at < bytes.size(); at += kChunk) {
      i64 n = Write(h, bytes.substr(at, kChunk));
      if (n <= 0) return n;
      total += n;
    }
    return total;
  }
};

// The owner's stream, moved here, is written and closed while the owner's loop carries the
// writes: the close must not overtake bytes still queued.
TEST_F(NetTransportQuicOwnerTest, AMovedStreamWrittenAndClosedWhileTheOwnerPolls) {
  QuicOwner owner;
  owner.Start(peer.Port());
  ASSERT_TRUE(owner.ready);
  i32 moved = SysHandleTransfer(owner.th, SysThreadHandleGet(owner.th, owner.stream), th);
  ASSERT_GT(moved, 0);
  owner.Go();
  std::string bytes = QuicPeerTestBytes(1 << 20, 1);
  EXPECT_EQ(WriteAll((u32)moved, bytes), (i64)bytes.size());
  ASSERT_EQ(Call((u32)moved, ZVSysOp_HandleClose), 0);
  ExpectFin(0, bytes);
  EXPECT_EQ(owner.transportObject->state.load(), (u32)ZVSysNetTransportSignal_READY);
  owner.Stop();
}

// The transport, moved here, takes streams opened here; they are written in turns and closed,
// then the transport is closed here while its owner still polls.
TEST_F(NetTransportQuicOwnerTest, StreamsOfAMovedTransportOpenedWrittenAndClosedHere) {
  constexpr int kStreams = 3;
  QuicOwner owner;
  owner.Start(peer.Port());
  ASSERT_TRUE(owner.ready);
  i32 moved = SysHandleTransfer(owner.th, SysThreadHandleGet(owner.th, owner.transport), th);
  ASSERT_GT(moved, 0);
  u32 transport = (u32)moved;
  owner.Go();
  std::vector<u32> streams;
  std::vector<std::string> bytes;
  for (int i = 0; i < kStreams; i++) {
    i64 s = Call(transport, ZVSysOp_NetTransportOpenStream, kDuplex);
    ASSERT_GT(s, 0);
    streams.push_back((u32)s);
    bytes.push_back(QuicPeerTestBytes(5 * kChunk + 100 * (size_t)i, 10 + i));
  }
  for (size_t at = 0; at < bytes.back().size(); at += kChunk) {
    for (int i = 0; i < kStreams; i++) {
      if (at >= bytes[i].size()) continue;
      std::string part = bytes[i].substr(at, kChunk);
      EXPECT_EQ(Write(streams[i], part), (i64)part.size());
    }
  }
  for (u32 s : streams)
    ASSERT_EQ(Call(s, ZVSysOp_HandleClose), 0);
  // The owner's own stream took id 0; these took the next ones in their open order.
  for (int i = 0; i < kStreams; i++)
    ExpectFin(4 * (u64)(i + 1), bytes[i]);
  ASSERT_EQ(Call(transport, ZVSysOp_HandleClose), 0);
  EXPECT_EQ(peer.WaitLine("conn closed", kWaitMs), "conn closed app 0");
  // The transport's close ended the stream its owner holds.
  EXPECT_EQ(owner.streamObject->state.load(),
            (u32)(ZVSysStreamSignal_WRITE_CLOSED | ZVSysStreamSignal_READ_CLOSED));
  owner.Stop();
}

} // namespace
