// Secure transports closed on a thread other than their owner, right after a large write, against
// real peers (`openssl s_server` for TLS, the Go QUIC peer for QUIC): the close returns at once and
// the owner's poll alone carries every byte the write accepted, then the end. An owner that ends
// while the closed transport still waits for a peer that takes nothing ends the wait.
#include "secure_owner.h" // first: the TLS server's helpers use gtest
#include "quic_peer.h"
#include "tls_server.h"
#include "objects/net_transport.h"

#include <algorithm>
#include <string>
#include <vector>

using namespace zv;

namespace {

constexpr size_t kChunk = 64 * 1024;
constexpr int kWaitMs = 30000;

// TLS (false) or QUIC (true).
struct NetTransportCloseTest : StreamCallsTest, ::testing::WithParamInterface<bool> {
  bool quic = GetParam();
  QuicPeer quicPeer;
  TlsServer tlsServer;
  SecureOwner owner;
  u32 transport = 0, stream = 0; // moved here

  // The peer (QUIC: a sink; TLS: a server that prints what it gets, or with -quiet only that),
  // the owner's transport to it, and its handles moved here while the owner polls.
  void Connect(std::vector<std::string> serverArgs = {}) {
    const TestCerts& certs = TestCertsGet();
    std::string address;
    if (quic) {
      QuicPeerConfig config;
      config.cert = certs.server;
      config.key = certs.serverKey;
      config.extra = {"-mode", "sink"};
      ASSERT_TRUE(quicPeer.Start(config));
      address = "quic:127.0.0.1:" + std::to_string(quicPeer.Port());
    } else {
      std::vector<std::string> args = {"-cert", certs.server, "-key", certs.serverKey};
      args.insert(args.end(), serverArgs.begin(), serverArgs.end());
      ASSERT_TRUE(tlsServer.Start(args));
      address = tlsServer.Address("tcp:");
    }
    owner.Start(address, quic ? 0 : ZVSysNetTransportOption_SECURE, 60000);
    ASSERT_TRUE(owner.ready);
    i32 t = SysHandleTransfer(owner.th, SysThreadHandleGet(owner.th, owner.transport), th);
    i32 s = SysHandleTransfer(owner.th, SysThreadHandleGet(owner.th, owner.stream), th);
    ASSERT_GT(t, 0);
    ASSERT_GT(s, 0);
    transport = (u32)t;
    stream = (u32)s;
    owner.Go();
  }
  void WriteAndClose(const std::string& bytes) {
    for (size_t at = 0; at < bytes.size(); at += kChunk) {
      std::string part = bytes.substr(at, kChunk);
      ASSERT_EQ(Write(stream, part), (i64)part.size());
    }
    EXPECT_EQ(Call(stream, ZVSysOp_HandleClose), 0);
    EXPECT_EQ(Call(transport, ZVSysOp_HandleClose), 0);
  }
  int SocketOf(SysObject* object) {
    SysNetTransport* t = SysNetTransportOfObject(object);
    ZVMutexGuard lock(&t->object.mutex);
    return t->platform.socket;
  }
};

INSTANTIATE_TEST_SUITE_P(Protocols, NetTransportCloseTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "QUIC" : "TLS"; });

TEST_P(NetTransportCloseTest, EveryByteThenTheEndAfterACloseHere) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  const std::string bytes = QuicPeerTestBytes(4 << 20, 3);
  ASSERT_NO_FATAL_FAILURE(WriteAndClose(bytes));
  if (quic) {
    EXPECT_EQ(quicPeer.WaitLine("conn closed", kWaitMs), "conn closed app 0");
    std::vector<std::string> lines = quicPeer.Lines();
    std::string fin = "stream 0 fin " + std::to_string(bytes.size()) + " " +
                      QuicPeerDigest(bytes.data(), bytes.size());
    EXPECT_TRUE(std::find(lines.begin(), lines.end(), fin) <
                std::find(lines.begin(), lines.end(), "conn closed app 0"));
  } else {
    // The server prints what it gets, then "DONE" for the session's end.
    EXPECT_TRUE(tlsServer.WaitOutput(bytes + "DONE\n", kWaitMs))
        << tlsServer.Output().size() << " bytes of output";
  }
  owner.Stop();
}

TEST_P(NetTransportCloseTest, AnOwnerThatEndsEndsTheWaitOfAClosedTransport) {
  ASSERT_NO_FATAL_FAILURE(Connect({"-quiet"})); // the TLS server's output is never read
  SysObject* object = owner.transportObject;
  SysObjectRetain(object);
  if (quic) quicPeer.Pause();
  // More than the TLS server's socket and pipe hold.
  ASSERT_NO_FATAL_FAILURE(WriteAndClose(QuicPeerTestBytes(quic ? 1 << 20 : 16 << 20, 4)));
  ASSERT_NO_FATAL_FAILURE(owner.Sync()); // the owner has taken the close
  EXPECT_GE(SocketOf(object), 0) << "the close did not wait for the bytes";
  owner.Stop();
  EXPECT_LT(SocketOf(object), 0);
  SysObjectRelease(object);
}

} // namespace
