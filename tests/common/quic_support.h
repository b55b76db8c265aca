// QUIC client tests: a client (engine, connection and connected socket) driven the way its users
// drive it: received datagrams in, prepared packets out, the wake delay as the wait's time-out.
// It records the events the connection reports.
#pragma once

#include "objects/clock.h"
#include "quic/quic.h"
#include "zv/err.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

using namespace zv;

constexpr u64 kQuicMs = 1000000; // nanoseconds

// 127.0.0.1 or ::1 with a port.
inline sockaddr_storage QuicLoopback(int family, u16 port) {
  sockaddr_storage ss = {};
  if (family == AF_INET6) {
    sockaddr_in6* a = (sockaddr_in6*)&ss;
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    a->sin6_port = htons(port);
  } else {
    sockaddr_in* a = (sockaddr_in*)&ss;
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a->sin_port = htons(port);
  }
  return ss;
}

struct QuicEventRecord {
  RTQuicConn* conn;
  RTQuicEvent event;
  u64 streamId; // the error code for CLOSE and APP_CLOSE
  std::vector<u8> bytes;
};

struct QuicClientOptions {
  std::string serverName = "localhost";
  std::string alpn = "zv.ap";
  std::string rootFile; // the engine's roots; empty: the system's
  u64 handshakeTimeout = 5000 * kQuicMs;
  u64 idleTimeout = 5000 * kQuicMs;
};

class QuicClient {
public:
  std::vector<QuicEventRecord> events;
  // Runs inside the connection's callback, after the event is recorded; its result is the
  // callback's.
  std::function<int(const QuicEventRecord&)> onEvent;
  std::vector<i32> engineErrors; // non-zero results of the engine calls
  u64 packetsIn = 0, packetsOut = 0;
  RTQuicEngine* engine = nullptr;
  RTQuicConn* conn = nullptr;
  int fd = -1;
  RTQuicLocalAddress local = {};
  sockaddr_storage peer = {};

  QuicClient() = default;
  QuicClient(const QuicClient&) = delete;
  QuicClient& operator=(const QuicClient&) = delete;
  ~QuicClient() { Close(); }

  // Socket, engine and started connection, the way the transports make them.
  void Open(const sockaddr_storage& peerAddr, const QuicClientOptions& o = {}) {
    peer = peerAddr;
    ASSERT_EQ(RTQuicSocketCreateConnected(&fd, &local, (const sockaddr*)&peer), 0);
    ASSERT_EQ(RTQuicEngineCreate(&engine, o.rootFile.empty() ? nullptr : o.rootFile.c_str()), 0);
    RTQuicEngineEnforceClientOnly(engine, 1);
    RTQuicEngineSetDefaultHandshakeTimeout(engine, o.handshakeTimeout);
    RTQuicEngineSetDefaultIdleTimeout(engine, o.idleTimeout);
    conn = AddConnection(o);
    ASSERT_NE(conn, nullptr);
    ASSERT_EQ(RTQuicConnStartClient(conn), 0);
  }

  // Another connection on the same engine, to the same peer (not started).
  RTQuicConn* AddConnection(const QuicClientOptions& o) {
    RTQuicConn* c = nullptr;
    EXPECT_EQ(RTQuicConnCreateClient(&c, engine, (const sockaddr*)&peer, o.serverName.c_str(),
                                     o.alpn.c_str(), Callback, this),
              0);
    return c;
  }

  void Close() {
    RTQuicConnFree(conn);
    conn = nullptr;
    RTQuicEngineFree(engine);
    engine = nullptr;
    if (fd >= 0) close(fd);
    fd = -1;
  }

  // Feeds every datagram waiting on fd to the engine.
  void Receive(int sock) {
    u8 buf[1536];
    for (;;) {
      ssize_t n = recv(sock, buf, sizeof buf, 0);
      if (n < 0 && errno == ECONNREFUSED) continue; // the peer's port was closed meanwhile
      if (n < 0) break;
      if (n == 0) continue;
      packetsIn++;
      i32 r = RTQuicEngineIncomingPacket(engine, buf, (u64)n, (const sockaddr*)&peer,
                                         (const sockaddr*)local.storage);
      if (r != 0) engineErrors.push_back(r);
    }
  }

  // Sends what the engine has ready, as the transports' flush does.
  void Flush(int sock) {
    u8 buf[1536];
    for (int i = 0; i < 64; i++) {
      u64 length = 0;
      i32 r = RTQuicEnginePrepareNextPacket(engine, buf, sizeof buf, &length);
      if (r != 0) engineErrors.push_back(r);
      if (length == 0) break;
      packetsOut++;
      if (send(sock, buf, length, 0) < 0 && errno == EAGAIN) break;
    }
  }

  // One turn: sends what the test queued (the wake delay does not count it), waits for a datagram
  // at most until the engine's wake-up (and maxWaitMs), reads what came and sends what is ready.
  void Turn(int maxWaitMs = 20) {
    Flush(fd);
    u64 delay = RTQuicEngineWakeDelayMicros(engine, SysClockMonotonic() + maxWaitMs * kQuicMs);
    pollfd p = {fd, POLLIN, 0};
    poll(&p, 1, (int)((delay + kQuicMs - 1) / kQuicMs));
    Receive(fd);
    Flush(fd);
  }

  template <typename Pred> bool RunUntil(Pred pred, int timeoutMs = 10000) {
    u64 deadline = SysClockMonotonic() + (u64)timeoutMs * kQuicMs;
    for (;;) {
      if (pred()) return true;
      if (SysClockMonotonic() >= deadline) return false;
      Turn();
    }
  }

  // Turns for a while whatever happens.
  void RunFor(int ms) {
    u64 until = SysClockMonotonic() + (u64)ms * kQuicMs;
    RunUntil([&] { return SysClockMonotonic() >= until; }, ms + 1000);
  }

  const QuicEventRecord* Find(RTQuicEvent event) const {
    for (const QuicEventRecord& e : events)
      if (e.event == event) return &e;
    return nullptr;
  }
  bool Has(RTQuicEvent event) const { return Find(event) != nullptr; }
  bool Ended() const {
    return Has(RTQuicEvent_CLOSE) || Has(RTQuicEvent_APP_CLOSE) || Has(RTQuicEvent_STATELESS_RESET);
  }
  bool WaitReady(int timeoutMs = 10000) {
    return RunUntil([&] { return Has(RTQuicEvent_READY) || Ended(); }, timeoutMs) &&
           Has(RTQuicEvent_READY);
  }

  // The bytes that came on a stream, and whether its end came.
  std::vector<u8> StreamBytes(u64 id, bool* ended = nullptr) const {
    std::vector<u8> bytes;
    if (ended) *ended = false;
    for (const QuicEventRecord& e : events) {
      if (e.streamId != id || (e.event != RTQuicEvent_DATA && e.event != RTQuicEvent_FIN)) continue;
      bytes.insert(bytes.end(), e.bytes.begin(), e.bytes.end());
      if (e.event == RTQuicEvent_FIN && ended) *ended = true;
    }
    return bytes;
  }
  // Cheap enough for a wait's condition, which runs every turn.
  bool StreamEnded(u64 id) const { return HasStreamEvent(RTQuicEvent_FIN, id); }
  bool HasStreamEvent(RTQuicEvent event, u64 id) const {
    for (const QuicEventRecord& e : events)
      if (e.event == event && e.streamId == id) return true;
    return false;
  }

  i32 Add(u64 streamId, const std::vector<u8>& bytes, bool fin) {
    return RTQuicConnAddToStream(conn, streamId, bytes.data(), bytes.size(), fin);
  }
  i32 Add(u64 streamId, const std::string& text, bool fin) {
    return RTQuicConnAddToStream(conn, streamId, (const u8*)text.data(), text.size(), fin);
  }

private:
  // Stream bytes are taken at once: their credit goes straight back to the peer.
  static int Callback(RTQuicConn* conn, u64 streamId, const u8* bytes, u64 length,
                      RTQuicEvent event, void* user, void*) {
    QuicClient* self = (QuicClient*)user;
    self->events.push_back({conn, event, streamId, std::vector<u8>(bytes, bytes + length)});
    if (event == RTQuicEvent_DATA || event == RTQuicEvent_FIN)
      RTQuicConnExtendCredit(conn, streamId, length);
    return self->onEvent ? self->onEvent(self->events.back()) : 0;
  }
};
