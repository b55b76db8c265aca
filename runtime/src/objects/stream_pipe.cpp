// Pipe pairs: two stream ends over two fixed-capacity buffers, one per direction.
#include "objects/stream.h"

#include "handle.h"
#include "io+posix.h"
#include "rt_panic.h"
#include "thread.h"
#include "zv/array.h"
#include "zv/err.h"
#include "zv/mem.h"
#include "zv/mutex.h"

#include <string.h>

namespace zv {

struct SysPipePair {
  ZVMutex lock;          // guards everything below
  ZVAnyArray buffers[2]; // buffer i: the bytes end i has yet to read
  u64 capacity;
  u32 refs; // ends not yet freed
  u8 closed[2];
  SysStream* ends[2]; // cleared when that end is freed
  // Serialises refreshes, so that the signals computed last are the ones applied last.
  ZVMutex refreshLock;
};

namespace {

constexpr u32 kAllSignals = 31;

SysPipePair* PairOf(SysStream* stream) {
  ZVExpectNotNull(stream->pipe.pipe);
  return stream->pipe.pipe;
}

void FreePair(SysPipePair* pair) {
  for (ZVAnyArray& buffer : pair->buffers)
    ZVAnyArrayFree(&buffer, 1, &gZVMemGPA);
  ZVMemFree(&gZVMemGPA, pair);
}

// Under the pair lock.
u32 EndSignals(const SysPipePair* pair, u32 i) {
  bool closed = pair->closed[i], peerClosed = pair->closed[1 - i];
  bool hasData = pair->buffers[i].len > 0;
  if (closed && peerClosed)
    return ZVSysStreamSignal_WRITE_CLOSED | ZVSysStreamSignal_READ_CLOSED |
           ZVSysStreamSignal_CLOSED;
  if (closed) return ZVSysStreamSignal_CLOSED;
  if (peerClosed)
    return (hasData ? (u32)ZVSysStreamSignal_READABLE : 0u) | ZVSysStreamSignal_WRITE_CLOSED |
           ZVSysStreamSignal_READ_CLOSED;
  return (hasData ? (u32)ZVSysStreamSignal_READABLE : 0u) |
         (pair->buffers[1 - i].len < pair->capacity ? (u32)ZVSysStreamSignal_WRITABLE : 0u);
}

// An end whose last reference is already gone is being freed: its free hook waits for the pair
// lock to clear its pointer, so it must not be retained again.
bool RetainIfAlive(SysObject* object) {
  i32 refs = object->refCount.load();
  while (refs > 0) {
    if (object->refCount.compare_exchange_weak(refs, refs + 1)) return true;
  }
  return false;
}

void InitEnd(SysHandle* handle, SysPipePair* pair, u8 end) {
  SysStream* stream = SysStreamOf(handle->object);
  stream->kind = SysStreamKind_PIPE;
  stream->fd = -1;
  stream->pipe = SysStreamPipeLink{pair, end};
  pair->ends[end] = stream;
}

} // namespace

void SysPipePairRefreshSignals(SysPipePair* pair) {
  SysStream* ends[2] = {};
  u32 signals[2];
  {
    ZVMutexGuard refresh(&pair->refreshLock);
    {
      ZVMutexGuard lock(&pair->lock);
      for (u32 i = 0; i < 2; i++) {
        signals[i] = EndSignals(pair, i);
        if (pair->ends[i] && RetainIfAlive(&pair->ends[i]->object)) ends[i] = pair->ends[i];
      }
    }
    for (u32 i = 0; i < 2; i++) {
      if (ends[i]) SysObjectUpdateState(&ends[i]->object, kAllSignals ^ signals[i], signals[i], 0);
    }
  }
  // Last, outside both locks: an end freed here takes the pair lock in its free hook, and may
  // free the pair with both locks.
  for (SysStream* end : ends) {
    if (end) SysObjectRelease(&end->object);
  }
}

i32 SysStreamCreatePipePair(SysThread* thread, u32 capacity, u64 flags, SysHandle* ends[2]) {
  if (flags != 0) return ZVSysErr_NOT_SUPPORTED;
  SysPipePair* pair = (SysPipePair*)ZVMemAllocz(&gZVMemGPA, sizeof(SysPipePair));
  if (!pair) return ZVSysErr_NO_MEM;
  pair->capacity = capacity ? capacity : kSysPipeDefaultCapacity;
  // Reserved once, so that writes never allocate.
  for (ZVAnyArray& buffer : pair->buffers) {
    if (!ZVAnyArrayReserveExact(&buffer, 1, &gZVMemGPA, pair->capacity)) {
      FreePair(pair);
      return ZVSysErr_NO_MEM;
    }
  }
  SysHandle* end0 =
      SysThreadHandleAddObject1(thread, SysObjectType_SysStream, sizeof(SysStream), 0);
  if (!end0) {
    FreePair(pair);
    return ZVSysErr_NO_MEM;
  }
  InitEnd(end0, pair, 0);
  pair->refs = 1;
  SysHandle* end1 =
      SysThreadHandleAddObject1(thread, SysObjectType_SysStream, sizeof(SysStream), 0);
  if (!end1) {
    SysThreadHandleUndoAdd(thread, end0); // frees the pair through end 0's free hook
    return ZVSysErr_NO_MEM;
  }
  InitEnd(end1, pair, 1);
  pair->refs = 2;
  SysPipePairRefreshSignals(pair);
  ends[0] = end0;
  ends[1] = end1;
  return 0;
}

i64 SysStreamReadPipe(SysThread*, SysStream* stream, const ZVSysIoVec* iovecs, i64 count,
                      u32 flags) {
  if (flags & ZVSysStreamFlag_SYNC) return ZVSysErr_NOT_SUPPORTED;
  SysPipePair* pair = PairOf(stream);
  u32 i = stream->pipe.end;
  u64 copied = 0;
  {
    ZVMutexGuard lock(&pair->lock);
    if (pair->closed[i]) return ZVSysErr_CANCELED;
    ZVAnyArray* buffer = &pair->buffers[i];
    if (buffer->len == 0) return pair->closed[1 - i] ? 0 : ZVSysErr_AGAIN;
    for (i64 k = 0; k < count && copied < buffer->len; k++) {
      u64 take = buffer->len - copied;
      if (iovecs[k].len < take) take = iovecs[k].len;
      if (take) memcpy(GuestPtr<u8>(iovecs[k].ptr), (const u8*)buffer->ptr + copied, take);
      copied += take;
    }
    if (copied) ZVAnyArrayRemove(buffer, 1, 0, copied);
    stream->read.fetch_add(copied);
  }
  SysPipePairRefreshSignals(pair);
  return (i64)copied;
}

i64 SysStreamWritePipe(SysThread*, SysStream* stream, const ZVSysIoVec* iovecs, i64 count,
                       u32 flags) {
  bool whole = flags & ZVSysStreamFlag_SYNC;
  u64 total = 0;
  if (whole && count > 0) {
    total = IoPosixIovecTotalSize(iovecs, count);
    if (total == U64_MAX) return ZVSysErr_NO_MEM;
  }
  SysPipePair* pair = PairOf(stream);
  u32 i = stream->pipe.end;
  u64 appended = 0;
  {
    ZVMutexGuard lock(&pair->lock);
    if (pair->closed[0] || pair->closed[1]) return ZVSysErr_CANCELED;
    ZVAnyArray* buffer = &pair->buffers[1 - i];
    u64 room = pair->capacity - buffer->len;
    if ((whole && total > room) || count <= 0 || room == 0) return ZVSysErr_AGAIN;
    u8* at = (u8*)buffer->ptr + buffer->len;
    for (i64 k = 0; k < count && appended < room; k++) {
      u64 take = room - appended;
      if (iovecs[k].len < take) take = iovecs[k].len;
      if (take) memcpy(at + appended, GuestPtr<const u8>(iovecs[k].ptr), take);
      appended += take;
    }
    if (appended == 0) return ZVSysErr_AGAIN;
    buffer->len += appended;
    if (SysStream* peer = pair->ends[1 - i]) peer->received.fetch_add(appended);
  }
  SysPipePairRefreshSignals(pair);
  return (i64)appended;
}

i32 SysStreamClosePipe(SysStream* stream) {
  SysPipePair* pair = PairOf(stream);
  u32 i = stream->pipe.end;
  {
    ZVMutexGuard lock(&pair->lock);
    if (!pair->closed[i]) {
      pair->closed[i] = 1;
      pair->buffers[i].len = 0; // unread bytes are dropped
    }
  }
  SysPipePairRefreshSignals(pair);
  return 0;
}

void SysStreamFreePipe(SysStream* stream) {
  SysPipePair* pair = PairOf(stream);
  bool last;
  {
    ZVMutexGuard lock(&pair->lock);
    pair->ends[stream->pipe.end] = nullptr;
    ZVExpect(pair->refs != 0);
    last = --pair->refs == 0;
  }
  if (last) FreePair(pair);
}

} // namespace zv
