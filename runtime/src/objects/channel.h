// Channels: bounded queues of fixed-size entries that any threads write and read without a lock on
// the common path. The ring is a sequence-numbered bounded queue (each slot's number says whether
// it is free or full) that grows by doubling, up to a maximum fixed at creation.
#pragma once

#include "guest_value.h"
#include "objects/object.h"
#include "zv/mem.h"
#include "zv/mutex.h"

#include <atomic>

namespace zv {

constexpr u32 SysChannelMode_ONE_HANDLE = 1;   // one handle holds both ends
constexpr u32 SysChannelMode_MANY_WRITERS = 2; // the write end may be duplicated
constexpr u32 SysChannelMode_MANY_READERS = 4; // the read end may be duplicated

// The condition a read or write of entries of another size than the channel's stops on.
constexpr char kSysChannelEntrySizeCheck[] = "elemSize == entrySize";

constexpr u32 SysChannelSignal_READABLE = 1;
constexpr u32 SysChannelSignal_WRITABLE = 2;
constexpr u32 SysChannelSignal_WRITE_DISABLED = 4;

// Readers and writers each own a 128-byte line, so that head and tail never share a cache line.
constexpr u32 kChannelLine = 128;

struct ChannelReadSide {
  std::atomic<u32> head; // next position to read
  u32 capacity;
  u32 mask;
  u32 entrySize;
  std::atomic<u8> writeClosed;
  std::atomic<u8> closed;
  u8 neverGrows; // set before the ring is shared when it can never grow: no growth gate is needed
};

struct ChannelWriteSide {
  std::atomic<u32> tail; // next position to write
  u32 capacity;
  u32 mask;
};

// The slots follow the sequence-numbered ring protocol of seq_ring.h: positions and sequence
// numbers wrap and are compared by their signed 32-bit difference. Capacity, masks and storage
// change only during growth, which no ring operation overlaps.
struct Channel {
  ChannelReadSide r;
  u8 readPad[kChannelLine - sizeof(ChannelReadSide)];
  ChannelWriteSide w;
  u8 writePad[kChannelLine - sizeof(ChannelWriteSide)];
  const ZVMemAllocator* ma;
  void* block;
  u32* seq;    // one per slot, on a 128-byte boundary in the block
  u8* entries; // capacity x entrySize, on the next 128-byte boundary
  ZVMutex growLock;
  std::atomic<u8> growing;
  std::atomic<u32> inProgress; // ring operations inside the growth gate
};

struct SysChannel {
  SysObject object;
  u32 mode;
  u32 maxCapacity;
  u8 pad[kChannelLine - (sizeof(SysObject) + 2 * sizeof(u32)) % kChannelLine];
  Channel ch; // 128 bytes into the object
};
static_assert(offsetof(Channel, w) == kChannelLine && offsetof(Channel, ma) == 2 * kChannelLine);
static_assert(offsetof(SysChannel, ch) == kChannelLine);

i32 ChannelInit(Channel* ring, const ZVMemAllocator* ma, u32 entrySize, u32 capacity);
// 1 stored, 0 full, END closed.
i32 ChannelWrite(Channel* ring, const void* entry);
// Stores up to count entries one after the other in one pass through the growth gate, stopping
// when the ring is full or closed (*ended). Returns the number stored.
u32 ChannelWriteMany(Channel* ring, const u8* entries, u32 count, bool* ended);
// 1 stored, END closed, NO_MEM when the ring cannot grow.
i32 ChannelWriteGrow(Channel* ring, const void* entry);
// Doubles the ring; the caller holds the grow lock. 0, END or NO_MEM.
i32 ChannelGrowLocked(Channel* ring);
// 1 taken, 0 empty, END when the ring is closed, or write closed and drained: a write still on
// its way into the ring is read first.
i32 ChannelReadGuest(Channel* ring, void* destination);
// Reads up to count entries one after the other in one pass through the growth gate; at END
// clears signals on object, sets *ended and returns the number read, or END when none.
i64 ChannelReadGuestMany(Channel* ring, SysObject* object, u32 signals, u8* destination, u32 count,
                         bool* ended);
// One sequence number read without claiming anything: the answer may be stale when used.
bool ChannelIsProbablyEmpty(Channel* ring);
bool ChannelIsProbablyFull(Channel* ring);
u32 ChannelCapacity(Channel* ring);
// Writers get END from now on; readers take what is left, writes still on their way included,
// then END.
void ChannelCloseWrite(Channel* ring);
// Every operation gets END from now on.
void ChannelClose(Channel* ring);
void ChannelFree(Channel* ring);

// ChannelCreate, ChannelRead, ChannelWrite, ChannelDisableWrite and the object's close and free
// hooks.
i64 SysChannelCreate(SysThread* th, u32 entrySize, u32 capacity, u32 maxCapacity, u32* secondHandle,
                     u32 flags);
i64 SysChannelRead(SysThread* th, SysHandle* handle, GuestValue destination);
i64 SysChannelWrite(SysThread* th, SysHandle* handle, GuestValue source);
i32 SysChannelDisableWrite(SysThread* th, SysHandle* handle);
i64 SysChannelClose(SysChannel* channel);
void SysChannelFree(SysChannel* channel);

} // namespace zv
