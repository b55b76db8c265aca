// Reading a large receive buffer out of a buffered network stream (what a QUIC, TLS or DTLS pump
// fills): 64 MiB in reads of 16 KiB, beside the same 64 MiB in one read. Filling the buffer is
// untimed; a read should cost what it copies, however much is left behind it.
#include "handle.h"
#include "objects/net_transport.h"
#include "objects/stream.h"
#include "runtime_thread.h"
#include "zv/err.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

using namespace zv;

namespace {

constexpr u64 kTotal = 64 << 20;
constexpr u64 kFill = 1 << 20;

u64 Addr(const void* p) {
  return (u64)(uintptr_t)p;
}

// A readable stream of the network kind, attached to no transport: reads take its buffer.
u32 OpenBufferedStream(SysThread* th, SysStream** out) {
  SysHandle* handle = SysThreadHandleAddObject1(th, SysObjectType_SysStream, sizeof(SysStream), 0);
  SysStream* stream = SysStreamOf(handle->object);
  stream->kind = SysStreamKind_NET_TRANSPORT;
  stream->fd = -1;
  stream->quicStreamId = -1;
  stream->flags = ZVSysNetTransportStreamFlag_READ;
  *out = stream;
  return handle->handleId;
}

// Each iteration fills the buffer with kTotal bytes, untimed, then reads them out in reads of
// pieceSize bytes.
void ReadOut(benchmark::State& state, u64 pieceSize) {
  SysThread* th = RuntimeThreadStart();
  SysStream* stream;
  u32 handle = OpenBufferedStream(th, &stream);
  std::string fill(kFill, 'r');
  std::vector<u8> into(pieceSize);
  ZVSysIoVec v = {Addr(into.data()), pieceSize};
  bool failed = false;
  for (auto _ : state) {
    state.PauseTiming();
    for (u64 at = 0; at < kTotal; at += kFill)
      failed |= !NetTransportStreamDeliver(stream, (const u8*)fill.data(), kFill, false, false);
    state.ResumeTiming();
    for (u64 read = 0; read < kTotal && !failed;) {
      i64 n = zv_syscall(handle, ZVSysOp_StreamRead, Addr(&v), 1, 0, 0, 0, 0);
      failed = n <= 0;
      if (n > 0) read += (u64)n;
    }
    benchmark::DoNotOptimize(into.data());
    if (failed) break;
  }
  if (failed) state.SkipWithError("read");
  state.SetBytesProcessed((i64)(state.iterations() * kTotal));
  RuntimeThreadEnd(th);
}

void Zv_BufferedStreamRead(benchmark::State& state) {
  ReadOut(state, 16 << 10);
}

void Base_BufferedStreamRead(benchmark::State& state) {
  ReadOut(state, kTotal);
}

BENCHMARK(Zv_BufferedStreamRead)->UseRealTime();
BENCHMARK(Base_BufferedStreamRead)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
