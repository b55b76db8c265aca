// Making calls: an operation, a handle of its row and arguments drawn from boundary-heavy
// distributions, never a call that breaks a contract the runtime makes fatal (those run in child
// processes of their own).
#pragma once

#include "fuzz_state.h"

#include <string>

// Inputs the fuzzer reads once at start: PEM keys made for this run.
struct FuzzInputs {
  std::string publicPem, privatePem;
};

void FuzzInputsSet(const FuzzInputs& inputs);

// A new call for the thread; false when no row can be made now (nothing to call it on).
bool FuzzGenerate(FuzzThread* t, FuzzCall* call);
// Whether making the call now would break a contract the runtime stops the process for: a handle
// that is not live or of another type, or one of the documented argument contracts.
bool FuzzBreaksContract(const FuzzThread* t, const FuzzCall& call);
// Whether the call could end a thread that runs the fuzzing loop, or the process.
bool FuzzEndsALoop(const FuzzThread* t, const FuzzCall& call);
// The routine child threads run.
u64 FuzzChildEntry(u64 first, u64 second);
