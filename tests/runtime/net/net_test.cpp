// The network object's encryption calls, checked against the openssl command-line tool: what the
// runtime encrypts the tool decrypts and the other way round, with keys the tool makes.
#include "kernel_support.h"
#include "child_process.h"
#include "objects/net.h"

#include <openssl/err.h>

#include <pty.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

using namespace zv;

namespace {

using Bytes = std::vector<u8>;

u64 Addr(const void* p) {
  return (u64)(uintptr_t)p;
}

Bytes Pattern(size_t n, u8 seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; i++)
    b[i] = (u8)(seed + i * 7);
  return b;
}

// An output the calls accept: first byte 0, the rest filled so that writes, and missing writes,
// show.
Bytes Output(size_t n, u8 fill = 0xAA) {
  Bytes b(n, fill);
  if (n) b[0] = 0;
  return b;
}

std::string Hex(const u8* p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; i++) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const Bytes& bytes) {
  std::ofstream(path, std::ios::binary)
      .write((const char*)bytes.data(), (std::streamsize)bytes.size());
}

int Shell(const std::string& command) {
  return system((command + " 2>/dev/null").c_str());
}

const Bytes kKey = Pattern(16, 0x11);
const Bytes kOtherKey = Pattern(16, 0x12);

struct NetCryptoTest : KernelTest {
  static inline std::string dir;
  static inline Bytes privatePem, publicPem, encryptedPem;
  u32 net = 0;

  // One RSA-2048 key for the suite, in the three forms the calls are given.
  static void SetUpTestSuite() {
    char name[] = "/tmp/zv-net-crypto-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    dir = name;
    ASSERT_EQ(Shell("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + dir +
                    "/private.pem"),
              0);
    ASSERT_EQ(Shell("openssl pkey -in " + dir + "/private.pem -pubout -out " + dir + "/public.pem"),
              0);
    ASSERT_EQ(Shell("openssl pkey -in " + dir + "/private.pem -aes128 -passout pass:secret -out " +
                    dir + "/encrypted.pem"),
              0);
    privatePem = ReadFile(dir + "/private.pem");
    publicPem = ReadFile(dir + "/public.pem");
    encryptedPem = ReadFile(dir + "/encrypted.pem");
  }
  static void TearDownTestSuite() {
    if (!dir.empty()) Shell("rm -rf " + dir);
  }

  void SetUp() override {
    KernelTest::SetUp();
    ASSERT_FALSE(privatePem.empty() || publicPem.empty() || encryptedPem.empty());
    net = SysThreadHandleAdd(th, SysObjectDefaultRights(SysNetGetDefault()), SysNetGetDefault())
              ->handleId;
  }

  i64 Run(u32 op, const Bytes& a, const Bytes& key, Bytes& out) {
    return Call(net, op, Addr(a.data()), a.size(), Addr(key.data()), key.size(), Addr(out.data()),
                out.size());
  }
  i64 Encrypt(const Bytes& plain, const Bytes& key, Bytes& out) {
    return Run(ZVSysOp_NetEncrypt, plain, key, out);
  }
  i64 Decrypt(const Bytes& input, const Bytes& key, Bytes& out) {
    return Run(ZVSysOp_NetDecrypt, input, key, out);
  }

  // What `openssl enc -d` makes of ciphertext under kKey and iv; empty when it refuses.
  static Bytes ToolDecrypt(const u8* iv, const Bytes& ciphertext) {
    WriteFile(dir + "/ct", ciphertext);
    remove((dir + "/pt").c_str());
    int r = Shell("openssl enc -d -aes-128-cbc -K " + Hex(kKey.data(), 16) + " -iv " + Hex(iv, 16) +
                  " -in " + dir + "/ct -out " + dir + "/pt");
    return r == 0 ? ReadFile(dir + "/pt") : Bytes();
  }
};

// Every length class of the padding: the tool reads back exactly the ciphertext between the IV
// and the zero fill, the fill is written (the output started non-zero), and the call's own
// decryption returns the plaintext without touching the byte after its output.
TEST_F(NetCryptoTest, EncryptsIntoTheLayoutTheToolDecrypts) {
  for (size_t n : {1, 15, 16, 17, 31, 32, 100}) {
    SCOPED_TRACE(n);
    Bytes plain = Pattern(n, (u8)n);
    Bytes out = Output(n + 32);
    ASSERT_EQ(Encrypt(plain, kKey, out), 0);
    size_t ciphertext = 16 * (n / 16 + 1);
    EXPECT_EQ(Bytes(out.begin() + 16 + ciphertext, out.end()), Bytes(n % 16, 0));
    EXPECT_EQ(ToolDecrypt(out.data(), Bytes(out.begin() + 16, out.begin() + 16 + ciphertext)),
              plain);

    Bytes back = Output(n + 1, 0x5A);
    ASSERT_EQ(Call(net, ZVSysOp_NetDecrypt, Addr(out.data()), out.size(), Addr(kKey.data()), 16,
                   Addr(back.data()), n),
              0);
    EXPECT_EQ(Bytes(back.begin(), back.begin() + (long)n), plain);
    EXPECT_EQ(back[n], 0x5A);
  }
}

TEST_F(NetCryptoTest, EachEncryptionHasAFreshIv) {
  Bytes plain = Pattern(40, 3), first = Output(72), second = Output(72);
  ASSERT_EQ(Encrypt(plain, kKey, first), 0);
  ASSERT_EQ(Encrypt(plain, kKey, second), 0);
  EXPECT_NE(Bytes(first.begin(), first.begin() + 16), Bytes(second.begin(), second.begin() + 16));
  EXPECT_NE(Bytes(first.begin() + 16, first.end()), Bytes(second.begin() + 16, second.end()));
}

// Refusals that come before any write: the output is left exactly as it was. The sizes are
// checked before the output's first byte, and a null address with a length is refused, not read.
TEST_F(NetCryptoTest, RefusesArgumentsWithoutWriting) {
  enum Null { Null_NONE, Null_FIRST, Null_KEY, Null_OUTPUT };
  struct Row {
    const char* name;
    u32 op;
    size_t first, key, output;
    u8 outputByte;
    Null null;
    i64 expected;
  };
  const u32 enc = ZVSysOp_NetEncrypt, dec = ZVSysOp_NetDecrypt;
  const i64 invalid = ZVSysErr_INVALID, unsupported = ZVSysErr_NOT_SUPPORTED;
  const Row rows[] = {
      {"encrypt: empty plaintext", enc, 0, 16, 32, 0, Null_NONE, invalid},
      {"encrypt: empty output", enc, 16, 16, 0, 0, Null_NONE, invalid},
      {"encrypt: 15-byte key", enc, 16, 15, 48, 0, Null_NONE, invalid},
      {"encrypt: 17-byte key", enc, 16, 17, 48, 0, Null_NONE, invalid},
      {"encrypt: output one byte short", enc, 16, 16, 47, 0, Null_NONE, invalid},
      {"encrypt: output one byte long", enc, 17, 16, 50, 0, Null_NONE, invalid},
      {"encrypt: first byte set", enc, 16, 16, 48, 1, Null_NONE, unsupported},
      {"encrypt: first byte set, key short", enc, 16, 15, 48, 1, Null_NONE, invalid},
      {"encrypt: first byte set, plaintext empty", enc, 0, 16, 32, 1, Null_NONE, invalid},
      {"encrypt: null plaintext", enc, 16, 16, 48, 0, Null_FIRST, invalid},
      {"encrypt: null key", enc, 16, 16, 48, 0, Null_KEY, invalid},
      {"encrypt: null output", enc, 16, 16, 48, 0, Null_OUTPUT, invalid},
      {"decrypt: empty input", dec, 0, 16, 16, 0, Null_NONE, invalid},
      {"decrypt: empty output", dec, 48, 16, 0, 0, Null_NONE, invalid},
      {"decrypt: 15-byte key", dec, 48, 15, 16, 0, Null_NONE, invalid},
      {"decrypt: input one byte short", dec, 47, 16, 16, 0, Null_NONE, invalid},
      {"decrypt: input one byte long", dec, 49, 16, 16, 0, Null_NONE, invalid},
      {"decrypt: first byte set", dec, 48, 16, 16, 1, Null_NONE, unsupported},
      {"decrypt: first byte set, key short", dec, 48, 15, 16, 1, Null_NONE, invalid},
      {"decrypt: null input", dec, 48, 16, 16, 0, Null_FIRST, invalid},
      {"decrypt: null key", dec, 48, 16, 16, 0, Null_KEY, invalid},
      {"decrypt: null output", dec, 48, 16, 16, 0, Null_OUTPUT, invalid},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Bytes first = Pattern(row.first, 1), key = Pattern(row.key, 2), out = Output(row.output);
    if (!out.empty()) out[0] = row.outputByte;
    const Bytes before = out;
    i64 r = Call(net, row.op, row.null == Null_FIRST ? 0 : Addr(first.data()), row.first,
                 row.null == Null_KEY ? 0 : Addr(key.data()), row.key,
                 row.null == Null_OUTPUT ? 0 : Addr(out.data()), row.output);
    EXPECT_EQ(r, row.expected);
    EXPECT_EQ(out, before);
  }
}

// A ciphertext that does not decrypt to exactly the output's length leaves a zeroed output, never
// partial plaintext, writes nothing past it, and leaves nothing in the library's error queue.
TEST_F(NetCryptoTest, DecryptionThatDoesNotCheckOutZeroesTheOutput) {
  Bytes sixteen = Output(48), seventeen = Output(49);
  ASSERT_EQ(Encrypt(Pattern(16, 4), kKey, sixteen), 0);
  ASSERT_EQ(Encrypt(Pattern(17, 5), kKey, seventeen), 0);
  Bytes seventeenAsEighteen = seventeen;
  seventeenAsEighteen.push_back(0);
  struct Row {
    const char* name;
    Bytes input;
    const Bytes& key;
    size_t n;
  } rows[] = {
      // A full padding block is all but certain to fail under another key.
      {"wrong key", sixteen, kOtherKey, 16},
      {"one byte longer than the output", Bytes(seventeen.begin(), seventeen.begin() + 48), kKey,
       16},
      {"one byte shorter than the output", seventeenAsEighteen, kKey, 18},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ERR_clear_error();
    Bytes out = Output(row.n + 16, 0x5A);
    EXPECT_EQ(Call(net, ZVSysOp_NetDecrypt, Addr(row.input.data()), row.input.size(),
                   Addr(row.key.data()), 16, Addr(out.data()), row.n),
              ZVSysErr_INVALID);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + (long)row.n), Bytes(row.n, 0));
    EXPECT_EQ(Bytes(out.begin() + (long)row.n, out.end()), Bytes(16, 0x5A));
    EXPECT_EQ(ERR_peek_error(), 0u);
  }
}

// The runtime's public-key ciphertext decrypts with the tool's private key; the tool's decrypts
// with the call. RSA-2048 needs 256 bytes of room either way; the result is the length written.
TEST_F(NetCryptoTest, PublicKeyCallsInteroperateWithTheTool) {
  Bytes plain = Pattern(40, 9);
  Bytes ciphertext(300, 0xEE);
  ASSERT_EQ(Call(net, ZVSysOp_NetEncryptAsymmetric, Addr(plain.data()), plain.size(),
                 Addr(publicPem.data()), publicPem.size(), Addr(ciphertext.data()), 300),
            256);
  EXPECT_EQ(Bytes(ciphertext.begin() + 256, ciphertext.end()), Bytes(44, 0xEE));
  ciphertext.resize(256);
  WriteFile(dir + "/rsa.ct", ciphertext);
  ASSERT_EQ(Shell("openssl pkeyutl -decrypt -inkey " + dir + "/private.pem -in " + dir +
                  "/rsa.ct -out " + dir + "/rsa.pt"),
            0);
  EXPECT_EQ(ReadFile(dir + "/rsa.pt"), plain);

  WriteFile(dir + "/tool.pt", plain);
  ASSERT_EQ(Shell("openssl pkeyutl -encrypt -pubin -inkey " + dir + "/public.pem -in " + dir +
                  "/tool.pt -out " + dir + "/tool.ct"),
            0);
  Bytes toolCiphertext = ReadFile(dir + "/tool.ct");
  ASSERT_EQ(toolCiphertext.size(), 256u);
  Bytes out(256);
  EXPECT_EQ(Call(net, ZVSysOp_NetDecryptAsymmetric, Addr(toolCiphertext.data()), 256,
                 Addr(privatePem.data()), privatePem.size(), Addr(out.data()), 256),
            (i64)plain.size());
  EXPECT_EQ(Bytes(out.begin(), out.begin() + (long)plain.size()), plain);
}

// Keys that do not fit the call, too little room and missing arguments all give INVALID, and leave
// nothing in the library's error queue for a later call to trip over.
TEST_F(NetCryptoTest, PublicKeyRefusals) {
  const u32 enc = ZVSysOp_NetEncryptAsymmetric, dec = ZVSysOp_NetDecryptAsymmetric;
  Bytes plain = Pattern(40, 9);
  Bytes ciphertext(256);
  ASSERT_EQ(Call(net, enc, Addr(plain.data()), plain.size(), Addr(publicPem.data()),
                 publicPem.size(), Addr(ciphertext.data()), 256),
            256);
  const std::string garbageText = "-----BEGIN PUBLIC KEY-----\nnot base64 at all\n"
                                  "-----END PUBLIC KEY-----\n";
  const Bytes garbage(garbageText.begin(), garbageText.end());
  const Bytes truncated(publicPem.begin(), publicPem.begin() + (long)publicPem.size() / 2);
  const Bytes tooLong = Pattern(300, 1), empty;
  struct Row {
    const char* name;
    u32 op;
    const Bytes& input;
    const Bytes& pem;
    size_t output;
    int null; // 0 none, else which argument (1 to 3) is passed as a null address
  } rows[] = {
      {"private key given as the public one", enc, plain, privatePem, 256, 0},
      {"public key given as the private one", dec, ciphertext, publicPem, 256, 0},
      {"garbage PEM", enc, plain, garbage, 256, 0},
      {"truncated PEM", enc, plain, truncated, 256, 0},
      {"key under a pass phrase", dec, ciphertext, encryptedPem, 256, 0},
      {"encrypt: output one byte short", enc, plain, publicPem, 255, 0},
      {"decrypt: output one byte short", dec, ciphertext, privatePem, 255, 0},
      {"plaintext too long for the key", enc, tooLong, publicPem, 512, 0},
      {"empty input", enc, empty, publicPem, 256, 0},
      {"empty PEM", dec, ciphertext, empty, 256, 0},
      {"empty output", enc, plain, publicPem, 0, 0},
      {"null input", enc, plain, publicPem, 256, 1},
      {"null PEM", dec, ciphertext, privatePem, 256, 2},
      {"null output", enc, plain, publicPem, 256, 3},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ERR_clear_error();
    Bytes out(row.output);
    EXPECT_EQ(Call(net, row.op, row.null == 1 ? 0 : Addr(row.input.data()), row.input.size(),
                   row.null == 2 ? 0 : Addr(row.pem.data()), row.pem.size(),
                   row.null == 3 ? 0 : Addr(out.data()), row.output),
              ZVSysErr_INVALID);
    EXPECT_EQ(ERR_peek_error(), 0u);
  }
}

// With a terminal to prompt on and the pass phrase already typed there, a key under a pass phrase
// is still refused and nothing is shown: the call never asks.
TEST_F(NetCryptoTest, NeverPromptsForAPassPhrase) {
  Bytes plain = Pattern(40, 9), ciphertext(256);
  ASSERT_EQ(Call(net, ZVSysOp_NetEncryptAsymmetric, Addr(plain.data()), plain.size(),
                 Addr(publicPem.data()), publicPem.size(), Addr(ciphertext.data()), 256),
            256);
  SysHandle* handle = Get(net);
  ChildResult r = RunChild([&] {
    int master, slave;
    CHILD_CHECK(openpty(&master, &slave, nullptr, nullptr, nullptr) == 0);
    // No echo: the master shows only what a prompt would write.
    termios mode;
    CHILD_CHECK(tcgetattr(slave, &mode) == 0);
    mode.c_lflag &= ~(tcflag_t)ECHO;
    CHILD_CHECK(tcsetattr(slave, TCSANOW, &mode) == 0);
    CHILD_CHECK(setsid() > 0 && ioctl(slave, TIOCSCTTY, 0) == 0);
    CHILD_CHECK(dup2(slave, 0) == 0);
    CHILD_CHECK(write(master, "secret\n", 7) == 7);
    Bytes out(256);
    GuestValue input = GuestValueMake(Addr(ciphertext.data()), 256, 1);
    GuestValue pem = GuestValueMake(Addr(encryptedPem.data()), encryptedPem.size(), 1);
    CHILD_CHECK(
        SysNetDecryptAsymmetric(th, handle, input, pem, GuestValueMake(Addr(out.data()), 256, 1)) ==
        ZVSysErr_INVALID);
    char shown[256];
    fcntl(master, F_SETFL, O_NONBLOCK);
    ssize_t n = read(master, shown, sizeof shown);
    CHILD_CHECK(n <= 0);
  });
  EXPECT_TRUE(r.Exited(0)) << r;
}

} // namespace
