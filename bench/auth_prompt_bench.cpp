// Reading the login prompt's line: a 4 KiB line from a pipe through the prompt's reader, which
// takes a byte per read and grows its buffer as it goes, beside one-byte reads into a buffer
// allocated beforehand.
#include "ap_auth.h"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <string>

using namespace zv;

namespace {

constexpr size_t kLine = 4096; // with its newline

struct Pipe {
  int fds[2] = {-1, -1};
  Pipe() {
    if (pipe(fds) != 0) fds[0] = fds[1] = -1;
  }
  ~Pipe() {
    for (int fd : fds)
      if (fd >= 0) close(fd);
  }
  bool Feed(const std::string& line) {
    return write(fds[1], line.data(), line.size()) == (ssize_t)line.size();
  }
};

std::string Line() {
  return std::string(kLine - 1, 'x') + "\n";
}

void Zv_ReadLine(benchmark::State& state) {
  Pipe p;
  std::string line = Line();
  for (auto _ : state) {
    if (!p.Feed(line)) return state.SkipWithError("write");
    // A fresh buffer each time, so that its growth is part of the cost.
    ZVAnyArray text = {};
    if (AuthPromptReadLineFD(p.fds[0], &text) != 0 || text.len != kLine - 1)
      return state.SkipWithError("read");
    benchmark::DoNotOptimize(text.ptr);
    ZVAnyArrayFree(&text, 1, &gZVMemGPA);
  }
  state.SetBytesProcessed((i64)(state.iterations() * kLine));
}

void Base_ReadLine(benchmark::State& state) {
  Pipe p;
  std::string line = Line();
  std::string buffer(kLine, 0);
  for (auto _ : state) {
    if (!p.Feed(line)) return state.SkipWithError("write");
    size_t n = 0;
    for (char byte; read(p.fds[0], &byte, 1) == 1 && byte != '\n';)
      buffer[n++] = byte;
    if (n != kLine - 1) return state.SkipWithError("read");
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed((i64)(state.iterations() * kLine));
}

BENCHMARK(Zv_ReadLine)->UseRealTime();
BENCHMARK(Base_ReadLine)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
