// Helpers for the file, stream and pipe tests: temporary folders, I/O vectors and pumping the
// test thread's run loop.
#pragma once

#include "kernel_support.h"
#include "objects/clock.h"

#include <ftw.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

using namespace zv;

// A folder made with mkdtemp and removed with everything in it.
struct TempDir {
  std::string path;
  TempDir() {
    char templ[] = "/tmp/zv-io-test-XXXXXX";
    EXPECT_NE(mkdtemp(templ), nullptr);
    path = templ;
  }
  ~TempDir() {
    nftw(
        path.c_str(), [](const char* p, const struct stat*, int, FTW*) { return remove(p); }, 16,
        FTW_DEPTH | FTW_PHYS);
  }
  std::string operator/(const std::string& name) const { return path + "/" + name; }
};

inline ZVSysIoVec Vec(const void* p, u64 n) {
  return ZVSysIoVec{(u64)(uintptr_t)p, n};
}
inline u64 Addr(const void* p) {
  return (u64)(uintptr_t)p;
}

// Turns the test thread's run loop until pred holds (at most turns times, without waiting long).
template <typename Pred> bool PumpUntil(Pred pred, int turns = 200) {
  alignas(8) u8 buf[1024];
  for (int i = 0; i < turns && !pred(); i++)
    zv_syscall(0, ZVSysOp_EventPoll, Addr(buf), sizeof buf, SysClockMonotonic() + 5000000, 0, 0, 0);
  return pred();
}

// Turns the run loop until pred holds or timeoutMs of wall time have passed. A turn ends at the
// first event, so where events keep coming a count of turns measures no time at all.
template <typename Pred> bool PumpUntilMs(Pred pred, int timeoutMs) {
  u64 deadline = SysClockMonotonic() + (u64)timeoutMs * 1000000;
  while (!pred()) {
    if (SysClockMonotonic() >= deadline) return false;
    PumpUntil([] { return false; }, 1);
  }
  return true;
}

// The stream calls on a handle: write (StreamWrite) and read (StreamRead) of byte strings, and the
// signal bits.
struct StreamCallsTest : KernelTest {
  u32 Signals(u32 h) { return Get(h)->object->state.load(); }
  i64 Write(u32 h, const std::string& bytes, u64 flags = 0) {
    ZVSysIoVec v = Vec(bytes.data(), bytes.size());
    return Call(h, ZVSysOp_StreamWrite, Addr(&v), 1, flags);
  }
  // Reads at most max bytes; the bytes read go to *out.
  i64 Read(u32 h, u64 max, std::string* out = nullptr) {
    std::string buf(max, 0);
    ZVSysIoVec v = Vec(buf.data(), max);
    i64 n = Call(h, ZVSysOp_StreamRead, Addr(&v), 1, 0);
    if (out) *out = n > 0 ? buf.substr(0, (size_t)n) : "";
    return n;
  }
};
