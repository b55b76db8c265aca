// The runtime's entry points as the base library reaches them (the thread log, the clock
// information, the current runtime thread), stood in for by the base tests, which link no runtime.
#pragma once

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

// The test executable's argv[0]: a backtrace line of one of its frames starts with it.
const std::string& ProgramPath();

// The regex (POSIX extended) that matches the text literally.
std::string RegexEscape(const std::string& text);

// A panic report that starts stderr and is directly followed by the first backtrace line.
std::string ReportThenBacktrace(const std::string& report);
