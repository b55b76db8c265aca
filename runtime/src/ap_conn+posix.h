// The access-point connection: one QUIC connection to the access-point relay server that carries
// the network sessions of one guest thread for one namespace key and server address, with the
// identity kept in a small JSON state file under the home directory.
//
// Connections live in a process-wide registry and are never freed. Everything a connection does
// runs on its owner thread (the thread that acquired it) under its mutex: the pump, the socket's
// watcher, its one timer, the resolution answer and the login prompt's answer. Other threads post
// a pump or a close to the owner. Lock order: the registry, then a connection, then a stream.
#pragma once

#include "objects/net_transport.h"
#include "quic/quic.h"
#include "runloop.h"
#include "zv/array.h"
#include "zv/mutex.h"
#include "zv/str.h"

namespace zv {

struct SysThread;

// The QUIC handshake and idle time-outs; the login's deadline is counted in them.
constexpr u64 kAPConnTimeout = 5'000'000'000ull;

enum APConnState : i32 {
  APConnState_IDLE = 0,           // no transport: waiting for users or the reconnection time
  APConnState_CONNECTING = 1,     // resolving, making the socket and QUIC connection, handshake
  APConnState_GREETING = 2,       // QUIC ready; HELLO sent or about to be
  APConnState_AWAITING_INPUT = 3, // waiting for the user's e-mail address or login code
  APConnState_REGISTERING = 4,    // REGISTER sent, waiting for its reply
  APConnState_READY = 5,          // logged in: session streams open and carry data
  APConnState_FAILED = 6,         // for good; the first error is returned by every later pump
};

// The authentication value: which answer the server gave last.
enum : i32 {
  APConnAuth_NO_TOKEN = 0, // also HELLO status 1
  APConnAuth_HELLO_2 = 1,
  APConnAuth_HELLO_3 = 2,
  APConnAuth_WRONG_CODE = 3,
  APConnAuth_DISABLED = 4,
  APConnAuth_TOKEN = 100,
};

// The identity, as the state file keeps it.
struct ConnAuthState {
  ZVStr email;
  ZVStr instanceName;
  ZVStr instanceId;
  ZVStr authToken; // bytes
  ZVStr instanceKeyPem;
  ZVStr caCertPem;
  ZVStr instanceCertPem;
};

struct APConnPlatform {
  i32 fd; // -1 when none
  SysNetTransportAddress peerAddr;
  RTQuicLocalAddress localAddr;
  RTQuicEngine* engine;
  RTQuicConn* cnx;
  SysThreadIOWatcher watcher; // the socket's, on the owner's run loop
  u64 timer;                  // the owner's timer id; 0 when none
};

struct APConn {
  ZVMutex mutex;   // guards every field below
  u8 closeSent;    // a QUIC close was issued
  u8 started;      // an attempt is under way or established
  u8 connected;    // the QUIC connection reached its ready event
  u8 disconnected; // the transport was lost; once per attempt
  u8 dirty;        // the identity changed since the last save
  u8 helloSent;
  u8 controlHandedOver;   // the control stream became the first session stream
  u8 controlEnded;        // the server ended the control stream: lost once its messages are read
  u8 inEngineCall;        // inside an engine call: its callbacks must not free the engine
  u8 challengeOffered;    // the automated input has offered the held challenge as the code
  SysThread* ownerThread; // one reference, held for the connection's life
  APConnPlatform platform;
  ZVStr address; // host and port joined by ':'
  ZVStr host;    // without IPv6 brackets
  ZVStr port;
  ZVStr sni;
  ZVStr statePath;
  ZVStr rootCertPath; // empty: the system's roots
  u64 namespaceKey;
  ConnAuthState authState;
  ZVAnyArray controlRecv; // control-stream bytes not parsed yet
  ZVStr challenge;
  ZVStr enteredEmail;
  ZVStr enteredCode;
  u8 inputAvailable;
  u8 promptPending;
  u8 codeNeeded;
  ZVAnyArray sessions; // SysNetSession*, attached
  ZVAnyArray streams;  // SysStream*, attached, in attach order
  i64 controlStreamId; // -1 when none
  i64 nextStreamId;
  u64 backoff;     // the last reconnection delay without jitter, ns
  u64 reconnectAt; // monotonic ns; 0: none
  u64 connectedAt; // monotonic ns of the last ready event
  // The last user left while the server had yet to take what the streams sent: the close waits
  // while the server takes it, and closeBy (monotonic ns) is when the wait is looked at next.
  // 0: no close waits.
  u64 closeBy;
  NetLingerWait closeWait;
  // Monotonic ns: the server must have answered the last login request (HELLO, REGISTER) by
  // then. 0 while no answer is awaited.
  u64 loginDeadline;
  i32 state;     // APConnState
  i32 auth;      // APConnAuth_
  i32 errorCode; // the first error; 0 when none
  char errorMessage[256];
};

// The host a session reaches when neither it nor ZV_AP_HOST names one.
extern const char kAPConnDefaultHost[];

// Registry and configuration.

// The connection of owner for the namespace key and address (length 0: the default access
// point), found or made: NONE and *connOut; NAME_TOO_LONG (a default address of 256 bytes or
// more, a state path of 1024 or more), INVALID (an address that does not split into host and
// port), NO_MEM, or a state-file or key error. A failure leaves nothing behind. On the owner.
i32 SysAPConnAcquire(SysThread* owner, const u8* address, u64 length, u64 namespaceKey,
                     APConn** connOut);
// At process exit (installed with atexit): every live QUIC connection is closed with application
// error 0, whatever its users.
void APConnCloseAllForProcessExit(void);
// "runtime-" and the host name with every byte outside [0-9A-Za-z._-] as '-'; "runtime-apclient"
// for an empty host name. False when memory runs out.
bool APConnDefaultInstanceName(const char* hostName, ZVStr* out);
// Whether the host is "localhost", "127.0.0.1" or "::1".
bool APConnIsLoopbackHost(const ZVStr* host);

// The state file.

// Reads the state file into the identity; a missing file is no error. NONE, or the error,
// recorded with APConnSetErrorfLocked.
i32 APConnLoadStateLocked(APConn* conn);
// Writes the identity to a new file beside the state file and renames it over, so that a crash
// leaves the old file or the new one, never a part; mode 0600, directories 0755. Clears dirty.
// NONE, or the error, recorded with APConnSetErrorfLocked.
i32 APConnSaveStateLocked(APConn* conn);
// The value of the member named key in the NUL-terminated JSON object of string members (the
// first such member; an empty text holds none): NONE (stored, or the key absent and the output
// untouched), INVALID (not such an object, an unknown escape or an escaped byte above 0x1f in the
// value, the text ends first) or NO_MEM.
i32 JsonExtractString(const char* json, const char* key, ZVStr* out);
// Appends one field ("    \"key\": \"value\""), preceded by ",\n" unless *first, which it clears;
// control bytes, quotes and backslashes escaped. False when memory runs out.
bool JsonAppendField(ZVAnyArray* buf, bool* first, const char* key, const void* value, u64 length);
// NONE, INVALID (odd length or a character outside 0-9, a-f, A-F) or NO_MEM.
i32 HexDecode(ZVStr* out, const char* hex, u64 length);
void ConnAuthStateFree(ConnAuthState* state);

// The identity's cryptography.

// A new Ed25519 private key as unencrypted PKCS#8 PEM text: NONE, INVALID (*step names the
// OpenSSL call that failed) or NO_MEM.
i32 APConnGenerateKeyPem(ZVStr* pemOut, const char** step);
// A DER X.509 certificate as PEM text: NONE, INVALID (not a certificate) or NO_MEM.
i32 EncodeCertPem(ZVStr* out, const u8* der, u64 length);
// A PKCS#10 request (version 0, no subject) for the PEM private key, signed with it, in DER:
// NONE, INVALID or NO_MEM.
i32 APConnCreateCSR(const ZVStr* keyPem, ZVAnyArray* derOut);

// The pump and the transport.

// The owner pumps: at once on the owner (its result), else a posted task (NONE). When the owner
// has stopped the connection fails with CANCELED, which is returned.
i32 APConnRequestPump(APConn* conn);
// Posts a pump to the owner; false when the owner has stopped.
bool APConnPostPump(APConn* conn);
// Up to three passes: starting an attempt, receiving, the login and session streams, sending;
// then the watcher and the timer. NONE or an error code. On the owner.
i32 APConnPumpLocked(APConn* conn);
// The last user left: the QUIC connection is closed with application error 0, on the owner.
void APConnRequestClose(APConn* conn);
// Records the first error, fails the connection for good and closes the transport; the recorded
// code.
i32 APConnFailfLocked(APConn* conn, i32 code, const char* format, ...) ZV_PRINTF(3, 4);
// A login that cannot go on: fails the connection with the code and message; when no user waits
// for it any more, the attempt just ends (a later user starts afresh). The recorded code, or NONE.
i32 APConnLoginFailedLocked(APConn* conn, i32 code, const char* message);
// Records the first error without changing the state; the recorded code.
i32 APConnSetErrorfLocked(APConn* conn, i32 code, const char* format, ...) ZV_PRINTF(3, 4);
// A pump request from outside the runtime; INVALID for a null connection.
i32 SysAPConnKick(APConn* conn);

// Between the connection's parts, under its mutex.

bool APConnHasUsersLocked(const APConn* conn);
// Rewrites the ready and reachable bits of every attached session.
void APConnSignalSessionsLocked(APConn* conn);
// The transport is lost: streams fail, the reconnection time is set. Once per attempt.
void APConnNoteDisconnectLocked(APConn* conn);
// Hands the engine's packets to the socket, up to 16. NONE or the error that failed it.
i32 APConnFlushSendQueueLocked(APConn* conn);
// Releases the socket, watcher, QUIC connection and engine.
void APConnCloseTransportLocked(APConn* conn);
// Closes the QUIC connection with application error 0 (once) and sends what is queued.
void APConnSendCloseLocked(APConn* conn);
// Moves the one timer to the engine's next wake-up or the reconnection time, whichever is
// first; cancels it when there is neither. On the owner.
void APConnUpdateTimerLocked(APConn* conn);
// The login and the session streams. NONE or an error code.
i32 APConnDriveStateLocked(APConn* conn);
// A stream lost its QUIC stream (reset, stop-sending, loss): it stops carrying data until it is
// opened again. The bytes it had whose credit the server has not had back (0 when it was not
// open). Takes the stream's lock.
u64 APConnStreamFail(struct SysStream* stream);

} // namespace zv
