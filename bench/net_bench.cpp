// Symmetric encryption through the network object (fresh IV, context made and freed per call)
// beside AES-128-CBC of the same bytes on one reused context with a fixed IV.
#include "handle.h"
#include "objects/net.h"
#include "runtime_thread.h"
#include "thread.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <vector>

using namespace zv;

namespace {

// Converts a pointer to the u64 width that every zv_syscall argument takes.
u64 Addr(const void* p) {
  return (u64)(uintptr_t)p;
}

// Sixteen bytes, the AES-128 key length; both benchmarks encrypt with this same key.
const u8 kKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
// Only the baseline uses this fixed IV; the runtime call makes a fresh IV each time.
const u8 kIv[16] = {16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1};

void Zv_NetEncrypt(benchmark::State& state) {
  SysThread* th = RuntimeThreadStart();
  SysObject* net = SysNetGetDefault();
  // The syscall names the network object by this handle id, added with the object's default rights
  // to this thread's table.
  u32 handle = SysThreadHandleAdd(th, SysObjectDefaultRights(net), net)->handleId;
  u64 n = (u64)state.range(0);
  // Room for a 16-byte IV in front plus up to one padding block: for n = 64, CBC gives 80
  // ciphertext bytes, and 16 + 80 = 96 = n + 32.
  std::vector<u8> plain(n, 'z'), out(n + 32);
  for (auto _ : state) {
    out[0] = 0; // a successful call leaves the IV there
    i64 r = zv_syscall(handle, ZVSysOp_NetEncrypt, Addr(plain.data()), n, Addr(kKey), sizeof kKey,
                       Addr(out.data()), out.size());
    if (r != 0) state.SkipWithError("encrypt");
    benchmark::DoNotOptimize(out.data());
  }
  // Counted as plaintext bytes, not output bytes.
  state.SetBytesProcessed((i64)(state.iterations() * n));
  RuntimeThreadEnd(th);
}

void Base_NetEncrypt(benchmark::State& state) {
  u64 n = (u64)state.range(0);
  std::vector<u8> plain(n, 'z'), out(n + 32);
  // One context for the whole run; EVP_EncryptInit_ex resets it with key and IV on each iteration,
  // so only per-call setup differs from the runtime path.
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  for (auto _ : state) {
    int len = 0, last = 0;
    // Ciphertext starts at offset 16 to match the runtime's IV-first layout, and the final padding
    // block lands right after the len bytes from Update.
    bool ok = EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, kKey, kIv) == 1 &&
              EVP_EncryptUpdate(ctx, out.data() + 16, &len, plain.data(), (int)n) == 1 &&
              EVP_EncryptFinal_ex(ctx, out.data() + 16 + len, &last) == 1;
    if (!ok) state.SkipWithError("encrypt");
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed((i64)(state.iterations() * n));
}

// At 64 bytes per-call setup dominates; at 64 KiB the cipher itself does.
BENCHMARK(Zv_NetEncrypt)->Arg(64)->Arg(64 * 1024);
BENCHMARK(Base_NetEncrypt)->Arg(64)->Arg(64 * 1024);

} // namespace

BENCHMARK_MAIN();
