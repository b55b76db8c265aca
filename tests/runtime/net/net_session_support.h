// Network session tests: a test thread with the network handle, the process's temporary home and
// the access-point environment cleared around each test, and the session calls on it.
#pragma once

#include "ap_support.h"
#include "net_support.h"
#include "objects/net_session.h"

#include <string>
#include <vector>

using namespace zv;

struct NetSessionCallsTest : NetTest {
  std::vector<std::string> addresses; // kept alive for the options that point at them

  void SetUp() override {
    NetTest::SetUp();
    ApTestHome();
    ClearApEnvironment();
  }
  void TearDown() override {
    NetTest::TearDown();
    ClearApEnvironment();
  }

  ZVSysNetSessionOptions SessionOptions(const std::string& address, u64 key) {
    addresses.push_back(address);
    ZVSysNetSessionOptions o = {};
    o.namespaceKey = key;
    o.address = Addr(addresses.back().data());
    o.addressLen = (u32)addresses.back().size();
    return o;
  }
  i64 OpenSessionWith(const std::string& id, const ZVSysNetSessionOptions* o, u64 size = sizeof *o,
                      u32 network = 0) {
    return Call(network ? network : net, ZVSysOp_NetSessionOpen, Addr(id.data()), id.size(),
                Addr(o), size);
  }
  i64 OpenStream(u32 session, const std::string& name = "stream", u64 flags = 0) {
    return Call(session, ZVSysOp_NetSessionOpenStream, Addr(name.data()), name.size(), flags);
  }
  SysNetSession* Session(u32 h) { return SysNetSessionOf(Get(h)->object); }
  APConn* ConnOf(u32 session) { return Session(session)->conn; }
  i64 QuicIdOf(u32 stream) {
    SysStream* s = SysStreamOf(Get(stream)->object);
    ZVMutexGuard lock(&s->object.mutex);
    return s->quicStreamId;
  }
};
