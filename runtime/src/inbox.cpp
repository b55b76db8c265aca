// The inbox ring: senders claim positions with compare-and-swap and publish with a release store
// of the cell's sequence; the owner reads without any read-modify-write.
#include "inbox.h"

#include "seq_ring.h"

#include <thread>

namespace zv {

namespace {

constexpr u32 kInboxMask = kInboxCapacity - 1;

// The sequence word of a cell, as the ring protocol reaches it.
struct CellSequence {
  Inbox* inbox;
  std::atomic<u32>& operator()(u32 cell) const { return inbox->cells[cell].sequence; }
};

InboxPushResult PushOpen(Inbox* inbox, ThreadMessage* message) {
  u32 p;
  if (!RTSeqRingClaimWrite(inbox->writePos, kInboxMask, CellSequence{inbox}, &p,
                           std::memory_order_acquire))
    return InboxPush_FULL;
  inbox->cells[p & kInboxMask].message = message;
  RTSeqRingPublish(CellSequence{inbox}, kInboxMask, p);
  return InboxPush_DONE;
}

} // namespace

void InboxInit(Inbox* inbox) {
  inbox->readPos.store(0);
  inbox->writePos.store(0);
  inbox->pushing.store(0);
  inbox->closed.store(false);
  for (u32 i = 0; i < kInboxCapacity; i++) {
    inbox->cells[i].sequence.store(i);
    inbox->cells[i].message = nullptr;
  }
}

// The sender counts itself in before it looks at closed and the owner sets closed before it looks
// at the count (both sequentially consistent): either the sender sees the close, or the owner sees
// the sender and waits for its push to end.
InboxPushResult InboxPush(Inbox* inbox, ThreadMessage* message) {
  inbox->pushing.fetch_add(1);
  InboxPushResult result = inbox->closed.load() ? InboxPush_CLOSED : PushOpen(inbox, message);
  inbox->pushing.fetch_sub(1, std::memory_order_release);
  return result;
}

void InboxClose(Inbox* inbox) {
  inbox->closed.store(true);
  while (inbox->pushing.load() != 0)
    std::this_thread::yield();
}

bool InboxPopBegin(Inbox* inbox, ThreadMessage** message) {
  u32 p;
  if (!RTSeqRingPeekSingle(inbox->readPos, kInboxMask, CellSequence{inbox}, &p)) return false;
  *message = inbox->cells[p & kInboxMask].message;
  return true;
}

void InboxPopCommit(Inbox* inbox) {
  RTSeqRingAdvanceSingle(inbox->readPos, kInboxMask, CellSequence{inbox}, kInboxCapacity);
}

bool InboxPop(Inbox* inbox, ThreadMessage** message) {
  if (!InboxPopBegin(inbox, message)) return false;
  InboxPopCommit(inbox);
  return true;
}

bool InboxIsEmpty(Inbox* inbox) {
  u32 p;
  return !RTSeqRingPeekSingle(inbox->readPos, kInboxMask, CellSequence{inbox}, &p);
}

bool InboxIsFull(Inbox* inbox) {
  u32 p = inbox->writePos.load(std::memory_order_acquire);
  return RTSeqRingWriteState(CellSequence{inbox}, kInboxMask, p) < 0;
}

} // namespace zv
