// The runtime's entry points as the base library reaches them (the thread log, the clock
// information, the current runtime thread), stood in for by the base tests, which link no runtime.
#pragma once

#include "../common/panic_report.h"
#include "zv/base.h"

#include <string>

struct RuntimeEntriesStub {
  void* currentThread = nullptr; // what SysThreadCurrent answers
  u32 clockHandle = 0;           // what ZVSystemClock answers
  std::string zoneName;          // what the clock information call reports
  i64 clockInfoResult = 0;       // and returns
};

extern RuntimeEntriesStub gRuntimeStub;

// The thread-log call writes its vectors to stderr after this tag: "[log h op count]".
std::string ThreadLogTag(u32 handle, u32 op, u64 count);

