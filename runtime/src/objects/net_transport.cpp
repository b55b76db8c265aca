// Network transports (being written).
#include "objects/net_transport.h"

#include "zv/err.h"

i32 SysNetTransportOpen(SysThread*, SysHandle*, GuestValue, u64, u64) {
  return ZVSysErr_NOT_SUPPORTED;
}
i32 SysNetTransportOpenStream(SysThread*, SysHandle*, u64) { return ZVSysErr_NOT_SUPPORTED; }
i32 SysNetTransportSetKeepAlive(SysThread*, SysHandle*, u64) { return ZVSysErr_NOT_SUPPORTED; }
