// Thread messages: a block of bytes and handles that one thread sends to another's inbox
// (ThreadWrite and ThreadRead). The handles leave the sender's table and wait in the block in their
// detached form until the receiver adds them to its own.
#pragma once

#include "handle.h"

namespace zv {

struct SysThread;

// A message block, allocated from the receiver's allocator: this header, the carried handles, and
// the data at the first 16-byte boundary at or after the handles.
struct ThreadMessage {
  u32 dataLength;
  u32 handleCount;
};
static_assert(sizeof(ThreadMessage) == 8);

inline u64 ThreadMessageDataOffset(u64 handleCount) {
  return (sizeof(SysHandle) * handleCount + 23) & ~(u64)15;
}
inline SysHandle* ThreadMessageHandles(ThreadMessage* message) {
  return (SysHandle*)(message + 1);
}
inline u8* ThreadMessageData(ThreadMessage* message) {
  return (u8*)message + ThreadMessageDataOffset(message->handleCount);
}

// ThreadWrite: sends length bytes at data and the count handle ids listed at handleIds to the
// thread of handle. The sender keeps its handles unless the call succeeds.
i32 SysThreadWrite(SysThread* th, SysHandle* handle, u64 data, u64 length, u64 handleIds,
                   u64 count);
// ThreadRead: takes the calling thread's next message. lengthInOut and countInOut point to u32s
// that hold the capacities of the data buffer and the id array, and receive the message's sizes.
i32 SysThreadRead(SysThread* th, u64 data, u64 lengthInOut, u64 handleIds, u64 countInOut);
// Closes the inbox to senders, then frees every unread message, dropping the handles it carries.
void SysThreadInboxDrain(SysThread* th);

} // namespace zv
