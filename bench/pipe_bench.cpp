// Pipe-pair throughput: 64 KiB writes from the benchmark's runtime thread to a reader on another
// runtime thread, each waiting on its end's signals, beside a pipe(2) between two threads.
#include "handle.h"
#include "objects/stream.h"
#include "runtime_thread.h"
#include "thread.h"
#include "zv/err.h"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <string>
#include <thread>

using namespace zv;

namespace {

constexpr u64 kChunk = 64 * 1024;
// Each iteration writes one chunk equal to the whole pipe capacity.
constexpr u32 kCapacity = 64 * 1024; // the capacity of a Linux pipe

u64 Addr(const void* p) {
  return (u64)(uintptr_t)p;
}

void WaitForEvents() {
  alignas(8) u8 buf[512];
  zv_syscall(0, ZVSysOp_EventPoll, Addr(buf), sizeof buf, U64_MAX, 0, 0, 0);
}

void Zv_PipeThroughput(benchmark::State& state) {
  SysThread* writer = RuntimeThreadStart();
  u64 ids = 0;
  // One call returns both ends: the write end's id in the high 32 bits and the read end's id in
  // the low 32 bits.
  zv_syscall(0, ZVSysOp_StreamOpenPipePair, Addr(&ids), kCapacity, 0, 0, 0, 0);
  u32 writeEnd = (u32)(ids >> 32);
  SysThread* reader = RuntimeThreadNew();
  // readEnd is the id under which the reader thread holds the read end after the transfer.
  u32 readEnd = (u32)SysHandleTransfer(writer, SysThreadHandleGet(writer, (u32)ids), reader);

  std::thread os([&] {
    // Attaching comes first, so that the syscalls below run as the reader thread and use its
    // handle table.
    RuntimeThreadAttach(reader);
    // Without observing these signals, EventPoll would not wake this thread when data or the end
    // arrives.
    zv_syscall(readEnd, ZVSysOp_ObjectObserve,
               ZVSysStreamSignal_READABLE | ZVSysStreamSignal_READ_CLOSED, 0, 0, 0, 0, 0);
    std::string buf(kChunk, 0);
    ZVSysIoVec v = {Addr(buf.data()), kChunk};
    for (;;) {
      i64 r = zv_syscall(readEnd, ZVSysOp_StreamRead, Addr(&v), 1, 0, 0, 0, 0);
      // A result of 0 (end after the writer closes) or an error ends the reader.
      if (r == ZVSysErr_AGAIN)
        WaitForEvents();
      else if (r <= 0)
        break;
    }
    RuntimeThreadEnd(reader);
  });

  zv_syscall(writeEnd, ZVSysOp_ObjectObserve,
             ZVSysStreamSignal_WRITABLE | ZVSysStreamSignal_WRITE_CLOSED, 0, 0, 0, 0, 0);
  std::string chunk(kChunk, 'z');
  for (auto _ : state) {
    // Short writes advance sent: if 40 KiB are taken, the next call writes the other 24 KiB from
    // that offset.
    for (u64 sent = 0; sent < kChunk;) {
      ZVSysIoVec v = {Addr(chunk.data() + sent), kChunk - sent};
      i64 r = zv_syscall(writeEnd, ZVSysOp_StreamWrite, Addr(&v), 1, 0, 0, 0, 0);
      if (r > 0)
        sent += (u64)r;
      else
        WaitForEvents();
    }
  }
  state.SetBytesProcessed((i64)(state.iterations() * kChunk));
  // Closing first lets the reader see the end and exit; joining before the close would wait
  // forever.
  zv_syscall(writeEnd, ZVSysOp_HandleClose, 0, 0, 0, 0, 0, 0);
  os.join();
  RuntimeThreadEnd(writer);
}

void Base_PipeThroughput(benchmark::State& state) {
  int fds[2];
  if (pipe(fds) != 0) state.SkipWithError("pipe");
  std::thread os([&] {
    std::string buf(kChunk, 0);
    while (read(fds[0], buf.data(), kChunk) > 0) {
    }
  });
  std::string chunk(kChunk, 'z');
  for (auto _ : state) {
    for (u64 sent = 0; sent < kChunk;) {
      ssize_t r = write(fds[1], chunk.data() + sent, kChunk - sent);
      // The pipe blocks, so write itself waits for room and no poll is needed.
      if (r > 0) sent += (u64)r;
    }
  }
  state.SetBytesProcessed((i64)(state.iterations() * kChunk));
  // Closing the write end makes read return 0, so join can finish.
  close(fds[1]);
  os.join();
  close(fds[0]);
}

BENCHMARK(Zv_PipeThroughput)->UseRealTime();
BENCHMARK(Base_PipeThroughput)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
