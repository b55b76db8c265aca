// Network sessions: a guest's way to the access-point server. A session (opened on the network
// handle) is attached to the access-point connection of its thread, key and address; streams
// opened on it carry bytes on QUIC streams of that connection once it is logged in.
//
// Session and stream fields that the connection reads are guarded by the connection's mutex
// (lists, a session's link) and the stream's own mutex (buffers, ids, marks), taken in that
// order.
#pragma once

#include "guest_value.h"
#include "objects/object.h"
#include "zv/str.h"

namespace zv {

struct APConn;
struct SysThread;
struct SysHandle;
struct SysStream;

struct SysNetSession {
  SysObject object;
  APConn* conn;     // null once closed
  ZVStr id;         // 1 to 64 bytes
  ZVStr address;    // empty: the default access point
  u64 namespaceKey; // 0 without options
};

constexpr u64 kSysNetSessionIdMax = 64;

// Stops the process for an object of another type.
SysNetSession* SysNetSessionOf(SysObject* object);

// NetSessionOpen, on the network handle: a session attached to the calling thread's connection for
// its key and address; the new handle id, or INVALID (an id of 0 or more than 64 bytes or a null
// one, options smaller than their record or null, an address length with a null address), NO_MEM,
// or the connection's error (a failed connection's first error).
i32 SysNetSessionOpen(SysThread* th, SysHandle* net, GuestValue id, u64 options, u64 optionsSize);
// NetSessionOpenStream: a stream of the session, not yet open; its handle id, or ACCESS_DENIED,
// INVALID (a name of 0 or more than 64 bytes, flags, a closed session), NO_MEM or the connection's
// error.
i32 SysNetSessionOpenStream(SysThread* th, SysHandle* handle, GuestValue name, u64 flags);
// NetSessionId: the id into the buffer, without terminator; NONE, ACCESS_DENIED, BUFFER_TOO_SMALL
// or INVALID (a null buffer).
i32 SysNetSessionId(SysThread* th, SysHandle* handle, GuestValue buffer);

// The connection's side of sessions and their streams (no lock held by the caller).

// Lists the session on the connection and pumps; the pump request's result, or NO_MEM.
i32 SysAPConnAttachSession(APConn* conn, SysNetSession* session);
// Unlists the session; the last user gone closes the QUIC connection.
void SysAPConnDetachSession(SysNetSession* session);
// Closes the session's streams, then detaches it; NONE, or the first close error.
i32 SysAPConnCloseSession(SysNetSession* session);
// Lists the stream on its session's connection and pumps; INVALID for a session without
// connection, NO_MEM, or the pump request's result.
i32 SysAPConnAttachStream(SysNetSession* session, SysStream* stream);
// The stream's close: it leaves its connection, what it wrote goes out before its end.
void SysAPConnDetachStream(SysStream* stream);

// Reads and writes of an access-point stream; the stream calls' results.
i64 SysAPConnStreamRead(SysStream* stream, const ZVSysIoVec* iovecs, i64 count);
i64 SysAPConnStreamWrite(SysStream* stream, const ZVSysIoVec* iovecs, i64 count);

} // namespace zv
