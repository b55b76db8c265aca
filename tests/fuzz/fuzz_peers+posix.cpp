// The loopback peers: one poll loop over every socket.
#include "fuzz_peers+posix.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

namespace {

// Opens a nonblocking loopback socket on the port in *port, where 0 lets the system choose. It
// writes the port actually bound back into *port and listens when the socket is a stream. On any
// failure it closes the socket and returns -1, leaving *port as it was.
int Bound(int type, u16* port) {
  u16 wanted = *port;
  int fd = socket(AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(wanted);
  socklen_t len = sizeof a;
  // A replay binds the ports of the run it repeats, whose connections may linger.
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(fd, (sockaddr*)&a, sizeof a) != 0 || getsockname(fd, (sockaddr*)&a, &len) != 0 ||
      (type == SOCK_STREAM && listen(fd, 64) != 0)) {
    close(fd);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

struct Sockets {
  int listener, datagram, silent;
};

// Serve runs forever on its own detached thread. Index 0 is the listener and index 1 the echoing
// datagram socket. Every index from 2 on is an accepted connection: it is read and discarded, and
// whenever it has room it is sent 4096 bytes of the buffer. The silent socket is never polled, so
// nothing reads it.
void* Serve(void* arg) {
  Sockets s = *(Sockets*)arg;
  std::vector<pollfd> fds = {{s.listener, POLLIN, 0}, {s.datagram, POLLIN, 0}};
  // Static keeps 64 KiB off the thread's stack; that is large enough for any UDP datagram the echo
  // receives.
  static char buffer[65536];
  for (;;) {
    if (poll(fds.data(), fds.size(), -1) < 0) continue;
    // Sending whenever a socket has room would spin: a round at most every half millisecond.
    usleep(500);
    if (fds[0].revents & POLLIN) {
      int c = accept4(s.listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      // With the two fixed entries, at most 510 connections are kept; any further connection is
      // accepted and closed at once.
      if (c >= 0 && fds.size() < 512)
        fds.push_back({c, POLLIN | POLLOUT, 0});
      else if (c >= 0)
        close(c);
    }
    if (fds[1].revents & POLLIN) {
      sockaddr_storage from;
      socklen_t len = sizeof from;
      ssize_t n = recvfrom(s.datagram, buffer, sizeof buffer, 0, (sockaddr*)&from, &len);
      if (n >= 0) sendto(s.datagram, buffer, (size_t)n, 0, (sockaddr*)&from, len);
    }
    for (size_t i = 2; i < fds.size();) {
      // An error, a hangup or a read of 0 (the peer's orderly close) drops the connection. The
      // last entry is swapped into i and i is not advanced, so the moved entry is still handled in
      // this round.
      bool gone = fds[i].revents & (POLLERR | POLLHUP | POLLNVAL);
      if (fds[i].revents & POLLIN) gone |= read(fds[i].fd, buffer, sizeof buffer) == 0;
      if (fds[i].revents & POLLOUT) (void)!write(fds[i].fd, buffer, 4096);
      if (gone) {
        close(fds[i].fd);
        fds[i] = fds.back();
        fds.pop_back();
      } else {
        i++;
      }
    }
  }
  return nullptr;
}

} // namespace

bool FuzzPeersStart(FuzzPeers* peers) {
  // Static because the new thread reads the struct through its pointer after this function may
  // have returned.
  static Sockets s;
  s.listener = Bound(SOCK_STREAM, &peers->streamPort);
  s.datagram = Bound(SOCK_DGRAM, &peers->datagramPort);
  s.silent = Bound(SOCK_DGRAM, &peers->silentPort);
  if (s.listener < 0 || s.datagram < 0 || s.silent < 0) return false;
  pthread_t thread;
  if (pthread_create(&thread, nullptr, Serve, &s) != 0) return false;
  pthread_detach(thread);
  return true;
}
