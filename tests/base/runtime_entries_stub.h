// What the runtime and the guest bindings install in the base library (the panic report writer, the
// system zone source), stood in for by the base tests, which link no runtime.
#pragma once

#include "panic_report.h"
#include "zv/base.h"

#include <string>

struct RuntimeEntriesStub {
  void* currentThread = nullptr; // non-null: the calling thread counts as a runtime thread
  u32 clockHandle = 0;           // 0: the calling thread has no clock to ask
  std::string zoneName;          // what the clock information call reports
  i64 clockInfoResult = 0;       // and returns
};

extern RuntimeEntriesStub gRuntimeStub;

// The thread-log call writes its vectors to stderr after this tag: "[log h op count]".
std::string ThreadLogTag(u32 handle, u32 op, u64 count);
