// Sleeping on the address of a 32-bit word until another thread wakes it: the blocking half under
// ZVMutex and ZVSemaphore. Callers keep their own count of possible sleepers and call in here only
// when they must sleep or when someone may be asleep.
#pragma once

#include "zv/base.h"

// Sleeps while *addr holds `seen`. Also returns on a wake, an interruption or for no reason at all,
// so every caller re-reads the word in a loop. True exactly when a wake took this thread off the
// address: each such thread is one of the count that wake returned.
bool ZVAddressWait(u32* addr, u32 seen);

// Wakes one, or all, of the threads asleep on addr; nothing happens when none is. Returns how many
// it woke.
u32 ZVAddressWake(u32* addr, bool all);
