// A TCP port on 127.0.0.1 that nothing listens on now, for a server started right after.
#pragma once

#include "zv/base.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

// The port the kernel picked for a bound, then closed, socket; 0 when it could not bind.
inline u16 LoopbackFreeTcpPort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  u16 port = 0;
  if (fd >= 0 && bind(fd, (sockaddr*)&a, sizeof a) == 0 &&
      getsockname(fd, (sockaddr*)&a, &len) == 0)
    port = ntohs(a.sin_port);
  if (fd >= 0) close(fd);
  return port;
}
