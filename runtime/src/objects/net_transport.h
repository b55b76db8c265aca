// Network transports: client connections a guest opens on the network handle ("quic:", "tcp:" or
// "udp:" and a host and port), and the streams that carry their data.
//
// The thread that opens a transport owns it: the resolution result, the socket's watcher and any
// pump another thread asks for all run there, while it waits in its event poll. The transport's
// lock (its object mutex) guards every field below; a stream's lock may be taken inside it, never
// the other way round. Signal changes made under the transport lock are queued in the pending
// masks and applied once it is released, so observers never run under it.
//
// Plain TCP and UDP streams read and write the socket directly on the calling thread; the
// watcher only turns readiness into the stream's signals. A TCP or UDP transport lives exactly as
// long as its one stream.
#pragma once

#include "guest_value.h"
#include "objects/object.h"
#include "runloop.h"
#include "zv/array.h"
#include "zv/str.h"

struct SysThread;
struct SysHandle;
struct SysStream;

enum SysNetTransportKind : u32 {
  SysNetTransportKind_QUIC = 1,
  SysNetTransportKind_TCP = 2,
  SysNetTransportKind_UDP = 3,
};

// A socket address of any family.
struct SysNetTransportAddress {
  alignas(8) u8 storage[128];
  u32 len;
};

struct SysNetTransportPlatform {
  i32 socket; // -1 when none
  u32 kind;
  SysNetTransportAddress addr; // the peer, from the resolution
};

struct SysNetTransportStreams {
  SysStream** ptr; // in attach order; each holds one reference on the transport
  u64 count;
  u64 capacity;
};

struct SysNetTransport {
  SysObject object;
  SysThread* ownerThread; // one reference, dropped by the free hook
  u32 optionFlags;        // ZVSysNetTransportOption_
  u32 timeoutMs;          // 0: the default
  ZVStr alpn;
  ZVStr serverName; // the host when empty on a secure transport
  ZVAnyArray rootCerts;
  SysNetTransportPlatform platform;
  ZVStr host; // without brackets
  ZVStr port; // as the guest wrote it
  const char* testRootCert;
  SysNetTransportStreams streams;
  u64 keepAlive; // nanoseconds; 0: off
  u8 resolveStarted;
  u8 connected; // a TCP connect completed, or a UDP socket connected
  u8 ready;     // data may flow; mirrors signal 1
  u8 closed;    // mirrors signal 2
  u8 failed;    // always with closed
  u32 pendingClear;
  u32 pendingSet;
  SysThreadIOWatcher watcher; // the socket's, on the owner's run loop
};

// Stops the process for an object of another type.
SysNetTransport* SysNetTransportOfObject(SysObject* object);

// QUIC, TLS and DTLS: data moves through the streams' buffers, by the owner's protocol pump.
inline bool SysNetTransportIsSecure(const SysNetTransport* transport) {
  return transport->platform.kind == SysNetTransportKind_QUIC ||
         (transport->optionFlags & ZVSysNetTransportOption_SECURE);
}

// 132, on the network handle: validates the address and options, makes the transport and a
// handle in th's table, and starts resolving; the new handle id, or INVALID (options smaller than
// the record or null, an empty or malformed address, unknown option flags, a text with a null
// pointer, a missing ALPN on QUIC, a port that is not 1-15 decimal digits within 32 bits),
// NOT_SUPPORTED (an unknown scheme, an ALPN list), TOO_LARGE (an ALPN of 256 bytes or more),
// NO_MEM, or the resolution request's error. Everything later is reported through signal 2.
i32 SysNetTransportOpen(SysThread* th, SysHandle* net, GuestValue address, u64 options,
                        u64 optionsSize);
// 133: a stream on the transport (ZVSysNetTransportStreamFlag_); its handle id, or INVALID
// (flags above 7 or no direction), NOT_SUPPORTED (flags the kind does not take, a second stream
// on TCP or UDP, a second datagram stream on QUIC), CANCELED (a closed transport) or NO_MEM.
i32 SysNetTransportOpenStream(SysThread* th, SysHandle* handle, u64 flags);
// 134: the QUIC keep-alive interval in nanoseconds, 0 off; NOT_SUPPORTED for a non-zero interval
// on TCP or UDP.
i32 SysNetTransportSetKeepAlive(SysThread* th, SysHandle* handle, u64 interval);

// Reads and writes of a stream of the transport kind; the stream calls' results.
i64 SysNetTransportStreamRead(SysThread* th, SysStream* stream, const ZVSysIoVec* iovecs,
                              i64 count);
i64 SysNetTransportStreamWrite(SysThread* th, SysStream* stream, const ZVSysIoVec* iovecs,
                               i64 count);
// Unlinks a stream from its transport (its holder closed it); closes a TCP or UDP transport.
// Nothing for a stream already detached.
void SysNetTransportDetachStream(SysStream* stream);

// Between the transport's halves (the object here, the sockets in the platform half).

// Parses the address into kind, host and port and reads the test root certificate; 0,
// NOT_SUPPORTED, INVALID or NO_MEM.
i32 SysNetTransportOpenPlatform(SysNetTransport* transport, const u8* address, u64 length);
// Makes the transport progress: the first pass starts resolving. Takes and releases the lock,
// then applies the queued signals; 0 or the error that failed the transport.
i32 SysNetTransportPump(SysNetTransport* transport);
// The owner pumps: at once on the owner; otherwise a posted task, and 0. CANCELED, failing the
// transport, when the owner has ended.
i32 SysNetTransportKick(SysNetTransport* transport);

// Under the transport lock. Signals of the transport are queued; a stream's are applied at once.
void SysNetTransportQueueSignalsLocked(SysNetTransport* transport, u32 clear, u32 set);
void SysNetTransportFlushSignals(SysNetTransport* transport);
// Closed and failed; every stream ends. Nothing when already failed.
void SysNetTransportFailLocked(SysNetTransport* transport);
// Ready for data: every attached stream opens.
void NetTransportBecomeReadyLocked(SysNetTransport* transport);
// Releases the connection's socket and watcher (on the owner: the watcher is its run loop's) and
// marks the transport closed.
void SysNetTransportCloseTransportLocked(SysNetTransport* transport);
// A plain socket's read or write failed, or the peer ended: fail, then close.
void NetTransportCloseAfterIOLocked(SysNetTransport* transport);
// Adds events to the socket watcher's interest, on the owner.
void NetTransportWatchLocked(SysNetTransport* transport, u32 events);

// Plain sockets, under the transport lock, on any thread.
i64 NetTransportSocketRead(SysThread* th, SysNetTransport* transport, SysStream* stream,
                           const ZVSysIoVec* iovecs, i64 count);
i64 NetTransportSocketWrite(SysThread* th, SysNetTransport* transport, SysStream* stream,
                            const ZVSysIoVec* iovecs, i64 count);
