// Guest memory the fuzzer owns and hands to the runtime. Every buffer ends where an inaccessible
// page begins (an overrun faults at once), and the bytes around it are filled with a pattern that
// is checked after the call (a stray write shows even where the buffer does not reach the page).
// Lengths are never larger than the memory behind them: passing memory the guest does not own is
// the guest's own fault, not a finding.
#pragma once

#include "zv/base.h"

#include <stddef.h>

// Bytes the pattern surrounds a small buffer with on each side.
constexpr size_t kFuzzFence = 256;
// The largest buffer a slot holds; larger ones go to the large region.
constexpr size_t kFuzzSlotBytes = 64 * 1024;
constexpr u8 kFuzzFenceByte = 0xA5;
constexpr u32 kFuzzSlotCount = 24;

// One per fuzzing thread.
struct FuzzMemory {
  u8* slots; // kFuzzSlotCount slots, each kFuzzFence + kFuzzSlotBytes, then a guard page
  u32 nextSlot;
  struct {
    u8* start;
    size_t len;
  } taken[kFuzzSlotCount]; // the buffers of the current call
  u8* large;               // largeBytes of lazily backed pages, then guard pages
  size_t largeBytes;
  bool largeUsed; // since the last reset: its pages are given back then
};

// Maps the slots and, when largeBytes is not 0, a region of that many lazily backed bytes. False
// when the mappings fail.
bool FuzzMemoryInit(FuzzMemory* m, size_t largeBytes);
// Makes every slot free again (buffers of the previous call are gone) and gives back the pages of
// the large region the previous call touched.
void FuzzMemoryReset(FuzzMemory* m);
// A buffer of len bytes ending at a guard page, or, with align 8, ending within 7 bytes of it;
// the fence pattern fills the rest of its slot. Null when len is larger than the memory can back
// (never for len <= kFuzzSlotBytes - 8) or every slot is taken.
u8* FuzzMemoryTake(FuzzMemory* m, size_t len, bool align8);
// Whether every fence byte of the slots taken since the reset is intact; on a stray write, the
// address of the first changed byte goes to *where.
bool FuzzMemoryFencesIntact(const FuzzMemory* m, const u8** where);
