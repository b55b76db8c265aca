// Writing a whole buffer: through a socket with small buffers whose reader keeps interrupting the
// writer with a signal (so writes stop part-way, or fail with EINTR before any byte), and the
// codes of descriptors that refuse the bytes.
#include "zv/write_all.h"

#include "zv/err.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace {

void Interrupted(int) {}

TEST(WriteAll, InterruptedAndPartialWritesCarryOnUntilEveryByteIsWritten) {
  struct sigaction interrupt = {}, saved = {};
  interrupt.sa_handler = Interrupted; // without SA_RESTART, so a blocked write returns early
  ASSERT_EQ(sigaction(SIGUSR1, &interrupt, &saved), 0);
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  int small = 4096;
  setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);

  std::string data(300000, 0);
  for (size_t i = 0; i < data.size(); i++)
    data[i] = (char)(i * 7 % 251);
  std::string received;
  pthread_t writing = pthread_self();
  std::thread reader([&] {
    char buf[1500];
    while (received.size() < data.size()) {
      ssize_t n = read(fds[1], buf, sizeof buf);
      if (n <= 0) break;
      received.append(buf, (size_t)n);
      pthread_kill(writing, SIGUSR1);
    }
  });
  EXPECT_EQ(ZVWriteAll(fds[0], data.data(), data.size()), 0);
  shutdown(fds[0], SHUT_WR); // a write that gave up early ends the reader too
  reader.join();
  EXPECT_TRUE(received == data) << received.size() << " of " << data.size() << " bytes";

  sigaction(SIGUSR1, &saved, nullptr);
  close(fds[0]);
  close(fds[1]);
}

TEST(WriteAll, RefusedWritesReturnTheCodeOfTheirError) {
  struct sigaction ignore = {}, saved = {};
  ignore.sa_handler = SIG_IGN; // a write to a pipe without a reader fails with EPIPE instead
  ASSERT_EQ(sigaction(SIGPIPE, &ignore, &saved), 0);
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  close(ends[0]);
  int full = open("/dev/full", O_WRONLY);
  int readOnly = open("/dev/null", O_RDONLY);
  ASSERT_GE(full, 0);
  ASSERT_GE(readOnly, 0);

  const char text[] = "some bytes";
  const struct {
    const char* what;
    int fd;
    u64 len;
    i32 result;
  } cases[] = {
      {"no descriptor", -1, sizeof text, ZVSysErr_BAD_HANDLE},
      {"read-only descriptor", readOnly, sizeof text, ZVSysErr_BAD_HANDLE},
      {"full device", full, sizeof text, ZVSysErr_BUFFER_TOO_SMALL},
      {"pipe without a reader", ends[1], sizeof text, ZVSysErr_UNKNOWN},
      // Nothing to write asks nothing of the descriptor.
      {"no bytes, no descriptor", -1, 0, 0},
      {"no bytes, full device", full, 0, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ZVWriteAll(c.fd, text, c.len), c.result) << c.what;

  close(ends[1]);
  close(full);
  close(readOnly);
  sigaction(SIGPIPE, &saved, nullptr);
}

} // namespace
