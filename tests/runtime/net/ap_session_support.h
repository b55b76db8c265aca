// Sessions against the QUIC test peer as the access-point server ("-mode ap"): the peer with its
// test CA, mail file and token folder in the test's temporary folder, the connection's state file
// beside them, and the calls a session test makes. The peer's log is read while this thread's
// run loop turns, since the connection's pump runs on it.
#pragma once

#include "../../common/quic_peer.h"
#include "../../common/test_certs.h"
#include "ap_support.h"
#include "net_support.h"
#include "objects/net_session.h"

#include <string>
#include <vector>

using namespace zv;

struct ApSessionTest : NetTest {
  const TestCerts& certs = TestCertsGet();
  QuicPeer peer;
  TempDir dir;
  std::string address;

  std::string StatePath() const { return dir / "state.json"; }
  std::string MailFile() const { return dir / "mail"; }

  void SetUp() override {
    NetTest::SetUp();
    ApTestHome();
    ClearApEnvironment();
    setenv("ZV_AP_STATE_FILE", StatePath().c_str(), 1);
    setenv("ZV_AP_ROOT_CERT", certs.ca.c_str(), 1);
  }
  void TearDown() override {
    NetTest::TearDown();
    ClearApEnvironment();
  }

  // The peer's configuration in ap mode, with more flags (e.g. "-ap-code-in-challenge").
  QuicPeerConfig PeerConfig(const std::vector<std::string>& more = {}) const {
    return QuicPeerApConfig(dir / "peer-state", MailFile(), more);
  }
  void StartPeer(const std::vector<std::string>& more = {}) { StartPeerWith(PeerConfig(more)); }
  // With a configuration changed beyond its flags (e.g. the idle time-out).
  void StartPeerWith(const QuicPeerConfig& config) {
    ASSERT_TRUE(peer.Start(config));
    address = "127.0.0.1:" + std::to_string(peer.Port());
  }

  i64 OpenSession(u64 key, const std::string& id = "session") {
    ZVSysNetSessionOptions o = {};
    o.namespaceKey = key;
    o.address = Addr(address.data());
    o.addressLen = (u32)address.size();
    return Call(net, ZVSysOp_NetSessionOpen, Addr(id.data()), id.size(), Addr(&o), sizeof o);
  }
  i64 OpenStream(u32 session, const std::string& name = "stream") {
    return Call(session, ZVSysOp_NetSessionOpenStream, Addr(name.data()), name.size(), 0);
  }
  APConn* ConnOf(u32 session) { return SysNetSessionOf(Get(session)->object)->conn; }
  i64 QuicIdOf(u32 stream) {
    SysStream* s = SysStreamOf(Get(stream)->object);
    ZVMutexGuard lock(&s->object.mutex);
    return s->quicStreamId;
  }

  // The peer's first log line from index `from` on that begins with prefix, turning this
  // thread's run loop meanwhile (at most `turns` turns of up to 5 ms); "" when it did not come.
  std::string PeerLine(const std::string& prefix, size_t from = 0, int turns = 2000) {
    std::string line;
    PumpUntil(
        [&] {
          line = peer.WaitLine(prefix, 0, from);
          return !line.empty();
        },
        turns);
    return line;
  }
  size_t PeerLineCount() { return peer.Lines().size(); }
  // Sends a command and waits until the peer has taken it.
  void Script(const std::string& command) {
    peer.Command(command);
    ASSERT_TRUE(peer.Sync()) << command;
  }
};
