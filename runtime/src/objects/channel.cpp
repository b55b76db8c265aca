// Channels: the ring (slot protocol, growth gate, growth) and the channel calls (ChannelCreate,
// ChannelRead, ChannelWrite, ChannelDisableWrite).
#include "objects/channel.h"

#include "handle.h"
#include "rt_panic.h"
#include "seq_ring.h"
#include "syscall_table.h"
#include "thread.h"
#include "zv/err.h"

#include <string.h>

#include <thread>

namespace zv {

namespace {

constexpr u32 kMaxCapacity = 1u << 31;

// A slot's sequence word: plain storage in the ring's block, reached atomically.
struct SlotSequence {
  Channel* ring;
  std::atomic_ref<u32> operator()(u32 slot) const { return std::atomic_ref<u32>(ring->seq[slot]); }
};

u8* AlignLine(u8* p) {
  return (u8*)(((uintptr_t)p + kChannelLine - 1) & ~(uintptr_t)(kChannelLine - 1));
}

// The smallest power of two at or above n (n at most 2^31).
u32 RoundUpPow2(u32 n) {
  u32 p = 1;
  while (p < n)
    p <<= 1;
  return p;
}

// Every ring operation runs inside the gate, and growth waits until the gate is empty; the
// handshake (raise a flag, then read the other side's counter) needs sequentially consistent order.
// A ring that never grows has no gate: its shared counter would be the one line every reader and
// writer fights over.
void GateEnter(Channel* ring) {
  if (ring->r.neverGrows) return;
  for (;;) {
    while (ring->growing.load(std::memory_order_acquire))
      std::this_thread::yield();
    ring->inProgress.fetch_add(1, std::memory_order_seq_cst);
    if (!ring->growing.load(std::memory_order_seq_cst)) return;
    ring->inProgress.fetch_sub(1, std::memory_order_release);
  }
}

void GateLeave(Channel* ring) {
  if (!ring->r.neverGrows) ring->inProgress.fetch_sub(1, std::memory_order_release);
}

// A look at the ring's words inside the gate, so that growth cannot swap them underneath.
template <typename Look> auto InGate(Channel* ring, Look look) {
  GateEnter(ring);
  auto answer = look();
  GateLeave(ring);
  return answer;
}

bool WriteEnded(Channel* ring) {
  return ring->r.writeClosed.load(std::memory_order_acquire) ||
         ring->r.closed.load(std::memory_order_acquire);
}

// One entry through the ring protocol (seq_ring.h), inside the gate. False when the ring is full,
// or sealed: the tail is read with acquire so that WriteEnded then tells why.
bool StoreInGate(Channel* ring, const void* entry) {
  u32 p;
  if (!RTSeqRingClaimWrite(ring->w.tail, ring->w.mask, SlotSequence{ring}, &p,
                           std::memory_order_acquire))
    return false;
  u32 entrySize = ring->r.entrySize;
  memcpy(ring->entries + (u64)(p & ring->w.mask) * entrySize, entry, entrySize);
  RTSeqRingPublish(SlotSequence{ring}, ring->w.mask, p);
  return true;
}

// False when the ring is empty (or the next entry is not yet published).
bool TakeInGate(Channel* ring, void* destination) {
  u32 p;
  if (!RTSeqRingClaimRead(ring->r.head, ring->r.mask, SlotSequence{ring}, &p)) return false;
  u32 entrySize = ring->r.entrySize;
  u8* entry = ring->entries + (u64)(p & ring->r.mask) * entrySize;
  if (entry != destination) memcpy(destination, entry, entrySize);
  RTSeqRingRelease(SlotSequence{ring}, ring->r.mask, p, ring->r.capacity);
  return true;
}

// Entries [from, from + n) of the ring's positions and the flat array they go to or come from: the
// run wraps at most once, so it is one or two spans of slots.
template <typename Copy> void ForEachSpan(Channel* ring, u32 from, u32 n, Copy copy) {
  u32 slot = from & ring->r.mask, first = ring->r.capacity - slot;
  if (first > n) first = n;
  copy(ring->entries + (u64)slot * ring->r.entrySize, 0, first);
  if (first < n) copy(ring->entries, first, n - first);
}

// Up to `most` entries in one claim; the number stored, 0 when the ring is full or sealed.
u32 StoreRunInGate(Channel* ring, const u8* entries, u32 most) {
  u32 p, n = RTSeqRingClaimWriteRun(ring->w.tail, ring->w.mask, SlotSequence{ring}, most, &p,
                                    std::memory_order_acquire);
  if (n == 0) return 0;
  u32 entrySize = ring->r.entrySize;
  ForEachSpan(ring, p, n, [&](u8* slots, u32 at, u32 count) {
    memcpy(slots, entries + (u64)at * entrySize, (u64)count * entrySize);
  });
  for (u32 i = 0; i < n; i++)
    RTSeqRingPublish(SlotSequence{ring}, ring->w.mask, p + i);
  return n;
}

// Up to `most` entries in one claim; the number taken, 0 when the ring is empty.
u32 TakeRunInGate(Channel* ring, u8* destination, u32 most) {
  u32 p, n = RTSeqRingClaimReadRun(ring->r.head, ring->r.mask, SlotSequence{ring}, most, &p);
  if (n == 0) return 0;
  u32 entrySize = ring->r.entrySize;
  ForEachSpan(ring, p, n, [&](const u8* slots, u32 at, u32 count) {
    memcpy(destination + (u64)at * entrySize, slots, (u64)count * entrySize);
  });
  for (u32 i = 0; i < n; i++)
    RTSeqRingRelease(SlotSequence{ring}, ring->r.mask, p + i, ring->r.capacity);
  return n;
}

// A reader that found nothing to take, inside the gate: END only once writing is over and every
// claimed entry is read, as the seal of seq_ring.h decides, so that a batch claimed and not yet
// published when writing closes is read first. The sealed ring is closed for good, for every
// reader that finds it so, also one that races the reader whose seal it was.
bool ReadEnded(Channel* ring) {
  if (!ring->r.writeClosed.load(std::memory_order_acquire)) return false;
  if (RTSeqRingSealDrained(ring->w.tail, ring->r.head, ring->r.capacity))
    ring->r.closed.store(1, std::memory_order_release);
  return ring->r.closed.load(std::memory_order_acquire);
}

// Lays out a block of at least capacity x (entrySize + 4) + 256 bytes: sequences, then entries,
// each on a 128-byte boundary. Fills the sequences with their slot numbers.
void Layout(void* block, u32 capacity, u32** seq, u8** entries) {
  *seq = (u32*)AlignLine((u8*)block);
  *entries = AlignLine((u8*)(*seq + capacity));
  for (u32 i = 0; i < capacity; i++)
    (*seq)[i] = i;
}

// Storage for a ring of capacity entries: NO_MEM when the size does not fit.
void* AllocStorage(const ZVMemAllocator* ma, u32 capacity, u32 entrySize) {
  u64 perSlot = (u64)entrySize + sizeof(u32), size;
  if (ZVCheckOverflowMul(perSlot, (u64)capacity, &size) || size > U64_MAX - 2 * kChannelLine)
    return nullptr;
  return ZVMemAlloc(ma, size + 2 * kChannelLine, 0);
}

// A guest array of entries of another size than the channel's is a broken contract.
void ExpectEntrySize(GuestValue entries, u32 entrySize) {
  u64 elemSize = GuestValueElemSize(entries);
  if (elemSize != entrySize)
    RT_PANIC("Expect assertion failed: %u == %u (%s)", (u32)elemSize, entrySize,
             kSysChannelEntrySizeCheck);
}

SysChannel* ChannelOf(SysHandle* handle) {
  SysObject* object = handle->object;
  ZVExpect(object->type == SysObjectType_SysChannel);
  return (SysChannel*)object;
}

} // namespace

i32 ChannelInit(Channel* ring, const ZVMemAllocator* ma, u32 entrySize, u32 capacity) {
  if (entrySize == 0) return ZVSysErr_INVALID;
  if (capacity > kMaxCapacity) return ZVSysErr_NO_MEM;
  // A one-slot ring cannot tell a full slot from the one a lap later, so two is the least.
  capacity = capacity < 2 ? 2 : RoundUpPow2(capacity);
  void* block = AllocStorage(ma, capacity, entrySize);
  if (!block) return ZVSysErr_NO_MEM;
  ring->ma = ma;
  ring->block = block;
  Layout(block, capacity, &ring->seq, &ring->entries);
  ring->r.head.store(0);
  ring->r.capacity = ring->w.capacity = capacity;
  ring->r.mask = ring->w.mask = capacity - 1;
  ring->r.entrySize = entrySize;
  ring->r.writeClosed.store(0);
  ring->r.closed.store(0);
  ring->r.neverGrows = 0;
  ring->w.tail.store(0);
  ring->growing.store(0);
  ring->inProgress.store(0);
  return 0;
}

i32 ChannelWrite(Channel* ring, const void* entry) {
  if (WriteEnded(ring)) return ZVSysErr_END;
  GateEnter(ring);
  bool stored = StoreInGate(ring, entry);
  GateLeave(ring);
  if (stored) return 1;
  return WriteEnded(ring) ? ZVSysErr_END : 0;
}

u32 ChannelWriteMany(Channel* ring, const u8* entries, u32 count, bool* ended) {
  u32 entrySize = ring->r.entrySize, n = 0;
  *ended = false;
  GateEnter(ring);
  while (n < count && !(*ended = WriteEnded(ring))) {
    u32 stored = StoreRunInGate(ring, entries + (u64)n * entrySize, count - n);
    if (stored == 0) break;
    n += stored;
  }
  GateLeave(ring);
  // Full, or closed while it was found full.
  if (n < count && !*ended) *ended = WriteEnded(ring);
  return n;
}

i32 ChannelWriteGrow(Channel* ring, const void* entry) {
  for (;;) {
    i32 r = ChannelWrite(ring, entry);
    if (r != 0) return r;
    ZVMutexGuard lock(&ring->growLock);
    if (WriteEnded(ring)) return ZVSysErr_END;
    // Another writer may have grown the ring while this one waited for the lock.
    r = ChannelWrite(ring, entry);
    if (r != 0) return r;
    if (i32 g = ChannelGrowLocked(ring)) return g;
  }
}

i32 ChannelGrowLocked(Channel* ring) {
  if (WriteEnded(ring)) return ZVSysErr_END;
  ring->growing.store(1, std::memory_order_seq_cst);
  while (ring->inProgress.load(std::memory_order_seq_cst) != 0)
    std::this_thread::yield();
  // A reader may have sealed the ring meanwhile: its tail is no longer a count of entries.
  if (WriteEnded(ring)) {
    ring->growing.store(0, std::memory_order_release);
    return ZVSysErr_END;
  }

  u32 oldCapacity = ring->w.capacity, capacity = oldCapacity * 2, entrySize = ring->r.entrySize;
  void* block = capacity == 0 ? nullptr : AllocStorage(ring->ma, capacity, entrySize);
  if (!block) {
    ring->growing.store(0, std::memory_order_release);
    return ZVSysErr_NO_MEM;
  }
  u32* seq;
  u8* entries;
  Layout(block, capacity, &seq, &entries);
  u32 head = ring->r.head.load(std::memory_order_relaxed);
  u32 live = ring->w.tail.load(std::memory_order_relaxed) - head;
  for (u32 i = 0; i < live; i++) {
    u32 from = (head + i) & ring->w.mask;
    memcpy(entries + (u64)i * entrySize, ring->entries + (u64)from * entrySize, entrySize);
    seq[i] = i + 1;
  }
  void* old = ring->block;
  ring->block = block;
  ring->seq = seq;
  ring->entries = entries;
  ring->r.capacity = ring->w.capacity = capacity;
  ring->r.mask = ring->w.mask = capacity - 1;
  ring->r.head.store(0, std::memory_order_relaxed);
  ring->w.tail.store(live, std::memory_order_relaxed);
  ZVMemFree(ring->ma, old);
  ring->growing.store(0, std::memory_order_release);
  return 0;
}

i32 ChannelReadGuest(Channel* ring, void* destination) {
  if (ring->r.closed.load(std::memory_order_acquire)) return ZVSysErr_END;
  GateEnter(ring);
  bool taken = TakeInGate(ring, destination);
  bool ended = !taken && ReadEnded(ring);
  GateLeave(ring);
  if (taken) return 1;
  return ended ? ZVSysErr_END : 0;
}

i64 ChannelReadGuestMany(Channel* ring, SysObject* object, u32 signals, u8* destination, u32 count,
                         bool* ended) {
  u32 entrySize = ring->r.entrySize, n = 0;
  *ended = false;
  GateEnter(ring);
  while (n < count && !(*ended = ring->r.closed.load(std::memory_order_acquire))) {
    u32 taken = TakeRunInGate(ring, destination + (u64)n * entrySize, count - n);
    if (taken == 0) {
      *ended = ReadEnded(ring);
      break;
    }
    n += taken;
  }
  GateLeave(ring);
  if (!*ended) return n;
  SysObjectUpdateState(object, signals, 0, 0);
  return n ? (i64)n : (i64)ZVSysErr_END;
}

bool ChannelIsProbablyEmpty(Channel* ring) {
  return InGate(ring, [ring] {
    u32 p = ring->r.head.load(std::memory_order_relaxed);
    return RTSeqRingReadState(SlotSequence{ring}, ring->r.mask, p) < 0;
  });
}

bool ChannelIsProbablyFull(Channel* ring) {
  return InGate(ring, [ring] {
    u32 p = ring->w.tail.load(std::memory_order_relaxed);
    return RTSeqRingWriteState(SlotSequence{ring}, ring->w.mask, p) < 0;
  });
}

u32 ChannelCapacity(Channel* ring) {
  return InGate(ring, [ring] { return ring->w.capacity; });
}

void ChannelCloseWrite(Channel* ring) {
  ring->r.writeClosed.store(1, std::memory_order_release);
}

void ChannelClose(Channel* ring) {
  ring->r.writeClosed.store(1, std::memory_order_release);
  ring->r.closed.store(1, std::memory_order_release);
}

void ChannelFree(Channel* ring) {
  if (ring->ma) ZVMemFree(ring->ma, ring->block);
  ring->block = nullptr;
  ring->seq = nullptr;
  ring->entries = nullptr;
}

i64 SysChannelCreate(SysThread* th, u32 entrySize, u32 capacity, u32 maxCapacity, u32* secondHandle,
                     u32 flags) {
  SysChannel* channel = (SysChannel*)SysObjectAlloc1(SysObjectType_SysChannel, sizeof(SysChannel));
  if (!channel) return ZVSysErr_NO_MEM;
  SysObject* object = &channel->object;
  if (capacity < 3) capacity = 2;
  u32 limit = capacity > maxCapacity ? capacity : maxCapacity;
  i32 r = limit > kMaxCapacity ? ZVSysErr_NO_MEM
                               : ChannelInit(&channel->ch, &gZVMemGPA, entrySize, capacity);
  if (r < 0) {
    SysObjectRelease(object);
    return r;
  }
  channel->mode = flags | (secondHandle ? 0 : SysChannelMode_ONE_HANDLE);
  u32 maximum = RoundUpPow2(limit);
  channel->maxCapacity = channel->ch.w.capacity > maximum ? channel->ch.w.capacity : maximum;
  // Only a call that starts below the maximum grows the ring.
  channel->ch.r.neverGrows = channel->ch.w.capacity >= channel->maxCapacity;
  object->state.store(SysChannelSignal_WRITABLE);

  // The ends: the channel's default rights with WRITE or READ.
  u32 writeRights = kSysChannelType.defaultRights | ZVSysRight_WRITE;
  u32 readRights = kSysChannelType.defaultRights | ZVSysRight_READ;
  u32 firstRights;
  if (!secondHandle) {
    firstRights = writeRights | readRights;
    if (flags & (SysChannelMode_MANY_WRITERS | SysChannelMode_MANY_READERS))
      firstRights |= ZVSysRight_DUPLICATE;
  } else {
    firstRights = writeRights | ((flags & SysChannelMode_MANY_WRITERS) ? ZVSysRight_DUPLICATE : 0);
    if (flags & SysChannelMode_MANY_READERS) readRights |= ZVSysRight_DUPLICATE;
  }
  SysHandle* first = SysThreadHandleAdd(th, firstRights, object);
  if (first && secondHandle) {
    SysHandle* second = SysThreadHandleAdd(th, readRights, object);
    if (second) {
      *secondHandle = second->handleId;
    } else {
      SysThreadHandleUndoAdd(th, first);
      first = nullptr;
    }
  }
  i64 result = first ? (i64)first->handleId : (i64)ZVSysErr_NO_MEM;
  SysObjectRelease(object); // the handles hold the object from here on
  return result;
}

i64 SysChannelRead(SysThread*, SysHandle* handle, GuestValue destination) {
  SysChannel* channel = ChannelOf(handle);
  Channel* ring = &channel->ch;
  ExpectEntrySize(destination, ring->r.entrySize);
  u32 count = (u32)GuestValueCount(destination);
  if (count == 0) return 0;
  bool ended;
  i64 n = ChannelReadGuestMany(ring, &channel->object, SysChannelSignal_READABLE,
                               GuestValuePtr<u8>(destination), count, &ended);
  if (ended) return n;
  bool nowEmpty = n < count || ChannelIsProbablyEmpty(ring);
  u32 clear =
      nowEmpty && !(channel->mode & SysChannelMode_MANY_READERS) ? SysChannelSignal_READABLE : 0;
  u32 set = n > 0 ? SysChannelSignal_WRITABLE : 0;
  if (clear | set) SysObjectUpdateSignals(&channel->object, clear, set);
  // A writer may have stored an entry and found the bit still set just before this clear: look
  // again, so that an entry is never left waiting without its signal.
  if (clear && !ChannelIsProbablyEmpty(ring))
    SysObjectUpdateState(&channel->object, 0, SysChannelSignal_READABLE, 0);
  return n;
}

i64 SysChannelWrite(SysThread*, SysHandle* handle, GuestValue source) {
  SysChannel* channel = ChannelOf(handle);
  Channel* ring = &channel->ch;
  u32 entrySize = ring->r.entrySize;
  ExpectEntrySize(source, entrySize);
  u32 count = (u32)GuestValueCount(source);
  const u8* entries = GuestValuePtr<const u8>(source);
  // The maximum is checked when the call starts: one call may grow the ring past it.
  bool fixed = ChannelCapacity(ring) >= channel->maxCapacity;
  if (!fixed && count == 0) return 0;
  bool ended = false, full = false;
  i32 error = 0;
  u32 written = ChannelWriteMany(ring, entries, count, &ended);
  if (fixed) {
    full = written < count && !ended;
  } else {
    // The entry that did not fit grows the ring; the rest follow in one pass again.
    while (written < count && !ended && !error) {
      i32 r = ChannelWriteGrow(ring, entries + (u64)written * entrySize);
      if (r == 1) {
        written++;
        written +=
            ChannelWriteMany(ring, entries + (u64)written * entrySize, count - written, &ended);
      } else if (r == ZVSysErr_END) {
        ended = true;
      } else {
        error = r;
      }
    }
  }
  if (fixed && !ended && !full) full = ChannelIsProbablyFull(ring);
  u32 clear = ended || (full && !(channel->mode & SysChannelMode_MANY_WRITERS))
                  ? SysChannelSignal_WRITABLE
                  : 0;
  u32 set = written > 0 ? SysChannelSignal_READABLE : 0;
  if (clear | set) SysObjectUpdateSignals(&channel->object, clear, set);
  // Likewise a reader may have made room and found the bit still set just before this clear.
  if (clear && !ended && !ChannelIsProbablyFull(ring))
    SysObjectUpdateState(&channel->object, 0, SysChannelSignal_WRITABLE, 0);
  if (error) return error;
  if (ended && written == 0) return ZVSysErr_END;
  return written;
}

i32 SysChannelDisableWrite(SysThread*, SysHandle* handle) {
  SysChannel* channel = ChannelOf(handle);
  // Writers then get END, and readers take what is left and then END, as after the last close.
  ChannelCloseWrite(&channel->ch);
  SysObjectUpdateState(&channel->object, SysChannelSignal_WRITABLE, SysChannelSignal_WRITE_DISABLED,
                       0);
  return 0;
}

extern const SysObjectTypeInfo kSysChannelType = {
    .close = [](SysObject* object) -> i64 { return SysChannelClose((SysChannel*)object); },
    .free =
        [](SysObject* object) {
          SysChannelFree((SysChannel*)object);
          return true;
        },
    .defaultRights = ZVSysRight_TRANSFER | ZVSysRight_OBSERVE | ZVSysRight_RESERVED,
    .observable = true,
};

i64 SysChannelClose(SysChannel* channel) {
  ChannelClose(&channel->ch);
  return 0;
}

void SysChannelFree(SysChannel* channel) {
  ChannelFree(&channel->ch);
}

} // namespace zv
