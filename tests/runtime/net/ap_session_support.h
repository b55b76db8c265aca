// Sessions against the QUIC test peer as the access-point server ("-mode ap"): the peer with its
// test CA, mail file and token folder in the test's temporary folder, the connection's state file
// beside them, and the calls a session test makes. The peer's log is read while this thread's
// run loop turns, since the connection's pump runs on it.
#pragma once

#include "quic_peer.h"
#include "test_certs.h"
#include "net_session_support.h"

#include <string>
#include <vector>

using namespace zv;

struct ApSessionTest : NetSessionCallsTest {
  const TestCerts& certs = TestCertsGet();
  QuicPeer peer;
  TempDir dir;
  std::string address;

  std::string StatePath() const { return dir / "state.json"; }
  std::string MailFile() const { return dir / "mail"; }

  void SetUp() override {
    NetSessionCallsTest::SetUp();
    setenv("ZV_AP_STATE_FILE", StatePath().c_str(), 1);
    setenv("ZV_AP_ROOT_CERT", certs.ca.c_str(), 1);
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
    ZVSysNetSessionOptions o = SessionOptions(address, key);
    return OpenSessionWith(id, &o);
  }

  // The peer's first log line from index `from` on that begins with prefix, turning this
  // thread's run loop meanwhile for up to timeoutMs; "" when it did not come.
  std::string PeerLine(const std::string& prefix, size_t from = 0, int timeoutMs = 10000) {
    std::string line;
    PumpUntilMs([&] { return !(line = peer.WaitLine(prefix, 0, from)).empty(); }, timeoutMs);
    return line;
  }
  size_t PeerLineCount() { return peer.Lines().size(); }
  // Sends a command and waits until the peer has taken it.
  void Script(const std::string& command) {
    peer.Command(command);
    ASSERT_TRUE(peer.Sync()) << command;
  }
};
