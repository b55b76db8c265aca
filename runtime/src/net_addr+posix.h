// Host-name resolution without blocking a guest thread: the system resolver runs on the worker
// pool and the answer comes back as a task on the thread that asked, in its run loop.
#pragma once

#include "zv/mem.h"

#include <sys/socket.h>

namespace zv {

// One address of the answer. Name and address point into the answer, valid only while the
// callback runs.
struct RTNetAddressInfo {
  u32 family;       // 1 IPv4, 2 IPv6, 0 other
  u32 protocol;     // 1 TCP, 2 UDP, 0 other
  const char* name; // the canonical name, else the requested host
  u64 nameLen;
  u32 addrLen;
  const sockaddr* addr;
};

// On the requesting thread. Test the error first, then the count: NO_MEM may come with a count
// and no entries, and success with a count of 0 (no address).
typedef void (*RTNetAddressInfoCallback)(const char* host, u64 hostLen, u32 port, i32 error,
                                         const RTNetAddressInfo* entries, u32 count, void* user);

// On a pool worker, instead of the callback, when the requester has ended before its answer
// came: whatever user holds for the request can be let go.
typedef void (*RTNetAddressInfoDropped)(void* user);

enum : i32 {
  RTNetProtocol_ANY = 0,
  RTNetProtocol_TCP = 1,
  RTNetProtocol_UDP = 2,
};
enum : u32 {
  RTNetFamily_ANY = 0,
  RTNetFamily_IPV4 = 1,
  RTNetFamily_IPV6 = 2,
};

// Starts resolving host (hostLen bytes) and port for the calling runtime thread, which must be
// the requester: 0, or NO_MEM when the request cannot be made (nothing follows). A port above
// 65535 names no service: the answer is NOT_FOUND, as the resolver's for an unknown one. The
// request cannot be cancelled, so user must stay valid until the callback has run; when the
// requester has ended by then, the answer is dropped, the callback is not called and dropped (when
// not null) is. ma must be usable from any thread.
i32 RTNetAddressInfoFetch(const char* host, u64 hostLen, u32 port, i32 protocol, u32 family,
                          const ZVMemAllocator* ma, RTNetAddressInfoCallback callback,
                          RTNetAddressInfoDropped dropped, void* user);

} // namespace zv
