// The access-point connection's registry, configuration and state file, without a server: which
// acquisitions share a connection, how addresses split, the default address, the first start's
// identity and file, every byte of every field through a save and a load, what the reader
// refuses, and a save killed at any moment.
#include "test_certs.h"
#include "peer_thread.h"
#include "ap_support.h"

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>

#include <random>
#include <vector>

using namespace zv;

namespace {

struct ApStateTest : KernelTest {
  TempDir dir;
  void SetUp() override {
    KernelTest::SetUp();
    ApTestHome();
    ClearApEnvironment();
    // The state files of this process stay in its temporary home.
    ASSERT_EQ(std::string(HomeDir()).rfind("/tmp/", 0), 0u) << HomeDir();
  }
  void TearDown() override {
    ClearApEnvironment();
    KernelTest::TearDown();
  }
  // The calling thread's connection (the test thread unless on is given).
  i32 Acquire(const std::string& address, u64 key, APConn** out, SysThread* on = nullptr) {
    return SysAPConnAcquire(on ? on : th, (const u8*)address.data(), address.size(), key, out);
  }
  APConn* AcquireOk(const std::string& address, u64 key) {
    APConn* conn = nullptr;
    EXPECT_EQ(Acquire(address, key, &conn), 0) << address;
    return conn;
  }
};

// One acquisition of a sharing case: on the test thread or a second one.
struct Acquisition {
  bool otherThread;
  const char* address; // "": the default access point; "=default": its text written out
  u64 keyOffset;
};

struct SharingCase {
  const char* name;
  Acquisition first, second;
  bool sameConnection;
  bool sameFile;
};

const SharingCase kSharingCases[] = {
    {"same thread, key and address",
     {false, "127.0.0.1:4433", 0},
     {false, "127.0.0.1:4433", 0},
     true,
     true},
    {"the default twice", {false, "", 0}, {false, "", 0}, true, true},
    {"the default and its text", {false, "", 0}, {false, "=default", 0}, true, true},
    {"another key", {false, "127.0.0.1:4433", 0}, {false, "127.0.0.1:4433", 1}, false, false},
    {"another address", {false, "127.0.0.1:4433", 0}, {false, "127.0.0.1:4434", 0}, false, false},
    {"another thread", {false, "127.0.0.1:4433", 0}, {true, "127.0.0.1:4433", 0}, false, true},
};

TEST_F(ApStateTest, ConnectionsAreSharedByThreadKeyAndAddress) {
  PeerThread other;
  for (const SharingCase& c : kSharingCases) {
    SCOPED_TRACE(c.name);
    u64 key = FreshNamespaceKey();
    FreshNamespaceKey(); // the other key of the case
    auto acquire = [&](const Acquisition& a) {
      std::string address = a.address;
      if (address == "=default") address = std::string(kAPConnDefaultHost) + ":443";
      APConn* conn = nullptr;
      i32 r = -1;
      if (a.otherThread)
        other.Run([&] { r = Acquire(address, key + a.keyOffset, &conn, other.th); });
      else
        r = Acquire(address, key + a.keyOffset, &conn);
      EXPECT_EQ(r, 0);
      return conn;
    };
    APConn* first = acquire(c.first);
    APConn* second = acquire(c.second);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first == second, c.sameConnection);
    EXPECT_EQ(Text(first->statePath) == Text(second->statePath), c.sameFile);
    // A second connection on the same file reads the identity the first one made.
    if (c.sameFile) {
      EXPECT_EQ(Text(first->authState.instanceKeyPem), Text(second->authState.instanceKeyPem));
    }
  }
}

struct SplitCase {
  const char* address;
  i32 result;
  const char* host;
  const char* port;
  const char* sni;
};

const SplitCase kSplitCases[] = {
    {"[::1]:4433", 0, "::1", "4433", "localhost"},
    {"127.0.0.1:1", 0, "127.0.0.1", "1", "localhost"},
    {"localhost:99999", 0, "localhost", "99999", "localhost"},
    {"ap.example.invalid:443", 0, "ap.example.invalid", "443", "ap.example.invalid"},
    {"[fe80::1]:x", 0, "fe80::1", "x", "fe80::1"},
    {"a:b:c", 0, "a:b", "c", "a:b"}, // the last colon splits
    {"10.0.0.1: 443", 0, "10.0.0.1", " 443", "10.0.0.1"},
    {"[::1]", ZVSysErr_INVALID},
    {"[::1]:", ZVSysErr_INVALID},
    {"[::1]x443", ZVSysErr_INVALID},
    {"[]:443", ZVSysErr_INVALID},
    {"[::1:443", ZVSysErr_INVALID},
    {"host:", ZVSysErr_INVALID},
    {":443", ZVSysErr_INVALID},
    {"nocolon", ZVSysErr_INVALID},
};

TEST_F(ApStateTest, AddressesSplitIntoHostPortAndServerName) {
  for (const SplitCase& c : kSplitCases) {
    SCOPED_TRACE(c.address);
    APConn* conn = nullptr;
    ASSERT_EQ(Acquire(c.address, FreshNamespaceKey(), &conn), c.result);
    if (c.result != 0) {
      EXPECT_EQ(conn, nullptr);
      continue;
    }
    EXPECT_EQ(Text(conn->address), c.address);
    EXPECT_EQ(Text(conn->host), c.host);
    EXPECT_EQ(Text(conn->port), c.port);
    EXPECT_EQ(Text(conn->sni), c.sni);
    ConnView v = ViewOf(conn);
    EXPECT_EQ(v.state, APConnState_IDLE);
    EXPECT_EQ(v.errorCode, 0);
  }
  // The server name of the environment wins over every rule.
  setenv("ZV_AP_SNI", "chosen.example", 1);
  APConn* conn = AcquireOk("[::1]:4433", FreshNamespaceKey());
  ASSERT_NE(conn, nullptr);
  EXPECT_EQ(Text(conn->sni), "chosen.example");
}

struct DefaultCase {
  const char* host; // null: unset
  const char* port; // null: unset
  i32 result;
  std::string address;
};

TEST_F(ApStateTest, TheDefaultAddressComesFromTheEnvironment) {
  std::string longest(255 - 4, 'h'); // with ":443", 255 bytes
  std::string tooLong = longest + "h";
  const DefaultCase cases[] = {
      {nullptr, nullptr, 0, std::string(kAPConnDefaultHost) + ":443"},
      {"", "", 0, std::string(kAPConnDefaultHost) + ":443"},
      {nullptr, "8443", 0, std::string(kAPConnDefaultHost) + ":8443"},
      {"127.0.0.1", "", 0, "127.0.0.1:443"},
      {longest.c_str(), nullptr, 0, longest + ":443"},
      {tooLong.c_str(), nullptr, ZVSysErr_NAME_TOO_LONG, ""},
  };
  for (const DefaultCase& c : cases) {
    SCOPED_TRACE(c.address);
    ClearApEnvironment();
    // A file name made of a long address would exceed what the file system takes.
    setenv("ZV_AP_STATE_FILE", (dir / "state.json").c_str(), 1);
    if (c.host) setenv("ZV_AP_HOST", c.host, 1);
    if (c.port) setenv("ZV_AP_PORT", c.port, 1);
    APConn* conn = nullptr;
    ASSERT_EQ(Acquire("", FreshNamespaceKey(), &conn), c.result);
    if (c.result == 0) {
      EXPECT_EQ(Text(conn->address), c.address);
    }
  }
}

// The file's text split into its lines.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t at = 0;
  for (size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
    lines.push_back(text.substr(at, nl - at));
  if (at < text.size()) lines.push_back(text.substr(at));
  return lines;
}

TEST_F(ApStateTest, AFirstStartWritesTheSevenKeysWithANameAndAKey) {
  u64 key = 0x0123456789abcdefull ^ FreshNamespaceKey();
  APConn* conn = AcquireOk("[::1]:4433", key);
  ASSERT_NE(conn, nullptr);
  char name[64];
  snprintf(name, sizeof name, "/.zorvan/ap/___1__4433-%016llx.json", (unsigned long long)key);
  std::string path = std::string(HomeDir()) + name;
  EXPECT_EQ(Text(conn->statePath), path);
  EXPECT_EQ(FileMode(path), 0600u);
  std::vector<std::string> lines = Lines(FileText(path));
  ASSERT_EQ(lines.size(), 9u) << FileText(path);
  EXPECT_EQ(lines[0], "{");
  EXPECT_EQ(lines[8], "}");
  EXPECT_EQ(FileText(path).back(), '\n');
  for (size_t i = 0; i < 7; i++) {
    SCOPED_TRACE(kApFields[i].key);
    std::string prefix = std::string("    \"") + kApFields[i].key + "\": \"";
    ASSERT_EQ(lines[i + 1].rfind(prefix, 0), 0u) << lines[i + 1];
    std::string value = lines[i + 1].substr(prefix.size());
    bool filled = kApFields[i].field == &ConnAuthState::instanceName ||
                  kApFields[i].field == &ConnAuthState::instanceKeyPem;
    EXPECT_EQ(value.size() > (i < 6 ? 2u : 1u), filled) << value; // '"' and ',' close a line
  }
  EXPECT_EQ(Text(conn->authState.instanceName).rfind("runtime-", 0), 0u);
  EXPECT_EQ(conn->auth, APConnAuth_NO_TOKEN);

  // The key is an unencrypted PKCS#8 Ed25519 key that openssl reads.
  std::string keyPem = Text(conn->authState.instanceKeyPem);
  EXPECT_EQ(keyPem.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
  std::string keyFile = dir / "key.pem", log = dir / "openssl.log";
  FILE* f = fopen(keyFile.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fwrite(keyPem.data(), 1, keyPem.size(), f);
  fclose(f);
  ASSERT_EQ(test_certs::Run({"openssl", "pkey", "-in", keyFile, "-noout", "-text"}, log), 0)
      << FileText(log);
  EXPECT_NE(FileText(log).find("ED25519 Private-Key"), std::string::npos) << FileText(log);
}

TEST_F(ApStateTest, AStoredIdentityIsKeptAndItsFileEndsPrivate) {
  std::string path = dir / "state.json";
  setenv("ZV_AP_STATE_FILE", path.c_str(), 1);
  // A file from elsewhere: readable by all, with a name and an address but no key.
  {
    FILE* f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("{\n    \"email\": \"user@example.com\",\n    \"instance_name\": \"stored\"\n}\n", f);
    fclose(f);
    ASSERT_EQ(chmod(path.c_str(), 0644), 0);
  }
  APConn* conn = AcquireOk("127.0.0.1:4433", FreshNamespaceKey());
  ASSERT_NE(conn, nullptr);
  EXPECT_EQ(Text(conn->statePath), path);
  EXPECT_EQ(Text(conn->authState.email), "user@example.com");
  EXPECT_EQ(Text(conn->authState.instanceName), "stored");
  // The new key was saved: the file was replaced by a private one.
  EXPECT_EQ(FileMode(path), 0600u);
  BareConn reread(path);
  ASSERT_EQ(reread.Load(), 0);
  EXPECT_EQ(reread.Get(&ConnAuthState::email), "user@example.com");
  EXPECT_EQ(reread.Get(&ConnAuthState::instanceKeyPem), Text(conn->authState.instanceKeyPem));

  // A name from the environment replaces the stored one, without a save.
  setenv("ZV_AP_INSTANCE_NAME", "from env", 1);
  APConn* named = AcquireOk("127.0.0.1:4433", FreshNamespaceKey());
  ASSERT_NE(named, nullptr);
  EXPECT_EQ(Text(named->authState.instanceName), "from env");
  EXPECT_EQ(Text(named->authState.instanceKeyPem), Text(conn->authState.instanceKeyPem));
  BareConn again(path);
  ASSERT_EQ(again.Load(), 0);
  EXPECT_EQ(again.Get(&ConnAuthState::instanceName), "stored");
}

struct RootCertCase {
  const char* address;
  bool taken;
};

TEST_F(ApStateTest, RootCertificatesFromTheEnvironmentServeOnlyALoopbackHost) {
  setenv("ZV_AP_ROOT_CERT", "/tmp/zv-ap-roots.pem", 1);
  const RootCertCase cases[] = {
      {"127.0.0.1:4433", true},         {"[::1]:4433", true},
      {"localhost:4433", true},         {"10.0.0.1:4433", false},
      {"127.0.0.2:4433", false},        {"ap.example.invalid:443", false},
      {"localhost.example:443", false},
  };
  for (const RootCertCase& c : cases) {
    SCOPED_TRACE(c.address);
    APConn* conn = AcquireOk(c.address, FreshNamespaceKey());
    ASSERT_NE(conn, nullptr);
    EXPECT_EQ(Text(conn->rootCertPath), c.taken ? "/tmp/zv-ap-roots.pem" : "");
  }
}

TEST(ApInstanceNameTest, TheHostNameWithItsUnsafeBytesReplaced) {
  const std::pair<const char*, const char*> cases[] = {
      {"my host", "runtime-my-host"},
      {"box.example_1-a", "runtime-box.example_1-a"},
      {"caf\xc3\xa9:1", "runtime-caf---1"},
      {"", "runtime-apclient"},
  };
  for (auto [host, name] : cases) {
    ZVStr out = {};
    ASSERT_TRUE(APConnDefaultInstanceName(host, &out));
    EXPECT_EQ(Text(out), name);
    ZVMemFree(&gZVMemGPA, out.ptr);
  }
}

struct ApStateFileTest : ::testing::Test {
  TempDir dir;
  std::string path = dir / "state.json";
  void Write(const std::string& text) {
    FILE* f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
  }
};

TEST_F(ApStateFileTest, EveryByteRoundTripsInEveryField) {
  std::string all(256, 0);
  for (int i = 0; i < 256; i++)
    all[i] = (char)i;
  BareConn saved(path);
  for (const ApField& f : kApFields)
    saved.Set(f.field, f.key + all + f.key);
  ASSERT_EQ(saved.Save(), 0) << saved.Error();
  BareConn loaded(path);
  ASSERT_EQ(loaded.Load(), 0) << loaded.Error();
  for (const ApField& f : kApFields)
    EXPECT_EQ(loaded.Get(f.field), f.key + all + f.key) << f.key;
  // What the writer escapes, and how.
  std::string text = FileText(path);
  EXPECT_NE(text.find("\\u0000\\u0001"), std::string::npos);
  EXPECT_NE(text.find("\\u0008\\t\\n\\u000b\\u000c\\r\\u000e"), std::string::npos);
  EXPECT_NE(text.find("\\u001f !\\\"#"), std::string::npos);
  EXPECT_NE(text.find("[\\\\]"), std::string::npos);
  EXPECT_NE(text.find("\x7f\x80"), std::string::npos);
}

struct RoundTripCase {
  const char* name;
  ZVStr ConnAuthState::*field;
  std::string value;
};

// Values the file's own syntax could mistake: each is saved in its field, with ordinary values in
// the others, and every field must read back as it was.
const RoundTripCase kRoundTripCases[] = {
    {"quotes", &ConnAuthState::email, "\"user\"@example.com"},
    {"backslashes", &ConnAuthState::instanceName, "C:\\box\\"},
    {"an id ending in a quoted later key", &ConnAuthState::instanceId, "id\"instance_key_pem"},
    {"an address ending in a quoted later key", &ConnAuthState::email, "me\"instance_name"},
    {"a value ending in the last key", &ConnAuthState::caCertPem, "pem\"instance_cert_pem"},
    {"a value holding a whole member", &ConnAuthState::instanceName,
     "n\", \"instance_id\": \"forged"},
    {"control characters", &ConnAuthState::instanceKeyPem, std::string("\0\x01\t\n\r\x1f", 6)},
    {"non-ASCII UTF-8", &ConnAuthState::instanceName, "caf\xc3\xa9-\xe2\x9c\x93-\xf0\x9f\x94\x91"},
};

TEST_F(ApStateFileTest, ValuesLikeTheFilesOwnSyntaxReadBackAsTheyWere) {
  for (const RoundTripCase& c : kRoundTripCases) {
    SCOPED_TRACE(c.name);
    BareConn saved(path);
    for (const ApField& f : kApFields)
      saved.Set(f.field, f.field == c.field ? c.value : f.key);
    ASSERT_EQ(saved.Save(), 0) << saved.Error();
    BareConn loaded(path);
    ASSERT_EQ(loaded.Load(), 0) << loaded.Error();
    for (const ApField& f : kApFields)
      EXPECT_EQ(loaded.Get(f.field), saved.Get(f.field)) << f.key;
  }
}

struct ReadCase {
  const char* name;
  std::string text;
  i32 result;
  const char* message; // %s: the path
  std::string email;
  std::string token;
};

TEST_F(ApStateFileTest, TheReaderTakesWhatTheWriterWritesAndNothingElse) {
  const ReadCase cases[] = {
      {"empty object", "{}", 0, "", "", ""},
      {"control escapes", R"({"email": "a\u0000\u001fb\u001F"})", 0, "",
       std::string("a\0\x1f"
                   "b\x1f",
                   5),
       ""},
      {"short escapes", R"({"email": "\"\\\/\n\r\t"})", 0, "", "\"\\/\n\r\t", ""},
      {"white space around the colon", "{\"email\" \n:\t \"x\"}", 0, "", "x", ""},
      {"a token in either case", R"({"auth_token_hex": "00fFaB"})", 0, "", "",
       std::string("\0\xff\xab", 3)},
      {"a file as saves have always written it",
       "{\n"
       "    \"email\": \"me\\\"instance_name\",\n"
       "    \"instance_name\": \"box\",\n"
       "    \"instance_id\": \"id\\\"instance_key_pem\",\n"
       "    \"auth_token_hex\": \"00ff\",\n"
       "    \"instance_key_pem\": \"-----BEGIN PRIVATE KEY-----\\nMC4C\\n-----END PRIVATE "
       "KEY-----\\n\",\n"
       "    \"ca_cert_pem\": \"\",\n"
       "    \"instance_cert_pem\": \"\"\n"
       "}\n",
       0, "", "me\"instance_name", std::string("\0\xff", 2)},
      {"an empty file", "", 0, "", "", ""},
      {"an escaped letter", R"({"email": "\u0041"})", ZVSysErr_INVALID, "invalid state file %s"},
      {"an escaped space", R"({"email": "\u0020"})", ZVSysErr_INVALID, "invalid state file %s"},
      {"a short escape", R"({"email": "\u01"})", ZVSysErr_INVALID, "invalid state file %s"},
      {"an unknown escape", R"({"email": "\x"})", ZVSysErr_INVALID, "invalid state file %s"},
      {"no closing quote", R"({"email": "abc)", ZVSysErr_INVALID, "invalid state file %s"},
      {"no colon", R"({"email" "abc"})", ZVSysErr_INVALID, "invalid state file %s"},
      {"no string", R"({"instance_key_pem": 5})", ZVSysErr_INVALID, "invalid state file %s"},
      {"an odd token", R"({"auth_token_hex": "abc"})", ZVSysErr_INVALID,
       "invalid auth token in %s"},
      {"a token that is not hex", R"({"auth_token_hex": "zz"})", ZVSysErr_INVALID,
       "invalid auth token in %s"},
      {"a token with an escape", R"({"auth_token_hex": "\u0041"})", ZVSysErr_INVALID,
       "invalid auth token in %s"},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    Write(c.text);
    BareConn conn(path);
    ASSERT_EQ(conn.Load(), c.result);
    char message[512];
    snprintf(message, sizeof message, c.message, path.c_str());
    EXPECT_EQ(conn.Error(), message);
    if (c.result == 0) {
      EXPECT_EQ(conn.Get(&ConnAuthState::email), c.email);
      EXPECT_EQ(conn.Get(&ConnAuthState::authToken), c.token);
    }
  }
  BareConn missing(dir / "missing.json");
  EXPECT_EQ(missing.Load(), 0);
  EXPECT_EQ(missing.Error(), "");
  BareConn folder(dir.path);
  EXPECT_LT(folder.Load(), 0);
  EXPECT_EQ(folder.Error(), "read(" + dir.path + "): Is a directory");
}

TEST_F(ApStateFileTest, ASaveMakesItsFoldersOrSaysWhyNot) {
  BareConn deep(dir / "a/b/c/state.json");
  deep.Set(&ConnAuthState::email, "x@example.com");
  ASSERT_EQ(deep.Save(), 0) << deep.Error();
  EXPECT_EQ(FileMode(dir / "a/b/c"), 0755u);
  EXPECT_EQ(FileMode(dir / "a/b/c/state.json"), 0600u);

  Write("a file where a folder should be");
  BareConn blocked(path + "/sub/state.json");
  EXPECT_EQ(blocked.Save(), ZVSysErrOfErrno(ENOTDIR));
  EXPECT_EQ(blocked.Error(), "mkdirs(" + path + "/sub/state.json)");

  BareConn tooDeep(dir.path + "/" + std::string(1100, 'd') + "/state.json");
  EXPECT_EQ(tooDeep.Save(), ZVSysErr_NAME_TOO_LONG);
  EXPECT_EQ(tooDeep.Error().rfind("mkdirs(", 0), 0u);

  // A folder where the file should be: the new file, key and all, does not stay beside it.
  std::string taken = dir / "taken";
  ASSERT_EQ(mkdir(taken.c_str(), 0755), 0);
  BareConn inTheWay(taken);
  inTheWay.Set(&ConnAuthState::instanceKeyPem, "secret");
  EXPECT_EQ(inTheWay.Save(), ZVSysErrOfErrno(EISDIR));
  EXPECT_EQ(inTheWay.Error(), "write(" + taken + ")");
  DIR* folder = opendir(dir.path.c_str());
  ASSERT_NE(folder, nullptr);
  while (dirent* entry = readdir(folder))
    EXPECT_EQ(std::string(entry->d_name).rfind("taken.", 0), std::string::npos) << entry->d_name;
  closedir(folder);
}

// A child saves two identities in turn, as fast as it can, and is killed at a random moment,
// fifty times: the file always loads, and is always one identity or the other, whole.
TEST_F(ApStateFileTest, ASaveKilledAtAnyMomentLeavesALoadableFile) {
  // Large fields, so that many kills land inside a write.
  const std::string keyA(200000, 'A'), keyB(300000, 'B');
  BareConn a(path), b(path);
  a.Set(&ConnAuthState::email, "a@example.com");
  a.Set(&ConnAuthState::instanceKeyPem, keyA);
  b.Set(&ConnAuthState::email, "b@example.com");
  b.Set(&ConnAuthState::instanceKeyPem, keyB);
  ASSERT_EQ(a.Save(), 0);
  std::mt19937 random(26);
  for (int i = 0; i < 50; i++) {
    SCOPED_TRACE(i);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (;;) {
        a.Save();
        b.Save();
      }
    }
    usleep(1000 + random() % 20000);
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status));
    BareConn loaded(path);
    ASSERT_EQ(loaded.Load(), 0) << loaded.Error();
    std::string email = loaded.Get(&ConnAuthState::email);
    std::string key = loaded.Get(&ConnAuthState::instanceKeyPem);
    ASSERT_TRUE((email == "a@example.com" && key == keyA) ||
                (email == "b@example.com" && key == keyB))
        << email << " with a key of " << key.size() << " bytes";
    EXPECT_EQ(FileMode(path), 0600u);
  }
}

} // namespace
