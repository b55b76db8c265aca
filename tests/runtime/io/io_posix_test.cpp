// Vectored reads and writes on descriptors: the error mapping, empty vector lists, totals and
// descriptor flags.
#include "io_support.h"

#include "io+posix.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>

using namespace zv;

namespace {

using IoPosixTest = KernelTest;

// The pipe is non-blocking, so a read of the empty pipe returns AGAIN at once instead of waiting.
// A zero count, or a list holding only zero-length vectors, reports BUFFER_TOO_SMALL for a read,
// while a zero-count write returns 0.
TEST_F(IoPosixTest, ReadsAndWritesMapTheirFailures) {
  signal(SIGPIPE, SIG_IGN); // as the process start-up does
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
  char buf[4];
  // With a count of 2 the zero-length first vector is passed over, so every byte lands in the
  // 4-byte second vector over buf.
  ZVSysIoVec in[2] = {Vec(buf, 0), Vec(buf, 4)};
  EXPECT_EQ(IoPosixReadv(th, fds[0], in, 0), ZVSysErr_BUFFER_TOO_SMALL);
  EXPECT_EQ(IoPosixReadv(th, fds[0], in, 1), ZVSysErr_BUFFER_TOO_SMALL); // only empty vectors
  EXPECT_EQ(IoPosixReadv(th, fds[0], in, 2), ZVSysErr_AGAIN);
  EXPECT_EQ(IoPosixReadv(th, fds[1], in, 2), ZVSysErr_IO_ERR); // the write end: EBADF
  ZVSysIoVec out[2] = {Vec("ab", 2), Vec("cd", 2)};
  // The two 2-byte vectors are written in order, so the 4-byte read gets "abcd".
  EXPECT_EQ(IoPosixWritev(th, fds[1], out, 2), 4);
  EXPECT_EQ(IoPosixReadv(th, fds[0], in, 2), 4);
  EXPECT_EQ(std::string(buf, 4), "abcd");
  EXPECT_EQ(IoPosixWritev(th, fds[1], out, 0), 0);
  close(fds[1]);
  EXPECT_EQ(IoPosixReadv(th, fds[0], in, 2), 0); // end of data
  // A second pipe, now blocking, whose read end is closed at once so every write fails with EPIPE.
  // Ignoring SIGPIPE above makes the write return instead of ending the process.
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  close(fds[0]);
  EXPECT_EQ(IoPosixWritev(th, fds[1], out, 2), ZVSysErr_CANCELED); // EPIPE
  EXPECT_EQ(IoPosixWritevAll(th, fds[1], out, 2), ZVSysErrOfErrno(EPIPE));
  EXPECT_EQ(IoPosixWritevAll(th, fds[1], out, 0), 0);
  close(fds[1]);
}

TEST_F(IoPosixTest, TotalsSaturate) {
  // 5 + (U64_MAX - 5) is exactly U64_MAX, and adding the third 1 stays at U64_MAX instead of
  // wrapping to 0. A negative count totals 0, like a zero count.
  ZVSysIoVec v[3] = {Vec(nullptr, 5), Vec(nullptr, U64_MAX - 5), Vec(nullptr, 1)};
  EXPECT_EQ(IoPosixIovecTotalSize(v, 0), 0u);
  EXPECT_EQ(IoPosixIovecTotalSize(v, -1), 0u);
  EXPECT_EQ(IoPosixIovecTotalSize(v, 1), 5u);
  EXPECT_EQ(IoPosixIovecTotalSize(v, 2), U64_MAX);
  EXPECT_EQ(IoPosixIovecTotalSize(v, 3), U64_MAX);
}

// A plain pipe starts without either flag, so the setters have something to change. After both
// ends close, the same numbers are stale and both setters report BAD_HANDLE.
TEST_F(IoPosixTest, DescriptorFlags) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  EXPECT_EQ(IoPosixFdSetNonBlocking(fds[0]), 0);
  EXPECT_TRUE(fcntl(fds[0], F_GETFL) & O_NONBLOCK);
  EXPECT_EQ(IoPosixFdSetCloseOnExec(fds[0]), 0);
  EXPECT_TRUE(fcntl(fds[0], F_GETFD) & FD_CLOEXEC);
  EXPECT_EQ(IoPosixDisableSigPipe(fds[1]), 0);
  close(fds[0]);
  close(fds[1]);
  EXPECT_EQ(IoPosixFdSetNonBlocking(fds[0]), ZVSysErr_BAD_HANDLE);
  EXPECT_EQ(IoPosixFdSetCloseOnExec(fds[0]), ZVSysErr_BAD_HANDLE);
}

} // namespace
