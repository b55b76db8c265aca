// The QUIC test peer as the access-point server ("-mode ap"), driven by a plain QUIC client that
// writes the control frames byte by byte: registration with the mailed code, the certificate
// request's checks and the issued certificate, tokens across connections and restarts, the
// scripted replies (hostile ones too: raw bytes, none, a byte at a time, the stream's or the
// connection's end after them), framing both ways, and the session streams' echo.
#include "quic_peer.h"
#include "test_certs.h"
#include "io_support.h"
#include "quic_support.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

using namespace zv;

namespace {

using Bytes = std::vector<u8>;

// Copies the text's characters as bytes with no terminating zero, so ToBytes("nope") is a 4-byte
// token, which the peer logs as token=4.
Bytes ToBytes(const std::string& text) {
  return Bytes(text.begin(), text.end());
}

// Writes two lowercase digits per byte, high nibble first; {0xab, 0x01} becomes "ab01". The "ap
// raw" script takes bytes in this form, and ExpectNotLogged uses it to search the log for a
// token's hex spelling.
std::string Hex(const Bytes& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (u8 b : bytes) {
    text += digits[b >> 4];
    text += digits[b & 15];
  }
  return text;
}

// A control frame without fields: the header (u24 total, a zero byte, type, flags, field lengths
// 0 and 0), 8 zero bytes up to the body offset 16, then the body.
Bytes Frame(u8 type, u8 flags, const Bytes& body) {
  // The body starts at offset 16, so the total counts the padded header too; a body of "x" gives
  // total 17.
  size_t total = 16 + body.size();
  // Writes the total as three little-endian bytes; 17 becomes 17, 0, 0. The two zero field lengths
  // at bytes 6 and 7 make ParseReplies compute body offset (0 + 0 + 23) & ~15 = 16.
  Bytes frame = {(u8)total, (u8)(total >> 8), (u8)(total >> 16), 0, type, flags, 0, 0};
  // resize pads with zero bytes from the 8-byte header up to the 16-byte body offset.
  frame.resize(16);
  frame.insert(frame.end(), body.begin(), body.end());
  return frame;
}

// HELLO is type 0 with the token as its whole body; an empty token gives a bare 16-byte frame.
Bytes HelloFrame(const Bytes& token) {
  return Frame(0, 0, token);
}

// A REGISTER request: u16 e-mail length, u8 name length, u8 code length, the three texts, then
// the certificate request.
Bytes RegisterFrame(const std::string& email, const std::string& name, const std::string& code,
                    const Bytes& csr) {
  Bytes body = {(u8)email.size(), (u8)(email.size() >> 8), (u8)name.size(), (u8)code.size()};
  // The texts follow in the same order as their lengths: e-mail, name, code.
  for (const std::string* text : {&email, &name, &code})
    body.insert(body.end(), text->begin(), text->end());
  // The certificate request is the rest of the body, with no length of its own; the code request
  // passes it empty.
  body.insert(body.end(), csr.begin(), csr.end());
  // Type 1 is REGISTER.
  return Frame(1, 0, body);
}

// A default Reply, with arrived false and type and status 0, is what NextReply returns when no
// frame came in time.
struct Reply {
  bool arrived = false;
  u8 type = 0, status = 0;
  Bytes body;
};

// The whole frames at the start of bytes.
std::vector<Reply> ParseReplies(const Bytes& bytes) {
  std::vector<Reply> replies;
  // Parsing needs at least the 8 header bytes. The subtraction cannot wrap, because at only grows
  // by a total already checked to fit in bytes.
  for (size_t at = 0; bytes.size() - at >= 8;) {
    const u8* h = bytes.data() + at;
    // The u24 total is read little-endian from header bytes 0 to 2.
    size_t total = h[0] | h[1] << 8 | h[2] << 16;
    // The body offset is the 8-byte header plus both field lengths, rounded up to a multiple of
    // 16. Lengths 0 and 0 give 16; lengths 9 and 0 give (9 + 23) & ~15 = 32.
    size_t offset = (h[6] + h[7] + 23) & ~(size_t)15;
    // Parsing stops at a frame that has not fully arrived or whose total falls short of its own
    // body offset. Frames after it are not returned, so NextReply keeps waiting.
    if (total < offset || bytes.size() - at < total) break;
    // Bytes 4 and 5 are the type and status. Field bytes between the header and the offset are
    // skipped, and the body runs from the offset to the total.
    replies.push_back({true, h[4], h[5], Bytes(h + offset, h + total)});
    at += total;
  }
  return replies;
}

// The parts of a REGISTER reply body (u8 L1, u8 L2, u16 L3, parts 1 to 3, the rest part 4);
// none when the lengths overrun it.
std::vector<Bytes> RegisterParts(const Bytes& body) {
  // With fewer than four bytes there are no lengths to read. The empty result is what callers
  // compare against 4 parts.
  if (body.size() < 4) return {};
  // L1 and L2 are single bytes; L3 is a little-endian u16 from bytes 2 and 3.
  size_t lengths[] = {body[0], body[1], (size_t)(body[2] | body[3] << 8)};
  std::vector<Bytes> parts;
  size_t at = 4;
  for (size_t length : lengths) {
    // A length that runs past the body rejects the whole body, not just that part.
    if (body.size() - at < length) return {};
    parts.emplace_back(body.begin() + at, body.begin() + at + length);
    at += length;
  }
  // Part 4 is whatever remains and may be empty, so a body whose three lengths fit always yields
  // four parts. In a success reply these are the token, part 2, the CA certificate and the issued
  // certificate.
  parts.emplace_back(body.begin() + at, body.end());
  return parts;
}

// Deleter so a std::unique_ptr frees OpenSSL keys with EVP_PKEY_free.
struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
// Deleter so a std::unique_ptr frees certificates with X509_free.
struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
using Cert = std::unique_ptr<X509, X509Free>;

// Generates an Ed25519 key through OpenSSL's one-call key generation; the pointer is null if
// generation fails.
Pkey Ed25519Key() {
  return Pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
}

// A certificate request as the access point's client makes it: version 0, no subject, signed by
// the key without digest; commonName adds a subject.
Bytes Csr(EVP_PKEY* key, const char* commonName = nullptr, const EVP_MD* digest = nullptr) {
  // The request is freed at the end of this function; only its DER bytes leave it.
  X509_REQ* request = X509_REQ_new();
  // Version value 0 is what the "version" check case later patches to 1 in the encoded bytes.
  EXPECT_EQ(X509_REQ_set_version(request, 0), 1);
  EXPECT_EQ(X509_REQ_set_pubkey(request, key), 1);
  if (commonName)
    X509_NAME_add_entry_by_txt(X509_REQ_get_subject_name(request), "CN", MBSTRING_ASC,
                               (const unsigned char*)commonName, -1, -1, 0);
  // A null digest signs with Ed25519's own scheme. The EC key case passes SHA-256 instead, since
  // ECDSA needs one.
  EXPECT_GT(X509_REQ_sign(request, key, digest), 0);
  // The first i2d call, with a null output, only returns the encoded size; a negative size leaves
  // the buffer empty.
  int size = i2d_X509_REQ(request, nullptr);
  Bytes der(size > 0 ? size : 0);
  unsigned char* out = der.data();
  // The second call writes into der and advances out past the written bytes, which is why it gets
  // a copy of the data pointer.
  i2d_X509_REQ(request, &out);
  X509_REQ_free(request);
  return der;
}

// d2i advances its input pointer, so a local copy is passed. Bytes that do not parse as a
// certificate give a null Cert.
Cert CertFromDer(const Bytes& der) {
  const unsigned char* in = der.data();
  return Cert(d2i_X509(nullptr, &in, (long)der.size()));
}

// Reads the first PEM certificate in the file. The result is null when the file cannot be opened
// or holds no readable certificate.
Cert CertFromPemFile(const std::string& path) {
  FILE* file = fopen(path.c_str(), "r");
  if (!file) return nullptr;
  Cert cert(PEM_read_X509(file, nullptr, nullptr, nullptr));
  fclose(file);
  return cert;
}

// Uses the same size-then-write pair of i2d calls as Csr, so the result can be compared byte for
// byte with a reply part.
Bytes CertDer(X509* cert) {
  int size = i2d_X509(cert, nullptr);
  Bytes der(size > 0 ? size : 0);
  unsigned char* out = der.data();
  i2d_X509(cert, &out);
  return der;
}

// A file that cannot be opened yields no lines. Counting the mail file before anything was mailed
// therefore gives 0.
std::vector<std::string> FileLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

// Each test gets its own temporary directory holding the peer's state and its mail file. Connect
// replaces the client, and replies are counted per client.
class ApPeerTest : public ::testing::Test {
protected:
  TempDir dir;
  QuicPeer peer;
  std::unique_ptr<QuicClient> client;
  // This is the index, in ParseReplies of stream 0, of the next reply NextReply will hand out.
  size_t repliesTaken = 0; // of the client's control stream

  // The peer writes the codes it mails to this file, and QuicPeerMailedCode reads them back from
  // it.
  std::string MailFile() const { return dir / "mail"; }

  QuicPeerConfig Config(const std::vector<std::string>& more) const {
    // The state path persists across peer.Restart. The token tests depend on that, seeing "ap
    // tokens 1" after a restart.
    return QuicPeerApConfig(dir / "state", MailFile(), more);
  }
  // This helper is void so it can use ASSERT; callers wrap it in ASSERT_NO_FATAL_FAILURE to stop
  // the test.
  void Start(const std::vector<std::string>& more = {}) { ASSERT_TRUE(peer.Start(Config(more))); }

  // A new client connection (the old one goes), ready and taken by the peer.
  void Connect() {
    // The line count is taken before the connection opens, so the "conn open" search below finds
    // this connection's line and not an earlier one.
    size_t from = peer.Lines().size();
    client = std::make_unique<QuicClient>();
    // A new connection's stream 0 starts empty, so reply counting starts over.
    repliesTaken = 0;
    QuicClientOptions options;
    // The client trusts the test CA, which signs the peer's certificate.
    options.rootFile = TestCertsGet().ca;
    ASSERT_NO_FATAL_FAILURE(client->Open(QuicLoopback(AF_INET, peer.Port()), options));
    ASSERT_TRUE(client->WaitReady());
    // Waiting for the peer's "conn open" line ensures the peer has taken the connection before the
    // test scripts or sends anything on it.
    ASSERT_NE(Logged("conn open", from), "");
  }

  // The index of the first peer log line from index from on that begins with prefix; the client
  // (turning, or else the fixture's) keeps turning meanwhile, acknowledging and answering. npos
  // after ten seconds. A line of the peer can come after a reply the client has already seen:
  // the two travel different ways.
  size_t LoggedIndex(const std::string& prefix, size_t from = 0, QuicClient* turning = nullptr) {
    // npos stays the result if the client's RunUntil times out before the line shows.
    size_t index = std::string::npos;
    (turning ? turning : client.get())->RunUntil([&] {
      std::vector<std::string> lines = peer.Lines();
      // The scan stops at the first match from index from on, so callers move from past a found
      // line to find the next one.
      for (size_t i = from; i < lines.size() && index == std::string::npos; i++)
        if (lines[i].compare(0, prefix.size(), prefix) == 0) index = i;
      return index != std::string::npos;
    });
    return index;
  }
  std::string Logged(const std::string& prefix, size_t from = 0) {
    // A missing line becomes "", so EXPECT_EQ against the expected line fails and prints both.
    size_t index = LoggedIndex(prefix, from);
    return index == std::string::npos ? "" : peer.Lines()[index];
  }

  void Script(const std::string& command) {
    // Sync waits for the peer to take the command, so the scripted reply is in place before the
    // next request is sent.
    peer.Command(command);
    ASSERT_TRUE(peer.Sync()) << command;
  }

  void Send(const Bytes& bytes, u64 stream = 0, bool fin = false) {
    // Add returns 0 on success. Stream 0 is the control stream, and fin ends the client's side of
    // the stream.
    ASSERT_EQ(client->Add(stream, bytes, fin), 0);
  }

  // The next reply frame on the control stream, waiting up to ten seconds for it.
  Reply NextReply() {
    Reply reply;
    // The whole received stream is parsed again on each turn, and the frame at repliesTaken is
    // taken once it is complete.
    client->RunUntil([&] {
      std::vector<Reply> replies = ParseReplies(client->StreamBytes(0));
      if (replies.size() > repliesTaken) reply = replies[repliesTaken];
      return reply.arrived;
    });
    // The counter only moves when a frame arrived. After a timeout, the next call waits for the
    // same frame again.
    if (reply.arrived) repliesTaken++;
    return reply;
  }
  // Sends the request on stream 0 and waits for the next unread reply. This is not necessarily the
  // reply to this request if an earlier one is still unread.
  Reply Exchange(const Bytes& request) {
    Send(request);
    return NextReply();
  }

  // Sizes of the pieces the control stream's bytes came in, one per packet.
  std::vector<size_t> ControlPieces() const {
    // The event record covers the whole connection, so tests call this right after a fresh
    // Connect.
    std::vector<size_t> sizes;
    // FIN events count as pieces too, with whatever bytes they carry. A split of a 16-byte reply
    // at 3 and 9 gives 3, 6, 7.
    for (const QuicEventRecord& e : client->events)
      if (e.streamId == 0 && (e.event == RTQuicEvent_DATA || e.event == RTQuicEvent_FIN))
        sizes.push_back(e.bytes.size());
    return sizes;
  }

  // Registers email on the current connection with the mailed code and a request for key's
  // public key; the four parts of the success reply.
  std::vector<Bytes> Register(const std::string& email, EVP_PKEY* key) {
    // The first REGISTER carries no code and no request, and asks the peer to mail a code; status
    // 0 is the challenge.
    Reply challenge = Exchange(RegisterFrame(email, "laptop", "", {}));
    EXPECT_EQ(challenge.status, 0);
    // The code is read from the mail file, not from the challenge, so this works whether or not
    // -ap-code-in-challenge is set.
    std::string code = QuicPeerMailedCode(MailFile(), email);
    Reply done = Exchange(RegisterFrame(email, "laptop", code, Csr(key)));
    EXPECT_EQ(done.type, 1);
    EXPECT_EQ(done.status, 1);
    // The result is empty when the body's lengths overrun it, which makes callers' size checks of
    // 4 fail.
    return RegisterParts(done.body);
  }

  // No log line holds any of the secrets.
  void ExpectNotLogged(const std::vector<std::string>& secrets) {
    // Every line is checked against every secret. Empty secrets are skipped, because find("")
    // matches any line.
    for (const std::string& line : peer.Lines())
      for (const std::string& secret : secrets)
        EXPECT_TRUE(secret.empty() || line.find(secret) == std::string::npos) << line;
  }
};

// The test runs once with an opaque 32-byte challenge and once with -ap-code-in-challenge, where
// the challenge is the mailed code itself.
TEST_F(ApPeerTest, RegistrationMailsTheCodeAndIssuesACertificateForTheRequestKey) {
  const TestCerts& certs = TestCertsGet();
  Cert ca = CertFromPemFile(certs.ca);
  ASSERT_TRUE(ca);
  for (bool codeInChallenge : {false, true}) {
    SCOPED_TRACE(codeInChallenge ? "code in the challenge" : "opaque challenge");
    std::string email = codeInChallenge ? "second.user@example.invalid" : "user@example.invalid";
    std::vector<std::string> flags;
    if (codeInChallenge) flags.push_back("-ap-code-in-challenge");
    // Start runs again for each round, and each round uses its own e-mail.
    ASSERT_NO_FATAL_FAILURE(Start(flags));
    ASSERT_NO_FATAL_FAILURE(Connect());

    Reply start = Exchange(RegisterFrame(email, "laptop", "", {}));
    EXPECT_EQ(start.type, 1);
    EXPECT_EQ(start.status, 0);
    std::vector<Bytes> parts = RegisterParts(start.body);
    ASSERT_EQ(parts.size(), 4u);
    // A code request's reply carries only part 2, the challenge.
    EXPECT_TRUE(parts[0].empty() && parts[2].empty() && parts[3].empty());
    std::string code = QuicPeerMailedCode(MailFile(), email);
    ASSERT_EQ(code.size(), 6u);
    EXPECT_EQ(code.find_first_not_of("0123456789"), std::string::npos);
    std::string challenge(parts[1].begin(), parts[1].end());
    if (codeInChallenge) {
      EXPECT_EQ(challenge, code);
    } else {
      EXPECT_EQ(challenge.size(), 32u);
      EXPECT_EQ(challenge.find(code), std::string::npos);
    }
    // The log shows lengths, not texts; name=6 is the length of "laptop".
    EXPECT_EQ(Logged("ap register start"),
              "ap register start email=" + std::to_string(email.size()) + " name=6 status=0");

    // A wrong code is refused and leaves the mailed one valid.
    std::string wrong = code;
    // Changes only the last digit, with 9 wrapping to 0, so the result stays six digits: 123456
    // becomes 123457, and 123459 becomes 123450.
    wrong[5] = wrong[5] == '9' ? '0' : wrong[5] + 1;
    Pkey key = Ed25519Key();
    Bytes csr = Csr(key.get());
    Reply refused = Exchange(RegisterFrame(email, "laptop", wrong, csr));
    EXPECT_EQ(refused.type, 1);
    EXPECT_EQ(refused.status, 2);
    EXPECT_TRUE(refused.body.empty());
    std::string completeLine = "ap register complete email=" + std::to_string(email.size()) +
                               " code=6 csr=" + std::to_string(csr.size());
    EXPECT_EQ(Logged("ap register complete"), completeLine + " status=2");
    // Refusing a wrong code leaves no "ap csr" line, because the request is never checked.
    EXPECT_EQ(peer.WaitLine("ap csr", 0), "") << "a wrong code needs no request checked";

    // The line index is taken here so the log checks see the successful request, not the refused
    // one before it.
    size_t from = peer.Lines().size();
    Reply success = Exchange(RegisterFrame(email, "laptop", code, csr));
    EXPECT_EQ(success.type, 1);
    EXPECT_EQ(success.status, 1);
    parts = RegisterParts(success.body);
    ASSERT_EQ(parts.size(), 4u);
    EXPECT_EQ(Logged("ap csr", from), "ap csr ok");
    EXPECT_EQ(Logged("ap register complete", from), completeLine + " status=1");
    // The success parts are the 32-byte token, a non-empty part 2, the CA's DER and the
    // certificate issued to the request's key.
    EXPECT_EQ(parts[0].size(), 32u);
    EXPECT_FALSE(parts[1].empty());
    EXPECT_EQ(parts[2], CertDer(ca.get()));
    Cert issued = CertFromDer(parts[3]);
    ASSERT_TRUE(issued);
    // The issued certificate must carry the CA's signature and the request key's public key.
    EXPECT_EQ(X509_verify(issued.get(), X509_get0_pubkey(ca.get())), 1);
    EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(issued.get()), key.get()), 1);
    // The issued certificate is written out for a second chain check by the openssl command-line
    // tool.
    std::string issuedPem = dir / "issued.pem";
    FILE* file = fopen(issuedPem.c_str(), "w");
    ASSERT_NE(file, nullptr);
    PEM_write_X509(file, issued.get());
    fclose(file);
    EXPECT_EQ(
        test_certs::Run({"openssl", "verify", "-CAfile", certs.ca, issuedPem}, dir / "verify.log"),
        0)
        << test_certs::ReadText(dir / "verify.log");

    // The code is used up.
    ASSERT_NO_FATAL_FAILURE(Connect());
    EXPECT_EQ(Exchange(RegisterFrame(email, "laptop", code, csr)).status, 2);
    std::string token(parts[0].begin(), parts[0].end());
    // The secrets searched for include the wrong code, the challenge and the token in both raw and
    // hex forms.
    ExpectNotLogged({email, code, wrong, challenge, token, Hex(parts[0])});
  }
}

TEST_F(ApPeerTest, IssuedTokensPassHelloOnNewConnectionsAndAfterARestart) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_NO_FATAL_FAILURE(Connect());
  Pkey key = Ed25519Key();
  std::vector<Bytes> parts = Register("token.user@example.invalid", key.get());
  ASSERT_EQ(parts.size(), 4u);
  // Flipping the lowest bit of the first byte gives a token one bit away from the issued one.
  Bytes token = parts[0], unknown = token;
  unknown[0] ^= 1;
  // Each accepted HELLO makes its control stream a session stream: one connection each.
  auto hello = [&](const Bytes& t) {
    Connect();
    return Exchange(HelloFrame(t));
  };
  struct Case {
    const char* name;
    Bytes token;
    u8 status;
  } cases[] = {{"issued", token, 0}, {"unknown", unknown, 1}, {"empty", {}, 1}};
  for (bool restarted : {false, true}) {
    if (restarted) {
      ASSERT_TRUE(peer.Restart());
      // After the restart the peer reports loading the one stored token.
      EXPECT_EQ(peer.WaitLine("ap tokens"), "ap tokens 1");
    }
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (restarted ? " after a restart" : ""));
      size_t from = peer.Lines().size();
      Reply reply = hello(c.token);
      EXPECT_EQ(reply.type, 0);
      EXPECT_EQ(reply.status, c.status);
      EXPECT_TRUE(reply.body.empty());
      // An empty token logs as token=0.
      EXPECT_EQ(Logged("ap hello", from), "ap hello token=" + std::to_string(c.token.size()) +
                                              " status=" + std::to_string(c.status));
    }
  }
  ExpectNotLogged({std::string(token.begin(), token.end()), Hex(token)});

  // A replacement token takes the old one's place, once, and is kept across a restart.
  ASSERT_NO_FATAL_FAILURE(Script("ap hello-token"));
  Reply replaced = hello(token);
  EXPECT_EQ(replaced.status, 0);
  Bytes newToken = replaced.body;
  EXPECT_EQ(newToken.size(), 32u);
  EXPECT_NE(newToken, token);
  // Once replaced, the old token is refused.
  EXPECT_EQ(hello(token).status, 1);
  Reply again = hello(newToken);
  EXPECT_EQ(again.status, 0);
  // Only the first use hands out a new token; the next HELLO with it has an empty body.
  EXPECT_TRUE(again.body.empty());
  ExpectNotLogged({std::string(newToken.begin(), newToken.end()), Hex(newToken)});
  // The replacement, and the old token's refusal, both hold after a restart.
  ASSERT_TRUE(peer.Restart());
  EXPECT_EQ(hello(newToken).status, 0);
  EXPECT_EQ(hello(token).status, 1);
}

// Each failing certificate request gets an error frame, and the final valid request shows the code
// was kept throughout.
TEST_F(ApPeerTest, RequestsThatFailACheckGetAnErrorFrameAndKeepTheCode) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_NO_FATAL_FAILURE(Connect());
  std::string email = "checks@example.invalid";
  ASSERT_EQ(Exchange(RegisterFrame(email, "laptop", "", {})).status, 0);
  std::string code = QuicPeerMailedCode(MailFile(), email);

  Pkey key = Ed25519Key();
  // A P-256 key is the case the peer rejects for its key type.
  Pkey ecKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  Bytes version1 = Csr(key.get());
  // Bytes 02 01 00 are the DER INTEGER 0. The search takes its first occurrence as the request's
  // version field.
  const u8 version0[] = {0x02, 0x01, 0x00};
  auto at = std::search(version1.begin(), version1.end(), version0, version0 + 3);
  ASSERT_NE(at, version1.end());
  // Setting the value byte to 1 makes the encoded version 1. The signature no longer covers the
  // changed bytes, yet the case expects "version" as the reason.
  at[2] = 1;
  Bytes badSignature = Csr(key.get());
  // The signature is the last field of the DER, so flipping the last bit damages only the
  // signature.
  badSignature.back() ^= 1;
  struct Case {
    const char* why;
    Bytes csr;
  } cases[] = {
      {"parse", {}},
      {"parse", {0x30, 0x03, 0x02, 0x01, 0x00}},
      {"key", Csr(ecKey.get(), nullptr, EVP_sha256())},
      {"version", version1},
      {"subject", Csr(key.get(), "laptop")},
      {"signature", badSignature},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.why) + " with " + std::to_string(c.csr.size()) + " bytes");
    size_t from = peer.Lines().size();
    Reply reply = Exchange(RegisterFrame(email, "laptop", code, c.csr));
    // The error frame is type 200 with status 0, and its text is the body.
    EXPECT_EQ(reply.type, 200);
    EXPECT_EQ(reply.status, 0);
    EXPECT_EQ(std::string(reply.body.begin(), reply.body.end()), "bad certificate request");
    EXPECT_EQ(Logged("ap csr", from), std::string("ap csr bad ") + c.why);
    EXPECT_EQ(Logged("ap register complete", from),
              "ap register complete email=22 code=6 csr=" + std::to_string(c.csr.size()) +
                  " error=200");
  }
  // After six refused requests, the same code still completes registration.
  EXPECT_EQ(Exchange(RegisterFrame(email, "laptop", code, Csr(key.get()))).status, 1);
}

// Each scripted reply answers the next request of its kind and only that one; the request after
// it gets the peer's own answer again (HELLO with an unknown token: status 1; REGISTER start:
// status 0 with a challenge).
TEST_F(ApPeerTest, ScriptedRepliesAnswerTheNextRequestOnce) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_NO_FATAL_FAILURE(Connect());
  // Token "nope" and the start request below log as token=4, email=11 and name=3.
  const Bytes hello = HelloFrame(ToBytes("nope"));
  const Bytes start = RegisterFrame("x@y.invalid", "box", "", {});
  struct Case {
    const char* command;
    bool registering;
    u8 type, status;
    std::string body; // "challenge": a REGISTER reply body with a challenge
    std::string log;
  } cases[] = {
      {"ap hello 2", false, 0, 2, "", "ap hello token=4 status=2"},
      {"ap hello 3", false, 0, 3, "", "ap hello token=4 status=3"},
      {"ap hello 4", false, 0, 4, "", "ap hello token=4 status=4"},
      {"ap hello 255", false, 0, 255, "", "ap hello token=4 status=255"},
      {"ap register 2", true, 1, 2, "", "ap register start email=11 name=3 status=2"},
      {"ap register 3", true, 1, 3, "", "ap register start email=11 name=3 status=3"},
      {"ap register 4", true, 1, 4, "", "ap register start email=11 name=3 status=4"},
      {"ap error 203 no peer  here", false, 203, 0, "no peer  here", "ap hello token=4 error=203"},
      {"ap error 200", true, 200, 0, "", "ap register start email=11 name=3 error=200"},
      {"ap wrong-type", false, 1, 1, "", "ap hello token=4 status=1"},
      {"ap wrong-type", true, 0, 0, "challenge", "ap register start email=11 name=3 status=0"},
  };
  // from points just past the previous case's peer-answered request, so the next search finds this
  // case's scripted line.
  size_t from = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + (c.registering ? " on REGISTER" : " on HELLO"));
    ASSERT_NO_FATAL_FAILURE(Script(c.command));
    // The mail count is taken before the request: a scripted reply mails nothing, while the
    // wrong-type REGISTER still sends its challenge and mails a code.
    size_t mails = FileLines(MailFile()).size();
    std::string request = c.registering ? "ap register" : "ap hello";
    Reply reply = Exchange(c.registering ? start : hello);
    EXPECT_EQ(reply.type, c.type);
    EXPECT_EQ(reply.status, c.status);
    if (c.body == "challenge") {
      std::vector<Bytes> parts = RegisterParts(reply.body);
      ASSERT_EQ(parts.size(), 4u);
      EXPECT_EQ(parts[1].size(), 32u);
      EXPECT_EQ(FileLines(MailFile()).size(), mails + 1);
    } else {
      EXPECT_EQ(std::string(reply.body.begin(), reply.body.end()), c.body);
      EXPECT_EQ(FileLines(MailFile()).size(), mails) << "a scripted reply mails no code";
    }
    // The first matching line from from on belongs to the scripted request.
    size_t at = LoggedIndex(request, from);
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(peer.Lines()[at], c.log);

    // The next request of the same kind gets the peer's own answer: type 0 status 1 for HELLO,
    // type 1 status 0 for a code request.
    Reply natural = Exchange(c.registering ? start : hello);
    EXPECT_EQ(natural.type, c.registering ? 1 : 0);
    EXPECT_EQ(natural.status, c.registering ? 0 : 1);
    // from moves just past the line of the peer-answered request.
    ASSERT_NE(from = LoggedIndex(request, at + 1), std::string::npos);
    from++;
  }
}

TEST_F(ApPeerTest, SplitRepliesComeInPiecesAndCoalescedOnesInOnePacket) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_NO_FATAL_FAILURE(Connect());
  Pkey key = Ed25519Key();
  std::string email = "coalesced@example.invalid";
  // Registration leaves a token whose e-mail the coalesce case can mail a new code to.
  std::vector<Bytes> parts = Register(email, key.get());
  ASSERT_EQ(parts.size(), 4u);

  // The cut at 20 lies past the 16-byte reply and is ignored.
  ASSERT_NO_FATAL_FAILURE(Connect());
  // The reply to an unknown token is a bare 16-byte frame, so cuts at 3 and 9 give pieces 3, 6 and
  // 7.
  ASSERT_NO_FATAL_FAILURE(Script("ap split 3 9 20"));
  size_t from = peer.Lines().size();
  Reply split = Exchange(HelloFrame(ToBytes("nope")));
  EXPECT_EQ(split.type, 0);
  EXPECT_EQ(split.status, 1);
  // The fresh Connect means only this reply's pieces are in the event record.
  EXPECT_EQ(ControlPieces(), (std::vector<size_t>{3, 6, 7}));
  size_t hello = LoggedIndex("ap hello", from);
  ASSERT_NE(hello, std::string::npos);
  // The last write line is waited for, since peer lines can trail the reply.
  ASSERT_NE(LoggedIndex("ap write 7", hello), std::string::npos);
  std::vector<std::string> lines = peer.Lines(), writes;
  for (size_t i = hello; i < lines.size(); i++)
    if (lines[i].rfind("ap write", 0) == 0) writes.push_back(lines[i]);
  EXPECT_EQ(writes, (std::vector<std::string>{"ap write 3", "ap write 6", "ap write 7"}));

  // The refusal and the challenge for the token's e-mail share one packet; the client's
  // REGISTER start is then answered already.
  ASSERT_NO_FATAL_FAILURE(Connect());
  ASSERT_NO_FATAL_FAILURE(Script("ap coalesce"));
  // The old code is read first to show a new one was mailed with the challenge.
  std::string oldCode = QuicPeerMailedCode(MailFile(), email);
  Reply refusal = Exchange(HelloFrame(parts[0]));
  Reply challenge = NextReply();
  EXPECT_EQ(refusal.type, 0);
  EXPECT_EQ(refusal.status, 1);
  EXPECT_EQ(challenge.type, 1);
  EXPECT_EQ(challenge.status, 0);
  ASSERT_EQ(RegisterParts(challenge.body).size(), 4u);
  // The single piece is the refusal's 16-byte frame plus the challenge's 16-byte header and body.
  EXPECT_EQ(ControlPieces(), std::vector<size_t>{16 + 16 + challenge.body.size()});
  std::string code = QuicPeerMailedCode(MailFile(), email);
  EXPECT_EQ(code.size(), 6u);
  EXPECT_NE(code, oldCode);
  from = peer.Lines().size();
  Send(RegisterFrame(email, "laptop", "", {}));
  EXPECT_EQ(Logged("ap register start", from), "ap register start email=25 name=6 pre-answered");
  // Two replies were taken on this connection, so Exchange waits for the third frame.
  Reply success = Exchange(RegisterFrame(email, "laptop", code, Csr(key.get())));
  EXPECT_EQ(success.type, 1);
  EXPECT_EQ(success.status, 1);
  ExpectNotLogged({email, code, Hex(parts[0])});
}

// The hostile scripts: raw bytes in place of the reply, no reply at all, a reply one byte per
// write; each answers the next request only.
TEST_F(ApPeerTest, RawSilentAndBytewiseAnswersTakeThePlaceOfTheNextReply) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const Bytes hello = HelloFrame(ToBytes("nope"));
  // The header announces a 64-byte frame while only 11 bytes come, so ParseReplies yields nothing
  // and the test reads the raw stream.
  const Bytes raw = {64, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3}; // a header that announces 64 bytes
  ASSERT_NO_FATAL_FAILURE(Connect());
  ASSERT_NO_FATAL_FAILURE(Script("ap raw " + Hex(raw)));
  size_t from = peer.Lines().size();
  Send(hello);
  // Waits for the 11 raw bytes to arrive.
  ASSERT_TRUE(client->RunUntil([&] { return client->StreamBytes(0).size() >= raw.size(); }));
  EXPECT_EQ(Logged("ap hello", from), "ap hello token=4 raw=11");
  EXPECT_EQ(Logged("ap reply", from), "ap reply raw size=11");
  // A further short run shows no bytes follow the raw ones.
  client->RunFor(100);
  EXPECT_EQ(client->StreamBytes(0), raw);

  ASSERT_NO_FATAL_FAILURE(Connect());
  ASSERT_NO_FATAL_FAILURE(Script("ap silent"));
  from = peer.Lines().size();
  Send(hello);
  EXPECT_EQ(Logged("ap hello", from), "ap hello token=4 silent");
  // The silent script leaves the stream empty.
  client->RunFor(100);
  EXPECT_TRUE(client->StreamBytes(0).empty());
  // No reply was taken before, so Exchange takes frame 0, which is the answer to this second
  // HELLO.
  EXPECT_EQ(Exchange(hello).status, 1) << "the request after it has the peer's own answer";

  ASSERT_NO_FATAL_FAILURE(Connect());
  ASSERT_NO_FATAL_FAILURE(Script("ap bytewise"));
  from = peer.Lines().size();
  Reply bytewise = Exchange(hello);
  EXPECT_EQ(bytewise.type, 0);
  EXPECT_EQ(bytewise.status, 1);
  ASSERT_NE(LoggedIndex("ap hello", from), std::string::npos);
  auto writes = [&] {
    std::vector<std::string> lines = peer.Lines(), seen;
    for (size_t i = from; i < lines.size(); i++)
      if (lines[i].rfind("ap write", 0) == 0) seen.push_back(lines[i]);
    return seen;
  };
  // A 16-byte reply written a byte at a time shows as 16 writes of 1.
  client->RunUntil([&] { return writes().size() >= 16; });
  EXPECT_EQ(writes(), std::vector<std::string>(16, "ap write 1"));
  Exchange(hello);
  // The bytewise script is used up, so the following reply is a single 16-byte write.
  client->RunUntil([&] { return writes().size() >= 17; });
  EXPECT_EQ(writes().back(), "ap write 16") << "the next reply goes in one write";
}

// After the answer to the next request (none, when it is silent) the peer ends its side of the
// control stream, resets it, or closes the connection.
TEST_F(ApPeerTest, AfterScriptsEndTheControlStreamOrTheConnection) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const Bytes hello = HelloFrame(ToBytes("nope"));
  struct Case {
    std::vector<std::string> commands;
    RTQuicEvent event;
    u64 code;
    std::string log;
  } cases[] = {
      {{"ap after fin"}, RTQuicEvent_FIN, 0, "ap after fin"},
      {{"ap after reset 7"}, RTQuicEvent_RESET, 0, "ap after reset 7"},
      {{"ap silent", "ap after reset 8"}, RTQuicEvent_RESET, 0, "ap after reset 8"},
      {{"ap after close 9"}, RTQuicEvent_APP_CLOSE, 9, "ap after close 9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.log);
    ASSERT_NO_FATAL_FAILURE(Connect());
    for (const std::string& command : c.commands)
      ASSERT_NO_FATAL_FAILURE(Script(command));
    size_t from = peer.Lines().size();
    Send(hello);
    EXPECT_EQ(Logged("ap after", from), c.log);
    // A connection close is a connection event; the end and reset cases watch stream 0.
    ASSERT_TRUE(client->RunUntil([&] {
      return c.event == RTQuicEvent_APP_CLOSE ? client->Has(c.event)
                                              : client->HasStreamEvent(c.event, 0);
    }));
    if (c.event == RTQuicEvent_APP_CLOSE) {
      // Here the record's streamId field holds the close code, 9 in this case.
      EXPECT_EQ(client->Find(c.event)->streamId, c.code);
    }
    // A reset or a close may overtake the reply; an end comes after it.
    if (c.event == RTQuicEvent_FIN) {
      // The stream's end follows its reply, so exactly one whole frame is in stream 0.
      EXPECT_EQ(ParseReplies(client->StreamBytes(0)).size(), 1u);
    }
  }
}

TEST_F(ApPeerTest, RequestsSplitAcrossPacketsOrSentTogetherAreEachAnswered) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_NO_FATAL_FAILURE(Connect());
  Bytes hello = HelloFrame(ToBytes("nope"));
  size_t from = 0;
  // The HELLO frame is 20 bytes: cut 5 falls inside the header, 8 at its end and 17 inside the
  // token.
  for (size_t cut : {5, 8, 17}) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    Send(Bytes(hello.begin(), hello.begin() + cut));
    client->RunFor(100);
    // No "ap hello" line may appear while only the first part has arrived.
    EXPECT_EQ(peer.WaitLine("ap hello", 0, from), "") << "answered before it was whole";
    Send(Bytes(hello.begin() + cut, hello.end()));
    EXPECT_EQ(NextReply().status, 1);
    // from moves past this request's line for the next cut.
    ASSERT_NE(from = LoggedIndex("ap hello", from), std::string::npos);
    from++;
  }
  Bytes both = hello;
  Bytes start = RegisterFrame("x@y.invalid", "box", "", {});
  both.insert(both.end(), start.begin(), start.end());
  // Both requests go in one send, and their replies arrive in the order sent.
  Send(both);
  Reply first = NextReply(), second = NextReply();
  EXPECT_EQ(first.type, 0);
  EXPECT_EQ(first.status, 1);
  EXPECT_EQ(second.type, 1);
  EXPECT_EQ(second.status, 0);
}

TEST_F(ApPeerTest, LateFrameFollowsTheLoginReplyBeforeTheEcho) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_NO_FATAL_FAILURE(Connect());
  // "ap hello 0" accepts the unknown token; "ap late" adds one more frame after the login reply.
  ASSERT_NO_FATAL_FAILURE(Script("ap hello 0"));
  ASSERT_NO_FATAL_FAILURE(Script("ap late"));
  Reply login = Exchange(HelloFrame(ToBytes("nope")));
  Reply late = NextReply();
  EXPECT_EQ(login.type, 0);
  EXPECT_EQ(login.status, 0);
  EXPECT_EQ(late.type, 0);
  EXPECT_EQ(late.status, 0);
  // The two frames come as two 16-byte pieces.
  EXPECT_EQ(ControlPieces(), (std::vector<size_t>{16, 16}));
  EXPECT_EQ(Logged("ap session stream"), "ap session stream 0");

  Send(ToBytes("ping"));
  // 36 is the two 16-byte frames plus the 4 echoed bytes.
  ASSERT_TRUE(client->RunUntil([&] { return client->StreamBytes(0).size() >= 36; }));
  Bytes control = client->StreamBytes(0);
  EXPECT_EQ(std::string(control.begin() + 32, control.end()), "ping");
}

TEST_F(ApPeerTest, SessionStreamsEchoAndAreLoggedByTheirStreamId) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_NO_FATAL_FAILURE(Connect());
  ASSERT_NO_FATAL_FAILURE(Script("ap hello 0"));
  ASSERT_EQ(Exchange(HelloFrame(ToBytes("nope"))).status, 0);
  EXPECT_EQ(Logged("ap session stream"), "ap session stream 0");

  // The control stream goes on as a session stream; its log counts the session bytes only.
  Bytes first = QuicPeerPattern(3000), second = QuicPeerPattern(5000), all = first;
  all.insert(all.end(), second.begin(), second.end());
  Send(first);
  // The same second pattern goes on stream 4 with its end, and is echoed there on its own.
  Send(second, 4, true);
  // The echo of the first pattern comes after the 16-byte reply. Waiting for it keeps first and
  // second in order on stream 0.
  ASSERT_TRUE(client->RunUntil([&] { return client->StreamBytes(0).size() >= 16 + 3000; }));
  Send(second, 0, true);
  bool ended = false;
  ASSERT_TRUE(client->RunUntil([&] { return client->StreamEnded(0) && client->StreamEnded(4); }));
  Bytes control = client->StreamBytes(0, &ended);
  EXPECT_TRUE(ended);
  EXPECT_EQ(Bytes(control.begin() + 16, control.end()), all);
  EXPECT_EQ(client->StreamBytes(4), second);
  // 8000 counts only session bytes; the HELLO request is not included.
  EXPECT_EQ(Logged("stream 0 fin"), "stream 0 fin 8000 " + QuicPeerDigest(all.data(), all.size()));
  EXPECT_EQ(Logged("stream 0 echoed"), "stream 0 echoed 8000");
  EXPECT_EQ(Logged("stream 4 fin"),
            "stream 4 fin 5000 " + QuicPeerDigest(second.data(), second.size()));
  EXPECT_EQ(Logged("stream 4 echoed"), "stream 4 echoed 5000");

  // The stream commands reach session streams by their ids; the client's close code shows.
  Send(ToBytes("open"), 8);
  Send(ToBytes("open"), 12);
  ASSERT_TRUE(client->RunUntil(
      [&] { return client->StreamBytes(8).size() == 4 && client->StreamBytes(12).size() == 4; }));
  // Resets stream 8 with code 7.
  peer.Command("reset 8 7");
  EXPECT_TRUE(client->RunUntil([&] { return client->HasStreamEvent(RTQuicEvent_RESET, 8); }));
  // The client learns of the stop when its next bytes meet it.
  peer.Command("stop 12 9");
  EXPECT_TRUE(client->RunUntil([&] {
    if (client->HasStreamEvent(RTQuicEvent_STOP_SENDING, 12)) return true;
    // Writes keep going until one meets the stop.
    EXPECT_EQ(client->Add(12, "more", false), 0);
    return false;
  }));
  // Application close code 5 must show in the peer's log.
  ASSERT_EQ(RTQuicConnClose(client->conn, 5), 0);
  EXPECT_EQ(Logged("conn closed"), "conn closed app 5");
}

TEST_F(ApPeerTest, CloseAfterHandshakeClosesEachNewConnectionUntilOff) {
  ASSERT_NO_FATAL_FAILURE(Start());
  // Every new connection is to be closed with application code 77.
  ASSERT_NO_FATAL_FAILURE(Script("ap close-after-handshake 77"));
  size_t from = 0;
  // Two rounds show the script stays in force until it is turned off.
  for (int i = 0; i < 2; i++) {
    SCOPED_TRACE(i);
    QuicClient closed;
    QuicClientOptions options;
    options.rootFile = TestCertsGet().ca;
    ASSERT_NO_FATAL_FAILURE(closed.Open(QuicLoopback(AF_INET, peer.Port()), options));
    // This client is turned on its own until the peer closes it.
    ASSERT_TRUE(closed.RunUntil([&] { return closed.Ended(); }));
    ASSERT_NE(closed.Find(RTQuicEvent_APP_CLOSE), nullptr);
    // The record's streamId field holds the close code, 77.
    EXPECT_EQ(closed.Find(RTQuicEvent_APP_CLOSE)->streamId, 77u);
    ASSERT_NE(from = LoggedIndex("ap closed", from, &closed), std::string::npos);
    // from moves past this round's line for the next round.
    EXPECT_EQ(peer.Lines()[from++], "ap closed after handshake app 77");
  }
  ASSERT_NO_FATAL_FAILURE(Script("ap close-after-handshake off"));
  ASSERT_NO_FATAL_FAILURE(Connect());
  EXPECT_EQ(Exchange(HelloFrame(ToBytes("nope"))).status, 1);
  // With the script off, the connection stays open after its reply.
  EXPECT_FALSE(client->Ended());
}

TEST_F(ApPeerTest, MalformedControlFramesCloseTheConnection) {
  ASSERT_NO_FATAL_FAILURE(Start());
  struct Case {
    const char* name;
    Bytes bytes;
    const char* log;
  } cases[] = {
      {"total below the header", {7, 0, 0, 0, 0, 0, 0, 0}, "ap control bad total 7"},
      {"total above 1 MiB", {1, 0, 16, 0, 0, 0, 0, 0}, "ap control bad total 1048577"},
      {"fields past the end", {16, 0, 0, 0, 0, 0, 9, 0}, "ap control bad fields 9 0 in 16"},
      {"not a request", Frame(2, 0, ToBytes("x")), "ap control bad type 2"},
      {"register body too short", Frame(1, 0, {0, 0, 0}), "ap control bad register body"},
      {"register lengths overrun", Frame(1, 0, {2, 0, 0, 0, 'a'}), "ap control bad register body"},
  };
  // The six cases are: total 7, below the 8-byte header; total 1 + 16 × 65536 = 1048577; field
  // lengths 9 and 0 running past total 16; type 2; a 3-byte REGISTER body; and an e-mail length of
  // 2 with one byte of text.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a new connection, because the peer closes the one it runs on.
    ASSERT_NO_FATAL_FAILURE(Connect());
    size_t from = peer.Lines().size();
    Send(c.bytes);
    EXPECT_EQ(Logged("ap control", from), c.log);
    ASSERT_TRUE(client->RunUntil([&] { return client->Ended(); }));
    ASSERT_NE(client->Find(RTQuicEvent_APP_CLOSE), nullptr);
    // Every malformed frame closes the connection with application code 1.
    EXPECT_EQ(client->Find(RTQuicEvent_APP_CLOSE)->streamId, 1u);
  }
}

} // namespace
