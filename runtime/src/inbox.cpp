// The inbox ring: senders claim positions with compare-and-swap and publish with a release store
// of the cell's sequence; the owner reads without any read-modify-write.
#include "inbox.h"

namespace {

InboxCell* CellOf(Inbox* inbox, u32 position) {
  return &inbox->cells[position & (kInboxCapacity - 1)];
}

} // namespace

void InboxInit(Inbox* inbox) {
  inbox->readPos.store(0);
  inbox->writePos.store(0);
  for (u32 i = 0; i < kInboxCapacity; i++) {
    inbox->cells[i].sequence.store(i);
    inbox->cells[i].message = nullptr;
  }
}

bool InboxPush(Inbox* inbox, ThreadMessage* message) {
  for (;;) {
    u32 p = inbox->writePos.load(std::memory_order_acquire);
    InboxCell* cell = CellOf(inbox, p);
    i32 diff = (i32)(cell->sequence.load(std::memory_order_acquire) - p);
    if (diff == 0) {
      if (!inbox->writePos.compare_exchange_weak(p, p + 1, std::memory_order_relaxed)) continue;
      cell->message = message;
      cell->sequence.store(p + 1, std::memory_order_release);
      return true;
    }
    if (diff < 0) return false; // the cell still holds the message of the previous lap
  }
}

bool InboxPopBegin(Inbox* inbox, ThreadMessage** message) {
  u32 p = inbox->readPos.load(std::memory_order_relaxed);
  InboxCell* cell = CellOf(inbox, p);
  if (cell->sequence.load(std::memory_order_acquire) != p + 1) return false;
  *message = cell->message;
  return true;
}

void InboxPopCommit(Inbox* inbox) {
  u32 p = inbox->readPos.load(std::memory_order_relaxed);
  inbox->readPos.store(p + 1, std::memory_order_relaxed);
  CellOf(inbox, p)->sequence.store(p + kInboxCapacity, std::memory_order_release);
}

bool InboxPop(Inbox* inbox, ThreadMessage** message) {
  if (!InboxPopBegin(inbox, message)) return false;
  InboxPopCommit(inbox);
  return true;
}

bool InboxIsEmpty(Inbox* inbox) {
  u32 p = inbox->readPos.load(std::memory_order_relaxed);
  return CellOf(inbox, p)->sequence.load(std::memory_order_acquire) != p + 1;
}

bool InboxIsFull(Inbox* inbox) {
  u32 p = inbox->writePos.load(std::memory_order_acquire);
  return (i32)(CellOf(inbox, p)->sequence.load(std::memory_order_acquire) - p) < 0;
}
