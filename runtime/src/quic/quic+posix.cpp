// The QUIC client's socket: one UDP socket connected to the server, so that plain send and recv
// serve the one peer.
#include "quic/quic+posix.h"
#include "quic/quic.h"

#include "io+posix.h"
#include "rt_panic.h"
#include "zv/err.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zv {

static_assert(sizeof(RTQuicLocalAddress::storage) == sizeof(sockaddr_storage));

i32 RTQuicSocketCreateConnected(int* fdOut, RTQuicLocalAddress* localAddr,
                                const sockaddr* peerAddr) {
  if (!fdOut) RT_PANIC("Expect assertion failed: %s", "fdOut != NULL");
  if (!localAddr) RT_PANIC("Expect assertion failed: %s", "localAddr != NULL");
  if (!peerAddr) RT_PANIC("Expect assertion failed: %s", "peerAddr != NULL");
  *fdOut = -1;
  // Close-on-exec from the start: a child forked meanwhile never inherits the socket.
  int fd = socket(peerAddr->sa_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_UDP);
  if (fd < 0) return ZVSysErrOfErrno(errno);
  socklen_t peerLen = peerAddr->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  i32 r = IoPosixDisableSigPipe(fd);
  if (r == 0 && connect(fd, peerAddr, peerLen) != 0) r = ZVSysErrOfErrno(errno);
  if (r == 0) {
    memset(localAddr->storage, 0, sizeof localAddr->storage);
    socklen_t len = sizeof localAddr->storage;
    if (getsockname(fd, (sockaddr*)localAddr->storage, &len) != 0)
      r = ZVSysErrOfErrno(errno);
    else
      localAddr->len = len;
  }
  if (r != 0) {
    close(fd);
    return r;
  }
  *fdOut = fd;
  return 0;
}

bool RTQuicIsAddressLiteral(const char* host) {
  u8 address[sizeof(in6_addr)];
  return inet_pton(AF_INET, host, address) == 1 || inet_pton(AF_INET6, host, address) == 1;
}

} // namespace zv
