/* Slot tables (stable 1-based slots in chained blocks) and pools (one block that doubles). */
#pragma once

#include "zv/mem.h"
#include "zv/panic.h"

ZV_BEGIN_C

typedef struct ZVSlotBlock {
  struct ZVSlotBlock* next;
  /* block-capacity slots follow */
} ZVSlotBlock;

typedef struct ZVSlotTable {
  u32 cap;      /* total slots, a multiple of 64 */
  u32 blockCap; /* slots per block */
  u32 maxidx;   /* highest index in use, 0 when none */
  u32 reserved;
  u64* freebm; /* bit (i - 1) set when index i is free */
  ZVSlotBlock first;
} ZVSlotTable;

ZV_STATIC_ASSERT(offsetof(ZVSlotTable, maxidx) == 8 && offsetof(ZVSlotTable, freebm) == 16 &&
                     offsetof(ZVSlotTable, first) == 24 && sizeof(ZVSlotTable) == 32,
                 "ZVSlotTable layout");

ZVSlotTable* ZVSlotTableCreate1(u64 elemSize, const ZVMemAllocator* ma, u32 initialCap);
void ZVSlotTableFree(ZVSlotTable* table, const ZVMemAllocator* ma);
void* ZVSlotTableAdd1(ZVSlotTable* table, u64 elemSize, const ZVMemAllocator* ma, u32* outIdx);
void* ZVSlotTableGet1(ZVSlotTable* table, u64 elemSize, u64 idx);
void ZVSlotTableDel(ZVSlotTable* table, u64 idx);
/* Inline: every system call asks it of its handle. */
static inline bool ZVSlotTableIsUsed(const ZVSlotTable* table, u64 idx) {
  if (idx == 0 || idx > table->cap) return true;
  return (table->freebm[(idx - 1) / 64] & ((u64)1 << ((idx - 1) % 64))) == 0;
}

typedef struct ZVPool {
  u32 cap;      /* entries, a multiple of 64 */
  u32 maxidx;   /* highest index in use */
  u64 freebm[]; /* cap / 64 words, bit set = free; entries follow the padded header */
} ZVPool;

ZV_STATIC_ASSERT(offsetof(ZVPool, freebm) == 8 && sizeof(ZVPool) == 8, "ZVPool layout");

/* Header bytes: 8 + cap / 8, rounded up to 16. */
static inline u64 ZVPoolHeaderSize(u32 cap) {
  return ((u64)cap / 8 + 23) & ~(u64)15;
}
u64 ZVPoolMemSize(u64 elemSize, u32 cap);

void* ZVPoolEntryAlloc(ZVPool** pool, u64 elemSize, const ZVMemAllocator* ma, u32* outIdx);
void* ZVPoolEntryAllocIfRoom(ZVPool* pool, u64 elemSize, const ZVMemAllocator* ma, u32* outIdx);
void ZVPoolEntryFree(ZVPool* pool, u64 idx);

/* The entry of an index, checked against 1 to the highest index in use. Inline so that runtime
   code stops through the runtime panic and guest code through the base library's. */
static inline void* ZVPoolEntry(ZVPool* pool, u64 elemSize, u64 idx) {
  ZVExpectInRange(idx, 1, (u64)pool->maxidx + 1);
  return (char*)pool + ZVPoolHeaderSize(pool->cap) + elemSize * (idx - 1);
}

ZV_END_C
