// What the secure stream benchmarks share: 16 MiB per iteration in 64 KiB writes of one pattern,
// waits in a runtime thread's event poll with a deadline, and a transport opened through the
// network handle as a guest would, with ALPN "zv.ap" and the test CA as its only root.
#pragma once

#include "handle.h"
#include "objects/clock.h"
#include "objects/net.h"
#include "test_certs.h"
#include "thread.h"

#include <string>

using namespace zv;

constexpr u64 kChunk = 64 * 1024;
constexpr u64 kTotal = 16 * 1024 * 1024;
constexpr u64 kMs = 1000000;
constexpr u64 kDeadlineNs = 60000 * kMs; // for one iteration or one set-up step
inline const std::string kAlpn = "zv.ap", kServerName = "localhost";

inline u64 Addr(const void* p) {
  return (u64)(uintptr_t)p;
}

// The bytes every write sends: kTotal of them are kTotal / kChunk copies.
inline const std::string& Chunk() {
  static const std::string chunk = [] {
    std::string s(kChunk, 0);
    for (u64 i = 0; i < kChunk; i++)
      s[i] = (char)(i * 131 % 251);
    return s;
  }();
  return chunk;
}

// Waits in the runtime thread's event poll for at most a millisecond; a signal of an observed
// object ends the wait sooner.
inline void TurnLoop() {
  alignas(8) u8 buf[512];
  zv_syscall(0, ZVSysOp_EventPoll, Addr(buf), sizeof buf, SysClockMonotonic() + kMs, 0, 0, 0);
}

// Repeats turn until done holds; false at the deadline.
template <typename Done, typename Turn> bool TurnUntil(Done done, Turn turn) {
  u64 deadline = SysClockMonotonic() + kDeadlineNs;
  while (!done()) {
    if (SysClockMonotonic() > deadline) return false;
    turn();
  }
  return true;
}

inline u32 StateOf(SysThread* th, u32 h) {
  return SysThreadHandleGet(th, h)->object->state.load();
}

inline u32 NetHandle(SysThread* th) {
  SysObject* network = SysNetGetDefault();
  return SysThreadHandleAdd(th, SysObjectDefaultRights(network), network)->handleId;
}

// Waits until the stream may write; false when it ended first or at the deadline.
inline bool WaitWritable(SysThread* th, u32 stream) {
  u32 settled = ZVSysStreamSignal_WRITABLE | ZVSysStreamSignal_WRITE_CLOSED;
  return TurnUntil([&] { return StateOf(th, stream) & settled; }, TurnLoop) &&
         (StateOf(th, stream) & ZVSysStreamSignal_WRITABLE);
}

// A duplex stream on a ready transport, once it may write; its handle id, or 0.
inline u32 OpenReadyStream(SysThread* th, u32 transport) {
  i64 s = zv_syscall(transport, ZVSysOp_NetTransportOpenStream,
                     ZVSysNetTransportStreamFlag_READ | ZVSysNetTransportStreamFlag_WRITE, 0, 0, 0,
                     0, 0);
  return s > 0 && WaitWritable(th, (u32)s) ? (u32)s : 0;
}

// A transport opened through the network handle of th, ready, with one duplex stream open; the
// stream's handle id, or 0.
inline u32 OpenSecureStream(SysThread* th, const std::string& address, u32 flags,
                            u32* transportOut) {
  u32 net = NetHandle(th);
  const std::string& roots = TestCertsGet().caPem;
  ZVSysNetTransportOptions o = {};
  o.flags = flags;
  o.alpn = Addr(kAlpn.data());
  o.alpnLen = (u32)kAlpn.size();
  o.serverName = Addr(kServerName.data());
  o.serverNameLen = (u32)kServerName.size();
  o.rootCerts = Addr(roots.data());
  o.rootCertsLen = (u32)roots.size();
  i64 t = zv_syscall(net, ZVSysOp_NetTransportOpen, Addr(address.data()), address.size(), Addr(&o),
                     sizeof o, 0, 0);
  if (t <= 0) return 0;
  *transportOut = (u32)t;
  if (!TurnUntil([&] { return StateOf(th, (u32)t) != 0; }, TurnLoop) ||
      StateOf(th, (u32)t) != ZVSysNetTransportSignal_READY)
    return 0;
  return OpenReadyStream(th, (u32)t);
}
