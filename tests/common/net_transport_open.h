// Opens a plain TCP transport to a loopback port from a runtime thread through the network
// handle, as a guest would: shared by the transport tests and benchmarks.
#pragma once

#include "handle.h"
#include "objects/net.h"
#include "zv/syscall.h"

#include <string>

using namespace zv;

// The new transport's handle id in th's table, or the open's error.
inline i64 OpenLoopbackTcpTransport(SysThread* th, u16 port) {
  SysObject* net = SysNetGetDefault();
  u32 netHandle = SysThreadHandleAdd(th, SysObjectDefaultRights(net), net)->handleId;
  std::string address = "tcp:127.0.0.1:" + std::to_string(port);
  ZVSysNetTransportOptions options = {};
  return zv_syscall(netHandle, ZVSysOp_NetTransportOpen, (u64)(uintptr_t)address.data(),
                    address.size(), (u64)(uintptr_t)&options, sizeof options, 0, 0);
}
