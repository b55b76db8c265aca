// ZVDeadlineHeap: strict comparisons, sifting through a hole that the moving record fills last.
#include "zv/deadline_heap.h"

namespace {

u64 Parent(u64 i) {
  return (i - 1) / 2;
}

u64 SiftUp(ZVDeadline* h, u64 i) {
  ZVDeadline moving = h[i];
  while (i > 0 && moving.deadline < h[Parent(i)].deadline) {
    h[i] = h[Parent(i)];
    i = Parent(i);
  }
  h[i] = moving;
  return i;
}

// Follows the earlier child, the left one on ties, while it is strictly earlier than the record.
u64 SiftDown(ZVDeadline* h, u64 count, u64 i) {
  ZVDeadline moving = h[i];
  for (;;) {
    u64 l = 2 * i + 1, r = l + 1;
    if (l >= count) break;
    u64 c = (r < count && h[r].deadline < h[l].deadline) ? r : l;
    if (!(h[c].deadline < moving.deadline)) break;
    h[i] = h[c];
    i = c;
  }
  h[i] = moving;
  return i;
}

// A record placed at i moves up when it is earlier than its parent, else down.
u64 Restore(ZVDeadlineHeap* heap, u64 i) {
  ZVDeadline* h = ZVDeadlineHeapAt(heap, 0);
  if (i > 0 && h[i].deadline < h[Parent(i)].deadline) return SiftUp(h, i);
  return SiftDown(h, heap->items.len, i);
}

} // namespace

u64 ZVDeadlineHeapPush(ZVDeadlineHeap* h, const ZVMemAllocator* ma, u64 deadline, u64 key) {
  ZVDeadline* slot = (ZVDeadline*)ZVAnyArrayAlloc(&h->items, sizeof(ZVDeadline), ma, 1);
  if (!slot) return U64_MAX;
  *slot = ZVDeadline{deadline, key};
  return SiftUp(ZVDeadlineHeapAt(h, 0), h->items.len - 1);
}

void ZVDeadlineHeapRemoveAt(ZVDeadlineHeap* h, u64 i) {
  u64 last = --h->items.len;
  if (i == last) return;
  *ZVDeadlineHeapAt(h, i) = *ZVDeadlineHeapAt(h, last);
  Restore(h, i);
}

u64 ZVDeadlineHeapSetDeadline(ZVDeadlineHeap* h, u64 i, u64 deadline) {
  ZVDeadlineHeapAt(h, i)->deadline = deadline;
  return Restore(h, i);
}

u64 ZVDeadlineHeapFind(const ZVDeadlineHeap* h, u64 key) {
  const ZVDeadline* items = (const ZVDeadline*)h->items.ptr; // read once: the scan is the hot part
  for (u64 i = h->items.len; i-- > 0;)
    if (items[i].key == key) return i;
  return U64_MAX;
}

void ZVDeadlineHeapFree(ZVDeadlineHeap* h, const ZVMemAllocator* ma) {
  ZVAnyArrayFree(&h->items, sizeof(ZVDeadline), ma);
}
