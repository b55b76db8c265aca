// Thread messages: the block layout, a full inbox, small buffers, refused transfers, handles moving
// between tables, and messages to threads that have ended.
#include "peer_thread.h"

#include "inbox.h"
#include "objects/channel.h"
#include "thread_message.h"

#include <string.h>

using namespace zv;

namespace {

// Holds one ThreadRead outcome: the call's result, the byte and id counts it wrote back, and
// copies of what it delivered.
struct Received {
  i64 result;
  u32 length, count;
  std::string data;
  std::vector<u32> ids;
};

// Takes the calling thread's next message into buffers of the given capacities.
Received Receive(u32 capacity = 64, u32 idCapacity = 8) {
  // Fixed at 64 bytes and 8 ids, the most this helper supports; capacities go in through r.length
  // and r.count, which the call overwrites with what it took.
  char data[64] = {};
  u32 ids[8] = {};
  Received r = {};
  r.length = capacity;
  r.count = idCapacity;
  r.result = zv_syscall(0, ZVSysOp_ThreadRead, (u64)(uintptr_t)data, (u64)(uintptr_t)&r.length,
                        (u64)(uintptr_t)ids, (u64)(uintptr_t)&r.count, 0, 0);
  // Only the written-back counts are copied, so a refused read, which sets both to 0, leaves data
  // and ids empty.
  r.data.assign(data, r.length);
  r.ids.assign(ids, ids + r.count);
  return r;
}

// Send writes data and a handle list to the thread behind `to`; null data sends a length of 0.
struct MessageTest : KernelTest {
  i64 Send(u32 to, const char* data, std::vector<u32> ids = {}) {
    return Call(to, ZVSysOp_ThreadWrite, (u64)(uintptr_t)data, data ? strlen(data) : 0,
                (u64)(uintptr_t)ids.data(), ids.size());
  }
  // A channel with one handle holding both ends (rights include TRANSFER).
  u32 NewChannel() { return (u32)Call(0, ZVSysOp_ChannelCreate, 4, 2, 2, 0, 0); }
  // Puts a handle to another thread into the test thread's table with default thread rights, so
  // Send can address that thread.
  u32 HandleTo(SysThread* other) {
    return SysThreadHandleAdd(th, kSysThreadDefaultRights, &other->object)->handleId;
  }
  u32 Signals(SysThread* t) { return t->object.state.load(); }
};

// With 0, 1 and 2 handles the data starts at offsets 16, 32 and 64 from the block's start, as the
// table pins down.
TEST_F(MessageTest, DataFollowsTheHandlesAtA16ByteBoundary) {
  struct Case {
    u32 handles;
    u64 dataOffset;
  } cases[] = {{0, 16}, {1, 32}, {2, 64}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.handles);
    std::vector<u32> ids;
    std::vector<SysObject*> objects;
    for (u32 i = 0; i < c.handles; i++) {
      ids.push_back(NewChannel());
      objects.push_back(Get(ids.back())->object);
    }
    ASSERT_EQ(Send(ZVSysHandle_SELF_THREAD, "hello", ids), 0);
    EXPECT_EQ(Signals(th), SysThreadSignal_INBOX_ROOM | SysThreadSignal_MESSAGE);

    ThreadMessage* message;
    ASSERT_TRUE(InboxPopBegin(&th->inbox, &message));
    EXPECT_EQ(message->dataLength, 5u);
    EXPECT_EQ(message->handleCount, c.handles);
    EXPECT_EQ(ThreadMessageData(message) - (u8*)message, (i64)c.dataOffset);
    EXPECT_EQ(memcmp(ThreadMessageData(message), "hello", 5), 0);
    for (u32 i = 0; i < c.handles; i++) {
      SysHandle* carried = &ThreadMessageHandles(message)[i];
      // While queued, a carried handle has id 0 and keeps its rights and object; the receiver's
      // table assigns the id.
      EXPECT_EQ(carried->handleId, 0u);
      EXPECT_EQ(carried->rights, 0x631u);
      EXPECT_EQ(carried->object, objects[i]);
    }

    Received r = Receive();
    ASSERT_EQ(r.result, 0);
    EXPECT_EQ(r.data, "hello");
    ASSERT_EQ(r.ids.size(), c.handles);
    for (u32 i = 0; i < c.handles; i++) {
      EXPECT_EQ(Get(r.ids[i])->object, objects[i]);
      // After the read the object still has one handle: the handle moved rather than being copied.
      EXPECT_EQ(objects[i]->handleCount.load(), 1);
      Call(r.ids[i], ZVSysOp_HandleClose);
    }
    EXPECT_EQ(Signals(th), SysThreadSignal_INBOX_ROOM);
    // Once the only message is taken, MESSAGE clears and a further read reports AGAIN.
    EXPECT_EQ(Receive().result, ZVSysErr_AGAIN);
  }
}

// Sixty-four messages fill the inbox. The sixty-fifth send is refused with AGAIN, and its handle
// stays in the sender's table.
TEST_F(MessageTest, AFullInboxRefusesAndTheSenderKeepsItsHandles) {
  for (int i = 0; i < 64; i++)
    ASSERT_EQ(Send(ZVSysHandle_SELF_THREAD, "m"), 0) << i;
  u32 h = NewChannel();
  SysObject* object = Get(h)->object;
  EXPECT_EQ(Send(ZVSysHandle_SELF_THREAD, "last", {h}), ZVSysErr_AGAIN);
  EXPECT_EQ(Get(h)->object, object);
  EXPECT_EQ(object->handleCount.load(), 1);
  EXPECT_EQ(Signals(th) & SysThreadSignal_INBOX_ROOM, 0u);

  ASSERT_EQ(Receive().result, 0);
  EXPECT_EQ(Signals(th) & SysThreadSignal_INBOX_ROOM, (u32)SysThreadSignal_INBOX_ROOM);
  // One read frees one slot, and this send takes it again, clearing INBOX_ROOM a second time.
  EXPECT_EQ(Send(ZVSysHandle_SELF_THREAD, "last", {h}), 0);
  EXPECT_FALSE(SysThreadHandleIsValid(th, h));
  EXPECT_EQ(Signals(th) & SysThreadSignal_INBOX_ROOM, 0u); // that send filled it again
  // The 63 older "m" messages come out first, then "last" with its handle, so order is first in,
  // first out.
  for (int i = 0; i < 63; i++)
    ASSERT_EQ(Receive().data, "m");
  Received last = Receive();
  EXPECT_EQ(last.data, "last");
  ASSERT_EQ(last.ids.size(), 1u);
  EXPECT_EQ(Get(last.ids[0])->object, object);
}

// The same message is read three times: 4 bytes for 5 of data, or 0 id slots for 1 handle, each
// refuse. The message stays queued until both buffers fit.
TEST_F(MessageTest, TooSmallBuffersLeaveTheMessageQueued) {
  u32 h = NewChannel();
  ASSERT_EQ(Send(ZVSysHandle_SELF_THREAD, "hello", {h}), 0);
  struct Case {
    u32 capacity, idCapacity;
    i64 result;
  } cases[] = {{4, 1, ZVSysErr_BUFFER_TOO_SMALL}, {5, 0, ZVSysErr_BUFFER_TOO_SMALL}, {5, 1, 0}};
  for (const Case& c : cases) {
    Received r = Receive(c.capacity, c.idCapacity);
    EXPECT_EQ(r.result, c.result);
    if (c.result < 0) {
      EXPECT_EQ(r.length, 0u);
      EXPECT_EQ(r.count, 0u);
      EXPECT_EQ(Signals(th) & SysThreadSignal_MESSAGE, (u32)SysThreadSignal_MESSAGE);
    } else {
      EXPECT_EQ(r.data, "hello");
      EXPECT_EQ(r.count, 1u);
    }
  }
}

// A refused send moves nothing. One handle without TRANSFER refuses the whole list, no data means
// nothing to send, and a READ-only duplicate of the thread handle lacks the right to write.
TEST_F(MessageTest, ARefusedSendMovesNothing) {
  u32 movable = NewChannel(), fixed = NewChannel();
  Get(fixed)->rights &= ~(u32)ZVSysRight_TRANSFER;
  EXPECT_EQ(Send(ZVSysHandle_SELF_THREAD, "x", {movable, fixed}), ZVSysErr_INVALID);
  EXPECT_EQ(Send(ZVSysHandle_SELF_THREAD, nullptr), ZVSysErr_INVALID); // nothing to send
  i64 readOnly = Call(ZVSysHandle_SELF_THREAD, ZVSysOp_HandleDuplicate, ZVSysRight_READ, 0);
  ASSERT_GT(readOnly, 0);
  EXPECT_EQ(Send((u32)readOnly, "x", {movable}), ZVSysErr_ACCESS_DENIED);
  for (u32 h : {movable, fixed})
    EXPECT_EQ(Get(h)->object->handleCount.load(), 1);
  EXPECT_TRUE(InboxIsEmpty(&th->inbox));
  EXPECT_EQ(Signals(th) & SysThreadSignal_MESSAGE, 0u);
}

TEST_F(MessageTest, BadIdsInTheListStop) {
  u32 h = NewChannel();
  EXPECT_DEATH(Send(ZVSysHandle_SELF_THREAD, "x", {0x7F}), "Attempt to use invalid handle 127");
  // Listed twice: the second commit finds the id already removed by the first.
  EXPECT_DEATH(Send(ZVSysHandle_SELF_THREAD, "x", {h, h}), "Attempt to use invalid handle");
}

// After the send, both ids are gone from the sender's table and the peer's MESSAGE signal is up.
// Inside Run, Receive takes the peer's message, since the signal is clear afterwards.
TEST_F(MessageTest, HandlesMoveIntoTheReceiversTable) {
  PeerThread peer;
  u32 to = HandleTo(peer.th);
  u32 a = NewChannel(), b = NewChannel();
  SysObject* objects[2] = {Get(a)->object, Get(b)->object};
  ASSERT_EQ(Send(to, "xy", {a, b}), 0);
  EXPECT_FALSE(SysThreadHandleIsValid(th, a));
  EXPECT_FALSE(SysThreadHandleIsValid(th, b));
  EXPECT_EQ(Signals(peer.th) & SysThreadSignal_MESSAGE, (u32)SysThreadSignal_MESSAGE);
  peer.Run([&] {
    Received r = Receive();
    ASSERT_EQ(r.result, 0);
    EXPECT_EQ(r.data, "xy");
    ASSERT_EQ(r.ids.size(), 2u);
    for (int i = 0; i < 2; i++) {
      SysHandle* h = SysThreadHandleGet(peer.th, r.ids[i]);
      EXPECT_EQ(h->object, objects[i]);
      EXPECT_EQ(h->rights, 0x631u);
      EXPECT_EQ(objects[i]->handleCount.load(), 1);
    }
  });
  EXPECT_EQ(Signals(peer.th) & SysThreadSignal_MESSAGE, 0u);
}

// A send to an ended thread reports END. The write end it tried to carry still works, as a
// one-entry write and read through the channel shows.
TEST_F(MessageTest, ASendToAnEndedThreadIsRefusedAndTheSenderKeepsItsHandles) {
  PeerThread peer;
  u32 to = HandleTo(peer.th);
  peer.End();
  u32 read = 0;
  u32 write = (u32)Call(0, ZVSysOp_ChannelCreate, 4, 2, 2, (u64)(uintptr_t)&read, 0);
  EXPECT_EQ(Send(to, "bye", {write}), ZVSysErr_END);
  u32 entry = 9, out = 0;
  EXPECT_EQ(Call(write, ZVSysOp_ChannelWrite, (u64)(uintptr_t)&entry, 4, 1), 1);
  EXPECT_EQ(Call(read, ZVSysOp_ChannelRead, (u64)(uintptr_t)&out, 4, 1), 1);
  EXPECT_EQ(out, 9u);
}

// The extra retain keeps the channel's record readable after the peer's teardown closes the handle
// its unread message carried.
TEST_F(MessageTest, UnreadMessagesCloseWhatTheyCarryWhenTheReceiverEnds) {
  PeerThread peer;
  u32 to = HandleTo(peer.th);
  u32 h = NewChannel();
  SysChannel* channel = (SysChannel*)Get(h)->object;
  SysObjectRetain(&channel->object);
  ASSERT_EQ(Send(to, "unread", {h}), 0);
  EXPECT_EQ(channel->object.handleCount.load(), 1);
  peer.End();
  EXPECT_EQ(channel->object.handleCount.load(), 0);
  u32 entry = 1;
  // Dropping the last handle closed the channel, so a direct write reports END.
  EXPECT_EQ(ChannelWrite(&channel->ch, &entry), ZVSysErr_END); // closed with its last handle
  SysObjectRelease(&channel->object);
}

// A send that looked at the receiver while it was still running and pushes after its teardown
// drained the inbox: refused, or the message, and the handle to the receiver it carries, would
// keep the ended thread's record alive for ever.
TEST_F(MessageTest, ASendPastTheReceiversDrainIsRefusedAndTheSenderKeepsItsHandles) {
  // The retain lets the test read the receiver's reference count after End has torn it down.
  PeerThread peer;
  SysThread* receiver = peer.th;
  SysObjectRetain(&receiver->object);
  u32 to = HandleTo(receiver), carried = HandleTo(receiver), h = NewChannel();
  peer.End();
  // Restoring RUNNING makes the send pass the state check and reach the already drained inbox.
  receiver->state.store(SysThreadState_RUNNING); // as the sender saw it
  EXPECT_EQ(Send(to, "late", {carried, h}), ZVSysErr_END);
  receiver->state.store(SysThreadState_EXITED);
  EXPECT_TRUE(SysThreadHandleIsValid(th, carried));
  EXPECT_TRUE(SysThreadHandleIsValid(th, h));
  for (u32 id : {to, carried})
    Call(id, ZVSysOp_HandleClose);
  // A count of 1 means neither the refused message nor the carried handle kept the ended receiver
  // alive.
  EXPECT_EQ(receiver->object.refCount.load(), 1); // only the test's own
  SysObjectRelease(&receiver->object);
}

} // namespace
