// A QUIC client shared by the network transports and the access-point connection, on ngtcp2 with
// its GnuTLS crypto. It owns no thread, socket loop or timer: its user drives it from one owner
// thread, under the owner's lock, feeding received datagrams in, asking for packets to send and
// scheduling its own timer from the wake delay.
//
// ngtcp2 keeps no copy of stream data and must not be re-entered from its own callbacks, while the
// users' event handlers queue data and open streams from inside them. So the calls that queue
// (add to stream, datagram, close, next stream id) only record; the recorded bytes stay here
// until the peer acknowledges them; and every packet is written in RTQuicEnginePrepareNextPacket.
//
// Servers are verified on every connection: the chain against the engine's root certificates (the
// system's when none are given) and the certificate against the server name. Only client
// connections exist.
//
// Every call that takes an engine or a connection stops the process when it is missing, with
// "Expect assertion failed: %s" and the condition.
#pragma once

#include "zv/base.h"

struct sockaddr;

namespace zv {

// The engine's state: settings shared by its connections, and the connections themselves (at
// most 8), which it frees with itself.
struct RTQuicContext;
// One connection's state: the ngtcp2 connection, its TLS session, its stream and datagram queues.
struct RTQuicCnx;

// The largest UDP datagram a connection accepts from its peer: what its users take in one
// receive, and room for any packet it prepares.
constexpr u64 kRTQuicMaxPacketSize = 1536;
// What the peer may send on a stream beyond what the user has taken of it.
constexpr u64 kRTQuicStreamWindow = 256 * 1024;

struct RTQuicEngine {
  RTQuicContext* quic;
};

// Events, in the numbers users see. 0 names no event: nothing maps to it here, and users ignore it.
enum RTQuicEvent : i32 {
  RTQuicEvent_NONE = 0,
  RTQuicEvent_READY = 1,           // the handshake is complete
  RTQuicEvent_DATA = 2,            // bytes of a stream, in order
  RTQuicEvent_FIN = 3,             // the stream's last bytes (possibly none)
  RTQuicEvent_RESET = 4,           // the peer reset the stream
  RTQuicEvent_STOP_SENDING = 5,    // the peer stopped the stream's sending side (ngtcp2 tells
                                   // when the stream next has bytes or its end to send, or
                                   // when it closes)
  RTQuicEvent_DATAGRAM = 6,        // one DATAGRAM frame's bytes; stream id 0
  RTQuicEvent_CLOSE = 7,           // the connection ended: a transport error, a time-out, a
                                   // failed handshake or our own close
  RTQuicEvent_APP_CLOSE = 8,       // the peer closed with an application error code
  RTQuicEvent_STATELESS_RESET = 9, // the peer forgot the connection
};

struct RTQuicConn;

// A connection's events. For CLOSE and APP_CLOSE the stream id carries the close's error code.
// Bytes are valid only during the call. The bytes of DATA and FIN count against the stream's
// receive window until the user gives them back with RTQuicConnExtendCredit, once it has taken
// them (read or dropped): what the peer may send on a stream stays within its window. The
// result goes back to the engine: 0 handled; anything else fails the connection (CLOSE follows) and
// is the result of the engine call that delivered the event. Called only from inside the engine
// calls; it may queue, close and take stream ids, but must not free its connection or the engine.
typedef int (*RTQuicConnCallback)(RTQuicConn* conn, u64 streamId, const u8* bytes, u64 length,
                                  RTQuicEvent event, void* user, void* streamContext);

struct RTQuicConn {
  RTQuicCnx* cnx;
  RTQuicConnCallback callback;
  void* user;
};

// The local address of a connected socket.
struct RTQuicLocalAddress {
  alignas(8) u8 storage[128];
  u32 len;
};

// Engine.

// 0 and the engine, or NO_MEM (nothing made). rootCertFile (PEM, may be null: the system's trust)
// is read here, so the file may go once the engine exists; a file that cannot be read trusts
// nothing, and every connection then fails its handshake.
i32 RTQuicEngineCreate(RTQuicEngine** engineOut, const char* rootCertFile);
// Frees the engine with its connections. Null is nothing.
void RTQuicEngineFree(RTQuicEngine* engine);
// Only client connections: always so here; the flag is kept for the users' call.
void RTQuicEngineEnforceClientOnly(RTQuicEngine* engine, int flag);
// Time-outs of the connections created after the call (until set: 10 s and 30 s).
void RTQuicEngineSetDefaultHandshakeTimeout(RTQuicEngine* engine, u64 ns);
void RTQuicEngineSetDefaultIdleTimeout(RTQuicEngine* engine, u64 ns);
// One received UDP datagram from peerAddr to localAddr: 0 accepted (a packet for no connection,
// or one its connection drops, is accepted and ignored), or a callback's non-zero result.
i32 RTQuicEngineIncomingPacket(RTQuicEngine* engine, const u8* packet, u64 length,
                               const sockaddr* peerAddr, const sockaddr* localAddr);
// Writes the next packet to send into packet (size bytes; kRTQuicMaxPacketSize holds any);
// *sendLengthOut 0 when there is nothing to send. 0, or a callback's non-zero result.
i32 RTQuicEnginePrepareNextPacket(RTQuicEngine* engine, u8* packet, u64 size, u64* sendLengthOut);
// Nanoseconds until the engine next needs a call, at most until deadline (monotonic ns): 0 when
// a connection is due or the deadline has passed, and when the engine is missing. Bytes and
// frames queued since the last RTQuicEnginePrepareNextPacket do not count: send them first.
u64 RTQuicEngineWakeDelayMicros(RTQuicEngine* engine, u64 deadline);

// Connection.

// A client connection to peerAddr, not yet started: 0 and the record, or NO_MEM (also for a ninth
// connection). serverName is sent as SNI and the certificate must match it (a name, or an IP
// address literal, which is not sent, against the certificate's IP addresses; an empty name
// matches nothing); alpn is the one protocol offered and must be agreed. Both are NUL-terminated
// and copied.
i32 RTQuicConnCreateClient(RTQuicConn** connOut, RTQuicEngine* engine, const sockaddr* peerAddr,
                           const char* serverName, const char* alpn, RTQuicConnCallback callback,
                           void* user);
// Starts the handshake: the first packet is ready for RTQuicEnginePrepareNextPacket. 0 or
// non-zero.
i32 RTQuicConnStartClient(RTQuicConn* conn);
// Queues bytes on a stream, which opens when it is new (with every lower unopened id of its kind);
// fin ends it after them. 0, or non-zero for a stream that cannot take them: ended, stopped by
// the peer, or one of the peer's that it has not opened or that only it sends on.
i32 RTQuicConnAddToStream(RTQuicConn* conn, u64 streamId, const u8* bytes, u64 length, int fin);
// Queues one DATAGRAM frame: 0, or non-zero when the peer takes no datagrams or none that long
// (known from the handshake on; a frame queued earlier that turns out too long is dropped).
i32 RTQuicConnSendDatagram(RTQuicConn* conn, const u8* bytes, u64 length);
// Starts an orderly close with an application error code; CLOSE follows once it has been sent.
// Non-zero when the connection has already ended.
i32 RTQuicConnClose(RTQuicConn* conn, u64 errorCode);
// What the peer has yet to take: the bytes it has not acknowledged on streams it has not stopped,
// one for each stream ended here that is not closed yet (the peer has not acknowledged the end,
// or has not ended its own side), and the DATAGRAM frames not yet written (their lengths, one
// more each). 0 once the connection is closing or has ended, when nothing more will be.
u64 RTQuicConnOwed(RTQuicConn* conn);
// The user has taken length bytes of a stream's data: the peer may send as many more on the
// stream (unless it has ended). Nothing once the connection is closing.
void RTQuicConnExtendCredit(RTQuicConn* conn, u64 streamId, u64 length);
// Returns and reserves the next stream id of that kind (bidirectional 0, 4, ...; unidirectional
// 2, 6, ...): each call gives the following one.
u64 RTQuicConnNextLocalStreamId(RTQuicConn* conn, int unidirectional);
// 0 off; else a PING after every ns of quiet; a value negative as i64 means the default, half the
// idle time-out.
void RTQuicConnSetKeepAlive(RTQuicConn* conn, u64 ns);
// Silences the callback and frees the record; the connection itself stays with the engine until
// it is freed. Null is nothing.
void RTQuicConnFree(RTQuicConn* conn);

// Socket.

// A non-blocking, close-on-exec UDP socket of peerAddr's family, connected to it, and its local
// address: 0 and the descriptor, or the errno's code with nothing left open.
i32 RTQuicSocketCreateConnected(int* fdOut, RTQuicLocalAddress* localAddr,
                                const sockaddr* peerAddr);

} // namespace zv
