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
// watcher only turns readiness into the stream's signals. A TCP or UDP transport closes with its
// one stream (TCP's connection once the peer has ended too, see the linger).
//
// QUIC, TLS and DTLS streams are buffered: the owner's protocol pump moves their data between the
// buffers and the QUIC engine or the TLS library. Those engines and sessions are used only under
// the transport lock (on any thread); the owner's timer is started, moved and cancelled only on
// the owner, like the watcher.
#pragma once

#include "guest_value.h"
#include "objects/object.h"
#include "quic/quic.h"
#include "runloop.h"
#include "zv/array.h"
#include "zv/byte_queue.h"
#include "zv/str.h"

struct ssl_ctx_st; // OpenSSL's SSL_CTX
struct ssl_st;     // OpenSSL's SSL

namespace zv {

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

// Copies a resolved address in; a null one, or one larger than the storage, panics with
// "Expect assertion failed: " and the check's text (sizeCheck names the caller's field).
void SysNetTransportAddressSet(SysNetTransportAddress* to, const void* addr, u32 size,
                               const char* sizeCheck);

struct SysNetTransportPlatform {
  i32 socket; // -1 when none
  u32 kind;
  RTQuicEngine* engine;         // QUIC
  RTQuicConn* conn;             // QUIC
  ssl_ctx_st* tlsContext;       // TLS and DTLS
  ssl_st* tlsSession;           // TLS and DTLS
  SysNetTransportAddress addr;  // the peer, from the resolution
  RTQuicLocalAddress localAddr; // QUIC: the connected socket's own
};

// What a buffered stream holds unread at most: a QUIC byte stream's window, which the peer keeps
// to. TLS reads its socket no further, so that TCP's own flow control holds the peer back; DTLS
// records and QUIC datagrams past it are dropped, as a datagram may be lost anywhere.
constexpr u64 kNetTransportReceiveWindow = kRTQuicStreamWindow;

// How long a closed connection waits for its peer to take what it is owed: while the peer takes
// some of it at least once a stall time, and at most kNetLingerMaxNs in all, for a peer that
// takes a little now and then for ever. The peer takes some when what is owed falls below its
// lowest yet, or when it acknowledges more: a count of acknowledged bytes that only grows (0
// where none is kept). The count sees what the owed cannot: a TLS record written in pieces leaves
// the bytes owed as they were until the whole record is out.
struct NetLingerWait {
  u64 lowestOwed;
  u64 acked;
  u64 progressAt; // monotonic ns: the wait began, or the peer last took some
  u64 endBy;      // monotonic ns
};
constexpr u64 kNetLingerMaxNs = 600'000'000'000ull;

void NetLingerWaitStart(NetLingerWait* wait, u64 owed, u64 acked, u64 now);
// Notes what is owed and acknowledged now; true while the wait goes on: something is owed, the
// peer took some within the last stallNs, and the bound is still ahead.
bool NetLingerWaitGoesOn(NetLingerWait* wait, u64 owed, u64 acked, u64 now, u64 stallNs);
// When the wait next needs a look: the end of the stall time, or the bound if sooner.
u64 NetLingerWaitNextLook(const NetLingerWait* wait, u64 stallNs);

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
  u8 closeSent; // QUIC: the connection's close is queued
  u8 closed;    // mirrors signal 2
  u8 failed;    // always with closed
  u32 pendingClear;
  u32 pendingSet;
  u64 timer;                  // the owner's timer (QUIC's engine, a TLS handshake); 0 when none
  u64 handshakeDeadline;      // TLS and DTLS: monotonic time by which the handshake must be done
  SysThreadIOWatcher watcher; // the socket's, on the owner's run loop
  // Closed by its holders while the peer has yet to get what the streams accepted: the connection
  // stays, holding a reference, until that is out or the peer stops taking it (lingerWait).
  u8 lingering;
  NetLingerWait lingerWait;
  u64 lingerTimer;             // the owner's timer for the wait's next look; 0 when none
  ZVByteQueue lingerBytes;     // TLS and DTLS: what the closed stream had not sent yet
  u8 closeNotifySent;          // TLS and DTLS: the session's end went out
  u8 sendShut;                 // TCP: the sending side is shut; the peer's end is awaited
  SysThreadExitHook ownerExit; // ends the linger with the owner
};

// Stops the process for an object of another type.
SysNetTransport* SysNetTransportOfObject(SysObject* object);

// QUIC, TLS and DTLS: data moves through the streams' buffers, by the owner's protocol pump.
inline bool SysNetTransportIsSecure(const SysNetTransport* transport) {
  return transport->platform.kind == SysNetTransportKind_QUIC ||
         (transport->optionFlags & ZVSysNetTransportOption_SECURE);
}

// How long a handshake (QUIC, TLS or DTLS) may take, and QUIC's idle time-out, in nanoseconds:
// the options' milliseconds, else 5 seconds.
inline u64 NetTransportTimeoutNs(const SysNetTransport* transport) {
  return transport->timeoutMs ? (u64)transport->timeoutMs * 1'000'000 : 5'000'000'000ull;
}

// NetTransportOpen, on the network handle: validates the address and options, makes the transport
// and a handle in th's table, and starts resolving; the new handle id, or INVALID (options smaller
// than the record or null, an empty or malformed address, unknown option flags, a text with a null
// pointer, a missing ALPN on QUIC, a port that is not 1-15 decimal digits within 32 bits),
// NOT_SUPPORTED (an unknown scheme, an ALPN list), TOO_LARGE (an ALPN of 256 bytes or more),
// NO_MEM, or the resolution request's error. Everything later is reported through signal 2.
i32 SysNetTransportOpen(SysThread* th, SysHandle* net, GuestValue address, u64 options,
                        u64 optionsSize);
// NetTransportOpenStream: a stream on the transport (ZVSysNetTransportStreamFlag_); its handle id,
// or INVALID (flags above 7 or no direction), NOT_SUPPORTED (flags the kind does not take, a second
// stream on TCP or UDP, a second datagram stream on QUIC), CANCELED (a closed transport) or NO_MEM.
i32 SysNetTransportOpenStream(SysThread* th, SysHandle* handle, u64 flags);
// NetTransportSetKeepAlive: the QUIC keep-alive interval in nanoseconds, 0 off; NOT_SUPPORTED for a
// non-zero interval on TCP or UDP.
i32 SysNetTransportSetKeepAlive(SysThread* th, SysHandle* handle, u64 interval);

// Reads and writes of a stream of the transport kind; the stream calls' results.
i64 SysNetTransportStreamRead(SysThread* th, SysStream* stream, const ZVSysIoVec* iovecs,
                              i64 count);
i64 SysNetTransportStreamWrite(SysThread* th, SysStream* stream, const ZVSysIoVec* iovecs,
                               i64 count);
// Unlinks a stream from its transport (its holder closed it), handing its unsent bytes and its end
// over; closes a TCP or UDP transport (TLS and DTLS once those are out).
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
// Releases the connection and marks the transport closed: the QUIC connection and engine and the
// TLS session at once; the socket, its watcher and the QUIC timer on the owner (posted there from
// another thread).
void SysNetTransportCloseTransportLocked(SysNetTransport* transport);
// Closed by its holders: once the peer has what the streams accepted (QUIC: acknowledged, and each
// stream's end acknowledged and answered by the peer's; TLS and DTLS: written, then the session's
// end; TCP: the sending side shut, then the peer's end, read while what it sends is dropped) the
// connection closes. The owner keeps it until then, while the peer keeps taking it (NetLingerWait,
// with the transport's time-out as the stall time); at once when nothing is owed, when the peer
// ends or resets the connection, and when the owner ends. Closed to its holders from now.
// 0, or IO_ERR when the QUIC engine refused the connection's close.
i32 NetTransportLingerLocked(SysNetTransport* transport);
// After a pump of a lingering transport, on the owner: the connection closes once nothing is
// owed, the peer has ended or reset it, or it has stalled; otherwise the owner looks again later.
void NetTransportLingerCheckLocked(SysNetTransport* transport);
// A plain socket's read or write failed, or the peer ended: fail, then close.
void NetTransportCloseAfterIOLocked(SysNetTransport* transport);
// TCP, connected: shuts the socket's sending side (the peer reads to the end of what was written,
// then learns there is no more) and sets sendShut. Nothing on other kinds, or when done before.
void NetTransportShutSendingLocked(SysNetTransport* transport);
// While a plain TCP transport lingers, on the owner: what the peer sends is read and dropped; its
// end or a reset fails the transport, which ends the linger. 0.
i32 NetTransportPlainDrainLocked(SysNetTransport* transport);
// Adds events to the socket watcher's interest, on the owner.
void NetTransportWatchLocked(SysNetTransport* transport, u32 events);
// On the owner: the owner's timer pumps at deadline (monotonic time); started, or moved when it
// exists. When no timer can be started the transport fails.
void NetTransportArmTimerLocked(SysNetTransport* transport, u64 deadline);
// On the owner: the timer is cancelled.
void NetTransportCancelTimerLocked(SysNetTransport* transport);

// Opens one attached stream: it may write, and reads what arrives. Takes the stream's lock.
void NetTransportOpenStreamLocked(SysStream* stream);
// Ends one stream: nothing more is read or written on it. Takes the stream's lock.
void NetTransportEndStream(SysStream* stream);
// Data arrived for a stream: appended to its receive buffer (record: as one datagram record) and
// counted; end: nothing more will arrive. Then its signals: readable when data came, read-closed
// at the end. A record that would take the buffer past kNetTransportReceiveWindow is dropped.
// False, with nothing changed, when the data cannot be stored. Takes the stream's lock.
bool NetTransportStreamDeliver(SysStream* stream, const u8* bytes, u64 length, bool record,
                               bool end);
// What the receive buffer takes before it holds kNetTransportReceiveWindow. At 0 the stream notes
// that its pump stopped reading for it: the read that makes room asks for a pump. Takes the
// stream's lock.
u64 NetTransportStreamReceiveRoom(SysStream* stream);
// A QUIC byte stream gives up its QUIC stream: the credit the peer has not had back for it (what
// was read, and what is unread of the bytes that came on that QUIC stream), which the caller gives
// back; what stays unread is owed nothing from now on. Under the stream's lock.
u64 NetTransportStreamTakeCreditLocked(SysStream* stream);
// Copies the front of the receive buffer into the iovecs: one whole record for a datagram
// stream (the stream's flag, which every UDP stream has from its attach), else as many bytes as
// fit; 0 at the end, AGAIN when nothing waits, NO_MEM when no iovec takes a byte. The readable
// signal goes once the buffer is empty. *pumpDue says the owner's pump should run now: what a
// QUIC byte stream reads is owed to the peer as credit (a batch of it is due, or the buffer is
// empty and the peer may wait for it), and a pump that stopped reading at the window reads on
// once half of it is free. Takes the stream's lock.
i64 NetTransportReadBuffered(SysStream* stream, const ZVSysIoVec* iovecs, i64 count, bool* pumpDue);
// Appends the iovecs' bytes (total of them) to the send buffer: one record for a datagram, else
// the bytes in order; the total, or NO_MEM with the buffer as it was. Under the stream's lock.
i64 NetTransportQueueWriteLocked(SysStream* stream, bool datagram, const ZVSysIoVec* iovecs,
                                 i64 count, u64 total);
// The protocol work: the first pass starts resolving, later ones drive QUIC, TLS or DTLS; then the
// watcher and the QUIC timer are set again. 0, or the error that failed the transport.
i32 NetTransportPumpLocked(SysNetTransport* transport);
// Off the owner: the owner pumps soon, in a posted task holding a reference. False when the owner
// has ended.
bool NetTransportPostPump(SysNetTransport* transport);
// On the owner: adds the socket's watcher to its run loop (QUIC: readability and the timer; TCP
// and UDP: both directions). 0, or the run loop's error.
i32 NetTransportInstallRunloopLocked(SysNetTransport* transport);

// QUIC, under the transport lock.

// After the resolution: the connected socket, the engine, the started client connection. 0, or
// the error that fails the transport (what was made stays for the close).
i32 NetTransportConnectQuicLocked(SysNetTransport* transport);
// Up to three passes of receiving, opening streams, handing over their data and sending. 0, or
// the error that failed the transport.
i32 NetTransportQuicPumpLocked(SysNetTransport* transport);
// Once ready: attached streams open, byte streams on the engine's next stream ids.
void NetTransportOpenPendingStreamsLocked(SysNetTransport* transport);
// Sends what the engine has ready (up to 16 packets); 0, or the send's or the engine's error.
i32 NetTransportFlushSendQueueLocked(SysNetTransport* transport);
// Sets the owner's timer to the engine's next wake-up (at most a minute); cancels it once the
// connection is gone. Off the owner, the owner pumps and sets it.
void NetTransportUpdateTimerLocked(SysNetTransport* transport);
// The last handle closed: the connection's close (application error 0) leaves at once. 0, or
// IO_ERR when the engine refused it.
i32 NetTransportSendCloseLocked(SysNetTransport* transport);
// A stream was detached: its queued bytes, then its end, go to the engine (quicStreamId -1: none
// is owed), and the engine sends.
void NetTransportQuicStreamDetachedLocked(SysNetTransport* transport, i64 quicStreamId,
                                          const ZVByteQueue* queued);

// QUIC on the platform.

// The engine, trusting the options' root certificates (through a temporary file, removed again),
// else the test root certificate, else the system's. 0, or the error.
i32 NetTransportQuicEngineCreate(SysNetTransport* transport, RTQuicEngine** out);
// One datagram from a connected socket: its length, AGAIN when none waits, CANCELED when the
// peer's port is closed, or the errno's code.
i64 NetTransportDatagramReceive(int socket, u8* buffer, u64 size);
// One datagram to a connected socket: the bytes sent, AGAIN when the socket is full, or the
// errno's code.
i64 NetTransportDatagramSend(int socket, const u8* bytes, u64 length);
// What a socket holds that the peer has yet to acknowledge (TCP) or that has yet to leave (UDP);
// 0 for no socket.
u64 NetTransportSocketUnacked(int socket);
// TCP: the bytes the peer has acknowledged on the socket since it connected; 0 for any other
// socket, and for none.
u64 NetTransportSocketAcked(int socket);

// TLS on TCP and DTLS on UDP, on the owner, under the transport lock.

// Once the socket is connected: the session, then its handshake, then the first stream's data
// both ways. The owner's timer brings the handshake's end, and DTLS's resending of a flight that
// got no answer: a handshake not done within the time-out is TIMEOUT. 0, or the error (the
// caller fails the transport).
i32 NetTransportTLSPumpLocked(SysNetTransport* transport);
// While the transport lingers: the closed stream's bytes, then the session's end; what arrives is
// read and dropped, so that the peer's end or reset shows. 0, or the error (the caller fails the
// transport).
i32 NetTransportTLSDrainLocked(SysNetTransport* transport);
// Frees the session, its context and the bytes kept for the linger.
void NetTransportTLSFreeLocked(SysNetTransport* transport);

// Plain sockets, under the transport lock, on any thread.
i64 NetTransportSocketRead(SysThread* th, SysNetTransport* transport, SysStream* stream,
                           const ZVSysIoVec* iovecs, i64 count);
i64 NetTransportSocketWrite(SysThread* th, SysNetTransport* transport, SysStream* stream,
                            const ZVSysIoVec* iovecs, i64 count);

} // namespace zv
