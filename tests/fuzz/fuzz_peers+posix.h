// The loopback peers the fuzzer's transports and connections reach, on OS threads of their own
// that never enter the runtime.
#pragma once

#include "zv/base.h"

struct FuzzPeers {
  u16 streamPort;   // TCP: reads and discards, and sends bytes whenever it can
  u16 datagramPort; // UDP: echoes each datagram
  u16 silentPort;   // UDP: bound, never read
};

// Starts the peers on the ports given (0: any), and stores the ports they have; false when a
// socket cannot be made.
bool FuzzPeersStart(FuzzPeers* peers);
