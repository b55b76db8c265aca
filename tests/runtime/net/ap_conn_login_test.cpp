// The login end to end against the QUIC test peer as the access-point server: each flow (a stored
// token, a fresh registration, refusals, the prompt on a pseudo-terminal, the server's errors,
// broken or missing replies, its end or reset of the control stream) runs to its end, after which
// the identity in the state file, the requests the peer saw and what the terminal showed are
// compared with what the flow should leave. No token, login code or key leaves the client: not in
// its recorded error, on its terminal or in the peer's log; a server whose certificate comes from
// another CA hears no request at all; and the prompt of a connection whose sessions closed while it
// waited its turn is never shown.
#include "ap_session_support.h"

#include <fcntl.h>
#include <pty.h>
#include <stdio.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

using namespace zv;

namespace {

constexpr u32 kSessionReady = ZVSysNetSessionSignal_READY;
constexpr u64 kSecond = 1'000'000'000ull;
constexpr char kEmail[] = "user@example.test";
constexpr char kOtherEmail[] = "other.user@example.test";
constexpr char kEmailPrompt[] = "Email address: ";
constexpr char kCodePrompt[] = "Login code: ";
// Longer than a REGISTER request can carry.
const std::string kLongEmail = std::string(65536, 'u') + "@example.test";
const std::string kLongCode(256, '7');

// Standard input, output and error on a new pseudo-terminal without echo while this lives: the
// master side shows what the process writes (the login prompt) and takes what is typed.
struct StdioTerminal {
  int master = -1, slave = -1;
  int saved[3] = {-1, -1, -1};
  bool ok = false;

  StdioTerminal() {
    termios mode;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0 || tcgetattr(slave, &mode) != 0)
      return;
    mode.c_lflag &= ~(tcflag_t)ECHO;
    if (tcsetattr(slave, TCSANOW, &mode) != 0) return;
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    fflush(stdout);
    fflush(stderr);
    for (int i = 0; i < 3; i++) {
      saved[i] = dup(i);
      dup2(slave, i);
    }
    ok = true;
  }
  ~StdioTerminal() {
    fflush(stdout);
    fflush(stderr);
    for (int i = 0; i < 3 && ok; i++) {
      if (saved[i] < 0) {
        close(i);
        continue;
      }
      dup2(saved[i], i);
      close(saved[i]);
    }
    // A prompt still reading sees the terminal hang up.
    if (slave >= 0) close(slave);
    if (master >= 0) close(master);
  }
  StdioTerminal(const StdioTerminal&) = delete;
  StdioTerminal& operator=(const StdioTerminal&) = delete;

  // What the process wrote since the last call.
  std::string Read() {
    std::string bytes;
    char chunk[256];
    for (ssize_t n; (n = read(master, chunk, sizeof chunk)) > 0;)
      bytes.append(chunk, (size_t)n);
    return bytes;
  }
  bool Type(const std::string& line) {
    std::string text = line + "\n";
    return write(master, text.data(), text.size()) == (ssize_t)text.size();
  }
};

enum class Stored {
  NOTHING,
  REGISTERED,      // a registration through the peer: e-mail, a token it knows, certificates
  EMAIL,           // an e-mail address only
  TOKEN,           // a token the peer never issued
  TOKEN_AND_EMAIL, // the same, with an e-mail address
  HUGE_TOKEN,      // a registration whose token is longer than a HELLO can carry
};

enum class Answer { EMAIL, MAILED_CODE, LONG_CODE, NOTHING };

struct Prompt {
  const char* shown;
  Answer answer;
  const char* command = nullptr; // sent to the peer before the answer is typed
};

// What the state file holds once the flow has ended.
enum class Identity {
  REGISTERED, // a new registration: the e-mail, a token the peer issued, certificates
  KEPT,       // not written at all
  NEW_TOKEN,  // a token in place of the old one, the rest as it was
  NO_TOKEN,
};

struct LoginCase {
  const char* name;
  Stored stored;
  const char* emailVariable; // ZV_AP_EMAIL; null: unset
  bool codeInChallenge;      // the peer's flag: the automated input can complete the login
  std::vector<std::string> commands;
  std::vector<Prompt> prompts;
  i32 error; // 0: logged in
  const char* message;
  i32 auth;
  // The peer's request lines, without the lengths of the instance name and certificate request.
  std::vector<std::string> requests;
  Identity identity;
  size_t writes = 0; // the peer's writes on control streams, where the case is about them
};

void PrintTo(const LoginCase& c, std::ostream* os) {
  *os << c.name;
}

const std::string kStart = "ap register start email=17 status=0";
const std::string kCompleted = "ap register complete email=17 code=6 status=1";
const std::string kHelloAccepted = "ap hello token=32 status=0";

// Each row: what the client holds, ZV_AP_EMAIL, the peer's flag and scripts; the prompts and their
// answers; how the login ends; the requests the peer saw; what the state file holds then.
// clang-format off
const std::vector<LoginCase> kCases = {
    {"FreshWithTheEmailVariable", Stored::NOTHING, kEmail, true, {}, {},
     0, "", APConnAuth_TOKEN, {kStart, kCompleted}, Identity::REGISTERED},
    {"StoredToken", Stored::REGISTERED, nullptr, true, {}, {},
     0, "", APConnAuth_TOKEN, {kHelloAccepted}, Identity::KEPT},
    {"ReplacementToken", Stored::REGISTERED, nullptr, true, {"ap hello-token"}, {},
     0, "", APConnAuth_TOKEN, {kHelloAccepted}, Identity::NEW_TOKEN},
    // The stored address is used, not the variable's.
    {"RefusedTokenWithAStoredEmail", Stored::TOKEN_AND_EMAIL, kOtherEmail, true, {}, {},
     0, "", APConnAuth_TOKEN, {"ap hello token=5 status=1", kStart, kCompleted},
     Identity::REGISTERED},
    {"RefusedTokenWithoutAnEmail", Stored::TOKEN, nullptr, false, {"ap hello 2"},
     {{kEmailPrompt, Answer::EMAIL}, {kCodePrompt, Answer::MAILED_CODE}},
     0, "", APConnAuth_TOKEN, {"ap hello token=5 status=2", kStart, kCompleted},
     Identity::REGISTERED},
    {"CodeTypedAtATerminal", Stored::EMAIL, nullptr, false, {},
     {{kCodePrompt, Answer::MAILED_CODE}},
     0, "", APConnAuth_TOKEN, {kStart, kCompleted}, Identity::REGISTERED},
    // The challenge is no code here: once refused, it is not offered again and the user is asked.
    {"WrongCodeAsksForTheCode", Stored::NOTHING, kEmail, false, {},
     {{kCodePrompt, Answer::MAILED_CODE}},
     0, "", APConnAuth_TOKEN,
     {kStart, "ap register complete email=17 code=32 status=2", kCompleted},
     Identity::REGISTERED},
    {"DisabledAccount", Stored::NOTHING, kEmail, true, {"ap register 3"}, {},
     ZVSysErr_ACCESS_DENIED, "account disabled", APConnAuth_DISABLED,
     {"ap register start email=17 status=3"}, Identity::NO_TOKEN},
    {"ServerErrorFrame", Stored::NOTHING, kEmail, true, {"ap error 203 no peer  for you"}, {},
     ZVSysErr_IO_ERR, "server error ERROR_NO_PEER: no peer  for you", APConnAuth_NO_TOKEN,
     {"ap register start email=17 error=203"}, Identity::NO_TOKEN},
    {"PromptCancelled", Stored::NOTHING, nullptr, false, {}, {{kEmailPrompt, Answer::NOTHING}},
     ZVSysErr_CANCELED, "authentication canceled", APConnAuth_NO_TOKEN, {}, Identity::NO_TOKEN},
    // Replies in pieces: headers cut short, then bodies; the challenge at once, the registration's
    // reply when the code is typed.
    {"SplitReplies", Stored::EMAIL, nullptr, false, {"ap split 1 7 8 9 20"},
     {{kCodePrompt, Answer::MAILED_CODE, "ap split 4 16 300 600"}},
     0, "", APConnAuth_TOKEN, {kStart, kCompleted}, Identity::REGISTERED, 11},
    // The HELLO refusal and a challenge in one write; the peer leaves the REGISTER start that
    // follows unanswered.
    {"CoalescedReplies", Stored::REGISTERED, kEmail, true, {"ap coalesce"}, {},
     0, "", APConnAuth_TOKEN,
     {"ap hello token=32 status=1", "ap register start email=17 pre-answered", kCompleted},
     Identity::REGISTERED, 2},
    {"HelloAnsweredAsRegister", Stored::REGISTERED, nullptr, true, {"ap wrong-type"}, {},
     ZVSysErr_INVALID, "expected HELLO, got REGISTER", APConnAuth_TOKEN, {kHelloAccepted},
     Identity::KEPT},
    {"RegisterAnsweredAsHello", Stored::NOTHING, kEmail, true, {"ap wrong-type"}, {},
     ZVSysErr_INVALID, "expected REGISTER, got HELLO", APConnAuth_NO_TOKEN, {kStart},
     Identity::NO_TOKEN},
    {"HelloStatus4", Stored::REGISTERED, nullptr, true, {"ap hello 4"}, {},
     ZVSysErr_INVALID, "unexpected HELLO status 0x04", APConnAuth_TOKEN,
     {"ap hello token=32 status=4"}, Identity::KEPT},
    {"RegisterStatus4", Stored::NOTHING, kEmail, true, {"ap register 4"}, {},
     ZVSysErr_INVALID, "expected REGISTER success, got 0x04", APConnAuth_NO_TOKEN,
     {"ap register start email=17 status=4"}, Identity::NO_TOKEN},
    // The session has no stream, so nothing has taken the control stream over.
    {"FrameAfterTheLogin", Stored::REGISTERED, nullptr, true, {"ap late"}, {},
     ZVSysErr_INVALID, "unexpected AP control frame HELLO in state 5", APConnAuth_TOKEN,
     {kHelloAccepted}, Identity::KEPT},
    // Whole messages that come with the end of the control stream are acted on before the end.
    {"ServerErrorFrameThenTheEnd", Stored::NOTHING, kEmail, true,
     {"ap error 203 no peer  for you", "ap after fin"}, {},
     ZVSysErr_IO_ERR, "server error ERROR_NO_PEER: no peer  for you", APConnAuth_NO_TOKEN,
     {"ap register start email=17 error=203"}, Identity::NO_TOKEN},
    {"DisabledAccountThenTheEnd", Stored::NOTHING, kEmail, true, {"ap register 3", "ap after fin"},
     {}, ZVSysErr_ACCESS_DENIED, "account disabled", APConnAuth_DISABLED,
     {"ap register start email=17 status=3"}, Identity::NO_TOKEN},
    // A login the server leaves unfinished ends at the connection's time-out; one that cannot go
    // on ends at once.
    {"NoReply", Stored::REGISTERED, nullptr, true, {"ap silent"}, {},
     ZVSysErr_TIMEOUT, "login timed out", APConnAuth_TOKEN, {"ap hello token=32 silent"},
     Identity::KEPT},
    {"ReplyShorterThanItsHeaderSays", Stored::REGISTERED, nullptr, true,
     {"ap raw 40000000000000000000000000000000"}, {},
     ZVSysErr_TIMEOUT, "login timed out", APConnAuth_TOKEN, {"ap hello token=32 raw=16"},
     Identity::KEPT},
    {"ControlStreamReset", Stored::REGISTERED, nullptr, true, {"ap silent", "ap after reset 5"},
     {}, ZVSysErr_CANCELED, "control stream reset", APConnAuth_TOKEN,
     {"ap hello token=32 silent"}, Identity::KEPT},
    {"TokenTooLargeForHello", Stored::HUGE_TOKEN, nullptr, true, {}, {},
     ZVSysErr_INVALID, "HELLO not built", APConnAuth_TOKEN, {}, Identity::KEPT},
    {"EmailTooLongForRegister", Stored::NOTHING, kLongEmail.c_str(), true, {}, {},
     ZVSysErr_NAME_TOO_LONG, "REGISTER not built", APConnAuth_NO_TOKEN, {}, Identity::NO_TOKEN},
    {"CodeTooLongForRegister", Stored::EMAIL, nullptr, false, {},
     {{kCodePrompt, Answer::LONG_CODE}},
     ZVSysErr_NAME_TOO_LONG, "REGISTER not built", APConnAuth_NO_TOKEN, {kStart},
     Identity::NO_TOKEN},
    // Malformed replies.
    {"HeaderWithABadLength", Stored::REGISTERED, nullptr, true, {"ap raw 0400000000000000"}, {},
     ZVSysErr_INVALID, "invalid AP control header", APConnAuth_TOKEN, {"ap hello token=32 raw=8"},
     Identity::KEPT},
    {"ReplyOfAnotherType", Stored::REGISTERED, nullptr, true,
     {"ap raw 10000000050000010000000000000000"}, {},
     ZVSysErr_INVALID, "expected HELLO, got UNSUBSCRIBE", APConnAuth_TOKEN,
     {"ap hello token=32 raw=16"}, Identity::KEPT},
    {"ReplyTwiceOver", Stored::REGISTERED, nullptr, true,
     {"ap raw 1000000000000000000000000000000010000000000000000000000000000000"}, {},
     ZVSysErr_INVALID, "unexpected AP control frame HELLO in state 5", APConnAuth_TOKEN,
     {"ap hello token=32 raw=32"}, Identity::KEPT},
    {"ReplyOneByteAtATime", Stored::REGISTERED, nullptr, true, {"ap bytewise"}, {},
     0, "", APConnAuth_TOKEN, {kHelloAccepted}, Identity::KEPT, 16},
};
// clang-format on

std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : bytes) {
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  return hex;
}

// The state file's seven values, in the order of kApFields, and the file itself.
struct StoredState {
  std::vector<std::string> values;
  std::string text;
  ino_t inode = 0;
  const std::string& Of(ZVStr ConnAuthState::*field) const {
    for (size_t i = 0; i < std::size(kApFields); i++)
      if (kApFields[i].field == field) return values[i];
    static const std::string none;
    return none;
  }
};

struct ApConnLoginTest : ApSessionTest {
  // Turns the run loop until pred holds; false after `seconds`.
  template <typename Pred> bool TurnUntil(Pred pred, u64 seconds = 30) {
    u64 deadline = SysClockMonotonic() + seconds * kSecond;
    alignas(8) u8 buf[1024];
    while (!pred()) {
      if (SysClockMonotonic() >= deadline) return false;
      Call(0, ZVSysOp_EventPoll, Addr(buf), sizeof buf, SysClockMonotonic() + 5'000'000);
    }
    return true;
  }

  StoredState ReadState() {
    StoredState state;
    BareConn stored(StatePath());
    EXPECT_EQ(stored.Load(), 0) << stored.Error();
    for (const ApField& f : kApFields)
      state.values.push_back(stored.Get(f.field));
    state.text = FileText(StatePath());
    struct stat st = {};
    if (stat(StatePath().c_str(), &st) == 0) state.inode = st.st_ino;
    return state;
  }

  void Store(ZVStr ConnAuthState::*field, const std::string& value) {
    BareConn stored(StatePath());
    ASSERT_EQ(stored.Load(), 0) << stored.Error();
    stored.Set(field, value);
    ASSERT_EQ(stored.Save(), 0) << stored.Error();
  }

  // A registration through the peer (which puts the code in its challenge) on a key of its own;
  // its session is closed again.
  void RegisterFirst() {
    setenv("ZV_AP_EMAIL", kEmail, 1);
    i64 session = OpenSession(FreshNamespaceKey(), "first");
    ASSERT_GT(session, 0);
    bool ready = TurnUntil([&] { return Signals((u32)session) & kSessionReady; });
    unsetenv("ZV_AP_EMAIL");
    ASSERT_TRUE(ready) << ViewOf(ConnOf((u32)session)).error;
    ASSERT_EQ(Call((u32)session, ZVSysOp_HandleClose), 0);
    // The peer's line comes through a pipe and may follow the session's readiness: a case that
    // counts requests from here on must not see it.
    ASSERT_TRUE(TurnUntil(
        [&] {
          for (const std::string& line : peer.Lines())
            if (line.rfind("ap register complete ", 0) == 0 &&
                line.rfind(" status=1") + 9 == line.size())
              return true;
          return false;
        },
        10))
        << ::testing::PrintToString(peer.Lines());
  }

  void Prepare(Stored stored) {
    switch (stored) {
    case Stored::NOTHING:
      break;
    case Stored::REGISTERED:
      RegisterFirst();
      break;
    case Stored::EMAIL:
      Store(&ConnAuthState::email, kEmail);
      break;
    case Stored::TOKEN_AND_EMAIL:
      Store(&ConnAuthState::email, kEmail);
      Store(&ConnAuthState::authToken, "token");
      break;
    case Stored::TOKEN:
      Store(&ConnAuthState::authToken, "token");
      break;
    case Stored::HUGE_TOKEN:
      RegisterFirst();
      Store(&ConnAuthState::authToken, std::string(1 << 20, 't'));
      break;
    }
  }

  // The peer's HELLO and REGISTER lines from index `from` on, without the lengths that depend
  // on the machine (instance name) or on the key (certificate request).
  std::vector<std::string> Requests(size_t from) {
    static const std::regex varying(" (name|csr)=[0-9]+");
    std::vector<std::string> lines = peer.Lines(), requests;
    for (size_t i = from; i < lines.size(); i++) {
      if (lines[i].rfind("ap hello ", 0) == 0 || lines[i].rfind("ap register ", 0) == 0)
        requests.push_back(std::regex_replace(lines[i], varying, ""));
    }
    return requests;
  }
  size_t LinesFrom(size_t from, const std::string& prefix) {
    size_t n = 0;
    std::vector<std::string> lines = peer.Lines();
    for (size_t i = from; i < lines.size(); i++)
      n += lines[i].rfind(prefix, 0) == 0;
    return n;
  }

  // The tokens the peer issued and still accepts, in hex.
  std::vector<std::string> PeerTokens() {
    std::ifstream file(dir / "peer-state/tokens");
    std::vector<std::string> tokens;
    std::string token, email;
    while (file >> token >> email)
      tokens.push_back(token);
    return tokens;
  }

  // What an openssl command printed; "" when it failed.
  std::string Openssl(const std::vector<std::string>& args) {
    std::string out = dir / "openssl.out";
    remove(out.c_str());
    std::vector<std::string> command = {"openssl"};
    command.insert(command.end(), args.begin(), args.end());
    return test_certs::Run(command, out) == 0 ? FileText(out) : "";
  }

  // The certificates of a registration: the test CA's, and one it issued for the stored key.
  void ExpectCertificateOfTheStoredKey(const StoredState& state) {
    EXPECT_EQ(state.Of(&ConnAuthState::caCertPem), certs.caPem);
    std::string cert = dir / "instance.pem", key = dir / "instance.key";
    std::ofstream(cert) << state.Of(&ConnAuthState::instanceCertPem);
    std::ofstream(key) << state.Of(&ConnAuthState::instanceKeyPem);
    EXPECT_EQ(Openssl({"verify", "-CAfile", certs.ca, cert}), cert + ": OK\n");
    std::string certKey = Openssl({"x509", "-in", cert, "-noout", "-pubkey"});
    EXPECT_NE(certKey, "");
    EXPECT_EQ(Openssl({"pkey", "-in", key, "-pubout"}), certKey);
  }
};

struct ApConnLoginFlowTest : ApConnLoginTest, testing::WithParamInterface<LoginCase> {};

// The body of a PEM text: its lines between the BEGIN and END lines.
std::string PemBody(const std::string& pem) {
  std::string body, line;
  std::istringstream lines(pem);
  while (std::getline(lines, line))
    if (line.rfind("-----", 0) != 0) body += line;
  return body;
}

// Every login code the peer mailed.
std::vector<std::string> MailedCodes(const std::string& mailFile) {
  std::ifstream mail(mailFile);
  std::vector<std::string> codes;
  std::string email, code;
  while (mail >> email >> code)
    codes.push_back(code);
  return codes;
}

std::string Joined(const std::vector<Prompt>& prompts) {
  std::string text;
  for (const Prompt& p : prompts)
    text += p.shown;
  return text;
}

TEST_P(ApConnLoginFlowTest, EndsAsItShould) {
  const LoginCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(StartPeer(c.codeInChallenge
                                        ? std::vector<std::string>{"-ap-code-in-challenge"}
                                        : std::vector<std::string>{}));
  ASSERT_NO_FATAL_FAILURE(Prepare(c.stored));
  StoredState before = ReadState();
  for (const std::string& command : c.commands)
    ASSERT_NO_FATAL_FAILURE(Script(command));
  if (c.emailVariable) setenv("ZV_AP_EMAIL", c.emailVariable, 1);
  size_t from = PeerLineCount();
  u64 key = FreshNamespaceKey();

  // On the terminal nothing is checked: a failure's text would go to it. What happened is kept.
  std::string shown;
  bool terminalUp, ended = false, answered = true;
  i64 session;
  APConn* conn = nullptr;
  {
    StdioTerminal terminal;
    terminalUp = terminal.ok;
    session = OpenSession(key);
    if (terminalUp && session > 0) {
      conn = ConnOf((u32)session);
      std::string expected;
      for (const Prompt& p : c.prompts) {
        expected += p.shown;
        answered = TurnUntil([&] {
                     shown += terminal.Read();
                     return shown.size() >= expected.size();
                   }) &&
                   shown == expected;
        if (!answered) break;
        if (p.command) {
          peer.Command(p.command);
          answered = peer.Sync();
        }
        std::string typed = p.answer == Answer::EMAIL ? kEmail
                            : p.answer == Answer::MAILED_CODE
                                ? QuicPeerMailedCode(MailFile(), kEmail)
                            : p.answer == Answer::LONG_CODE ? kLongCode
                                                            : "";
        answered = answered && terminal.Type(typed);
        if (!answered) break;
      }
      ended = answered && TurnUntil([&] {
                if (c.error) return ViewOf(conn).state == APConnState_FAILED;
                return (Signals((u32)session) & kSessionReady) != 0;
              });
    }
    shown += terminal.Read();
  }
  unsetenv("ZV_AP_EMAIL");
  ASSERT_TRUE(terminalUp);
  ASSERT_GT(session, 0);
  std::string requestsSeen;
  for (const std::string& line : Requests(from))
    requestsSeen += "\n  " + line;
  EXPECT_TRUE(answered) << "shown \"" << shown << "\"; requests:" << requestsSeen;
  ASSERT_TRUE(ended) << "state " << ViewOf(conn).state << " \"" << ViewOf(conn).error
                     << "\"; requests:" << requestsSeen;
  EXPECT_EQ(shown, Joined(c.prompts));

  ConnView view = ViewOf(conn);
  EXPECT_EQ(view.errorCode, c.error);
  EXPECT_EQ(view.error, c.message);
  EXPECT_EQ(view.auth, c.auth);
  if (c.error) {
    // Every later session on the key gets the first error.
    EXPECT_EQ(OpenSession(key, "later"), c.error);
  } else {
    EXPECT_EQ(view.state, APConnState_READY);
  }

  // The peer's lines come through a pipe and may follow what the client saw.
  TurnUntil(
      [&] {
        return Requests(from).size() >= c.requests.size() &&
               LinesFrom(from, "ap write ") >= c.writes;
      },
      10);
  EXPECT_EQ(Requests(from), c.requests);
  if (c.writes) {
    EXPECT_EQ(LinesFrom(from, "ap write "), c.writes);
  }

  StoredState after = ReadState();
  const std::string& token = after.Of(&ConnAuthState::authToken);
  const std::string& oldToken = before.Of(&ConnAuthState::authToken);
  std::vector<std::string> peerTokens = PeerTokens();
  auto knownToPeer = [&](const std::string& t) {
    return std::find(peerTokens.begin(), peerTokens.end(), Hex(t)) != peerTokens.end();
  };
  switch (c.identity) {
  case Identity::REGISTERED:
    EXPECT_EQ(after.Of(&ConnAuthState::email), kEmail);
    EXPECT_EQ(token.size(), 32u);
    EXPECT_NE(token, oldToken);
    EXPECT_TRUE(knownToPeer(token));
    EXPECT_NE(after.Of(&ConnAuthState::instanceId), "");
    ExpectCertificateOfTheStoredKey(after);
    break;
  case Identity::KEPT:
    EXPECT_EQ(after.text, before.text);
    EXPECT_EQ(after.inode, before.inode) << "written again";
    break;
  case Identity::NEW_TOKEN:
    EXPECT_EQ(token.size(), 32u);
    EXPECT_NE(token, oldToken);
    EXPECT_TRUE(knownToPeer(token));
    EXPECT_FALSE(knownToPeer(oldToken));
    for (size_t i = 0; i < std::size(kApFields); i++) {
      if (kApFields[i].field == &ConnAuthState::authToken) continue;
      EXPECT_EQ(after.values[i], before.values[i]) << kApFields[i].key;
    }
    break;
  case Identity::NO_TOKEN:
    EXPECT_EQ(token, "");
    break;
  }

  // No secret of the client in its error, on its terminal or in the peer's log.
  std::vector<std::string> secrets = MailedCodes(MailFile());
  for (const std::string& t : {token, oldToken})
    if (!t.empty()) secrets.push_back(Hex(t));
  secrets.push_back(PemBody(after.Of(&ConnAuthState::instanceKeyPem)));
  EXPECT_EQ(secrets.back().size(), 64u); // an Ed25519 key's PKCS#8 text
  std::vector<std::string> places = peer.Lines();
  places.push_back(ViewOf(conn).error);
  places.push_back(shown);
  for (const std::string& secret : secrets)
    for (const std::string& place : places)
      EXPECT_EQ(place.find(secret), std::string::npos) << secret << " in \"" << place << "\"";
}

INSTANTIATE_TEST_SUITE_P(Flows, ApConnLoginFlowTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<LoginCase>& info) {
                           return std::string(info.param.name);
                         });

// A server that is gone while a login request waits for its answer is a lost connection, not a
// failed login: the QUIC idle time-out comes before the login's deadline, and the connection logs
// in once the server is back.
TEST_F(ApConnLoginTest, AServerGoneDuringTheLoginIsALostConnection) {
  ASSERT_NO_FATAL_FAILURE(StartPeer({"-ap-code-in-challenge"}));
  ASSERT_NO_FATAL_FAILURE(RegisterFirst());
  ASSERT_NO_FATAL_FAILURE(Script("ap silent"));
  size_t from = PeerLineCount();
  i64 session = OpenSession(FreshNamespaceKey());
  ASSERT_GT(session, 0);
  APConn* conn = ConnOf((u32)session);
  ASSERT_EQ(PeerLine("ap hello ", from), "ap hello token=32 silent");
  ASSERT_TRUE(peer.Pause()) << "the peer ended, wait status " << peer.EndStatus();
  bool lost = TurnUntil([&] {
    ConnView v = ViewOf(conn);
    return v.reconnectAt != 0 || v.state == APConnState_FAILED;
  });
  // A peer that is gone, not stopped, makes the loss come early and no login after it.
  ASSERT_TRUE(peer.Resume()) << "the peer ended while stopped, wait status " << peer.EndStatus();
  ASSERT_TRUE(lost);
  ConnView v = ViewOf(conn);
  EXPECT_NE(v.state, APConnState_FAILED);
  EXPECT_EQ(v.errorCode, 0) << v.error;
  EXPECT_TRUE(TurnUntil([&] { return (Signals((u32)session) & kSessionReady) != 0; }));
}

// Prompts take their turns on the terminal; one whose connection lost its last session before
// its turn is dropped unseen, and its connection, which nobody waits for, does not fail.
TEST_F(ApConnLoginTest, APromptWhoseConnectionClosedBeforeItsTurnIsNeverShown) {
  ASSERT_NO_FATAL_FAILURE(StartPeer());
  const std::string bothPrompts = std::string(kEmailPrompt) + kCodePrompt;
  // On the terminal nothing is checked: a failure's text would go to it.
  std::string shown;
  bool terminalUp, queued = false, answered = false, ready = false;
  i64 first, second;
  APConn* closed = nullptr;
  {
    StdioTerminal terminal;
    terminalUp = terminal.ok;
    auto shows = [&](const std::string& text) {
      return TurnUntil([&] {
               shown += terminal.Read();
               return shown.size() >= text.size();
             }) &&
             shown == text;
    };
    first = OpenSession(FreshNamespaceKey(), "first");
    second = terminalUp && first > 0 && shows(kEmailPrompt)
                 ? OpenSession(FreshNamespaceKey(), "second")
                 : 0;
    if (second > 0) {
      closed = ConnOf((u32)second);
      queued = TurnUntil([&] {
        ZVMutexGuard lock(&closed->mutex);
        return closed->promptPending != 0;
      });
      answered = queued && Call((u32)second, ZVSysOp_HandleClose) == 0 && terminal.Type(kEmail) &&
                 shows(bothPrompts) && terminal.Type(QuicPeerMailedCode(MailFile(), kEmail));
      ready = answered && TurnUntil([&] { return Signals((u32)first) & kSessionReady; });
    }
    shown += terminal.Read();
  }
  ASSERT_TRUE(terminalUp);
  ASSERT_GT(first, 0);
  ASSERT_GT(second, 0);
  EXPECT_TRUE(queued);
  EXPECT_EQ(shown, bothPrompts);
  EXPECT_TRUE(ready);
  ASSERT_NE(closed, nullptr);
  EXPECT_TRUE(TurnUntil([&] {
    ZVMutexGuard lock(&closed->mutex);
    return closed->promptPending == 0;
  }));
  ConnView view = ViewOf(closed);
  EXPECT_NE(view.state, APConnState_FAILED);
  EXPECT_EQ(view.errorCode, 0) << view.error;
}

// A server certificate with the right names from a CA the client does not trust: the handshake
// ends before any request, attempt after attempt, though a token waits to be sent.
TEST_F(ApConnLoginTest, APeerWithACertificateFromAnotherCaHearsNoRequest) {
  std::string folder = dir / "wrong-ca";
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  test_certs::Maker maker = {folder, folder + "/openssl.cnf", folder + "/openssl.log"};
  std::ofstream(maker.config) << test_certs::kConfig;
  TestCerts wrong;
  wrong.caKey = maker.Key("ca");
  wrong.ca = maker.Ca("ca", wrong.caKey, "zv untrusted CA");
  wrong.serverKey = maker.Key("server");
  wrong.server = maker.Leaf("server", wrong.serverKey, "localhost", "2", wrong);
  QuicPeerConfig config = PeerConfig();
  config.cert = wrong.server;
  config.key = wrong.serverKey;
  ASSERT_TRUE(peer.Start(config));
  address = "127.0.0.1:" + std::to_string(peer.Port());
  ASSERT_NO_FATAL_FAILURE(Store(&ConnAuthState::authToken, "token"));

  i64 session = OpenSession(FreshNamespaceKey());
  ASSERT_GT(session, 0);
  APConn* conn = ConnOf((u32)session);
  u32 seen = 0;
  // Two attempts that failed: the back-off has doubled.
  ASSERT_TRUE(TurnUntil([&] {
    seen |= Signals((u32)session);
    return ViewOf(conn).backoff >= kSecond;
  }));
  EXPECT_EQ(seen, 0u);
  // The peer's lines come through a pipe, and the second may still be on its way.
  EXPECT_TRUE(TurnUntil([&] { return LinesFrom(0, "hello sni=localhost") >= 2; }, 10));
  EXPECT_EQ(LinesFrom(0, "conn open"), 0u);
  EXPECT_EQ(Requests(0), std::vector<std::string>{});
  // Failed attempts, not a failed connection.
  ConnView view = ViewOf(conn);
  EXPECT_NE(view.state, APConnState_FAILED);
  EXPECT_EQ(view.errorCode, 0) << view.error;
}

} // namespace
