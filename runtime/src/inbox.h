// A thread's inbox: a ring of 64 message pointers that any number of senders fill without a lock
// and only the owning thread empties. The owner closes it as it ends: from then on every push is
// refused, and every push that was accepted is in the ring when the close returns, so the owner's
// last drain leaves nothing behind.
#pragma once

#include "zv/base.h"

#include <atomic>

namespace zv {

struct ThreadMessage;

constexpr u32 kInboxCapacity = 64;

// A slot of the sequence-numbered ring (seq_ring.h): the sequence tells whose turn the cell is.
struct InboxCell {
  std::atomic<u32> sequence;
  ThreadMessage* message;
};

struct Inbox {
  std::atomic<u32> readPos;  // advanced only by the owning thread
  std::atomic<u32> writePos; // claimed by senders with compare-and-swap
  InboxCell cells[kInboxCapacity];
  std::atomic<u32> pushing; // senders between their look at closed and the end of their push
  std::atomic<bool> closed;
};

enum InboxPushResult {
  InboxPush_DONE,
  InboxPush_FULL,
  InboxPush_CLOSED,
};

void InboxInit(Inbox* inbox);
InboxPushResult InboxPush(Inbox* inbox, ThreadMessage* message);
// The owning thread only: refuses every later push and returns once the pushes under way are in
// the ring. A sender may be between its look and its push for as long as it is descheduled.
void InboxClose(Inbox* inbox);
// The owning thread only: takes the next message; false when none is waiting.
bool InboxPop(Inbox* inbox, ThreadMessage** message);
// The next message without taking it; InboxPopCommit then takes it.
bool InboxPopBegin(Inbox* inbox, ThreadMessage** message);
void InboxPopCommit(Inbox* inbox);
// One sequence number read without claiming anything: the answer may be stale when used.
bool InboxIsEmpty(Inbox* inbox);
bool InboxIsFull(Inbox* inbox);

} // namespace zv
