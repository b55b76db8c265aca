// Relays on the loopback between a client and a server, each on a thread of its own, that lose
// nothing: what the server sends goes back to the client at once, what the client sends goes on
// to the server at a fixed rate when one is set, as over a slow link. TcpRelay carries one
// connection, UdpRelay the datagrams of one client.
#pragma once

#include "net_support.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// A token bucket: bytes may go while it holds credit, which grows at the rate. At most two ticks'
// worth piles up, so that a relay that waited long sends no burst.
class RateBucket {
public:
  static constexpr int kTickMs = 5;
  explicit RateBucket(u64 bytesPerSecond) : rate_((double)bytesPerSecond) {}
  bool Limited() const { return rate_ > 0; }
  // The bytes that may go now: any number without a rate.
  size_t Credit() {
    if (!Limited()) return SIZE_MAX;
    auto now = std::chrono::steady_clock::now();
    credit_ += std::chrono::duration<double>(now - last_).count() * rate_;
    credit_ = std::min(credit_, rate_ * 2 * kTickMs / 1000);
    last_ = now;
    return credit_ > 0 ? (size_t)credit_ : 0;
  }
  // A datagram may take more than the credit: the next waits until it is paid for.
  void Spend(size_t n) { credit_ -= (double)n; }

private:
  double rate_, credit_ = 0;
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

// A relay's thread: runs loop(stopFd) until the relay goes, which makes stopFd readable. Declared
// last in a relay, it stops before the sockets the loop uses close.
class RelayThread {
public:
  RelayThread() { EXPECT_EQ(pipe2(stop_, O_CLOEXEC), 0); }
  ~RelayThread() {
    if (thread_.joinable()) {
      EXPECT_EQ(write(stop_[1], "x", 1), 1);
      thread_.join();
    }
    close(stop_[0]);
    close(stop_[1]);
  }
  RelayThread(const RelayThread&) = delete;
  RelayThread& operator=(const RelayThread&) = delete;
  void Start(std::function<void(int)> loop) { thread_ = std::thread(std::move(loop), stop_[0]); }

private:
  int stop_[2] = {-1, -1};
  std::thread thread_;
};

// The loopback address of family with port.
inline socklen_t LoopbackAddress(int family, u16 port, sockaddr_storage* ss) {
  *ss = {};
  if (family == AF_INET6) {
    sockaddr_in6* a = (sockaddr_in6*)ss;
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    a->sin6_port = htons(port);
    return sizeof *a;
  }
  sockaddr_in* a = (sockaddr_in*)ss;
  a->sin_family = AF_INET;
  a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a->sin_port = htons(port);
  return sizeof *a;
}

// A TCP relay: it listens, and connects to the server at the same family's loopback when the
// client comes. The client's bytes are read only as fast as the rate lets them go on, so that
// they back up in the client's socket; an end goes on once what came before it has, a reset at
// once, as a reset.
class TcpRelay {
public:
  TcpRelay(int family, u16 serverPort, u64 clientRate)
      : front_(family, SOCK_STREAM), serverPort_(serverPort), rate_(clientRate) {
    // A small window: the client's socket, not this one, holds what waits for the rate.
    int small = 16384;
    EXPECT_EQ(setsockopt(front_.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    thread_.Start([this](int stop) { Run(stop); });
  }
  TcpRelay(const TcpRelay&) = delete;
  TcpRelay& operator=(const TcpRelay&) = delete;
  std::string Address(const char* scheme) const { return front_.Address(scheme); }

private:
  // The bytes one way: read from `from`, then written to `to`.
  struct Flow {
    int from, to;
    RateBucket rate;
    std::string pending; // read, not written yet
    bool ended = false;  // `from` sent its end
    bool done = false;   // and it went on
  };

  static void Reset(int fd) {
    linger now = {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
    close(fd);
  }

  // Moves what it can without waiting; false on a reset or another error.
  static bool Move(Flow& f) {
    char buf[65536];
    size_t room = std::min(sizeof buf, f.rate.Credit());
    if (!f.ended && f.pending.empty() && room > 0) {
      ssize_t n = recv(f.from, buf, room, MSG_DONTWAIT);
      if (n > 0) {
        f.pending.assign(buf, (size_t)n);
        f.rate.Spend((size_t)n);
      } else if (n == 0) {
        f.ended = true;
      } else if (errno != EAGAIN && errno != EINTR) {
        return false;
      }
    }
    if (!f.pending.empty()) {
      ssize_t n = send(f.to, f.pending.data(), f.pending.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) f.pending.erase(0, (size_t)n);
      if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
    }
    if (f.ended && f.pending.empty() && !f.done) {
      shutdown(f.to, SHUT_WR);
      f.done = true;
    }
    return true;
  }

  void Run(int stopFd) {
    pollfd wait[2] = {{front_.fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
    for (;;) {
      if (poll(wait, 2, -1) < 0) continue; // interrupted
      if (wait[1].revents) return;
      if (wait[0].revents) break;
    }
    int client = accept4(front_.fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (client < 0) return;
    int server = socket(front_.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage ss;
    socklen_t len = LoopbackAddress(front_.family, serverPort_, &ss);
    if (server < 0 || connect(server, (const sockaddr*)&ss, len) != 0) {
      if (server >= 0) close(server);
      return Reset(client);
    }
    fcntl(server, F_SETFL, O_NONBLOCK);
    Flow up = {client, server, RateBucket(rate_)}, down = {server, client, RateBucket(0)};
    while (!(up.done && down.done)) {
      // A socket both of whose ways have ended is left out: it would report a hang-up forever.
      pollfd fds[3] = {{up.ended && down.done ? -1 : client, 0, 0},
                       {down.ended && up.done ? -1 : server, 0, 0},
                       {stopFd, POLLIN, 0}};
      int timeout = -1;
      for (Flow* f : {&up, &down}) {
        if (!f->ended && f->pending.empty()) {
          if (f->rate.Credit() > 0) {
            fds[f == &up ? 0 : 1].events |= POLLIN;
          } else {
            timeout = RateBucket::kTickMs;
          }
        }
        if (!f->pending.empty()) fds[f == &up ? 1 : 0].events |= POLLOUT;
      }
      if (poll(fds, 3, timeout) < 0) continue; // interrupted
      if (fds[2].revents) break;
      // A reset shows as an error, also on a socket that the rate keeps us from reading.
      if (((fds[0].revents | fds[1].revents) & POLLERR) || !Move(up) || !Move(down)) {
        Reset(client);
        return Reset(server);
      }
    }
    close(client);
    close(server);
  }

  LoopbackPeer front_; // the client's side
  const u16 serverPort_;
  const u64 rate_;
  RelayThread thread_;
};

// A UDP relay on 127.0.0.1: what the client sends goes on to the server, queued while the rate
// holds it back; what the server sends goes back to the client. Its script may lose the client's
// first datagram, and put datagrams of its own before the server's first; Inject sends one to the
// client at any time, as if from the server.
class UdpRelay {
public:
  struct Script {
    bool loseFirst = false;
    std::vector<std::string> beforeFirstReply;
    u64 clientRate = 0; // bytes per second; 0: no limit
  };
  UdpRelay(u16 serverPort, Script script) : script_(std::move(script)) {
    sockaddr_storage server;
    socklen_t len = LoopbackAddress(AF_INET, serverPort, &server);
    EXPECT_EQ(connect(back_.fd, (const sockaddr*)&server, len), 0);
    // As much room as the system gives for the client's bursts while the thread does not run: a
    // full socket buffer drops datagrams.
    int large = 4 << 20;
    setsockopt(front_.fd, SOL_SOCKET, SO_RCVBUF, &large, sizeof large);
    thread_.Start([this](int stop) { Run(stop); });
  }
  UdpRelay(const UdpRelay&) = delete;
  UdpRelay& operator=(const UdpRelay&) = delete;
  std::string Address(const char* scheme) const { return front_.Address(scheme); }

  // After the client's first datagram.
  void Inject(const std::string& bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    ASSERT_NE(clientLen_, 0u) << "the client has sent nothing yet";
    EXPECT_EQ(
        sendto(front_.fd, bytes.data(), bytes.size(), 0, (const sockaddr*)&client_, clientLen_),
        (ssize_t)bytes.size());
  }

private:
  void Run(int stopFd) {
    bool first = true, replied = false;
    RateBucket rate(script_.clientRate);
    std::deque<std::string> queued; // the client's, on their way to the server
    char buf[65536];
    for (;;) {
      while (!queued.empty() && rate.Credit() > 0) {
        send(back_.fd, queued.front().data(), queued.front().size(), 0);
        rate.Spend(queued.front().size());
        queued.pop_front();
      }
      pollfd fds[3] = {{front_.fd, POLLIN, 0}, {back_.fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
      if (poll(fds, 3, queued.empty() ? -1 : RateBucket::kTickMs) < 0) continue; // interrupted
      if (fds[2].revents) return;
      // Every datagram that waits: the socket's buffer does not fill while the queue grows.
      while (fds[0].revents) {
        sockaddr_storage from = {};
        socklen_t fromLen = sizeof from;
        ssize_t n = recvfrom(front_.fd, buf, sizeof buf, MSG_DONTWAIT, (sockaddr*)&from, &fromLen);
        if (n < 0) break;
        {
          std::lock_guard<std::mutex> lock(mutex_);
          client_ = from;
          clientLen_ = fromLen;
        }
        if (!(first && script_.loseFirst)) queued.emplace_back(buf, (size_t)n);
        first = false;
      }
      if (fds[1].revents) { // an error pending on the socket is taken by the read as well
        ssize_t n = recv(back_.fd, buf, sizeof buf, 0);
        if (n >= 0 && !replied) {
          for (const std::string& own : script_.beforeFirstReply)
            Inject(own);
          replied = true;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        if (n >= 0 && clientLen_ != 0)
          sendto(front_.fd, buf, (size_t)n, 0, (const sockaddr*)&client_, clientLen_);
      }
    }
  }

  const Script script_;
  LoopbackPeer front_{AF_INET, SOCK_DGRAM}; // the client's side
  LoopbackPeer back_{AF_INET, SOCK_DGRAM};  // the server's side
  std::mutex mutex_;
  sockaddr_storage client_ = {};
  socklen_t clientLen_ = 0;
  RelayThread thread_;
};
