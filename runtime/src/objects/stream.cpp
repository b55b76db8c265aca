// Streams: the runtime's byte channels. Descriptor streams (standard output and sockets), pipe
// ends and network streams share the read, write, statistics and signal calls, which hand each
// kind to its own half.
#include "objects/stream.h"

#include "handle.h"
#include "objects/clock.h"
#include "objects/net_session.h"
#include "objects/net_transport.h"
#include "rt_panic.h"
#include "zv/err.h"
#include "zv/panic.h"

#include <string.h>

namespace zv {

// Checks the header's type before casting, which relies on the stream record beginning with its
// object header.
SysStream* SysStreamOf(SysObject* object) {
  ZVExpect(object->type == SysObjectType_SysStream);
  return (SysStream*)object;
}

// The guest value supplies the iovec array and its count. Each stream kind gets its own reader,
// and any other kind gives NOT_SUPPORTED. Only descriptor and pipe readers see the flags.
i64 SysStreamReadPlatform(SysThread* thread, SysHandle* handle, GuestValue iovecs, u32 flags) {
  SysStream* stream = SysStreamOf(handle->object);
  const ZVSysIoVec* vectors = GuestValuePtr<const ZVSysIoVec>(iovecs);
  i64 count = (i64)GuestValueCount(iovecs);
  switch (stream->kind) {
  case SysStreamKind_DESCRIPTOR:
    return SysStreamReadDescriptor(thread, stream, vectors, count, flags);
  case SysStreamKind_ACCESS_POINT:
    return SysAPConnStreamRead(stream, vectors, count);
  case SysStreamKind_PIPE:
    return SysStreamReadPipe(thread, stream, vectors, count, flags);
  case SysStreamKind_NET_TRANSPORT:
    return SysNetTransportStreamRead(thread, stream, vectors, count);
  default:
    return ZVSysErr_NOT_SUPPORTED;
  }
}

// Dispatches the same way as reading. For descriptors, the SYNC flag makes the write go out in
// full, blocking.
i64 SysStreamWritePlatform(SysThread* thread, SysHandle* handle, GuestValue iovecs, u32 flags) {
  SysStream* stream = SysStreamOf(handle->object);
  const ZVSysIoVec* vectors = GuestValuePtr<const ZVSysIoVec>(iovecs);
  i64 count = (i64)GuestValueCount(iovecs);
  switch (stream->kind) {
  case SysStreamKind_DESCRIPTOR:
    return SysStreamWriteDescriptor(thread, stream, vectors, count, flags);
  case SysStreamKind_ACCESS_POINT:
    return SysAPConnStreamWrite(stream, vectors, count);
  case SysStreamKind_PIPE:
    return SysStreamWritePipe(thread, stream, vectors, count, flags);
  case SysStreamKind_NET_TRANSPORT:
    return SysNetTransportStreamWrite(thread, stream, vectors, count);
  default:
    return ZVSysErr_NOT_SUPPORTED;
  }
}

// Only flags 0 are accepted. A null guest buffer, or one smaller than the stats record, gives
// INVALID. The record holds the monotonic clock's time and the received and read byte counters.
i32 SysStreamStatsRead(SysThread*, SysHandle* handle, GuestValue stats, u64 flags) {
  if (flags != 0) return ZVSysErr_NOT_SUPPORTED;
  if (GuestValueIsNull(stats)) return ZVSysErr_INVALID;
#ifndef ZV_FUZZ_PLANTED_FAULT // the fuzzer's own test removes this check and must find the overrun
  if (GuestValueSize(stats) < sizeof(ZVSysStreamStats)) return ZVSysErr_INVALID;
#endif
  SysStream* stream = SysStreamOf(handle->object);
  ZVSysStreamStats record = {SysClockMonotonic(), stream->received.load(), stream->read.load()};
  memcpy(GuestValuePtr<ZVSysStreamStats>(stats), &record, sizeof record);
  return 0;
}

i32 SysStreamOpenPipePair(SysThread* thread, u64 out, u32 capacity, u64 flags) {
  if (out == 0) return ZVSysErr_INVALID;
  SysHandle* ends[2];
  if (i32 r = SysStreamCreatePipePair(thread, capacity, flags, ends)) return r;
  // End 1's id fills the high 32 bits and end 0's the low ones. Example: ids 5 and 7 give
  // 0x0000000700000005.
  u64 ids = ((u64)ends[1]->handleId << 32) | ends[0]->handleId;
  memcpy(GuestPtr<u64>(out), &ids, sizeof ids);
  return 0;
}

// The stream starts out signalling WRITABLE. Its fd is 1, which CloseDescriptor never closes, and
// it gets its own rights and tag.
SysHandle* SysStreamCreateStdout(SysThread* th) {
  SysHandle* handle = SysThreadHandleAddObject1(th, SysObjectType_SysStream, sizeof(SysStream),
                                                ZVSysStreamSignal_WRITABLE);
  if (!handle) return nullptr;
  SysStream* stream = SysStreamOf(handle->object);
  stream->kind = SysStreamKind_DESCRIPTOR;
  stream->fd = 1;
  handle->rights = kSysStreamStdoutRights;
  handle->tag = kSysHandleTagStdout;
  return handle;
}

// The free hook always returns true, so the core frees every stream record and gives back its id.
extern const SysObjectTypeInfo kSysStreamType = {
    .close = [](SysObject* object) -> i64 { return SysStreamClose((SysStream*)object); },
    .free =
        [](SysObject* object) {
          SysStreamFree((SysStream*)object);
          return true;
        },
    .defaultRights = kSysObjectRightsCommon,
    .observable = true,
};

// Access-point and network-transport streams only detach from their owner and report 0. Unknown
// kinds also report 0.
i32 SysStreamClose(SysStream* stream) {
  switch (stream->kind) {
  case SysStreamKind_DESCRIPTOR:
    return SysStreamCloseDescriptor(stream);
  case SysStreamKind_ACCESS_POINT:
    SysAPConnDetachStream(stream);
    return 0;
  case SysStreamKind_PIPE:
    return SysStreamClosePipe(stream);
  case SysStreamKind_NET_TRANSPORT:
    SysNetTransportDetachStream(stream);
    return 0;
  default:
    return 0;
  }
}

// The pipe state is released only for pipes. Both byte queues and the name are freed for every
// kind.
void SysStreamFree(SysStream* stream) {
  if (stream->kind == SysStreamKind_PIPE) SysStreamFreePipe(stream);
  ZVByteQueueFree(&stream->receiveBuffer, &gZVMemGPA);
  ZVByteQueueFree(&stream->sendBuffer, &gZVMemGPA);
  ZVMemFree(&gZVMemGPA, stream->name.ptr);
}

} // namespace zv
