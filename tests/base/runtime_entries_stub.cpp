#include "runtime_entries_stub.h"

#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

RuntimeEntriesStub gRuntimeStub;

std::string ThreadLogTag(u32 handle, u32 op, u64 count) {
  return "[log " + std::to_string(handle) + " " + std::to_string(op) + " " + std::to_string(count) +
         "]";
}

extern "C" void* SysThreadCurrent(void) {
  return gRuntimeStub.currentThread;
}

extern "C" u32 ZVSystemClock(void) {
  return gRuntimeStub.clockHandle;
}

extern "C" i64 zv_syscall(u32 handle, u32 op, u64 a2, u64 a3, u64, u64, u64, u64) {
  if (op == 32) {
    std::string text = ThreadLogTag(handle, op, a3);
    const u64* vecs = (const u64*)(uintptr_t)a2;
    for (u64 i = 0; i < a3; i++)
      text.append((const char*)(uintptr_t)vecs[2 * i], vecs[2 * i + 1]);
    if (write(2, text.data(), text.size()) < 0) return -15;
    return 0;
  }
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

