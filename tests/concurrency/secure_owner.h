// An owner thread for tests of secure transports used from other threads: it opens a QUIC, TLS or
// DTLS transport as a guest would (ALPN "zv.ap", the test CA as its only root), waits in its event
// poll until it is ready, and opens one duplex stream.
#pragma once

#include "test_certs.h"
#include "polling_owner.h"
#include "objects/net.h"
#include "runloop.h"

#include <future>
#include <string>

using namespace zv;

struct SecureOwner : PollingOwner {
  u32 transport = 0, stream = 0;
  SysObject *transportObject = nullptr, *streamObject = nullptr; // alive while the test runs
  bool ready = false;

  // The transport's option flags and time-out in milliseconds (0: the default).
  void Start(const std::string& address, u32 flags = 0, u32 timeoutMs = 0) {
    PollingOwner::Start([=, this] { Open(address, flags, timeoutMs); });
  }
  void Open(const std::string& address, u32 flags, u32 timeoutMs) {
    SysObject* network = SysNetGetDefault();
    u32 net = SysThreadHandleAdd(th, SysObjectDefaultRights(network), network)->handleId;
    const std::string& roots = TestCertsGet().caPem;
    const std::string alpn = "zv.ap";
    ZVSysNetTransportOptions o = {};
    o.timeoutMs = timeoutMs;
    o.flags = flags;
    o.alpn = Addr(alpn.data());
    o.alpnLen = (u32)alpn.size();
    o.rootCerts = Addr(roots.data());
    o.rootCertsLen = (u32)roots.size();
    i64 t = zv_syscall(net, ZVSysOp_NetTransportOpen, Addr(address.data()), address.size(),
                       Addr(&o), sizeof o, 0, 0);
    EXPECT_GT(t, 0);
    if (t <= 0) return;
    transport = (u32)t;
    transportObject = SysThreadHandleGet(th, transport)->object;
    i64 s = zv_syscall(transport, ZVSysOp_NetTransportOpenStream,
                       ZVSysNetTransportStreamFlag_READ | ZVSysNetTransportStreamFlag_WRITE, 0, 0,
                       0, 0, 0);
    EXPECT_GT(s, 0);
    if (s <= 0) return;
    stream = (u32)s;
    streamObject = SysThreadHandleGet(th, stream)->object;
    u32 settled = ZVSysStreamSignal_WRITABLE | ZVSysStreamSignal_WRITE_CLOSED;
    EXPECT_TRUE(PollUntil([&] { return streamObject->state.load() & settled; }));
    ready = streamObject->state.load() & ZVSysStreamSignal_WRITABLE;
  }
  // Returns once the owner has run every task posted to it before.
  void Sync() {
    std::promise<void> ran;
    auto task = [](SysThread*, u64 promise, u64, u64, u64) {
      ((std::promise<void>*)(uintptr_t)promise)->set_value();
    };
    ASSERT_EQ(SysThreadPostTask(th, task, (u64)(uintptr_t)&ran, 0, 0, 0), 1);
    ran.get_future().wait();
  }
};
