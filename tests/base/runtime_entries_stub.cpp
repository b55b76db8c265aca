#include "runtime_entries_stub.h"

#include "zv/panic.h"
#include "zv/syscall.h"
#include "zv/tz.h"

#include <string.h>
#include <unistd.h>

#include <algorithm>

RuntimeEntriesStub gRuntimeStub;

std::string ThreadLogTag(u32 handle, u32 op, u64 count) {
  return "[log " + std::to_string(handle) + " " + std::to_string(op) + " " + std::to_string(count) +
         "]";
}

namespace {

// The thread-log call (ThreadLogWrite), tagged with its handle, operation and vector count.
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
  ThreadLogCall(ZVSysHandle_SELF_THREAD, ZVSysOp_ThreadLogWrite, &vec, 1);
  return true;
}

// As the guest bindings' source: the clock information call on the thread's clock.
bool ReadSystemZone(ZVSysClockInfo* info, i64* result) {
  if (gRuntimeStub.clockHandle == ZVSysHandle_INVALID) return false;
  size_t len = std::min<size_t>(gRuntimeStub.zoneName.size(), sizeof info->timeZoneName);
  memset(info, 0, sizeof *info);
  memcpy(info->timeZoneName, gRuntimeStub.zoneName.data(), len);
  info->timeZoneNameLen = (u8)len;
  *result = gRuntimeStub.clockInfoResult;
  return true;
}

// Installed before any test runs, as the runtime and the guest bindings install theirs before any
// thread can ask.
[[maybe_unused]] const bool gSinksInstalled = [] {
  ZVPanicSetReportWriter(WritePanicReport);
  ZVTimeZoneSetSystemSource(ReadSystemZone);
  return true;
}();

} // namespace
