// Writing every byte through a socket whose buffers are small, to a reader on another thread
// that keeps interrupting the writer with a signal: an interrupted write that has moved some
// bytes returns early, so the writes stop inside vectors (and, before any byte, fail with EINTR).
#include "kernel_support.h"
#include "io+posix.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

using namespace zv;

namespace {

u64 Addr(const void* p) {
  return (u64)(uintptr_t)p;
}

void Interrupted(int) {}

struct SlowPair {
  int writer = -1, reader = -1;
  std::string received;
  std::thread os;
  pthread_t writingThread = pthread_self();
  struct sigaction saved = {};
  SlowPair() {
    struct sigaction interrupt = {};
    interrupt.sa_handler = Interrupted; // without SA_RESTART
    sigaction(SIGUSR1, &interrupt, &saved);
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    writer = fds[0];
    reader = fds[1];
    int small = 4096;
    setsockopt(writer, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setsockopt(reader, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  }
  void StartReading(u64 expected) {
    os = std::thread([this, expected] {
      char buf[1500];
      while (received.size() < expected) {
        ssize_t n = read(reader, buf, sizeof buf);
        if (n <= 0) break;
        received.append(buf, (size_t)n);
        pthread_kill(writingThread, SIGUSR1);
      }
    });
  }
  ~SlowPair() {
    if (os.joinable()) os.join();
    sigaction(SIGUSR1, &saved, nullptr);
    close(reader);
    if (writer >= 0) close(writer);
  }
};

// Three guest buffers with an empty vector between them.
struct GuestData {
  std::string a = std::string(100000, 0), b = "x", c = std::string(200000, 0);
  std::vector<ZVSysIoVec> vectors;
  GuestData() {
    for (size_t i = 0; i < a.size(); i++)
      a[i] = (char)(i * 7 % 253);
    for (size_t i = 0; i < c.size(); i++)
      c[i] = (char)(i * 11 % 241);
    vectors = {{Addr(a.data()), a.size()},
               {Addr(b.data()), 0},
               {Addr(b.data()), 1},
               {Addr(c.data()), c.size()}};
  }
  std::string All() const { return a + b + c; }
};

using WritevAllTest = KernelTest;

TEST_F(WritevAllTest, PartialWritesContinueOnACopyOfTheVectors) {
  SlowPair pair;
  GuestData data;
  const std::vector<ZVSysIoVec> before = data.vectors;
  pair.StartReading(data.All().size());
  i64 n = IoPosixWritevAll(th, pair.writer, data.vectors.data(), (i64)data.vectors.size());
  pair.os.join();
  EXPECT_EQ(n, (i64)data.All().size());
  EXPECT_TRUE(pair.received == data.All());
  for (size_t i = 0; i < before.size(); i++) {
    EXPECT_EQ(data.vectors[i].ptr, before[i].ptr);
    EXPECT_EQ(data.vectors[i].len, before[i].len);
  }
  EXPECT_EQ(IoPosixWritevAll(th, pair.writer, data.vectors.data(), 0), 0);
}

TEST_F(WritevAllTest, ASynchronousStreamWriteBlocksUntilEverythingIsWritten) {
  signal(SIGPIPE, SIG_IGN);
  SlowPair pair;
  GuestData data;
  const std::vector<ZVSysIoVec> before = data.vectors;
  SysHandle* h = nullptr;
  ASSERT_EQ(SysStreamCreate(th, &h, pair.writer), 0);
  u32 stream = h->handleId;
  int fd = pair.writer;
  pair.writer = -1; // the stream owns it now
  pair.StartReading(data.All().size());
  EXPECT_EQ(Call(stream, ZVSysOp_StreamWrite, Addr(data.vectors.data()), data.vectors.size(),
                 ZVSysStreamFlag_SYNC),
            (i64)data.All().size());
  pair.os.join();
  EXPECT_TRUE(pair.received == data.All());
  for (size_t i = 0; i < before.size(); i++)
    EXPECT_EQ(data.vectors[i].len, before[i].len);
  EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK); // non-blocking again for everything else
}

} // namespace
