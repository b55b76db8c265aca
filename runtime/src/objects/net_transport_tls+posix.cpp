// TLS on TCP and DTLS on UDP: an OpenSSL session over the transport's socket, its handshake, and
// the data of the transport's one stream both ways. On the owner, under the transport lock; the
// watcher waits for what the library needs next, and during the handshake the owner's timer for
// its time-out and DTLS's resending.
#include "objects/net_transport.h"

#include "objects/clock.h"
#include "objects/stream.h"
#include "zv/err.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <errno.h>
#include <string.h>

namespace zv {

namespace {

constexpr u64 kReadSize = 16384;
// What one pump reads for the stream at most, besides the window: a guest that reads as fast as
// the peer sends would otherwise hold the owner in the pump.
constexpr u32 kReadsPerPump = 16;
constexpr u32 kDropReadsPerPump = 64;
constexpr long kDtlsLinkMtu = 1200;
constexpr u64 kRootCertsMax = 0x7fffffff; // a memory BIO's length is an int
constexpr u32 kRecordHeader = sizeof(u32);
constexpr u64 kNsPerSecond = 1'000'000'000;
constexpr u64 kNsPerMicrosecond = 1'000;

bool IsDtls(const SysNetTransport* t) {
  return t->platform.kind == SysNetTransportKind_UDP;
}

// Adds every PEM certificate of the text to the store: 0, TOO_LARGE, NO_MEM, or IO_ERR when
// there is none or the store refuses one.
i32 AddRootCerts(X509_STORE* store, const ZVAnyArray* pem) {
  if (pem->len > kRootCertsMax) return ZVSysErr_TOO_LARGE;
  BIO* bio = BIO_new_mem_buf(pem->ptr, (int)pem->len);
  if (!bio) return ZVSysErr_NO_MEM;
  i32 r = 0;
  u32 added = 0;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    bool stored = X509_STORE_add_cert(store, cert) == 1;
    X509_free(cert);
    if (!stored) {
      r = ZVSysErr_IO_ERR;
      break;
    }
    added++;
  }
  BIO_free(bio);
  ERR_clear_error(); // reading past the last certificate leaves an error behind
  return r == 0 && added == 0 ? ZVSysErr_IO_ERR : r;
}

// The options' root certificates, else the test root file, else the system's.
i32 SetTrust(const SysNetTransport* t, SSL_CTX* ctx) {
  if (t->rootCerts.len != 0) return AddRootCerts(SSL_CTX_get_cert_store(ctx), &t->rootCerts);
  int loaded = t->testRootCert ? SSL_CTX_load_verify_locations(ctx, t->testRootCert, nullptr)
                               : SSL_CTX_set_default_verify_paths(ctx);
  return loaded == 1 ? 0 : ZVSysErr_IO_ERR;
}

// One protocol in wire form: its length byte, then the name (the open allows 255 bytes at most).
i32 SetAlpn(SSL_CTX* ctx, const ZVStr* alpn) {
  if (alpn->len == 0) return 0;
  u8 wire[256];
  wire[0] = (u8)alpn->len;
  memcpy(wire + 1, alpn->ptr, alpn->len);
  return SSL_CTX_set_alpn_protos(ctx, wire, (unsigned)alpn->len + 1) == 0 ? 0 : ZVSysErr_INVALID;
}

i32 NewContext(const SysNetTransport* t, SSL_CTX** out) {
  SSL_CTX* ctx = SSL_CTX_new(IsDtls(t) ? DTLS_client_method() : TLS_client_method());
  if (!ctx) return ZVSysErr_NO_MEM;
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // A write takes what the socket takes, and is retried from the stream's send buffer, which
  // moves as the guest appends to it.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  i32 r = SetTrust(t, ctx);
  if (r == 0) r = SetAlpn(ctx, &t->alpn);
  if (r != 0) {
    SSL_CTX_free(ctx);
    return r;
  }
  *out = ctx;
  return 0;
}

// Both directions over the transport's socket, which stays the transport's.
i32 AttachSocket(SysNetTransport* t, SSL* ssl) {
  BIO* bio;
  if (IsDtls(t)) {
    bio = BIO_new_dgram(t->platform.socket, BIO_NOCLOSE);
    if (!bio) return ZVSysErr_NO_MEM;
    BIO_ctrl_set_connected(bio, t->platform.addr.storage);
    // A fixed path MTU: the socket is not asked for one.
    SSL_set_options(ssl, SSL_OP_NO_QUERY_MTU);
    DTLS_set_link_mtu(ssl, kDtlsLinkMtu);
  } else {
    bio = BIO_new_socket(t->platform.socket, BIO_NOCLOSE);
    if (!bio) return ZVSysErr_NO_MEM;
  }
  SSL_set_bio(ssl, bio, bio);
  SSL_set_connect_state(ssl);
  return 0;
}

i32 NewSession(SysNetTransport* t, SSL_CTX* ctx, SSL** out) {
  SSL* ssl = SSL_new(ctx);
  if (!ssl) return ZVSysErr_NO_MEM;
  i32 r = 0;
  // The name goes out as SNI, and the certificate must match it.
  const char* name = t->serverName.ptr;
  if (t->serverName.len != 0 &&
      (SSL_set_tlsext_host_name(ssl, name) != 1 || SSL_set1_host(ssl, name) != 1))
    r = ZVSysErr_INVALID;
  if (r == 0) r = AttachSocket(t, ssl);
  if (r != 0) {
    SSL_free(ssl);
    return r;
  }
  *out = ssl;
  return 0;
}

// Nothing is kept unless all of it was made.
i32 StartSessionLocked(SysNetTransport* t) {
  SSL_CTX* ctx;
  SSL* ssl;
  if (i32 r = NewContext(t, &ctx)) return r;
  if (i32 r = NewSession(t, ctx, &ssl)) {
    SSL_CTX_free(ctx);
    ERR_clear_error();
    return r;
  }
  t->platform.tlsContext = ctx;
  t->platform.tlsSession = ssl;
  return 0;
}

// The watcher waits for exactly these events.
void WatchOnlyLocked(SysNetTransport* t, u32 events) {
  if (t->watcher.active) SysThreadIOWatcherUpdate(t->ownerThread, &t->watcher, events);
}

// What a call that did not succeed leaves: readiness to wait for, the peer's close_notify, or an
// error.
struct Stop {
  u32 wait;
  bool peerClosed;
  i32 error;
};

// Before each call into the library: what it leaves in the error queue and errno tells why the
// call failed.
void BeginCall() {
  ERR_clear_error();
  errno = 0;
}

Stop StopOf(SSL* ssl, int rc) {
  switch (SSL_get_error(ssl, rc)) {
  case SSL_ERROR_WANT_READ:
    return {SysIOEvent_READ, false, 0};
  case SSL_ERROR_WANT_WRITE:
    return {SysIOEvent_WRITE, false, 0};
  case SSL_ERROR_ZERO_RETURN:
    return {0, true, 0};
  case SSL_ERROR_SYSCALL:
    // DTLS: an empty datagram reads as the end of a stream, which UDP has not. Anyone can send
    // one, so it is dropped, as DTLS drops every record it cannot take, and the next awaited.
    if (SSL_is_dtls(ssl) && errno == 0 && ERR_peek_error() == 0) return {SysIOEvent_READ, false, 0};
    [[fallthrough]];
  default:
    // A TCP end without close_notify comes here too.
    ERR_clear_error();
    return {0, false, ZVSysErr_IO_ERR};
  }
}

// One handshake step: 0 with *done, 0 waiting for the socket, or IO_ERR. DTLS first sends its
// last flight again when its timer says it went unanswered.
i32 HandshakeLocked(SysNetTransport* t, bool* done) {
  SSL* ssl = t->platform.tlsSession;
  ERR_clear_error();
  if (IsDtls(t) && DTLSv1_handle_timeout(ssl) < 0) {
    ERR_clear_error();
    return ZVSysErr_IO_ERR;
  }
  BeginCall();
  int rc = SSL_do_handshake(ssl);
  *done = rc == 1;
  if (*done) return 0;
  Stop stop = StopOf(ssl, rc);
  if (stop.wait == 0) return ZVSysErr_IO_ERR;
  WatchOnlyLocked(t, stop.wait);
  return 0;
}

// A handshake under way: TIMEOUT once its time is up; otherwise the owner's timer pumps at the
// deadline, or sooner when DTLS is to send its last flight again.
i32 AwaitHandshakeLocked(SysNetTransport* t) {
  u64 now = SysClockMonotonic();
  if (now >= t->handshakeDeadline) return ZVSysErr_TIMEOUT;
  u64 wake = t->handshakeDeadline;
  timeval left;
  if (IsDtls(t) && DTLSv1_get_timeout(t->platform.tlsSession, &left) == 1) {
    u64 resend = now + (u64)left.tv_sec * kNsPerSecond + (u64)left.tv_usec * kNsPerMicrosecond;
    if (resend < wake) wake = resend;
  }
  NetTransportArmTimerLocked(t, wake);
  return 0;
}

// Writes the queued bytes (DTLS: one record per write) until none are left or the library stops;
// what went out leaves the buffer. Under the stream's lock.
Stop WriteQueuedLocked(SSL* ssl, ZVByteQueue* buf, bool dtls) {
  u64 done = 0;
  Stop stop = {};
  while (done < ZVByteQueueLen(buf)) {
    const u8* at = ZVByteQueueFront(buf) + done;
    u64 length = ZVByteQueueLen(buf) - done;
    u64 header = 0;
    if (dtls) {
      u32 recordLen = 0;
      if (length >= kRecordHeader) memcpy(&recordLen, at, kRecordHeader);
      if (length < kRecordHeader || length - kRecordHeader < recordLen) {
        stop = {0, false, ZVSysErr_IO_ERR};
        break;
      }
      header = kRecordHeader;
      length = recordLen;
    }
    size_t written = 0;
    BeginCall();
    int rc = SSL_write_ex(ssl, at + header, length, &written);
    if (rc != 1) {
      stop = StopOf(ssl, rc);
      break;
    }
    done += dtls ? header + length : written;
  }
  ZVByteQueueTake(buf, done);
  return stop;
}

// Reads what the library has for the stream; the stop's wait is what reading waits for next.
// DTLS: one record, dropped when the stream's buffer is full. TLS: until the socket is empty, the
// stream's buffer holds its window (then nothing is read, nor waited for, until the guest's reads
// make room), or kReadsPerPump reads (then the owner pumps again soon).
Stop ReadAvailableLocked(SysNetTransport* t, SysStream* s, bool dtls) {
  u8 buf[kReadSize];
  for (u32 i = 0; SSL* ssl = t->platform.tlsSession; i++) {
    u64 room = dtls ? kReadSize : NetTransportStreamReceiveRoom(s);
    if (room == 0) return {};
    if (i == kReadsPerPump) {
      // Bytes the library holds already show no event on the socket.
      if (SSL_pending(ssl) > 0) NetTransportPostPump(t);
      break;
    }
    size_t n = 0;
    BeginCall();
    int rc = SSL_read_ex(ssl, buf, room < kReadSize ? room : kReadSize, &n);
    if (rc != 1) {
      Stop stop = StopOf(ssl, rc);
      if (!stop.error && !stop.peerClosed) stop.wait |= SysIOEvent_READ;
      return stop;
    }
    if (n == 0) break;
    if (!NetTransportStreamDeliver(s, buf, n, dtls, false)) return {0, false, ZVSysErr_NO_MEM};
    if (dtls) break;
  }
  return {SysIOEvent_READ, false, 0};
}

// Reads and drops what arrives, to the end of what the socket holds, or a mebibyte: a peer that
// keeps sending is read on at the next readable event.
Stop DropArrivingLocked(SSL* ssl) {
  u8 buf[kReadSize];
  for (u32 i = 0; i < kDropReadsPerPump; i++) {
    size_t n = 0;
    BeginCall();
    int rc = SSL_read_ex(ssl, buf, sizeof buf, &n);
    if (rc != 1) return StopOf(ssl, rc);
    if (n == 0) return {};
  }
  return {};
}

// Sends the session's end once, then shuts the sending side of TCP; the wait it needs when the
// socket is full.
Stop SendCloseNotifyLocked(SysNetTransport* t) {
  if (t->closeNotifySent) return {};
  BeginCall();
  int rc = SSL_shutdown(t->platform.tlsSession);
  if (rc >= 0) {
    t->closeNotifySent = 1;
    NetTransportShutSendingLocked(t);
    return {};
  }
  return StopOf(t->platform.tlsSession, rc);
}

// The data phase on the transport's one stream.
i32 MoveDataLocked(SysNetTransport* t, SysStream* s) {
  bool dtls = IsDtls(t);
  Stop wrote;
  {
    ZVMutexGuard lock(&s->object.mutex);
    wrote = WriteQueuedLocked(t->platform.tlsSession, &s->sendBuffer, dtls);
  }
  if (wrote.error) return wrote.error;
  if (wrote.peerClosed) {
    NetTransportCloseAfterIOLocked(t);
    return 0;
  }
  Stop read = ReadAvailableLocked(t, s, dtls);
  if (read.error) return read.error;
  if (read.peerClosed) {
    NetTransportCloseAfterIOLocked(t);
    return 0;
  }
  // While bytes wait for room (or the library wants to write), writability moves them on without
  // another call from the guest. Readability is not waited for while the stream is full.
  WatchOnlyLocked(t, read.wait | (wrote.wait & SysIOEvent_WRITE));
  return 0;
}

} // namespace

i32 NetTransportTLSPumpLocked(SysNetTransport* t) {
  if (!t->connected || t->platform.socket < 0) return 0;
  if (!t->ready) {
    if (!t->platform.tlsSession) {
      if (i32 r = StartSessionLocked(t)) return r;
      t->handshakeDeadline = SysClockMonotonic() + NetTransportTimeoutNs(t);
    }
    bool done = false;
    if (i32 r = HandshakeLocked(t, &done)) return r;
    if (!done) return AwaitHandshakeLocked(t);
    NetTransportCancelTimerLocked(t);
    NetTransportBecomeReadyLocked(t);
  }
  // Until a stream comes, what arrives waits in the socket; the stream's attach watches again.
  if (t->streams.count == 0) {
    WatchOnlyLocked(t, 0);
    return 0;
  }
  return MoveDataLocked(t, t->streams.ptr[0]);
}

i32 NetTransportTLSDrainLocked(SysNetTransport* t) {
  SSL* ssl = t->platform.tlsSession;
  if (!ssl) return 0;
  Stop wrote = WriteQueuedLocked(ssl, &t->lingerBytes, IsDtls(t));
  if (!wrote.error && !wrote.peerClosed && ZVByteQueueLen(&t->lingerBytes) == 0)
    wrote = SendCloseNotifyLocked(t);
  Stop read = wrote.error || wrote.peerClosed ? Stop{} : DropArrivingLocked(ssl);
  if (wrote.error || read.error) return wrote.error ? wrote.error : read.error;
  // The peer ended the session, or will read nothing more: the linger is over.
  if (wrote.peerClosed || read.peerClosed) {
    SysNetTransportFailLocked(t);
    return 0;
  }
  WatchOnlyLocked(t, SysIOEvent_READ | ((wrote.wait | read.wait) & SysIOEvent_WRITE));
  return 0;
}

void NetTransportTLSFreeLocked(SysNetTransport* t) {
  ZVByteQueueFree(&t->lingerBytes, &gZVMemGPA);
  SSL_free(t->platform.tlsSession);
  SSL_CTX_free(t->platform.tlsContext);
  t->platform.tlsSession = nullptr;
  t->platform.tlsContext = nullptr;
}

} // namespace zv
