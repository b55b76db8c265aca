// The QUIC test peer, its launcher and the test certificates on their own, before any client of
// ours talks to them. With no QUIC client at hand, a plain UDP socket probes the peer: a packet of
// a connection it does not know draws a stateless reset, whose token comes from the peer's fixed
// key.
#include "quic_peer.h"
#include "test_certs.h"
#include "net_support.h"
#include "quic_support.h"

#include <gtest/gtest.h>

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <string>
#include <vector>

using namespace zv;

namespace {

// Sets only the listen address and the test server's certificate and key; every other field keeps
// its default, so a test changes just the field it probes, as StartFailsWhenThePeerCannotServe
// does with port and key.
QuicPeerConfig PeerConfig(const std::string& listen) {
  const TestCerts& certs = TestCertsGet();
  QuicPeerConfig config;
  config.listen = listen;
  config.cert = certs.server;
  config.key = certs.serverKey;
  return config;
}

// The peer's address and its length.
sockaddr_storage Loopback(const std::string& listen, u16 port, socklen_t* size) {
  int family = listen == "::1" ? AF_INET6 : AF_INET;
  *size = family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  return QuicLoopback(family, port);
}

// A UDP socket connected to the peer that sends it 1-RTT packets of a connection it never made.
struct Prober {
  int fd = -1;
  Prober(const std::string& listen, u16 port) {
    socklen_t size;
    sockaddr_storage address = Loopback(listen, port, &size);
    // Connecting the UDP socket lets send and recv go without an address, and recv then takes
    // datagrams only from the peer's address.
    fd = socket(address.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(connect(fd, (sockaddr*)&address, size), 0);
  }
  ~Prober() { close(fd); }

  // A short-header packet to connection id "zvzv", large enough to be answered.
  void Send() {
    std::vector<u8> packet(100, 0x5a);
    // 0x40 sets the fixed bit with the long-header bit clear, which is what a short-header packet
    // looks like; the other 99 bytes stand as connection id and payload of a connection the peer
    // has no state for.
    packet[0] = 0x40;
    EXPECT_EQ(send(fd, packet.data(), packet.size(), 0), (ssize_t)packet.size());
  }

  // The reset token of the next answer, "" when none came within timeoutMs.
  std::string ResetToken(int timeoutMs) {
    pollfd p = {fd, POLLIN, 0};
    // A timeout (0) and a poll error (-1) both give "", so a caller cannot tell silence from
    // failure.
    if (poll(&p, 1, timeoutMs) != 1) return "";
    u8 reply[1500];
    ssize_t n = recv(fd, reply, sizeof reply, 0);
    // A stateless reset looks like a short-header packet and ends in its 16-byte token.
    if (n < 21 || (reply[0] & 0xc0) != 0x40) return "bad reply";
    return std::string((const char*)reply + n - 16, 16);
  }

  std::string Probe(int timeoutMs = 10000) {
    Send();
    return ResetToken(timeoutMs);
  }
};

// kill with signal 0 sends nothing and only tests for the process; ESRCH means it no longer
// exists, while an exited process not yet waited for still counts as present.
bool ProcessGone(pid_t pid) {
  return kill(pid, 0) == -1 && errno == ESRCH;
}

TEST(QuicPeerTest, ListensOnEitherLoopbackAndAnswersAsAQuicServer) {
  for (const char* listen : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(listen);
    QuicPeer peer;
    ASSERT_TRUE(peer.Start(PeerConfig(listen)));
    EXPECT_NE(peer.Port(), 0);
    // The peer's first log line announces its bound port, so Port() must agree with it.
    EXPECT_EQ(peer.Lines().at(0), "port " + std::to_string(peer.Port()));
    Prober prober(listen, peer.Port());
    std::string token = prober.Probe();
    EXPECT_EQ(token.size(), 16u);
    // The same packet to the same peer must draw the same token, since the token comes from the
    // connection id and the peer's fixed key.
    EXPECT_EQ(prober.Probe(), token);
  }
}

TEST(QuicPeerTest, RestartKeepsThePortAndTheResetKey) {
  QuicPeer peer;
  ASSERT_TRUE(peer.Start(PeerConfig("127.0.0.1")));
  u16 port = peer.Port();
  pid_t first = peer.Pid();
  Prober prober("127.0.0.1", port);
  std::string token = prober.Probe();
  ASSERT_EQ(token.size(), 16u);

  ASSERT_TRUE(peer.Restart());
  EXPECT_EQ(peer.Port(), port);
  EXPECT_NE(peer.Pid(), first);
  // The old process must be gone before the new one holds the port, or both could serve it.
  EXPECT_TRUE(ProcessGone(first));
  // The log is the new process's own.
  EXPECT_EQ(peer.Lines(), std::vector<std::string>{"port " + std::to_string(port)});
  // An equal token after the restart shows the new process uses the same reset key.
  EXPECT_EQ(prober.Probe(), token);
}

TEST(QuicPeerTest, PausedPeerIsSilentUntilResumed) {
  QuicPeer peer;
  ASSERT_TRUE(peer.Start(PeerConfig("127.0.0.1")));
  Prober prober("127.0.0.1", peer.Port());
  peer.Pause();
  // The packet is sent while the peer is paused; the later 16-byte answer shows it waited in the
  // peer's socket buffer rather than being dropped.
  prober.Send();
  EXPECT_EQ(prober.ResetToken(300), "");
  peer.Resume();
  EXPECT_EQ(prober.ResetToken(10000).size(), 16u);
}

TEST(QuicPeerTest, LossCommandDropsEitherWay) {
  QuicPeer peer;
  ASSERT_TRUE(peer.Start(PeerConfig("127.0.0.1")));
  Prober prober("127.0.0.1", peer.Port());
  struct Case {
    const char* loss;
    bool answered;
  } cases[] = {{"loss 100 0", false}, {"loss 0 100", false}, {"loss 0 0", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.loss);
    peer.Command(c.loss);
    // Sync makes the loss setting take effect before the probe, so the probe is not sent under the
    // previous case's setting.
    EXPECT_TRUE(peer.Sync());
    // Silent cases wait only 300 ms and expect "", size 0; the answered case waits up to 10 s for
    // a 16-byte token.
    EXPECT_EQ(prober.Probe(c.answered ? 10000 : 300).size(), c.answered ? 16u : 0u);
  }
}

TEST(QuicPeerTest, CommandsItCannotDoAreLogged) {
  QuicPeer peer;
  ASSERT_TRUE(peer.Start(PeerConfig("::1")));
  struct Case {
    const char* command;
    const char* error;
  } cases[] = {
      {"open bidi 5", "error no connection"},
      {"send 0 10", "error no connection"},
      {"datagram 10", "error no connection"},
      {"close 1 going away", "error no connection"},
      {"open sideways 5", "error unknown command \"open sideways 5\""},
      {"mode loud", "error unknown mode \"loud\""},
      {"loss 101 0", "error bad loss percentages \"101\" \"0\""},
      {"send x 10", "error bad stream id \"x\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    // WaitLine searches only lines after this index; several cases log the same "error no
    // connection", so without it an earlier line would match.
    size_t from = peer.Lines().size();
    peer.Command(c.command);
    EXPECT_EQ(peer.WaitLine("error", 10000, from), c.error);
  }
}

TEST(QuicPeerTest, KillAndTheDestructorLeaveNoProcessAndFreeThePort) {
  for (bool destructor : {false, true}) {
    SCOPED_TRACE(destructor ? "destructor" : "Kill");
    pid_t pid;
    u16 port;
    {
      QuicPeer peer;
      ASSERT_TRUE(peer.Start(PeerConfig("127.0.0.1")));
      pid = peer.Pid();
      port = peer.Port();
      if (!destructor) peer.Kill();
    }
    EXPECT_TRUE(ProcessGone(pid));
    socklen_t size;
    sockaddr_storage address = Loopback("127.0.0.1", port, &size);
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Binding the peer's old port only works once its socket has been closed.
    EXPECT_EQ(bind(fd, (sockaddr*)&address, size), 0);
    close(fd);
  }
}

TEST(QuicPeerTest, StartFailsWhenThePeerCannotServe) {
  // The held UDP port makes the peer's bind fail.
  LoopbackPeer taken(AF_INET, SOCK_DGRAM);
  QuicPeerConfig portTaken = PeerConfig("127.0.0.1");
  portTaken.port = taken.port;
  QuicPeerConfig wrongKey = PeerConfig("127.0.0.1");
  wrongKey.key = TestCertsGet().wrongNameKey; // not the certificate's key
  for (const QuicPeerConfig& config : {portTaken, wrongKey}) {
    QuicPeer peer;
    EXPECT_FALSE(peer.Start(config));
    // A failed Start leaves no process behind, with Pid reporting -1.
    EXPECT_EQ(peer.Pid(), -1);
  }
}

// Whether GnuTLS, which the QUIC client uses, takes cert for a server named name.
bool GnutlsVerifies(const std::string& caFile, const std::string& certFile,
                    const std::string& name) {
  gnutls_x509_trust_list_t trust;
  gnutls_x509_crt_t cert;
  gnutls_datum_t caPem = {}, certPem = {};
  EXPECT_EQ(gnutls_load_file(caFile.c_str(), &caPem), 0);
  EXPECT_EQ(gnutls_load_file(certFile.c_str(), &certPem), 0);
  gnutls_x509_trust_list_init(&trust, 0);
  gnutls_x509_crt_init(&cert);
  // The trust-list call returns how many certificates it added, so 1 means the CA file held
  // exactly one.
  EXPECT_EQ(gnutls_x509_trust_list_add_trust_mem(trust, &caPem, nullptr, GNUTLS_X509_FMT_PEM, 0, 0),
            1);
  EXPECT_EQ(gnutls_x509_crt_import(cert, &certPem, GNUTLS_X509_FMT_PEM), 0);
  gnutls_typed_vdata_st checks[] = {
      {GNUTLS_DT_DNS_HOSTNAME, (unsigned char*)name.c_str(), 0},
      {GNUTLS_DT_KEY_PURPOSE_OID, (unsigned char*)GNUTLS_KP_TLS_WWW_SERVER, 0},
  };
  // Starting at all bits set means a verify that leaves status untouched cannot pass as success.
  unsigned status = ~0u;
  int r = gnutls_x509_trust_list_verify_crt2(trust, &cert, 1, checks, 2, 0, &status, nullptr);
  gnutls_x509_crt_deinit(cert);
  // The 1 makes deinit also free the CA certificates the list took from caPem.
  gnutls_x509_trust_list_deinit(trust, 1);
  gnutls_free(caPem.data);
  gnutls_free(certPem.data);
  return r == 0 && status == 0;
}

TEST(TestCertsTest, VerifyOnlyForTheirCaAndTheirNames) {
  const TestCerts& certs = TestCertsGet();
  // TestCertsGet returns one shared instance on every call.
  EXPECT_EQ(&TestCertsGet(), &certs);
  // rfind at position 0 checks only that the PEM text starts with the certificate header.
  EXPECT_EQ(certs.caPem.rfind("-----BEGIN CERTIFICATE-----", 0), 0u);
  struct Case {
    const std::string& cert;
    const std::string& ca;
    std::string name;
    bool ok;
  } cases[] = {
      {certs.server, certs.ca, "localhost", true},
      {certs.server, certs.ca, "127.0.0.1", true},
      {certs.server, certs.ca, "::1", true},
      {certs.server, certs.ca, "other.invalid", false},
      {certs.server, certs.otherCa, "localhost", false},
      {certs.wrongName, certs.ca, "other.invalid", true},
      {certs.wrongName, certs.ca, "localhost", false},
  };
  std::string log = certs.dir + "/verify.log";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cert + " for " + c.name + " under " + c.ca);
    bool ip = c.name.find_first_not_of("0123456789.:") == std::string::npos;
    int status = test_certs::Run({"openssl", "verify", "-CAfile", c.ca, "-purpose", "sslserver",
                                  ip ? "-verify_ip" : "-verify_hostname", c.name, c.cert},
                                 log);
    // OpenSSL and GnuTLS must both agree with each row, so a certificate only one of them accepts
    // fails the test.
    EXPECT_EQ(status == 0, c.ok);
    EXPECT_EQ(GnutlsVerifies(c.ca, c.cert, c.name), c.ok);
  }
}

} // namespace
