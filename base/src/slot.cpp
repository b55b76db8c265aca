// Slot tables and pools: 1-based entries handed out lowest-free-first from a free bitmap.
#include "zv/slot.h"

#include "zv/array.h"

#include <string.h>

namespace {

// The bitmap's byte size: one bit per slot, rounded up to a multiple of 64 bytes. For example, cap
// 64 needs 8 bytes and gets 64, and cap 600 needs 75 and gets 128. So one allocation covers
// several growth steps.
u64 BitmapBytes(u32 cap) {
  return (((u64)cap / 8) + 63) & ~(u64)63;
}

// The highest index in use at or below word `word`'s range, after index freeing.
u32 HighestUsed(const u64* freebm, u64 word) {
  // Counts down from `word` to 0 inclusive. The post-decrement test stops after word 0 without
  // wrapping the unsigned counter.
  for (u64 w = word + 1; w-- > 0;) {
    // A clear bit means in use, so ~freebm marks the used slots and 64 - clz gives the top one's
    // 1-based position. For example, if only bit 3 of word 1 is used, clz(0x8) = 60 and the result
    // is 64 + 4 = 68.
    if (freebm[w] != U64_MAX) return (u32)(w * 64 + (64 - __builtin_clzll(~freebm[w])));
  }
  return 0;
}

// Walks (idx - 1) / blockCap links from the first block. With blockCap 64, index 130 lands in the
// third block.
ZVSlotBlock* BlockForIdx(ZVSlotTable* table, u64 idx) {
  ZVSlotBlock* block = &table->first;
  for (u64 n = (idx - 1) / table->blockCap; n > 0; n--) {
    ZVExpectNotNull(block->next);
    block = block->next;
  }
  return block;
}

// A block's entries start right after its header, elemSize bytes apart.
void* SlotOf(ZVSlotBlock* block, u64 elemSize, u64 pos) {
  return (char*)(block + 1) + elemSize * pos;
}

// The entry of an index, checked against the indices in use and the allocation's bounds.
void* ZVPoolEntryChecked(ZVPool* p, u64 elemSize, u64 idx) {
  ZVExpectInRange(idx, 1, (u64)p->maxidx + 1);
  // Entries follow a header whose size depends on cap. Index 1 sits at offset
  // ZVPoolHeaderSize(cap).
  u64 offset = ZVPoolHeaderSize(p->cap) + elemSize * (idx - 1);
  ZVExpectSubrange(__FILE__, __LINE__, __func__, (u64)(uintptr_t)p, ZVPoolMemSize(elemSize, p->cap),
                   (u64)(uintptr_t)p + offset, elemSize);
  return (char*)p + offset;
}

} // namespace

extern "C" {

// The first block's entries share one zeroed allocation with the table, and the bitmap is a
// separate allocation. The result is NULL when either allocation fails or a size overflows.
ZVSlotTable* ZVSlotTableCreate1(u64 elemSize, const ZVMemAllocator* ma, u32 initialCap) {
  u32 cap;
  // Rounds up to a multiple of 64 so each bitmap word covers whole slots; 100 becomes 128. A
  // request near U32_MAX overflows here and yields NULL.
  if (ZVCheckOverflowAdd(initialCap, 63u, &cap)) return NULL;
  cap &= ~63u;
  if (cap == 0) cap = 64;
  u64 slots, bytes;
  if (ZVCheckOverflowMul(elemSize, (u64)cap, &slots) ||
      ZVCheckOverflowAdd(slots, (u64)sizeof(ZVSlotTable), &bytes))
    return NULL;
  ZVSlotTable* table = (ZVSlotTable*)ZVMemAllocz(ma, bytes);
  if (!table) return NULL;
  u64 bmBytes = BitmapBytes(cap);
  table->freebm = (u64*)ZVMemAlloc(ma, bmBytes, 0);
  if (!table->freebm) {
    ZVMemFree(ma, table);
    return NULL;
  }
  // All bits set: every slot starts free, including the bits past cap.
  memset(table->freebm, 0xFF, bmBytes);
  table->cap = cap;
  // Each later block holds the same number of slots as the first, which keeps idx-to-block
  // arithmetic a plain division.
  table->blockCap = cap;
  return table;
}

void ZVSlotTableFree(ZVSlotTable* table, const ZVMemAllocator* ma) {
  if (!table) return;
  // Free further blocks last first.
  while (table->first.next) {
    ZVSlotBlock* prev = &table->first;
    while (prev->next->next)
      prev = prev->next;
    ZVMemFree(ma, prev->next);
    prev->next = NULL;
  }
  ZVMemFree(ma, table->freebm);
  ZVMemFree(ma, table);
}

void* ZVSlotTableAdd1(ZVSlotTable* table, u64 elemSize, const ZVMemAllocator* ma, u32* outIdx) {
  if (table->cap >= 64) {
    // Takes the lowest set bit of the first word that has one, so the lowest free index is reused
    // first.
    for (u64 w = 0; w < table->cap / 64; w++) {
      if (table->freebm[w] == 0) continue;
      u32 b = (u32)__builtin_ctzll(table->freebm[w]);
      table->freebm[w] &= ~((u64)1 << b);
      u32 idx = (u32)(w * 64 + b + 1);
      if (idx > table->maxidx) table->maxidx = idx;
      *outIdx = idx;
      return SlotOf(BlockForIdx(table, idx), elemSize, (idx - 1) % table->blockCap);
    }
  }
  // No free slot: the table grows by one block of blockCap slots.
  u32 oldCap = table->cap, newCap;
  if (ZVCheckOverflowAdd(oldCap, table->blockCap, &newCap)) return NULL;
  u64 oldBm = BitmapBytes(oldCap), newBm = BitmapBytes(newCap);
  // The bitmap is reallocated only when its rounded byte size grows. The new tail is set to all
  // free.
  if (newBm > oldBm) {
    u64 size = newBm;
    u64* bm = (u64*)ma->impl(ma, table->freebm, &size, 0);
    if (!bm) return NULL;
    memset((char*)bm + oldBm, 0xFF, newBm - oldBm);
    table->freebm = bm;
  }
  u64 slots, bytes;
  if (ZVCheckOverflowMul(elemSize, (u64)table->blockCap, &slots) ||
      ZVCheckOverflowAdd(slots, (u64)sizeof(ZVSlotBlock), &bytes))
    return NULL;
  ZVSlotBlock* block = (ZVSlotBlock*)ZVMemAllocz(ma, bytes);
  if (!block) return NULL;
  ZVSlotBlock* last = &table->first;
  while (last->next)
    last = last->next;
  last->next = block;
  // cap is raised only after the block is linked, so a failed allocation above leaves the table as
  // it was.
  table->cap = newCap;
  for (u64 w = oldCap / 64; w < newCap / 64; w++)
    table->freebm[w] = U64_MAX;
  u32 idx = oldCap + 1;
  // The new block's first slot is taken. oldCap is a multiple of 64, so that slot is bit 0 of its
  // word.
  table->freebm[oldCap / 64] &= ~(u64)1;
  if (idx > table->maxidx) table->maxidx = idx;
  *outIdx = idx;
  return SlotOf(block, elemSize, 0);
}

void* ZVSlotTableGet1(ZVSlotTable* table, u64 elemSize, u64 idx) {
  // Only checks that idx lies within the range up to maxidx.
  ZVExpectInRange(idx, 1, (u64)table->maxidx + 1);
  return SlotOf(BlockForIdx(table, idx), elemSize, (idx - 1) % table->blockCap);
}

void ZVSlotTableDel(ZVSlotTable* table, u64 idx) {
  ZVExpect(idx > 0 && idx <= table->cap);
  u64 chunkIdx = (idx - 1) / 64, bitIdx = (idx - 1) % 64;
  // Deleting a free slot or an out-of-range index fails the expectation.
  ZVExpect((table->freebm[chunkIdx] & ((u64)1 << bitIdx)) == 0);
  table->freebm[chunkIdx] |= (u64)1 << bitIdx;
  // When the highest index goes, the new highest is searched from its word down. For example, with
  // 3 and 68 in use, deleting 68 gives 3, or 0 when the table is empty.
  if (idx == table->maxidx) table->maxidx = HighestUsed(table->freebm, chunkIdx);
}

// Returns U64_MAX on overflow; PoolGrow treats that value as too large.
u64 ZVPoolMemSize(u64 elemSize, u32 cap) {
  u64 entries, total;
  if (ZVCheckOverflowMul(elemSize, (u64)cap, &entries) ||
      ZVCheckOverflowAdd(entries, ZVPoolHeaderSize(cap), &total))
    return U64_MAX;
  return total;
}

// Returns NULL with *outIdx 0 for a null or full pool. The allocator goes unused, since this never
// grows the pool.
void* ZVPoolEntryAllocIfRoom(ZVPool* p, u64 elemSize, const ZVMemAllocator*, u32* outIdx) {
  *outIdx = 0;
  if (!p) return NULL;
  for (u64 w = 0; w < p->cap / 64; w++) {
    if (p->freebm[w] == 0) continue;
    u32 b = (u32)__builtin_ctzll(p->freebm[w]);
    p->freebm[w] &= ~((u64)1 << b);
    u32 idx = (u32)(w * 64 + b + 1);
    if (idx > p->maxidx) p->maxidx = idx;
    *outIdx = idx;
    return ZVPoolEntryChecked(p, elemSize, idx);
  }
  return NULL;
}

static bool PoolGrow(ZVPool** pool, u64 elemSize, const ZVMemAllocator* ma) {
  ZVPool* old = *pool;
  u32 oldCap = old ? old->cap : 0, newCap;
  // Capacity starts at 64 and doubles: 64, 128, 256.
  if (oldCap == 0)
    newCap = 64;
  else if (ZVCheckOverflowMul(oldCap, 2u, &newCap))
    return false;
  u64 entries, newSize;
  if (ZVCheckOverflowMul(elemSize, (u64)newCap, &entries) ||
      ZVCheckOverflowAdd(entries, ZVPoolHeaderSize(newCap), &newSize) || newSize == U64_MAX)
    return false;
  u64 size = newSize;
  // The whole pool, header and entries, is reallocated as one zero-filled block.
  ZVPool* p = (ZVPool*)ma->impl(ma, old, &size, ZVMemFlag_ZERO);
  if (!p) return false;
  p->cap = newCap;
  *pool = p;
  ZVExpectMsg(ZVPoolMemSize(elemSize, p->cap) <= newSize,
              "incorrect cap calculation; cap=%u newSize=%zu", p->cap, (size_t)newSize);
  if (oldCap) {
    char* base = (char*)p;
    // The header grows with cap, so entries 1..maxidx shift to sit after the new header. memmove
    // is used because the two ranges can overlap.
    memmove(base + ZVPoolHeaderSize(newCap), base + ZVPoolHeaderSize(oldCap), elemSize * p->maxidx);
    // Only the bytes for the new slots are set free. For 64 to 128, bytes 8 through 15 of the
    // bitmap are set.
    memset((char*)p->freebm + oldCap / 8, 0xFF, (newCap - oldCap) / 8);
  } else {
    p->maxidx = 0;
    memset(p->freebm, 0xFF, newCap / 8);
  }
  return true;
}

// Retries after each successful grow. *pool can change, and entries can move, so older entry
// pointers may no longer hold.
void* ZVPoolEntryAlloc(ZVPool** pool, u64 elemSize, const ZVMemAllocator* ma, u32* outIdx) {
  do {
    void* entry = ZVPoolEntryAllocIfRoom(*pool, elemSize, ma, outIdx);
    if (entry) return entry;
  } while (PoolGrow(pool, elemSize, ma));
  *outIdx = 0;
  return NULL;
}

void ZVPoolEntryFree(ZVPool* p, u64 idx) {
  ZVExpect(idx > 0 && idx <= p->cap);
  u64 chunk_idx = (idx - 1) / 64, bit_idx = (idx - 1) % 64;
  ZVExpect((p->freebm[chunk_idx] & ((u64)1 << bit_idx)) == 0);
  p->freebm[chunk_idx] |= (u64)1 << bit_idx;
  if (idx == p->maxidx) p->maxidx = HighestUsed(p->freebm, chunk_idx);
}

} // extern "C"
