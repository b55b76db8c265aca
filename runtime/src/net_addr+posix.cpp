// Host-name resolution: getaddrinfo on the worker pool, the answer posted back to the requester.
//
// The request is touched by the requester until it is submitted, then only by the worker until
// it is posted, then only by the task on the requester: it needs no lock. The requester's
// reference keeps its record alive for the post.
#include "net_addr+posix.h"

#include "runloop.h"
#include "thread.h"
#include "worker_pool.h"
#include "zv/err.h"
#include "zv/fmt.h"
#include "zv/panic.h"

#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <string.h>

namespace zv {

namespace {

constexpr u32 kPortMax = 65535;

// One allocation: the record, then the host and its NUL.
struct RTNetAddressInfoRequest {
  addrinfo hints;
  addrinfo* result; // null until resolved
  const ZVMemAllocator* ma;
  RTNetAddressInfoCallback callback;
  RTNetAddressInfoDropped dropped; // may be null
  void* user;
  SysThread* requester; // one reference for the life of the request
  i32 error;
  u32 port;
  u64 hostLen;
  char host[];
};

void RTNetAddressInfoRequestFree(RTNetAddressInfoRequest* request) {
  if (request->result) freeaddrinfo(request->result);
  SysThread* requester = request->requester;
  ZVMemFree(request->ma, request);
  SysObjectRelease(&requester->object);
}

i32 ErrorOfResolver(int code, int savedErrno) {
  switch (code) {
  case 0:
    return 0;
  case EAI_AGAIN:
    return ZVSysErr_AGAIN;
  case EAI_BADFLAGS:
    return ZVSysErr_INVALID;
  case EAI_FAIL:
    return ZVSysErr_ACCESS_DENIED;
  case EAI_FAMILY:
    return ZVSysErr_NOT_SUPPORTED;
  case EAI_MEMORY:
    return ZVSysErr_NO_MEM;
  case EAI_NODATA:
  case EAI_NONAME:
    return 0; // an unknown name is an empty answer, not an error
  case EAI_SYSTEM:
    return ZVSysErrOfErrno(savedErrno);
  case EAI_ADDRFAMILY:
  case EAI_SERVICE:
  case EAI_SOCKTYPE:
    return ZVSysErr_NOT_FOUND;
  default:
    return ZVSysErr_IO_ERR;
  }
}

u32 FamilyOf(int family) {
  if (family == AF_INET) return RTNetFamily_IPV4;
  if (family == AF_INET6) return RTNetFamily_IPV6;
  return RTNetFamily_ANY;
}

u32 ProtocolOf(int protocol) {
  if (protocol == IPPROTO_TCP) return RTNetProtocol_TCP;
  if (protocol == IPPROTO_UDP) return RTNetProtocol_UDP;
  return RTNetProtocol_ANY;
}

// On the requester: the callback, then the request goes.
void RTNetAddressInfoTask(SysThread*, u64 requestBits, u64 entriesBits, u64 count, u64) {
  RTNetAddressInfoRequest* request = (RTNetAddressInfoRequest*)(uintptr_t)requestBits;
  RTNetAddressInfo* entries = (RTNetAddressInfo*)(uintptr_t)entriesBits;
  request->callback(request->host, request->hostLen, request->port, request->error, entries,
                    (u32)count, request->user);
  ZVMemFree(request->ma, entries);
  RTNetAddressInfoRequestFree(request);
}

// Entries in the resolver's order; null when the answer is empty or memory runs out (then the
// error becomes NO_MEM).
RTNetAddressInfo* EntriesOf(RTNetAddressInfoRequest* request, u32 count) {
  if (count == 0) return nullptr;
  RTNetAddressInfo* entries =
      (RTNetAddressInfo*)ZVMemAllocz(request->ma, sizeof(RTNetAddressInfo) * count);
  if (!entries) {
    request->error = ZVSysErr_NO_MEM;
    return nullptr;
  }
  u32 i = 0;
  for (addrinfo* ai = request->result; ai; ai = ai->ai_next, i++) {
    bool named = ai->ai_canonname && ai->ai_canonname[0];
    entries[i] = RTNetAddressInfo{
        .family = FamilyOf(ai->ai_family),
        .protocol = ProtocolOf(ai->ai_protocol),
        .name = named ? ai->ai_canonname : request->host,
        .nameLen = named ? strlen(ai->ai_canonname) : request->hostLen,
        .addrLen = (u32)ai->ai_addrlen,
        .addr = ai->ai_addr,
    };
  }
  return entries;
}

// On a pool worker.
void Resolve(void* context) {
  RTNetAddressInfoRequest* request = (RTNetAddressInfoRequest*)context;
  char port[16];
  ZVSnprintf(port, sizeof port, "%u", request->port);
  addrinfo* result = nullptr;
  // The resolver would take a larger number modulo 2^16, and so name another port.
  int code = request->port > kPortMax ? EAI_SERVICE
                                      : getaddrinfo(request->host, port, &request->hints, &result);
  request->error = ErrorOfResolver(code, errno);
  if (code == 0) {
    request->result = result;
  } else if (result) {
    freeaddrinfo(result);
  }
  u32 count = 0;
  for (addrinfo* ai = request->result; ai; ai = ai->ai_next)
    count++;
  RTNetAddressInfo* entries = EntriesOf(request, count);
  if (SysThreadPostTask(request->requester, RTNetAddressInfoTask, (u64)(uintptr_t)request,
                        (u64)(uintptr_t)entries, count, 0))
    return;
  // The requester has ended: nobody is left to tell, but what it holds for the request goes.
  if (request->dropped) request->dropped(request->user);
  ZVMemFree(request->ma, entries);
  RTNetAddressInfoRequestFree(request);
}

} // namespace

i32 RTNetAddressInfoFetch(const char* host, u64 hostLen, u32 port, i32 protocol, u32 family,
                          const ZVMemAllocator* ma, RTNetAddressInfoCallback callback,
                          RTNetAddressInfoDropped dropped, void* user) {
  SysThread* requester = SysThreadCurrent();
  ZVExpectNotNull(requester);
  RTNetAddressInfoRequest* request =
      (RTNetAddressInfoRequest*)ZVMemAllocz(ma, sizeof(RTNetAddressInfoRequest) + hostLen + 1);
  if (!request) return ZVSysErr_NO_MEM;
  request->hints.ai_flags = AI_CANONNAME | AI_NUMERICSERV;
  request->hints.ai_family = family == RTNetFamily_IPV4   ? AF_INET
                             : family == RTNetFamily_IPV6 ? AF_INET6
                                                          : AF_UNSPEC;
  if (protocol == RTNetProtocol_TCP) {
    request->hints.ai_socktype = SOCK_STREAM;
    request->hints.ai_protocol = IPPROTO_TCP;
  } else if (protocol == RTNetProtocol_UDP) {
    request->hints.ai_socktype = SOCK_DGRAM;
    request->hints.ai_protocol = IPPROTO_UDP;
  }
  request->ma = ma;
  request->callback = callback;
  request->dropped = dropped;
  request->user = user;
  request->port = port;
  request->hostLen = hostLen;
  memcpy(request->host, host, hostLen);
  SysObjectRetain(&requester->object);
  request->requester = requester;
  WorkerPoolSubmit(Resolve, request);
  return 0;
}

} // namespace zv
