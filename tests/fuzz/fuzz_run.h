// Making one call for real: its buffers laid out in guarded memory, the call logged before it is
// made, then the checks the result and the memory around it must pass, and what the fuzzer learns.
#pragma once

#include "fuzz_state.h"

#include <string>

enum FuzzOutcome {
  FuzzOutcome_MADE,
  FuzzOutcome_SKIPPED, // its buffers do not fit the memory
  FuzzOutcome_FINDING,
};

// Monotonic nanoseconds from the system (the watchdog is not a runtime thread).
u64 FuzzNowNs();
// Makes the call; on a finding, its description goes to *finding.
FuzzOutcome FuzzRunCall(FuzzThread* t, const FuzzCall& call, std::string* finding);
