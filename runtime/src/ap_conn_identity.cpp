// The access-point identity's cryptography on OpenSSL: the instance's Ed25519 key, the
// certificate request that registers it, and the certificates the server returns, as PEM text.
#include "ap_conn+posix.h"

#include "zv/err.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace zv {

namespace {

// The text a memory BIO holds: NONE, INVALID when it holds none, NO_MEM.
i32 TextOfBio(BIO* bio, ZVStr* out) {
  char* data = nullptr;
  long length = BIO_get_mem_data(bio, &data);
  if (length <= 0 || !data) return ZVSysErr_INVALID;
  ZVStr text = ZVStrFromSlice(&gZVMemGPA, data, (u64)length);
  if (!text.ptr) return ZVSysErr_NO_MEM;
  ZVMemFree(&gZVMemGPA, out->ptr);
  *out = text;
  return 0;
}

// A key file is never encrypted: a pass phrase is never asked for (OpenSSL would read one from
// the terminal).
int NoPassphrase(char*, int, int, void*) {
  return 0;
}

EVP_PKEY* ReadPrivateKey(const ZVStr* pem) {
  if (pem->len == 0 || pem->len > (u64)I32_MAX) return nullptr;
  BIO* bio = BIO_new_mem_buf(pem->ptr, (int)pem->len);
  if (!bio) return nullptr;
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, NoPassphrase, nullptr);
  BIO_free(bio);
  return key;
}

// Signs a request of version 0 without subject and appends its DER; NONE, INVALID or NO_MEM.
i32 SignRequest(EVP_PKEY* key, ZVAnyArray* derOut) {
  X509_REQ* request = X509_REQ_new();
  if (!request) return ZVSysErr_INVALID;
  i32 result = ZVSysErr_INVALID;
  // Ed25519 signs the message itself: no digest.
  if (X509_REQ_set_version(request, 0) == 1 && X509_REQ_set_pubkey(request, key) == 1 &&
      X509_REQ_sign(request, key, nullptr) > 0) {
    int length = i2d_X509_REQ(request, nullptr);
    if (length > 0) {
      u8* at = (u8*)ZVAnyArrayAlloc(derOut, 1, &gZVMemGPA, (u64)length);
      result = at && i2d_X509_REQ(request, &at) == length ? 0 : ZVSysErr_NO_MEM;
    }
  }
  X509_REQ_free(request);
  return result;
}

} // namespace

i32 APConnGenerateKeyPem(ZVStr* pemOut, const char** step) {
  EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  if (!context) {
    *step = "EVP_PKEY_CTX_new_id";
    return ZVSysErr_INVALID;
  }
  EVP_PKEY* key = nullptr;
  bool made = EVP_PKEY_keygen_init(context) > 0 && EVP_PKEY_keygen(context, &key) > 0;
  EVP_PKEY_CTX_free(context);
  if (!made) {
    *step = "EVP_PKEY_keygen";
    return ZVSysErr_INVALID;
  }
  BIO* bio = BIO_new(BIO_s_mem());
  i32 result = ZVSysErr_INVALID;
  // PKCS#8, not encrypted.
  if (bio && PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr) == 1)
    result = TextOfBio(bio, pemOut);
  if (result == ZVSysErr_INVALID) *step = "PEM_write_bio_PrivateKey";
  BIO_free(bio);
  EVP_PKEY_free(key);
  return result;
}

i32 EncodeCertPem(ZVStr* out, const u8* der, u64 length) {
  if (length == 0 || length > (u64)I32_MAX) return ZVSysErr_INVALID;
  const u8* at = der;
  X509* cert = d2i_X509(nullptr, &at, (long)length);
  // Bytes after the certificate make it something else.
  if (!cert || at != der + length) {
    X509_free(cert);
    return ZVSysErr_INVALID;
  }
  BIO* bio = BIO_new(BIO_s_mem());
  i32 result = bio && PEM_write_bio_X509(bio, cert) == 1 ? TextOfBio(bio, out) : ZVSysErr_INVALID;
  BIO_free(bio);
  X509_free(cert);
  return result;
}

i32 APConnCreateCSR(const ZVStr* keyPem, ZVAnyArray* derOut) {
  EVP_PKEY* key = ReadPrivateKey(keyPem);
  if (!key) return ZVSysErr_INVALID;
  i32 result = SignRequest(key, derOut);
  EVP_PKEY_free(key);
  return result;
}

} // namespace zv
