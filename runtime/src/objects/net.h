// The shared network object every main thread gets a handle to: transports and sessions are
// opened on it, and it encrypts and decrypts byte strings for the guest, keeping no state.
#pragma once

#include "guest_value.h"
#include "objects/object.h"

namespace zv {

struct SysThread;
struct SysHandle;

SysObject* SysNetGetDefault(void);

// NetEncrypt: AES-128-CBC under a 16-byte key into an output of exactly n + 32 bytes: a fresh
// random IV, the ciphertext with PKCS#7 padding, zero bytes up to the end. INVALID for an empty
// text or output, a key or output of the wrong size, or a cipher failure (the output is then
// zeroed); NOT_SUPPORTED, with nothing written, when the output's first byte is not 0; NO_MEM.
i32 SysNetEncrypt(SysThread* th, SysHandle* handle, GuestValue plain, GuestValue key,
                  GuestValue output);
// NetDecrypt: the reverse of NetEncrypt into an output of n bytes from an input of exactly n + 32.
// The same errors; a padding or length that does not check out zeroes the output and gives INVALID.
i32 SysNetDecrypt(SysThread* th, SysHandle* handle, GuestValue input, GuestValue key,
                  GuestValue output);
// NetEncryptAsymmetric and NetDecryptAsymmetric: public-key encryption under a PEM public key,
// decryption under a PEM private key (no pass phrase). The number of bytes written, or INVALID for
// an empty argument, an unreadable key, too little room or any failing step.
i32 SysNetEncryptAsymmetric(SysThread* th, SysHandle* handle, GuestValue input, GuestValue pem,
                            GuestValue output);
i32 SysNetDecryptAsymmetric(SysThread* th, SysHandle* handle, GuestValue input, GuestValue pem,
                            GuestValue output);

} // namespace zv
