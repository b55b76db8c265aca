// Streams: the runtime's byte channels. Descriptor streams (standard output and sockets, watched
// for readiness on the thread that made them) and pipe ends share the read, write, statistics and
// signal calls.
#pragma once

#include "guest_value.h"
#include "objects/object.h"
#include "runloop.h"
#include "zv/array.h"
#include "zv/byte_queue.h"
#include "zv/str.h"

#include <atomic>

namespace zv {

struct SysThread;
struct SysHandle;
struct SysPipePair;
struct SysNetTransport;
struct SysNetSession;
struct APConn;

enum SysStreamKind : u32 {
  SysStreamKind_DESCRIPTOR = 0,
  SysStreamKind_ACCESS_POINT = 1,
  SysStreamKind_PIPE = 2,
  SysStreamKind_NET_TRANSPORT = 3,
};

struct SysStreamPipeLink {
  SysPipePair* pipe;
  u8 end; // 0 or 1
};

struct SysStream {
  SysObject object;
  u32 kind;
  u8 isSocket;
  i32 fd; // descriptor streams; -1 for every other kind
  std::atomic<u64> received;
  std::atomic<u64> read;
  SysStreamPipeLink pipe;
  // Watched descriptor streams: the thread whose run loop holds the watcher. Every change of
  // the watcher happens there. One reference, dropped when the stream closes.
  SysThread* owner;
  SysThreadIOWatcher watcher;
  // Network streams, under the stream's lock. The buffers belong to streams whose data a
  // protocol pump moves; plain sockets are read and written directly.
  SysNetTransport* transport; // one reference on it; null once detached
  ZVByteQueue receiveBuffer;  // bytes; datagram streams keep records (u32 length, then bytes)
  ZVByteQueue sendBuffer;
  i64 quicStreamId; // -1 unless opened as a QUIC stream
  // QUIC byte streams: bytes read whose credit the peer has not had back yet, and bytes at the
  // front of the receive buffer that came on an earlier QUIC stream, which are owed nothing.
  u64 creditOwed;
  u64 staleBytes;
  u8 receivePaused; // the pump stopped reading at the window: a read that frees half of it pumps
  u64 flags;        // ZVSysNetTransportStreamFlag_
  u8 pendingOpen;   // attached, waiting for the transport to be ready
  u8 open;
  u8 readEnded; // nothing more will arrive
  u8 detached;  // closed by its holder
  u8 writeClosed;
  // Access-point session streams, under the stream's lock too; they share the buffers, the QUIC
  // stream id and the open, readEnded and detached marks above.
  APConn* apConn;         // null once closed
  SysNetSession* session; // null once closed
  ZVStr name;
  u8 failed; // reset by the server or lost with the connection
};

// Standard output is only written to.
constexpr u32 kSysStreamStdoutRights = kSysObjectRightsCommon & ~(u32)ZVSysRight_READ;
constexpr u64 kSysPipeDefaultCapacity = 4096;

SysStream* SysStreamOf(SysObject* object);

// StreamRead and StreamWrite, after the dispatcher's right checks; flags are the low 8 bits of the
// guest's.
i64 SysStreamReadPlatform(SysThread* thread, SysHandle* handle, GuestValue iovecs, u32 flags);
i64 SysStreamWritePlatform(SysThread* thread, SysHandle* handle, GuestValue iovecs, u32 flags);
// StreamStatsRead
i32 SysStreamStatsRead(SysThread* thread, SysHandle* handle, GuestValue stats, u64 flags);
// StreamOpenPipePair: writes end 1's handle id in bits 32-63 and end 0's in bits 0-31 of the u64
// at out.
i32 SysStreamOpenPipePair(SysThread* thread, u64 out, u32 capacity, u64 flags);

// The thread's standard-output stream: descriptor 1, writable, no watcher, tag 0x8000;
// null when out of memory.
SysHandle* SysStreamCreateStdout(SysThread* th);
// Wraps a connected socket in a stream watched on the calling thread. On failure the
// descriptor is left to the caller.
i32 SysStreamCreate(SysThread* thread, SysHandle** out, int fd);
// A new TCP socket of the address family, wrapped; closed again when wrapping fails.
i32 SysStreamCreateSocket(SysThread* thread, SysHandle** out, int family);

i32 SysStreamClose(SysStream* stream);
void SysStreamFree(SysStream* stream);

// Descriptor streams, on the platform's descriptors.
i64 SysStreamReadDescriptor(SysThread* thread, SysStream* stream, const ZVSysIoVec* iovecs,
                            i64 count, u32 flags);
i64 SysStreamWriteDescriptor(SysThread* thread, SysStream* stream, const ZVSysIoVec* iovecs,
                             i64 count, u32 flags);
i32 SysStreamCloseDescriptor(SysStream* stream);

// Pipe pairs.
i32 SysStreamCreatePipePair(SysThread* thread, u32 capacity, u64 flags, SysHandle* ends[2]);
void SysPipePairRefreshSignals(SysPipePair* pair);
i64 SysStreamReadPipe(SysThread* thread, SysStream* stream, const ZVSysIoVec* iovecs, i64 count,
                      u32 flags);
i64 SysStreamWritePipe(SysThread* thread, SysStream* stream, const ZVSysIoVec* iovecs, i64 count,
                       u32 flags);
i32 SysStreamClosePipe(SysStream* stream);
void SysStreamFreePipe(SysStream* stream);

} // namespace zv
