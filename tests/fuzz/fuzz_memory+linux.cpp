// Guarded guest memory on anonymous mappings.
#include "fuzz_memory.h"

#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

constexpr u32 kSlotCount = kFuzzSlotCount;
constexpr size_t kPage = 4096;
constexpr size_t kSlotSpan = kFuzzSlotBytes + kFuzzFence;
// The span rounded up to whole pages, then the guard page.
constexpr size_t kSlotStride = (kSlotSpan + kPage - 1) / kPage * kPage + kPage;
// Beyond the large region: enough inaccessible room that a read past a claimed length faults.
constexpr size_t kLargeTail = 1ull << 30;

// Where slot i's usable bytes end: at its guard page.
u8* SlotEnd(const FuzzMemory* m, u32 i) {
  return m->slots + (size_t)i * kSlotStride + kSlotStride - kPage;
}

} // namespace

bool FuzzMemoryInit(FuzzMemory* m, size_t largeBytes) {
  *m = FuzzMemory{};
  void* slots = mmap(nullptr, kSlotStride * kSlotCount, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (slots == MAP_FAILED) return false;
  m->slots = (u8*)slots;
  for (u32 i = 0; i < kSlotCount; i++)
    if (mprotect(SlotEnd(m, i), kPage, PROT_NONE) != 0) return false;
  if (largeBytes) {
    void* large = mmap(nullptr, largeBytes + kLargeTail, PROT_NONE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (large == MAP_FAILED) return false;
    if (mprotect(large, largeBytes, PROT_READ | PROT_WRITE) != 0) return false;
    m->large = (u8*)large;
    m->largeBytes = largeBytes;
  }
  return true;
}

void FuzzMemoryReset(FuzzMemory* m) {
  m->nextSlot = 0;
  if (m->largeUsed) madvise(m->large, m->largeBytes, MADV_DONTNEED);
  m->largeUsed = false;
}

u8* FuzzMemoryTake(FuzzMemory* m, size_t len, bool align8) {
  size_t span = align8 ? (len + 7) / 8 * 8 : len;
  if (span > kFuzzSlotBytes) {
    if (!m->large) return nullptr;
    m->largeUsed = true;
    // Past the region's end only inaccessible pages follow: a length beyond it starts at the
    // region's start, so whatever the runtime touches past the region faults.
    return span <= m->largeBytes ? m->large + m->largeBytes - span : m->large;
  }
  if (m->nextSlot == kSlotCount) return nullptr;
  u32 i = m->nextSlot++;
  u8* end = SlotEnd(m, i);
  u8* start = end - span;
  u8* slotStart = end - kSlotSpan;
  // Only the bytes the check looks at: the fence before the buffer and the padding after it.
  u8* fence = start - kFuzzFence < slotStart ? slotStart : start - kFuzzFence;
  memset(fence, kFuzzFenceByte, (size_t)(start - fence));
  memset(start + len, kFuzzFenceByte, span - len);
  m->taken[i] = {start, len};
  return start;
}

bool FuzzMemoryFencesIntact(const FuzzMemory* m, const u8** where) {
  for (u32 i = 0; i < m->nextSlot; i++) {
    const auto& t = m->taken[i];
    const u8* end = SlotEnd(m, i);
    const u8* slotStart = end - kSlotSpan;
    const u8* fence = t.start - kFuzzFence < slotStart ? slotStart : t.start - kFuzzFence;
    for (const u8* p = fence; p < t.start; p++)
      if (*p != kFuzzFenceByte) return *where = p, false;
    for (const u8* p = t.start + t.len; p < end; p++)
      if (*p != kFuzzFenceByte) return *where = p, false;
  }
  return true;
}
