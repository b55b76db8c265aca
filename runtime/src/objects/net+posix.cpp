// The network object's encryption calls: AES-128-CBC behind a random IV, and public-key encryption
// under PEM keys, through OpenSSL. Each call makes its own contexts and frees them before it
// returns.
#include "objects/net.h"

#include "zv/err.h"
#include "zv/mem.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

namespace zv {

namespace {

constexpr u64 kBlock = 16; // the AES block, and the size of the key and of the IV
constexpr u64 kCiphertextOverhead = 2 * kBlock; // the IV and the longest padding
// The library counts bytes in an int: longer strings go through in pieces of whole blocks.
constexpr u64 kPiece = (u64)1 << 30;

// A byte string the call reads or writes: some bytes, at an address. A null address with a
// non-zero length is refused here rather than dereferenced.
bool HasBytes(GuestValue v) {
  return GuestValueCount(v) != 0 && !GuestValueIsNull(v);
}
bool IsKey(GuestValue key) {
  return GuestValueCount(key) == kBlock && !GuestValueIsNull(key);
}

// The length of the padded ciphertext of n bytes: padding is always 1 to 16 bytes.
u64 PaddedLength(u64 n) {
  return kBlock * (n / kBlock + 1);
}

// The cipher's implementation, looked up once and kept for the process: a lookup per call costs
// more than encrypting a short string. Null when the library has none, which the cipher's set-up
// then reports.
const EVP_CIPHER* Aes128Cbc() {
  static std::atomic<EVP_CIPHER*> gFetched{nullptr};
  EVP_CIPHER* cipher = gFetched.load(std::memory_order_acquire);
  if (cipher) return cipher;
  cipher = EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr);
  if (!cipher) return nullptr;
  EVP_CIPHER* first = nullptr;
  if (gFetched.compare_exchange_strong(first, cipher, std::memory_order_acq_rel)) return cipher;
  EVP_CIPHER_free(cipher); // another thread's lookup got there first
  return first;
}

i32 EntropyError(int err) {
  if (err == EIO) return ZVSysErr_TOO_LARGE;
  if (err == ENOSYS) return ZVSysErr_NOT_SUPPORTED;
  return ZVSysErr_INVALID;
}

// AES-128-CBC with PKCS#7 padding over n bytes of in into out; *written receives the output's
// length. NO_MEM when no context could be made, INVALID when the cipher fails. The key and IV are
// taken in before anything is written, and entries a failure leaves in the library's error queue
// are dropped so that they never surface in a later, unrelated call.
i32 RunCipher(int encrypt, const u8* key, const u8* iv, const u8* in, u64 n, u8* out,
              u64* written) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) {
    ERR_clear_error();
    return ZVSysErr_NO_MEM;
  }
  bool ok = EVP_CipherInit_ex(ctx, Aes128Cbc(), nullptr, key, iv, encrypt) == 1;
  u64 at = 0;
  for (u64 done = 0; ok && done < n;) {
    u64 piece = n - done < kPiece ? n - done : kPiece;
    int len = 0;
    ok = EVP_CipherUpdate(ctx, out + at, &len, in + done, (int)piece) == 1;
    done += piece;
    at += (u64)len;
  }
  int last = 0;
  ok = ok && EVP_CipherFinal_ex(ctx, out + at, &last) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) {
    ERR_clear_error();
    return ZVSysErr_INVALID;
  }
  *written = at + (u64)last;
  return 0;
}

// Encrypted keys are refused, never asked about: left to itself the library would prompt for a
// pass phrase on the terminal.
int NoPassPhrase(char*, int, int, void*) {
  return -1;
}

EVP_PKEY* ReadPemKey(GuestValue pem, bool isPrivate) {
  FILE* stream = fmemopen(GuestValuePtr<void>(pem), GuestValueCount(pem), "rb");
  if (!stream) return nullptr;
  EVP_PKEY* key = isPrivate ? PEM_read_PrivateKey(stream, nullptr, NoPassPhrase, nullptr)
                            : PEM_read_PUBKEY(stream, nullptr, NoPassPhrase, nullptr);
  fclose(stream);
  return key;
}

// Public-key encryption (under a public key) or decryption (under a private key) with the key
// type's default parameters; the number of bytes written, or INVALID.
i32 RunPublicKeyCipher(bool decrypt, GuestValue input, GuestValue pem, GuestValue output) {
  if (!HasBytes(input) || !HasBytes(pem) || !HasBytes(output)) return ZVSysErr_INVALID;
  EVP_PKEY* key = ReadPemKey(pem, decrypt);
  EVP_PKEY_CTX* ctx = key ? EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr) : nullptr;
  const u8* in = GuestValuePtr<const u8>(input);
  u8* out = GuestValuePtr<u8>(output);
  size_t written = GuestValueCount(output);
  bool ok = ctx != nullptr;
  if (ok && decrypt) {
    ok = EVP_PKEY_decrypt_init(ctx) == 1 &&
         EVP_PKEY_decrypt(ctx, out, &written, in, GuestValueCount(input)) == 1;
  } else if (ok) {
    ok = EVP_PKEY_encrypt_init(ctx) == 1 &&
         EVP_PKEY_encrypt(ctx, out, &written, in, GuestValueCount(input)) == 1;
  }
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(key);
  if (!ok) {
    ERR_clear_error();
    return ZVSysErr_INVALID;
  }
  return (i32)written;
}

} // namespace

i32 SysNetEncrypt(SysThread*, SysHandle*, GuestValue plain, GuestValue key, GuestValue output) {
  if (!HasBytes(plain) || !HasBytes(output)) return ZVSysErr_INVALID;
  u8* out = GuestValuePtr<u8>(output);
  u8 firstByte = out[0];
  u8 iv[kBlock];
  if (getentropy(iv, sizeof iv) != 0) return EntropyError(errno);
  u64 n = GuestValueCount(plain);
  if (!IsKey(key) || GuestValueCount(output) != n + kCiphertextOverhead) return ZVSysErr_INVALID;
  // A non-zero first byte marks an output the caller has not cleared for this call.
  if (firstByte != 0) return ZVSysErr_NOT_SUPPORTED;

  u64 written = 0;
  i32 r = RunCipher(1, GuestValuePtr<const u8>(key), iv, GuestValuePtr<const u8>(plain), n,
                    out + kBlock, &written);
  if (r == ZVSysErr_NO_MEM) return r;
  if (r != 0 || written != PaddedLength(n)) {
    // Never a partial ciphertext.
    memset(out, 0, n + kCiphertextOverhead);
    return ZVSysErr_INVALID;
  }
  memcpy(out, iv, kBlock);
  memset(out + kBlock + written, 0, n % kBlock);
  return 0;
}

i32 SysNetDecrypt(SysThread*, SysHandle*, GuestValue input, GuestValue key, GuestValue output) {
  u64 n = GuestValueCount(output);
  if (!HasBytes(input) || !HasBytes(output) || !IsKey(key) ||
      GuestValueCount(input) != n + kCiphertextOverhead)
    return ZVSysErr_INVALID;
  u8* out = GuestValuePtr<u8>(output);
  if (out[0] != 0) return ZVSysErr_NOT_SUPPORTED;

  // A wrong key can make the plaintext any length up to the ciphertext's, so it lands in a
  // scratch area first; the library asks for one block of room beyond its input.
  const u8* in = GuestValuePtr<const u8>(input);
  u64 length = PaddedLength(n);
  u8* scratch = (u8*)ZVMemAlloc(&gZVMemGPA, length + kBlock, 0);
  if (!scratch) return ZVSysErr_NO_MEM;
  u64 written = 0;
  i32 r = RunCipher(0, GuestValuePtr<const u8>(key), in, in + kBlock, length, scratch, &written);
  if (r == 0 && written == n) {
    memcpy(out, scratch, n);
  } else if (r != ZVSysErr_NO_MEM) {
    memset(out, 0, n);
    r = ZVSysErr_INVALID;
  }
  // The plaintext must not outlive the call in freed memory.
  OPENSSL_cleanse(scratch, length + kBlock);
  ZVMemFree(&gZVMemGPA, scratch);
  return r;
}

i32 SysNetEncryptAsymmetric(SysThread*, SysHandle*, GuestValue input, GuestValue pem,
                            GuestValue output) {
  return RunPublicKeyCipher(false, input, pem, output);
}

i32 SysNetDecryptAsymmetric(SysThread*, SysHandle*, GuestValue input, GuestValue pem,
                            GuestValue output) {
  return RunPublicKeyCipher(true, input, pem, output);
}

} // namespace zv
