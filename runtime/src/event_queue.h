// A thread's event queue: multi-producer, single-consumer, with preallocated nodes for small
// records.
#pragma once

#include "zv/mem.h"
#include "zv/syscall.h"

#include <atomic>

namespace zv {

enum : u32 {
  SysEventNodeFlag_CANCELLED = 1,
  SysEventNodeFlag_PREALLOCATED = 2,
};

struct SysEventNode {
  std::atomic<SysEventNode*> next;
  u32 flags;
  u32 cap; // payload bytes
  // the event record follows
};
static_assert(sizeof(SysEventNode) == 16);

constexpr u32 kSysEventQueuePreallocCap = 256;
constexpr u32 kSysEventQueuePreallocCount = 4;

struct alignas(16) SysEventNodePrealloc {
  SysEventNode node;
  u8 payload[kSysEventQueuePreallocCap];
};

// The producers' end, the consumer's end and the rest lie on separate cache lines, so that a push
// and a pop on different cores do not take each other's line for every record.
struct SysEventQueue {
  std::atomic<SysEventNode*> head; // producers' end: the last node pushed
  u8 producerLine[56];
  SysEventNode* tail; // consumer's end: the stub
  u8 consumerLine[56];
  std::atomic<u64> freeList; // node address in bits 0-47, a change count above (no ABA)
  const ZVMemAllocator* ma;
  u32 preallocCap;
  u32 preallocCount;
};

inline ZVSysEvent* SysEventNodeRecord(SysEventNode* node) {
  return (ZVSysEvent*)(node + 1);
}

bool SysEventQueueInit(SysEventQueue* q, const ZVMemAllocator* ma, SysEventNodePrealloc* nodes);
bool SysEventQueuePush(SysEventQueue* q, const ZVSysEvent* event);
SysEventNode* SysEventQueuePeekNode(SysEventQueue* q);
SysEventNode* SysEventQueuePopNode(SysEventQueue* q);
// Calls fn for every node after the stub while it returns true.
void SysEventQueueForEach(SysEventQueue* q, bool (*fn)(SysEventNode* node, void* data), void* data);
void SysEventQueueFree(SysEventQueue* q);

struct SysThread;
// Pushes a record into th's queue and wakes th; from any thread. A record that cannot be queued
// (no memory) is dropped with an error line.
void SysThreadEventQueuePush(SysThread* th, const ZVSysEvent* event);
// The same without the wake: for a producer that queues a run of records and then wakes th once
// (SysThreadWakeUp, runloop.h).
void SysThreadEventQueuePushQuietly(SysThread* th, const ZVSysEvent* event);

} // namespace zv
