// The event queue: producers exchange the head and publish the link with a release store; only the
// owner thread reads nodes and moves the tail.
#include "event_queue.h"

#include <string.h>

namespace zv {

namespace {

// A node address must fit in the low 48 bits, because the upper 16 bits of the free-list word hold
// the change count.
constexpr u64 kPtrMask = (1ull << 48) - 1;

SysEventNode* FreeListNode(u64 word) {
  return (SysEventNode*)(uintptr_t)(word & kPtrMask);
}
u64 FreeListWord(SysEventNode* node, u64 prev) {
  // The count goes up by one on each change, for example 5 to 6, and after 0xFFFF it wraps to 0
  // because the shift drops the carry.
  return (uintptr_t)node | (((prev >> 48) + 1) << 48);
}

void FreeListPush(SysEventQueue* q, SysEventNode* node) {
  u64 top = q->freeList.load(std::memory_order_relaxed);
  do {
    // The link is set again on each retry because a failed compare_exchange reloads top; the
    // release on success makes next visible before the node is.
    node->next.store(FreeListNode(top), std::memory_order_relaxed);
  } while (!q->freeList.compare_exchange_weak(
      top, FreeListWord(node, top), std::memory_order_release, std::memory_order_relaxed));
}

// The change count in the top bits makes a pop fail when the top was popped and pushed back
// meanwhile.
SysEventNode* FreeListPop(SysEventQueue* q) {
  u64 top = q->freeList.load(std::memory_order_acquire);
  for (;;) {
    SysEventNode* node = FreeListNode(top);
    if (!node) return nullptr;
    // This next may come from a node that another pop has already taken; the count in top then no
    // longer matches, so the exchange fails and the loop retries with the reloaded top.
    SysEventNode* next = node->next.load(std::memory_order_relaxed);
    if (q->freeList.compare_exchange_weak(top, FreeListWord(next, top), std::memory_order_acquire,
                                          std::memory_order_acquire))
      return node;
  }
}

void Recycle(SysEventQueue* q, SysEventNode* node) {
  // Preallocated nodes lie in the caller's array and return to the free list; the others were
  // allocated by push and are freed.
  if (node->flags & SysEventNodeFlag_PREALLOCATED)
    FreeListPush(q, node);
  else
    ZVMemFree(q->ma, node);
}

} // namespace

bool SysEventQueueInit(SysEventQueue* q, const ZVMemAllocator* ma, SysEventNodePrealloc* nodes) {
  // The stub is a dummy node, and the queue is empty while tail->next is null.
  SysEventNode* stub = (SysEventNode*)ZVMemAllocz(ma, sizeof(SysEventNode));
  if (!stub) return false;
  q->ma = ma;
  q->head.store(stub);
  q->tail = stub;
  q->freeList.store(0);
  q->preallocCap = kSysEventQueuePreallocCap;
  q->preallocCount = kSysEventQueuePreallocCount;
  // nodes must hold kSysEventQueuePreallocCount entries and outlive the queue.
  for (u32 i = 0; i < kSysEventQueuePreallocCount; i++) {
    SysEventNode* node = &nodes[i].node;
    node->next.store(nullptr);
    node->flags = 0;
    node->cap = kSysEventQueuePreallocCap;
    FreeListPush(q, node);
  }
  return true;
}

bool SysEventQueuePush(SysEventQueue* q, const ZVSysEvent* event) {
  u32 size = event->size;
  // A record larger than preallocCap, or one pushed while every preallocated node is in use, gets
  // a heap node.
  SysEventNode* node = size <= q->preallocCap ? FreeListPop(q) : nullptr;
  if (node) {
    node->next.store(nullptr, std::memory_order_relaxed);
    node->flags = SysEventNodeFlag_PREALLOCATED;
    node->cap = q->preallocCap;
  } else {
    // The 16-byte header plus the record is rounded up to 64; for size 100, 179 & ~63 gives 128
    // bytes, so cap is 112.
    u64 bytes = ((u64)size + 79) & ~(u64)63;
    node = (SysEventNode*)ZVMemAlloc(q->ma, bytes, 0);
    if (!node) return false;
    node->next.store(nullptr, std::memory_order_relaxed);
    node->flags = 0;
    node->cap = (u32)(bytes - sizeof(SysEventNode));
  }
  memcpy(SysEventNodeRecord(node), event, size);
  // Between the exchange and the link, the consumer sees prev->next as null and stops at prev; the
  // new node shows up on a later peek.
  SysEventNode* prev = q->head.exchange(node, std::memory_order_acq_rel);
  prev->next.store(node, std::memory_order_release);
  return true;
}

SysEventNode* SysEventQueuePeekNode(SysEventQueue* q) {
  return q->tail->next.load(std::memory_order_acquire);
}

SysEventNode* SysEventQueuePopNode(SysEventQueue* q) {
  // The old stub is recycled and next becomes the stub, so the returned record stays readable
  // until the next pop.
  SysEventNode* stub = q->tail;
  SysEventNode* next = stub->next.load(std::memory_order_acquire);
  if (!next) return nullptr;
  q->tail = next;
  Recycle(q, stub);
  return next;
}

void SysEventQueueForEach(SysEventQueue* q, bool (*fn)(SysEventNode*, void*), void* data) {
  for (SysEventNode* node = SysEventQueuePeekNode(q); node;
       node = node->next.load(std::memory_order_acquire)) {
    if (!fn(node, data)) return;
  }
}

void SysEventQueueFree(SysEventQueue* q) {
  for (SysEventNode* node = q->tail; node;) {
    SysEventNode* next = node->next.load(std::memory_order_acquire);
    // Preallocated nodes are skipped because the caller owns their memory.
    if (!(node->flags & SysEventNodeFlag_PREALLOCATED)) ZVMemFree(q->ma, node);
    node = next;
  }
  q->head.store(nullptr);
  q->tail = nullptr;
  q->freeList.store(0);
}

} // namespace zv
