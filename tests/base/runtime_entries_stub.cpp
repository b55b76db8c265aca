#include "runtime_entries_stub.h"

#include "zv/panic.h"
#include "zv/syscall.h"

#include <string.h>
#include <unistd.h>

#include <algorithm>

RuntimeEntriesStub gRuntimeStub;

std::string ThreadLogTag(u32 handle, u32 op, u64 count) {
  return "[log " + std::to_string(handle) + " " + std::to_string(op) + " " + std::to_string(count) +
         "]";
}

namespace {

// The thread-log call (system call 32), tagged with its handle, operation and vector count.
i64 ThreadLogCall(u32 handle, u32 op, const ZVSysIoVec* vecs, u64 count) {
  std::string text = ThreadLogTag(handle, op, count);
  for (u64 i = 0; i < count; i++)
    text.append((const char*)(uintptr_t)vecs[i].ptr, vecs[i].len);
  if (write(2, text.data(), text.size()) < 0) return -15;
  return 0;
}

// As the runtime's writer: a runtime thread's report goes through its thread log.
bool WritePanicReport(const char* text, u64 len) {
  if (!gRuntimeStub.currentThread) return false;
  ZVSysIoVec vec = {(u64)(uintptr_t)text, len};
  ThreadLogCall(ZVSysHandle_SELF_THREAD, 32, &vec, 1);
  return true;
}

// Installed before any test runs, as the runtime installs its writer before any thread can panic
// on a runtime thread.
[[maybe_unused]] const bool gSinksInstalled = [] {
  ZVPanicSetReportWriter(WritePanicReport);
  return true;
}();

} // namespace

extern "C" u32 ZVSystemClock(void) {
  return gRuntimeStub.clockHandle;
}

extern "C" i64 zv_syscall(u32 handle, u32 op, u64 a2, u64 a3, u64, u64, u64, u64) {
  if (op == 60) {
    if (handle != gRuntimeStub.clockHandle || a3 < 64) return -3;
    char* info = (char*)(uintptr_t)a2;
    memset(info, 0, 64);
    memcpy(info, gRuntimeStub.zoneName.data(), std::min<size_t>(gRuntimeStub.zoneName.size(), 63));
    info[63] = (char)std::min<size_t>(gRuntimeStub.zoneName.size(), 63);
    return gRuntimeStub.clockInfoResult;
  }
  return -8;
}
