// Object ids: a 64-bit counter whose low half is the id, and a registry of the ids in use, split
// into shards by the id's low bits so that threads making objects rarely meet on one lock. Each
// shard is an open-addressing set of u32 (0 marks an empty slot) with linear probing; removal
// shifts the entries after it back, so no slot is ever a tombstone.
#include "objects/object_ids.h"

#include "rt_panic.h"
#include "zv/mem.h"
#include "zv/mutex.h"

#include <atomic>

namespace zv {

namespace {

constexpr u32 kShardCount = 64;
constexpr u32 kLastReservedId = 2;
constexpr u32 kFirstCapacity = 64;

struct IdShard {
  ZVMutex lock;
  u32 count;
  u32 capacity; // 0 or a power of two, kept at least twice count
  u32* slots;
};

std::atomic<u64> gNextId{2};
IdShard gShards[kShardCount];

IdShard& ShardOf(u32 id) {
  return gShards[id % kShardCount];
}

u32 HomeOf(const IdShard& shard, u32 id) {
  // Ids of one shard differ in their high bits: Fibonacci hashing spreads consecutive ones.
  return (u32)(((u64)(id / kShardCount) * 0x9E3779B97F4A7C15ull) >> 32) & (shard.capacity - 1);
}

// The slot holding id, or of the empty slot where it would go.
u32 SlotOf(const IdShard& shard, u32 id) {
  u32 mask = shard.capacity - 1, i = HomeOf(shard, id);
  while (shard.slots[i] != 0 && shard.slots[i] != id)
    i = (i + 1) & mask;
  return i;
}

bool Resize(IdShard* shard, u32 capacity) {
  u32* slots = (u32*)ZVMemAllocz(&gZVMemGPA, (u64)capacity * sizeof(u32));
  if (!slots) return false;
  IdShard grown = {{}, shard->count, capacity, slots};
  for (u32 i = 0; i < shard->capacity; i++)
    if (u32 id = shard->slots[i]) grown.slots[SlotOf(grown, id)] = id;
  ZVMemFree(&gZVMemGPA, shard->slots);
  shard->capacity = capacity;
  shard->slots = slots;
  return true;
}

enum class Claim { TAKEN, IN_USE, NO_MEMORY };

Claim ClaimLocked(IdShard* shard, u32 id) {
  if (shard->capacity == 0 || shard->count + 1 > shard->capacity / 2) {
    // A shard holds at most 2^26 ids, so the capacity stays far below 2^32.
    u32 capacity = shard->capacity ? shard->capacity * 2 : kFirstCapacity;
    if (!Resize(shard, capacity)) return Claim::NO_MEMORY;
  }
  u32 i = SlotOf(*shard, id);
  if (shard->slots[i] == id) return Claim::IN_USE;
  shard->slots[i] = id;
  shard->count++;
  return Claim::TAKEN;
}

void RemoveLocked(IdShard* shard, u32 id) {
  if (shard->capacity == 0) return;
  u32 mask = shard->capacity - 1, hole = SlotOf(*shard, id);
  if (shard->slots[hole] != id) return;
  // Entries after the hole move back into it unless their home lies between the hole and them.
  for (u32 i = (hole + 1) & mask; shard->slots[i] != 0; i = (i + 1) & mask) {
    u32 home = HomeOf(*shard, shard->slots[i]);
    if (((i - home) & mask) < ((i - hole) & mask)) continue;
    shard->slots[hole] = shard->slots[i];
    hole = i;
  }
  shard->slots[hole] = 0;
  shard->count--;
  if (shard->capacity > kFirstCapacity && shard->count < shard->capacity / 8)
    Resize(shard, shard->capacity / 2); // a failure keeps the larger table, which still works
}

} // namespace

u32 SysObjectIdTake(void) {
  // Every id but the reserved ones is tried once before giving up.
  for (u64 tries = 0; tries <= U32_MAX; tries++) {
    u64 next = gNextId.fetch_add(1);
    u32 id = (u32)next;
    bool wrapped = next > U32_MAX;
    if (id == 0 || (wrapped && id <= kLastReservedId)) continue;
    IdShard& shard = ShardOf(id);
    ZVMutexLock(&shard.lock);
    Claim claim = ClaimLocked(&shard, id);
    ZVMutexUnlock(&shard.lock);
    if (claim == Claim::TAKEN) return id;
    if (claim == Claim::NO_MEMORY) return 0;
  }
  RT_PANIC("too many objects");
}

void SysObjectIdGiveBack(u32 id) {
  IdShard& shard = ShardOf(id);
  ZVMutexLock(&shard.lock);
  RemoveLocked(&shard, id);
  ZVMutexUnlock(&shard.lock);
}

void SysObjectIdCounterSetForTest(u64 next) {
  gNextId.store(next);
}

} // namespace zv
