// The runtime's side of the base library: the panic report writer it installs, and the entries the
// base library reaches (the clock handle, the clock information), stood in for by the base tests,
// which link no runtime.
#pragma once

#include "../common/panic_report.h"
#include "zv/base.h"

#include <string>

struct RuntimeEntriesStub {
  void* currentThread = nullptr; // non-null: the calling thread counts as a runtime thread
  u32 clockHandle = 0;           // what ZVSystemClock answers
  std::string zoneName;          // what the clock information call reports
  i64 clockInfoResult = 0;       // and returns
};

extern RuntimeEntriesStub gRuntimeStub;

// The thread-log call writes its vectors to stderr after this tag: "[log h op count]".
std::string ThreadLogTag(u32 handle, u32 op, u64 count);
