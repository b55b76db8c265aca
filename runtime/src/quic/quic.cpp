// The QUIC client on ngtcp2 with GnuTLS: the engine's connections, their TLS sessions, the queues
// that keep what is sent until it is acknowledged, and the translation of ngtcp2's callbacks into
// the client's events.
//
// ngtcp2 must not be re-entered from its callbacks, and the users' event handlers queue data and
// open streams from inside them: so the calls that queue only record, and packets are written only
// in RTQuicEnginePrepareNextPacket.
#include "quic/quic.h"

#include "monotonic_clock.h"
#include "quic/quic+posix.h"
#include "quic/quic_send_queue.h"
#include "rt_panic.h"
#include "zv/array.h"
#include "zv/err.h"
#include "zv/mem.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <string.h>

#include <initializer_list>

#define RT_QUIC_EXPECT(condition, text)                                                            \
  do {                                                                                             \
    if (!(condition)) RT_PANIC("Expect assertion failed: %s", text);                               \
  } while (0)

namespace zv {

namespace {

constexpr u32 kMaxConnections = 8;
// Every connection id this client issues has this length, which is how a short header packet
// tells where its id ends.
constexpr size_t kCidLength = 8;
constexpr size_t kInitialDcidLength = 18;
constexpr u64 kMaxDatagramFrameSize = 1536;
// Receive windows: a stream's moves on as the user takes its data (RTQuicConnExtendCredit), the
// connection's as data arrives.
constexpr u64 kStreamWindow = kRTQuicStreamWindow;
constexpr u64 kConnectionWindow = 1024 * 1024;
// Streams the server may open at once, of each kind.
constexpr u64 kPeerStreams = 100;
constexpr u32 kMaxVecs = 16;
constexpr u64 kDefaultIdleTimeout = 30 * NGTCP2_SECONDS;
// TLS 1.3 only, with the ciphers QUIC defines; QUIC has no place for TLS's middlebox mode.
constexpr char kPriorities[] = "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:"
                               "+AES-256-GCM:+CHACHA20-POLY1305:%DISABLE_TLS13_COMPAT_MODE";

// Stream kinds, as bit 1 of the id gives them.
enum : u32 { kBidi = 0, kUni = 1 };

} // namespace

struct RTQuicStream {
  u64 id;
  RTQuicSendQueue queue;
  bool fin;         // the user ended the stream after its queued bytes
  bool finSent;     // the end went out with the last of them
  bool opened;      // ngtcp2 has the stream (the client's own open in id order)
  bool stopped;     // the peer stopped it: nothing more is sent
  bool stopPending; // STOP_SENDING not yet reported
  bool closed;      // ngtcp2 let go of it; the record goes at the next sweep
};

enum RTQuicCnxState : u8 {
  RTQuicCnxState_IDLE,       // made, not started
  RTQuicCnxState_RUNNING,    // handshaking or ready
  RTQuicCnxState_CLOSING,    // its CONNECTION_CLOSE is to be written
  RTQuicCnxState_CLOSE_SENT, // CLOSE is reported at the next packet request
  RTQuicCnxState_ENDED,      // CLOSE (or the peer's end) reported: nothing more happens
};

struct RTQuicCnx {
  RTQuicConn* record; // null once its user let go
  ngtcp2_conn* conn;
  gnutls_session_t session;
  ngtcp2_crypto_conn_ref connRef;
  ngtcp2_path_storage path;
  char* serverName; // the session verifies against it during the handshake
  u64 idleTimeout;
  RTQuicCnxState state;
  bool started;        // its first packet went out
  bool statelessReset; // the peer's end came as a stateless reset
  i32 callbackError;   // the first non-zero result of the user's callback, for the engine call
  ngtcp2_connection_close_error closeError;
  ZVAnyArray streams; // RTQuicStream*
  u64 streamCursor;   // the stream that comes first in the next packet
  RTQuicDatagramQueue datagrams;
  u64 nextReservedId[2]; // what RTQuicConnNextLocalStreamId hands out next, per kind
  u64 nextOpenId[2];     // the next id to open in ngtcp2
  u64 openEndId[2];      // every id below was asked for: it opens in turn
};

struct RTQuicContext {
  gnutls_certificate_credentials_t credentials;
  u64 handshakeTimeout;
  u64 idleTimeout;
  RTQuicCnx* conns[kMaxConnections];
  u32 prepareCursor; // the connection asked first for the next packet
};

namespace {

// ngtcp2 allocates from the runtime's allocator, which answers no block for 0 bytes.
void* MemMalloc(size_t size, void*) {
  return ZVMemAlloc(&gZVMemGPA, size ? size : 1, 0);
}
void MemFree(void* block, void*) {
  ZVMemFree(&gZVMemGPA, block);
}
void* MemCalloc(size_t count, size_t size, void*) {
  u64 bytes;
  if (ZVCheckOverflowMul(count, size, &bytes)) return nullptr;
  return ZVMemAlloc(&gZVMemGPA, bytes ? bytes : 1, ZVMemFlag_ZERO);
}
void* MemRealloc(void* block, size_t size, void*) {
  u64 bytes = size ? size : 1;
  return gZVMemGPA.impl(&gZVMemGPA, block, &bytes, 0);
}
const ngtcp2_mem kMem = {nullptr, MemMalloc, MemFree, MemCalloc, MemRealloc};

u32 KindOf(u64 streamId) {
  return (streamId >> 1) & 1;
}
bool IsLocal(u64 streamId) {
  return (streamId & 1) == 0;
}

RTQuicStream** Streams(RTQuicCnx* c) {
  return (RTQuicStream**)c->streams.ptr;
}

RTQuicStream* FindStream(RTQuicCnx* c, u64 id) {
  for (u64 i = 0; i < c->streams.len; i++)
    if (Streams(c)[i]->id == id) return Streams(c)[i];
  return nullptr;
}

RTQuicStream* AddStream(RTQuicCnx* c, u64 id) {
  RTQuicStream* s = (RTQuicStream*)ZVMemAllocz(&gZVMemGPA, sizeof(RTQuicStream));
  if (!s) return nullptr;
  RTQuicStream** slot =
      (RTQuicStream**)ZVAnyArrayAlloc(&c->streams, sizeof(RTQuicStream*), &gZVMemGPA, 1);
  if (!slot) {
    ZVMemFree(&gZVMemGPA, s);
    return nullptr;
  }
  s->id = id;
  *slot = s;
  return s;
}

void FreeStream(RTQuicStream* s) {
  RTQuicSendQueueFree(&s->queue);
  ZVMemFree(&gZVMemGPA, s);
}

// Drops the records of the streams ngtcp2 has closed. Not from inside ngtcp2, which may still be
// walking them.
void SweepStreams(RTQuicCnx* c) {
  u64 kept = 0;
  for (u64 i = 0; i < c->streams.len; i++) {
    RTQuicStream* s = Streams(c)[i];
    if (s->closed && !s->stopPending)
      FreeStream(s);
    else
      Streams(c)[kept++] = s;
  }
  c->streams.len = kept;
}

// Calls the user's callback unless the user let go; remembers the first failure for the engine
// call.
int Deliver(RTQuicCnx* c, u64 streamId, const u8* bytes, u64 length, RTQuicEvent event) {
  RTQuicConn* record = c->record;
  if (!record || !record->callback) return 0;
  int r = record->callback(record, streamId, bytes, length, event, record->user, nullptr);
  if (r != 0 && c->callbackError == 0) c->callbackError = r;
  return r;
}

void End(RTQuicCnx* c, RTQuicEvent event, u64 code) {
  c->state = RTQuicCnxState_ENDED;
  Deliver(c, code, nullptr, 0, event);
}

// The peer ended the connection: by CONNECTION_CLOSE or by a stateless reset.
void EndByPeer(RTQuicCnx* c) {
  if (c->statelessReset) return End(c, RTQuicEvent_STATELESS_RESET, 0);
  ngtcp2_connection_close_error error;
  ngtcp2_conn_get_connection_close_error(c->conn, &error);
  bool app = error.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION;
  End(c, app ? RTQuicEvent_APP_CLOSE : RTQuicEvent_CLOSE, error.error_code);
}

// ngtcp2 gave up on the connection with liberr: its CONNECTION_CLOSE, when there is one, is the
// next packet, and CLOSE follows.
void Fail(RTQuicCnx* c, int liberr) {
  if (c->state != RTQuicCnxState_RUNNING) return;
  if (liberr == NGTCP2_ERR_CRYPTO)
    ngtcp2_connection_close_error_set_transport_error_tls_alert(
        &c->closeError, ngtcp2_conn_get_tls_alert(c->conn), nullptr, 0);
  else
    ngtcp2_connection_close_error_set_transport_error_liberr(&c->closeError, liberr, nullptr, 0);
  c->state = RTQuicCnxState_CLOSING;
}

// Reports the stops found while ngtcp2 was busy, then drops the closed streams.
void SettleStreams(RTQuicCnx* c) {
  for (u64 i = 0; i < c->streams.len && c->state != RTQuicCnxState_ENDED; i++) {
    RTQuicStream* s = Streams(c)[i];
    if (!s->stopPending) continue;
    s->stopPending = false;
    Deliver(c, s->id, nullptr, 0, RTQuicEvent_STOP_SENDING);
  }
  SweepStreams(c);
}

// The peer may send length bytes more on the stream. A stream ngtcp2 has closed takes no more.
void ExtendCredit(ngtcp2_conn* conn, i64 streamId, u64 length) {
  if (length) ngtcp2_conn_extend_max_stream_offset(conn, streamId, length);
}

// ngtcp2's callbacks. user_data is the connection.

int OnHandshakeCompleted(ngtcp2_conn*, void* user) {
  RTQuicCnx* c = (RTQuicCnx*)user;
  return Deliver(c, 0, nullptr, 0, RTQuicEvent_READY) ? NGTCP2_ERR_CALLBACK_FAILURE : 0;
}

int OnStreamData(ngtcp2_conn* conn, u32 flags, i64 id, u64, const u8* data, size_t length,
                 void* user, void*) {
  RTQuicCnx* c = (RTQuicCnx*)user;
  RTQuicEvent event = (flags & NGTCP2_STREAM_DATA_FLAG_FIN) ? RTQuicEvent_FIN : RTQuicEvent_DATA;
  if (Deliver(c, (u64)id, data, length, event)) return NGTCP2_ERR_CALLBACK_FAILURE;
  // The connection's credit comes back at once: a stream holds at most its own window, and one
  // the user leaves unread must not hold up the others. The stream's comes back as the user takes
  // the bytes; bytes nobody takes are gone already.
  ngtcp2_conn_extend_max_offset(conn, length);
  if (!c->record || !c->record->callback) ExtendCredit(conn, id, length);
  return 0;
}

int OnStreamAcked(ngtcp2_conn*, i64 id, u64 offset, u64 length, void* user, void*) {
  if (RTQuicStream* s = FindStream((RTQuicCnx*)user, (u64)id))
    RTQuicSendQueueAck(&s->queue, offset + length);
  return 0;
}

// The server opened a stream: one it reads too can carry the client's bytes.
int OnStreamOpen(ngtcp2_conn*, i64 id, void* user) {
  RTQuicCnx* c = (RTQuicCnx*)user;
  if (KindOf((u64)id) == kUni) return 0;
  RTQuicStream* s = AddStream(c, (u64)id);
  if (!s) {
    if (c->callbackError == 0) c->callbackError = ZVSysErr_NO_MEM;
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  s->opened = true;
  return 0;
}

int OnStreamClose(ngtcp2_conn* conn, u32, i64 id, u64, void* user, void*) {
  RTQuicCnx* c = (RTQuicCnx*)user;
  if (RTQuicStream* s = FindStream(c, (u64)id)) {
    // Only the peer's STOP_SENDING ends the client's side before its end went out: ngtcp2 tells
    // of that frame in no other way when nothing more was to be sent.
    if (!s->finSent && !s->stopped) s->stopped = s->stopPending = true;
    s->closed = true;
  }
  if (!IsLocal((u64)id)) {
    if (KindOf((u64)id) == kBidi)
      ngtcp2_conn_extend_max_streams_bidi(conn, 1);
    else
      ngtcp2_conn_extend_max_streams_uni(conn, 1);
  }
  return 0;
}

int OnStreamReset(ngtcp2_conn*, i64 id, u64, u64, void* user, void*) {
  RTQuicCnx* c = (RTQuicCnx*)user;
  return Deliver(c, (u64)id, nullptr, 0, RTQuicEvent_RESET) ? NGTCP2_ERR_CALLBACK_FAILURE : 0;
}

int OnDatagram(ngtcp2_conn*, u32, const u8* data, size_t length, void* user) {
  RTQuicCnx* c = (RTQuicCnx*)user;
  return Deliver(c, 0, data, length, RTQuicEvent_DATAGRAM) ? NGTCP2_ERR_CALLBACK_FAILURE : 0;
}

int OnStatelessReset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* user) {
  ((RTQuicCnx*)user)->statelessReset = true;
  return 0;
}

void OnRand(u8* dest, size_t length, const ngtcp2_rand_ctx*) {
  gnutls_rnd(GNUTLS_RND_RANDOM, dest, length);
}

bool RandomCid(ngtcp2_cid* cid, size_t length) {
  cid->datalen = length;
  return gnutls_rnd(GNUTLS_RND_RANDOM, cid->data, length) == 0;
}

int OnNewConnectionId(ngtcp2_conn*, ngtcp2_cid* cid, u8* token, size_t length, void*) {
  if (!RandomCid(cid, length) ||
      gnutls_rnd(GNUTLS_RND_RANDOM, token, NGTCP2_STATELESS_RESET_TOKENLEN) != 0)
    return NGTCP2_ERR_CALLBACK_FAILURE;
  return 0;
}

ngtcp2_callbacks MakeCallbacks() {
  ngtcp2_callbacks cb = {};
  cb.client_initial = ngtcp2_crypto_client_initial_cb;
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.handshake_completed = OnHandshakeCompleted;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.recv_stream_data = OnStreamData;
  cb.acked_stream_data_offset = OnStreamAcked;
  cb.stream_open = OnStreamOpen;
  cb.stream_close = OnStreamClose;
  cb.recv_stateless_reset = OnStatelessReset;
  cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  cb.rand = OnRand;
  cb.get_new_connection_id = OnNewConnectionId;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.stream_reset = OnStreamReset;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.recv_datagram = OnDatagram;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  return cb;
}

const ngtcp2_callbacks kCallbacks = MakeCallbacks();

ngtcp2_conn* ConnOfRef(ngtcp2_crypto_conn_ref* ref) {
  return ((RTQuicCnx*)ref->user_data)->conn;
}

// TLS 1.3 with the one ALPN; the server's chain is checked against the engine's roots and its
// certificate against the server name, which is sent as SNI unless it is an address.
bool MakeSession(RTQuicCnx* c, RTQuicContext* engine, const char* alpn) {
  if (gnutls_init(&c->session, GNUTLS_CLIENT) != 0) return false;
  c->connRef = {ConnOfRef, c};
  gnutls_session_set_ptr(c->session, &c->connRef);
  if (ngtcp2_crypto_gnutls_configure_client_session(c->session) != 0 ||
      gnutls_priority_set_direct(c->session, kPriorities, nullptr) != 0 ||
      gnutls_credentials_set(c->session, GNUTLS_CRD_CERTIFICATE, engine->credentials) != 0)
    return false;
  gnutls_datum_t protocol = {(unsigned char*)alpn, (unsigned)strlen(alpn)};
  if (protocol.size &&
      gnutls_alpn_set_protocols(c->session, &protocol, 1, GNUTLS_ALPN_MANDATORY) != 0)
    return false;
  const char* name = c->serverName;
  if (name[0] && !RTQuicIsAddressLiteral(name) &&
      gnutls_server_name_set(c->session, GNUTLS_NAME_DNS, name, strlen(name)) != 0)
    return false;
  // Without this GnuTLS checks nothing; a name it cannot match (an empty one) fails.
  gnutls_session_set_verify_cert(c->session, name, 0);
  ngtcp2_conn_set_tls_native_handle(c->conn, c->session);
  return true;
}

bool MakeConn(RTQuicCnx* c, RTQuicContext* engine, const sockaddr* peerAddr) {
  // The socket is connected, so the path only has to stay the same: the local side is the
  // family's unspecified address.
  ngtcp2_sockaddr_union local = {};
  local.sa.sa_family = peerAddr->sa_family;
  socklen_t length = peerAddr->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  ngtcp2_path_storage_init(&c->path, &local.sa, length, peerAddr, length, nullptr);

  ngtcp2_cid dcid, scid;
  if (!RandomCid(&dcid, kInitialDcidLength) || !RandomCid(&scid, kCidLength)) return false;
  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = SysClockMonotonic();
  settings.handshake_timeout = engine->handshakeTimeout;
  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = kStreamWindow;
  params.initial_max_stream_data_bidi_remote = kStreamWindow;
  params.initial_max_stream_data_uni = kStreamWindow;
  params.initial_max_data = kConnectionWindow;
  params.initial_max_streams_bidi = kPeerStreams;
  params.initial_max_streams_uni = kPeerStreams;
  params.max_idle_timeout = engine->idleTimeout;
  params.max_datagram_frame_size = kMaxDatagramFrameSize;
  // ngtcp2's default (65527) would let a peer send datagrams that a receive would cut short.
  params.max_udp_payload_size = kRTQuicMaxPacketSize;
  return ngtcp2_conn_client_new(&c->conn, &dcid, &scid, &c->path.path, NGTCP2_PROTO_VER_V1,
                                &kCallbacks, &settings, &params, &kMem, c) == 0;
}

void FreeCnx(RTQuicCnx* c) {
  if (!c) return;
  if (c->record) c->record->cnx = nullptr;
  if (c->conn) ngtcp2_conn_del(c->conn);
  if (c->session) gnutls_deinit(c->session);
  for (u64 i = 0; i < c->streams.len; i++)
    FreeStream(Streams(c)[i]);
  ZVAnyArrayFree(&c->streams, sizeof(RTQuicStream*), &gZVMemGPA);
  RTQuicDatagramQueueFree(&c->datagrams);
  ZVMemFree(&gZVMemGPA, c->serverName);
  ZVMemFree(&gZVMemGPA, c);
}

char* CopyText(const char* text) {
  u64 length = strlen(text) + 1;
  char* copy = (char*)ZVMemAlloc(&gZVMemGPA, length, 0);
  if (copy) memcpy(copy, text, length);
  return copy;
}

RTQuicCnx* MakeCnx(RTQuicContext* engine, const sockaddr* peerAddr, const char* serverName,
                   const char* alpn) {
  RTQuicCnx* c = (RTQuicCnx*)ZVMemAllocz(&gZVMemGPA, sizeof(RTQuicCnx));
  if (!c) return nullptr;
  c->idleTimeout = engine->idleTimeout;
  c->nextReservedId[kUni] = c->nextOpenId[kUni] = c->openEndId[kUni] = 2;
  c->serverName = CopyText(serverName);
  if (!c->serverName || !MakeConn(c, engine, peerAddr) || !MakeSession(c, engine, alpn)) {
    FreeCnx(c);
    return nullptr;
  }
  return c;
}

// Opens in ngtcp2, in id order, every stream id below the highest the user wrote to. An id the
// peer does not allow yet waits for the next packet.
void OpenStreams(RTQuicCnx* c) {
  for (u32 kind : {kBidi, kUni}) {
    while (c->nextOpenId[kind] < c->openEndId[kind]) {
      u64 id = c->nextOpenId[kind];
      RTQuicStream* s = FindStream(c, id);
      if (!s) s = AddStream(c, id);
      if (!s) return;
      i64 opened;
      int rv = kind == kBidi ? ngtcp2_conn_open_bidi_stream(c->conn, &opened, nullptr)
                             : ngtcp2_conn_open_uni_stream(c->conn, &opened, nullptr);
      if (rv != 0) return;
      s->opened = true;
      c->nextOpenId[kind] += 4;
    }
  }
}

// Queued DATAGRAM frames into the packet being written: true when the packet is done (*result is
// its length, 0 or an error), false when it has room for stream data.
bool WriteDatagrams(RTQuicCnx* c, u8* out, size_t size, u64 now, ngtcp2_pkt_info* pi,
                    ngtcp2_ssize* result) {
  if (!ngtcp2_conn_get_handshake_completed(c->conn)) return false;
  while (RTQuicDatagram* d = c->datagrams.head) {
    ngtcp2_vec vec = {d->bytes, (size_t)d->length};
    int accepted = 0;
    ngtcp2_ssize n = ngtcp2_conn_writev_datagram(c->conn, nullptr, pi, out, size, &accepted,
                                                 NGTCP2_WRITE_DATAGRAM_FLAG_MORE, 0, &vec, 1, now);
    // A frame the peer cannot take (refused at queue time once its limit is known) goes.
    bool refused = n == NGTCP2_ERR_INVALID_ARGUMENT || n == NGTCP2_ERR_INVALID_STATE;
    if (accepted || refused) RTQuicDatagramQueuePop(&c->datagrams);
    if (n == NGTCP2_ERR_WRITE_MORE || refused) continue;
    *result = n;
    return true;
  }
  return false;
}

// One stream's unsent bytes, and its end once they all fit, into the packet being written.
ngtcp2_ssize WriteStream(RTQuicCnx* c, RTQuicStream* s, u8* out, size_t size, u64 now,
                         ngtcp2_pkt_info* pi) {
  ngtcp2_vec vecs[kMaxVecs];
  bool toEnd;
  u32 count = RTQuicSendQueueUnsent(&s->queue, vecs, kMaxVecs, &toEnd);
  bool fin = s->fin && toEnd;
  u32 flags = NGTCP2_WRITE_STREAM_FLAG_MORE | (fin ? NGTCP2_WRITE_STREAM_FLAG_FIN : 0);
  ngtcp2_ssize taken = -1;
  ngtcp2_ssize n = ngtcp2_conn_writev_stream(c->conn, nullptr, pi, out, size, &taken, flags,
                                             (i64)s->id, vecs, count, now);
  if (taken >= 0) {
    s->queue.sent += (u64)taken;
    if (fin && s->queue.sent == s->queue.queued) s->finSent = true;
  }
  // The client never ends its side abruptly: a stream shut for writing was stopped by the peer.
  if (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
    s->stopped = s->stopPending = true;
    return NGTCP2_ERR_WRITE_MORE;
  }
  return n == NGTCP2_ERR_STREAM_DATA_BLOCKED ? NGTCP2_ERR_WRITE_MORE : n;
}

// The connection's next packet: datagrams first, then the streams in turn, as much as fits. Its
// length, 0 when there is nothing to send, or an ngtcp2 error that ends the connection.
ngtcp2_ssize WritePacket(RTQuicCnx* c, u8* out, size_t size, u64 now) {
  ngtcp2_pkt_info pi;
  ngtcp2_ssize n;
  if (WriteDatagrams(c, out, size, now, &pi, &n)) return n;
  u64 count = c->streams.len;
  for (u64 k = 0; k < count; k++) {
    u64 index = (c->streamCursor + k) % count;
    RTQuicStream* s = Streams(c)[index];
    bool finDue = s->fin && !s->finSent;
    if (!s->opened || s->stopped || s->closed || (s->queue.sent == s->queue.queued && !finDue))
      continue;
    n = WriteStream(c, s, out, size, now, &pi);
    if (n == NGTCP2_ERR_WRITE_MORE) continue;
    c->streamCursor = index + 1;
    return n;
  }
  return ngtcp2_conn_writev_stream(c->conn, nullptr, &pi, out, size, nullptr,
                                   NGTCP2_WRITE_STREAM_FLAG_NONE, -1, nullptr, 0, now);
}

// The connection's next packet into out, 0 when it has none; the events it owes go out on the
// way: stops found while writing, and CLOSE once the CONNECTION_CLOSE was handed over.
ngtcp2_ssize PrepareCnx(RTQuicCnx* c, u8* out, size_t size, u64 now) {
  if (c->state == RTQuicCnxState_RUNNING && ngtcp2_conn_get_expiry(c->conn) <= now) {
    int rv = ngtcp2_conn_handle_expiry(c->conn, now);
    if (rv != 0) Fail(c, rv);
  }
  if (c->state == RTQuicCnxState_RUNNING) {
    OpenStreams(c);
    ngtcp2_ssize n = WritePacket(c, out, size, now);
    if (n > 0) {
      c->started = true;
      ngtcp2_conn_update_pkt_tx_time(c->conn, now);
    } else if (n < 0) {
      Fail(c, (int)n);
    }
    SettleStreams(c);
    if (n > 0) return n;
  }
  if (c->state == RTQuicCnxState_CLOSING) {
    ngtcp2_pkt_info pi;
    ngtcp2_ssize n = c->started ? ngtcp2_conn_write_connection_close(c->conn, nullptr, &pi, out,
                                                                     size, &c->closeError, now)
                                : 0;
    if (n > 0) {
      c->state = RTQuicCnxState_CLOSE_SENT;
      return n;
    }
    c->state = RTQuicCnxState_CLOSE_SENT;
  }
  if (c->state == RTQuicCnxState_CLOSE_SENT) End(c, RTQuicEvent_CLOSE, c->closeError.error_code);
  return 0;
}

// One received packet for the connection: the events it brings go out from inside ngtcp2, the
// connection's end and the stops found on the way after it.
void ReadPacket(RTQuicCnx* c, const u8* packet, u64 length, u64 now) {
  if (c->state != RTQuicCnxState_RUNNING) return;
  ngtcp2_pkt_info pi = {};
  int rv = ngtcp2_conn_read_pkt(c->conn, &c->path.path, &pi, packet, length, now);
  if (rv == NGTCP2_ERR_DRAINING)
    EndByPeer(c);
  else if (rv != 0)
    Fail(c, rv);
  SettleStreams(c);
}

// Whether cid is one of the ids the connection gave the peer. ngtcp2 keeps a few (its pool holds
// 8); were there ever more, the connection would still get short header packets as unnamed ones.
bool HasCid(RTQuicCnx* c, const u8* cid, size_t length) {
  ngtcp2_cid ids[16];
  size_t count = ngtcp2_conn_get_num_scid(c->conn);
  if (count > sizeof ids / sizeof ids[0]) return false;
  ngtcp2_conn_get_scid(c->conn, ids);
  for (size_t i = 0; i < count; i++)
    if (ids[i].datalen == length && memcmp(ids[i].data, cid, length) == 0) return true;
  return false;
}

i32 TakeCallbackError(RTQuicCnx* c, i32 result) {
  i32 error = c->callbackError;
  c->callbackError = 0;
  return result ? result : error;
}

RTQuicCnx* LiveCnx(RTQuicConn* conn) {
  RT_QUIC_EXPECT(conn && conn->cnx, "conn != NULL && conn->cnx != NULL");
  return conn->cnx;
}

RTQuicContext* LiveEngine(RTQuicEngine* engine) {
  RT_QUIC_EXPECT(engine && engine->quic, "engine != NULL && engine->quic != NULL");
  return engine->quic;
}

// The bytes a DATAGRAM frame of that payload takes: type, varint length, payload.
u64 DatagramFrameSize(u64 length) {
  u64 varint = length < 64 ? 1 : length < 16384 ? 2 : length < (1ull << 30) ? 4 : 8;
  return 1 + varint + length;
}

bool CanQueue(RTQuicCnx* c) {
  return c->state == RTQuicCnxState_IDLE || c->state == RTQuicCnxState_RUNNING;
}

} // namespace

i32 RTQuicEngineCreate(RTQuicEngine** engineOut, const char* rootCertFile) {
  RT_QUIC_EXPECT(engineOut, "engineOut != NULL");
  RTQuicEngine* engine = (RTQuicEngine*)ZVMemAllocz(&gZVMemGPA, sizeof(RTQuicEngine));
  RTQuicContext* quic = (RTQuicContext*)ZVMemAllocz(&gZVMemGPA, sizeof(RTQuicContext));
  bool made = engine && quic && gnutls_certificate_allocate_credentials(&quic->credentials) == 0;
  if (made) {
    // A root file that is missing or holds no certificate leaves nothing trusted: every server
    // then fails verification.
    int loaded = rootCertFile ? gnutls_certificate_set_x509_trust_file(
                                    quic->credentials, rootCertFile, GNUTLS_X509_FMT_PEM)
                              : gnutls_certificate_set_x509_system_trust(quic->credentials);
    made = loaded != GNUTLS_E_MEMORY_ERROR;
  }
  if (!made) {
    if (quic && quic->credentials) gnutls_certificate_free_credentials(quic->credentials);
    ZVMemFree(&gZVMemGPA, quic);
    ZVMemFree(&gZVMemGPA, engine);
    return ZVSysErr_NO_MEM;
  }
  quic->handshakeTimeout = NGTCP2_DEFAULT_HANDSHAKE_TIMEOUT;
  quic->idleTimeout = kDefaultIdleTimeout;
  engine->quic = quic;
  *engineOut = engine;
  return 0;
}

void RTQuicEngineFree(RTQuicEngine* engine) {
  if (!engine) return;
  if (RTQuicContext* quic = engine->quic) {
    for (RTQuicCnx* c : quic->conns)
      FreeCnx(c);
    gnutls_certificate_free_credentials(quic->credentials);
    ZVMemFree(&gZVMemGPA, quic);
  }
  ZVMemFree(&gZVMemGPA, engine);
}

void RTQuicEngineEnforceClientOnly(RTQuicEngine* engine, int) {
  LiveEngine(engine);
}

void RTQuicEngineSetDefaultHandshakeTimeout(RTQuicEngine* engine, u64 ns) {
  LiveEngine(engine)->handshakeTimeout = ns;
}

void RTQuicEngineSetDefaultIdleTimeout(RTQuicEngine* engine, u64 ns) {
  LiveEngine(engine)->idleTimeout = ns;
}

i32 RTQuicEngineIncomingPacket(RTQuicEngine* engine, const u8* packet, u64 length,
                               const sockaddr* peerAddr, const sockaddr* localAddr) {
  RTQuicContext* quic = LiveEngine(engine);
  RT_QUIC_EXPECT(packet, "packet != NULL");
  RT_QUIC_EXPECT(peerAddr, "peerAddr != NULL");
  RT_QUIC_EXPECT(localAddr, "localAddr != NULL");
  // The packet goes to the connection whose id it names. A short header packet that names none (a
  // stateless reset looks like that) goes to every connection, which each know their reset
  // tokens; a long header one goes nowhere.
  ngtcp2_version_cid ids;
  int rv = ngtcp2_pkt_decode_version_cid(&ids, packet, length, kCidLength);
  if (rv != 0 && rv != NGTCP2_ERR_VERSION_NEGOTIATION) return 0; // not QUIC
  RTQuicCnx* target = nullptr;
  for (RTQuicCnx* c : quic->conns)
    if (c && c->state == RTQuicCnxState_RUNNING && HasCid(c, ids.dcid, ids.dcidlen)) target = c;
  bool shortHeader = (packet[0] & 0x80) == 0;
  if (!target && !shortHeader) return 0;
  u64 now = SysClockMonotonic();
  i32 result = 0;
  for (RTQuicCnx* c : quic->conns) {
    if (!c || (target && c != target)) continue;
    ReadPacket(c, packet, length, now);
    result = TakeCallbackError(c, result);
  }
  return result;
}

i32 RTQuicEnginePrepareNextPacket(RTQuicEngine* engine, u8* packet, u64 size, u64* sendLengthOut) {
  RTQuicContext* quic = LiveEngine(engine);
  RT_QUIC_EXPECT(packet, "packet != NULL");
  RT_QUIC_EXPECT(sendLengthOut, "sendLengthOut != NULL");
  *sendLengthOut = 0;
  u64 now = SysClockMonotonic();
  i32 result = 0;
  for (u32 k = 0; k < kMaxConnections; k++) {
    u32 index = (quic->prepareCursor + k) % kMaxConnections;
    RTQuicCnx* c = quic->conns[index];
    if (!c) continue;
    ngtcp2_ssize n = PrepareCnx(c, packet, (size_t)size, now);
    result = TakeCallbackError(c, result);
    if (n > 0) {
      *sendLengthOut = (u64)n;
      quic->prepareCursor = index + 1;
      break;
    }
  }
  return result;
}

u64 RTQuicEngineWakeDelayMicros(RTQuicEngine* engine, u64 deadline) {
  if (!engine || !engine->quic) return 0;
  u64 now = SysClockMonotonic();
  u64 wake = deadline;
  for (RTQuicCnx* c : engine->quic->conns) {
    if (!c || c->state == RTQuicCnxState_IDLE || c->state == RTQuicCnxState_ENDED) continue;
    // A connection that owes its first packet, its CONNECTION_CLOSE or CLOSE is due now.
    u64 due =
        c->state == RTQuicCnxState_RUNNING && c->started ? ngtcp2_conn_get_expiry(c->conn) : now;
    if (due < wake) wake = due;
  }
  return wake > now ? wake - now : 0;
}

i32 RTQuicConnCreateClient(RTQuicConn** connOut, RTQuicEngine* engine, const sockaddr* peerAddr,
                           const char* serverName, const char* alpn, RTQuicConnCallback callback,
                           void* user) {
  RT_QUIC_EXPECT(connOut, "connOut != NULL");
  RTQuicContext* quic = LiveEngine(engine);
  RT_QUIC_EXPECT(peerAddr, "peerAddr != NULL");
  RTQuicCnx** slot = nullptr;
  for (RTQuicCnx*& c : quic->conns)
    if (!c && !slot) slot = &c;
  if (!slot) return ZVSysErr_NO_MEM;
  RTQuicConn* record = (RTQuicConn*)ZVMemAllocz(&gZVMemGPA, sizeof(RTQuicConn));
  RTQuicCnx* c =
      record ? MakeCnx(quic, peerAddr, serverName ? serverName : "", alpn ? alpn : "") : nullptr;
  if (!c) {
    ZVMemFree(&gZVMemGPA, record);
    return ZVSysErr_NO_MEM;
  }
  *record = {c, callback, user};
  c->record = record;
  *slot = c;
  *connOut = record;
  return 0;
}

i32 RTQuicConnStartClient(RTQuicConn* conn) {
  RTQuicCnx* c = LiveCnx(conn);
  if (c->state == RTQuicCnxState_IDLE) c->state = RTQuicCnxState_RUNNING;
  return c->state == RTQuicCnxState_RUNNING ? 0 : ZVSysErr_CANCELED;
}

i32 RTQuicConnAddToStream(RTQuicConn* conn, u64 streamId, const u8* bytes, u64 length, int fin) {
  RTQuicCnx* c = LiveCnx(conn);
  if (!CanQueue(c)) return ZVSysErr_CANCELED;
  if (streamId >= (1ull << 62) || (length && !bytes)) return ZVSysErr_INVALID;
  u32 kind = KindOf(streamId);
  RTQuicStream* s = FindStream(c, streamId);
  if (!s) {
    // A server stream exists only once the server opened it; a client stream below the next one
    // to open has been used and has ended.
    if (!IsLocal(streamId) || streamId < c->nextOpenId[kind]) return ZVSysErr_INVALID;
    s = AddStream(c, streamId);
    if (!s) return ZVSysErr_NO_MEM;
    if (streamId >= c->openEndId[kind]) c->openEndId[kind] = streamId + 4;
    if (streamId >= c->nextReservedId[kind]) c->nextReservedId[kind] = streamId + 4;
  }
  if (s->fin || s->stopped || s->closed) return ZVSysErr_INVALID;
  if (!RTQuicSendQueueAppend(&s->queue, bytes, length)) return ZVSysErr_NO_MEM;
  if (fin) s->fin = true;
  return 0;
}

i32 RTQuicConnSendDatagram(RTQuicConn* conn, const u8* bytes, u64 length) {
  RTQuicCnx* c = LiveCnx(conn);
  if (!CanQueue(c)) return ZVSysErr_CANCELED;
  if (length && !bytes) return ZVSysErr_INVALID;
  // The peer's limit is known once the handshake is done; until then the frame waits.
  const ngtcp2_transport_params* peer = ngtcp2_conn_get_remote_transport_params(c->conn);
  if (peer && DatagramFrameSize(length) > peer->max_datagram_frame_size) return ZVSysErr_TOO_LARGE;
  return RTQuicDatagramQueuePush(&c->datagrams, bytes, length) ? 0 : ZVSysErr_NO_MEM;
}

i32 RTQuicConnClose(RTQuicConn* conn, u64 errorCode) {
  RTQuicCnx* c = LiveCnx(conn);
  if (c->state == RTQuicCnxState_ENDED) return ZVSysErr_CANCELED;
  if (CanQueue(c)) {
    ngtcp2_connection_close_error_set_application_error(&c->closeError, errorCode, nullptr, 0);
    c->state = RTQuicCnxState_CLOSING;
  }
  return 0;
}

u64 RTQuicConnOwed(RTQuicConn* conn) {
  RTQuicCnx* c = LiveCnx(conn);
  if (c->state != RTQuicCnxState_RUNNING) return 0;
  u64 owed = 0;
  for (u64 i = 0; i < c->streams.len; i++) {
    RTQuicStream* s = Streams(c)[i];
    // ngtcp2 closes a stream once the peer has acknowledged its end and ended its own side: only
    // the peer's end tells that its application has read everything before it.
    if (s->stopped || s->closed) continue;
    owed += s->queue.queued - s->queue.acked + (s->fin ? 1 : 0);
  }
  for (RTQuicDatagram* d = c->datagrams.head; d; d = d->next)
    owed += d->length + 1;
  return owed;
}

void RTQuicConnExtendCredit(RTQuicConn* conn, u64 streamId, u64 length) {
  RTQuicCnx* c = LiveCnx(conn);
  if (c->state == RTQuicCnxState_RUNNING) ExtendCredit(c->conn, (i64)streamId, length);
}

u64 RTQuicConnNextLocalStreamId(RTQuicConn* conn, int unidirectional) {
  RTQuicCnx* c = LiveCnx(conn);
  u64& next = c->nextReservedId[unidirectional ? kUni : kBidi];
  u64 id = next;
  next += 4;
  return id;
}

void RTQuicConnSetKeepAlive(RTQuicConn* conn, u64 ns) {
  if (!conn || !conn->cnx) return;
  RTQuicCnx* c = conn->cnx;
  // ngtcp2 has no interval of its own: the default keeps well inside the idle time-out.
  ngtcp2_conn_set_keep_alive_timeout(c->conn, (i64)ns < 0 ? c->idleTimeout / 2 : ns);
}

void RTQuicConnFree(RTQuicConn* conn) {
  if (!conn) return;
  if (conn->cnx) conn->cnx->record = nullptr;
  *conn = {};
  ZVMemFree(&gZVMemGPA, conn);
}

} // namespace zv
