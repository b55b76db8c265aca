// Thread messages: sending (ThreadWrite), receiving (ThreadRead) and draining an inbox, with the
// thread signals 4 (inbox has room) and 8 (message waiting).
#include "thread_message.h"

#include "guest_value.h"
#include "syscall_table.h"
#include "thread.h"
#include "zv/err.h"
#include "zv/mem.h"

#include <string.h>

namespace zv {

namespace {

void DropCarried(ThreadMessage* message, u32 from) {
  SysHandle* carried = ThreadMessageHandles(message);
  for (u32 i = from; i < message->handleCount; i++)
    SysHandleSystemDrop(&carried[i]);
}

// A sender that filled the inbox or found it full clears "room"; the receiver sets it again after
// every message it takes. The clear may land just after such a set, or after a receiver found the
// bit still set and left it, so look once more.
void ClearRoom(SysThread* receiver) {
  SysObjectUpdateSignals(&receiver->object, SysThreadSignal_INBOX_ROOM, 0);
  if (!InboxIsFull(&receiver->inbox))
    SysObjectUpdateState(&receiver->object, 0, SysThreadSignal_INBOX_ROOM, 0);
}

i32 Send(SysThread* th, SysThread* receiver, u64 data, u64 length, u64 handleIds, u64 count) {
  if (length == 0 && count == 0) return ZVSysErr_INVALID;
  // An ended thread reads nothing more: the message would be lost and its handles stranded.
  if (receiver->state.load() == SysThreadState_EXITED) return ZVSysErr_END;
  if (length > U32_MAX || count > U32_MAX) return ZVSysErr_NO_MEM;
  ThreadMessage* message =
      (ThreadMessage*)ZVMemAlloc(receiver->ma, ThreadMessageDataOffset(count) + length, 0);
  if (!message) return ZVSysErr_NO_MEM;
  message->dataLength = (u32)length;
  message->handleCount = (u32)count;

  const u32* ids = GuestPtr<const u32>(handleIds);
  SysHandle* carried = ThreadMessageHandles(message);
  u32 begun = 0;
  i32 result = 0;
  for (; begun < count; begun++) {
    result =
        SysHandleTransferToSystemBegin(SysThreadHandleGet(th, ids[begun]), th, &carried[begun]);
    if (result < 0) break;
  }
  if (result == 0) {
    if (length) memcpy(ThreadMessageData(message), GuestPtr<const u8>(data), length);
    // The receiver may have ended since the look above; its closed inbox refuses the message.
    InboxPushResult pushed = InboxPush(&receiver->inbox, message);
    if (pushed == InboxPush_FULL) result = ZVSysErr_AGAIN;
    if (pushed == InboxPush_CLOSED) result = ZVSysErr_END;
  }
  if (result < 0) {
    for (u32 i = 0; i < begun; i++)
      SysHandleTransferToSystemAbort(&carried[i]);
    ZVMemFree(receiver->ma, message);
    if (result == ZVSysErr_AGAIN) ClearRoom(receiver);
    return result;
  }
  // The receiver may already have taken (and freed) the message: only the ids are used from here.
  for (u32 i = 0; i < count; i++)
    SysHandleTransferToSystemCommit(SysThreadHandleGet(th, ids[i]), th);
  SysObjectUpdateSignals(&receiver->object, 0, SysThreadSignal_MESSAGE);
  if (InboxIsFull(&receiver->inbox)) ClearRoom(receiver);
  return 0;
}

} // namespace

i32 SysThreadWrite(SysThread* th, SysHandle* handle, u64 data, u64 length, u64 handleIds,
                   u64 count) {
  SysObject* object = handle->object;
  ZVExpect(object->type == SysObjectType_SysThread);
  // The handle may be among those sent: once its transfer is committed, the receiver can take
  // the message, close the handle and end before this call is done with it.
  SysObjectRetain(object);
  i32 result = Send(th, (SysThread*)object, data, length, handleIds, count);
  SysObjectRelease(object);
  return result;
}

i32 SysThreadRead(SysThread* th, u64 data, u64 lengthInOut, u64 handleIds, u64 countInOut) {
  u32* length = GuestPtr<u32>(lengthInOut);
  u32* count = GuestPtr<u32>(countInOut);
  u32 capacity = *length, idCapacity = *count;
  *length = 0;
  *count = 0;
  SysObjectUpdateSignals(&th->object, SysThreadSignal_MESSAGE, 0);
  ThreadMessage* message;
  if (!InboxPopBegin(&th->inbox, &message)) return ZVSysErr_AGAIN;
  u32 n = message->handleCount, dataLength = message->dataLength;
  if (idCapacity < n || capacity < dataLength) {
    SysObjectUpdateState(&th->object, 0, SysThreadSignal_MESSAGE, 0);
    return ZVSysErr_BUFFER_TOO_SMALL;
  }
  *length = dataLength;
  *count = n;
  if (dataLength) memcpy(GuestPtr<u8>(data), ThreadMessageData(message), dataLength);
  InboxPopCommit(&th->inbox);
  // "Room" is set after every message taken, not only when the inbox was full: a send that filled
  // it just before the commit cleared the bit and may have looked before the room was made.
  u32 set =
      SysThreadSignal_INBOX_ROOM | (InboxIsEmpty(&th->inbox) ? 0 : (u32)SysThreadSignal_MESSAGE);
  SysObjectUpdateSignals(&th->object, 0, set);

  u32* ids = GuestPtr<u32>(handleIds);
  SysHandle* carried = ThreadMessageHandles(message);
  i32 result = 0;
  for (u32 i = 0; i < n; i++) {
    i32 id = SysHandleTransferFromSystem(&carried[i], th);
    if (id < 0) {
      // This one and those after it are dropped; their ids read as invalid.
      for (u32 k = i; k < n; k++)
        ids[k] = ZVSysHandle_INVALID;
      DropCarried(message, i);
      result = id;
      break;
    }
    ids[i] = (u32)id;
  }
  ZVMemFree(th->ma, message);
  return result;
}

void SysThreadInboxDrain(SysThread* th) {
  InboxClose(&th->inbox);
  ThreadMessage* message;
  while (InboxPop(&th->inbox, &message)) {
    DropCarried(message, 0);
    ZVMemFree(th->ma, message);
  }
}

} // namespace zv
