// Descriptor streams: the standard-output stream, socket streams over a socketpair and over
// loopback TCP, their signals through readiness, end of data, resets and a refused connect.
#include "io_support.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

using namespace zv;

namespace {

constexpr u32 kReadable = ZVSysStreamSignal_READABLE, kWritable = ZVSysStreamSignal_WRITABLE,
              kPeerGone = ZVSysStreamSignal_WRITE_CLOSED;

struct StreamTest : StreamCallsTest {
  void SetUp() override {
    signal(SIGPIPE, SIG_IGN); // as the process start-up does
    StreamCallsTest::SetUp();
  }
  int FdOf(u32 h) { return SysStreamOf(Get(h)->object)->fd; }
  bool WaitSignals(u32 h, u32 bits) {
    return PumpUntil([&] { return (Signals(h) & bits) == bits; });
  }
};

TEST_F(StreamTest, StandardOutputStream) {
  int saved = dup(1), fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(dup2(fds[1], 1), 1);
  SysHandle* h = SysStreamCreateStdout(th);
  ASSERT_NE(h, nullptr);
  u32 id = h->handleId;
  EXPECT_EQ(h->rights, 0x623u);
  EXPECT_EQ(h->tag, 0x8000);
  EXPECT_EQ(Signals(id), kWritable);
  EXPECT_EQ(Write(id, "out\n"), 4);
  EXPECT_EQ(Write(id, "sync\n", ZVSysStreamFlag_SYNC), 5);
  EXPECT_EQ(Read(id, 4), ZVSysErr_ACCESS_DENIED); // no READ
  ZVSysStreamStats stats;
  ASSERT_EQ(Call(id, ZVSysOp_StreamStatsRead, Addr(&stats), sizeof stats, 0), 0);
  EXPECT_EQ(stats.received, 0u); // writes count nothing
  ASSERT_EQ(Call(id, ZVSysOp_HandleClose), 0);
  EXPECT_NE(fcntl(1, F_GETFD), -1); // closing the stream leaves descriptor 1 open
  char got[16] = {};
  EXPECT_EQ(read(fds[0], got, sizeof got), 9);
  EXPECT_STREQ(got, "out\nsync\n");
  dup2(saved, 1);
  close(saved);
  close(fds[0]);
  close(fds[1]);
}

// A descriptor that cannot be watched makes no stream: the handle is taken back and the
// descriptor stays open and the caller's.
TEST_F(StreamTest, ADescriptorThatCannotBeWatchedMakesNoStream) {
  TempDir tmp;
  int file = open((tmp / "plain").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(file, 0);
  u32 before = th->handleTable->maxidx;
  SysHandle* h = nullptr;
  EXPECT_EQ(SysStreamCreate(th, &h, file), ZVSysErr_INVALID);
  EXPECT_EQ(h, nullptr);
  EXPECT_FALSE(SysThreadHandleIsValid(th, before + 1));
  EXPECT_NE(fcntl(file, F_GETFD), -1);
  ASSERT_EQ(write(file, "still mine", 10), 10);
  close(file);
}

struct SocketPairTest : StreamTest {
  int peer = -1;
  u32 stream = 0;
  int fd = -1;
  void SetUp() override {
    StreamTest::SetUp();
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    peer = fds[1];
    SysHandle* h = nullptr;
    ASSERT_EQ(SysStreamCreate(th, &h, fds[0]), 0);
    stream = h->handleId;
    fd = fds[0];
  }
  void TearDown() override {
    if (peer >= 0) close(peer);
    StreamTest::TearDown();
  }
};

TEST_F(SocketPairTest, CreationSetsUpTheDescriptor) {
  EXPECT_EQ(Get(stream)->rights, 0x633u);
  EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
  EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
  EXPECT_EQ(Signals(stream), kWritable); // the first look: writable, nothing to read
}

TEST_F(SocketPairTest, ReadableFollowsDataAndEndOfDataSetsPeerGone) {
  EXPECT_EQ(Read(stream, 8), ZVSysErr_AGAIN);
  EXPECT_EQ(Signals(stream) & kReadable, 0u);
  ASSERT_EQ(write(peer, "hello", 5), 5);
  ASSERT_TRUE(WaitSignals(stream, kReadable));
  std::string got;
  EXPECT_EQ(Read(stream, 3, &got), 3);
  EXPECT_EQ(got, "hel");
  EXPECT_EQ(Signals(stream) & kReadable, kReadable); // stays until a read finds nothing
  EXPECT_EQ(Read(stream, 8, &got), 2);
  EXPECT_EQ(Read(stream, 8), ZVSysErr_AGAIN);
  EXPECT_EQ(Signals(stream) & kReadable, 0u);
  ASSERT_EQ(write(peer, "again", 5), 5); // the AGAIN asked the watcher to look again
  ASSERT_TRUE(WaitSignals(stream, kReadable));

  ZVSysStreamStats stats;
  ASSERT_EQ(Call(stream, ZVSysOp_StreamStatsRead, Addr(&stats), sizeof stats, 0), 0);
  EXPECT_EQ(stats.received, 5u);
  EXPECT_EQ(stats.read, 5u);

  close(peer);
  peer = -1;
  EXPECT_EQ(Read(stream, 8), 5);
  EXPECT_EQ(Read(stream, 8), 0);
  EXPECT_EQ(Signals(stream) & (kReadable | kPeerGone), kPeerGone);
}

TEST_F(SocketPairTest, WritableFollowsRoom) {
  std::string chunk(65536, 'w');
  i64 total = 0, n;
  while ((n = Write(stream, chunk)) > 0)
    total += n;
  EXPECT_EQ(n, ZVSysErr_AGAIN);
  EXPECT_EQ(Signals(stream) & kWritable, 0u);
  EXPECT_FALSE(PumpUntil([&] { return Signals(stream) & kWritable; }, 3));
  std::string sink(1 << 20, 0);
  for (i64 got = 0; got < total;)
    got += read(peer, sink.data(), sink.size());
  ASSERT_TRUE(WaitSignals(stream, kWritable));
}

TEST_F(SocketPairTest, EmptyVectorsAndReadFlags) {
  ASSERT_EQ(write(peer, "x", 1), 1);
  ASSERT_TRUE(WaitSignals(stream, kReadable));
  u32 before = Signals(stream);
  EXPECT_EQ(Call(stream, ZVSysOp_StreamRead, 0, 0, 0), 0); // no vectors: nothing happens
  char c;
  ZVSysIoVec empty = Vec(&c, 0);
  EXPECT_EQ(Call(stream, ZVSysOp_StreamRead, Addr(&empty), 1, 0), 0);
  EXPECT_EQ(Signals(stream), before);
  ZVSysIoVec one = Vec(&c, 1);
  EXPECT_EQ(Call(stream, ZVSysOp_StreamRead, Addr(&one), 1, 1), ZVSysErr_NOT_SUPPORTED);
}

TEST_F(SocketPairTest, SynchronousWriteLeavesTheSocketNonBlocking) {
  EXPECT_EQ(Write(stream, "sync", ZVSysStreamFlag_SYNC), 4);
  EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
  char got[4];
  EXPECT_EQ(read(peer, got, 4), 4);
}

TEST_F(SocketPairTest, ClosingShutsDownAndClosesTheDescriptor) {
  ASSERT_EQ(Call(stream, ZVSysOp_HandleClose), 0);
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);
  char c;
  EXPECT_EQ(read(peer, &c, 1), 0);
}

TEST_F(SocketPairTest, AWriteToAGonePeerIsCanceled) {
  close(peer);
  peer = -1;
  EXPECT_EQ(Write(stream, "x"), ZVSysErr_CANCELED);
  EXPECT_EQ(Signals(stream) & (kWritable | kPeerGone), kPeerGone);
}

// A loopback listener on a free port.
struct Listener {
  int fd;
  sockaddr_in addr = {};
  Listener() {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd, (sockaddr*)&addr, sizeof addr), 0);
    socklen_t len = sizeof addr;
    EXPECT_EQ(getsockname(fd, (sockaddr*)&addr, &len), 0);
    EXPECT_EQ(listen(fd, 4), 0);
  }
  ~Listener() {
    if (fd >= 0) close(fd);
  }
};

struct TcpTest : StreamTest {
  u32 Connect(const sockaddr_in& addr, int* err) {
    SysHandle* h = nullptr;
    EXPECT_EQ(SysStreamCreateSocket(th, &h, AF_INET), 0);
    int r = connect(SysStreamOf(h->object)->fd, (const sockaddr*)&addr, sizeof addr);
    *err = r == 0 ? 0 : errno;
    return h->handleId;
  }
  // A connected stream whose peer then closes with a reset.
  void ConnectThenReset(u32* stream) {
    Listener listener;
    int err;
    *stream = Connect(listener.addr, &err);
    int server = accept(listener.fd, nullptr, nullptr);
    ASSERT_GE(server, 0);
    ASSERT_TRUE(WaitSignals(*stream, kWritable));
    linger hard = {1, 0};
    ASSERT_EQ(setsockopt(server, SOL_SOCKET, SO_LINGER, &hard, sizeof hard), 0);
    close(server); // sends a reset
  }
};

TEST_F(TcpTest, ConnectToALoopbackListenerThenEcho) {
  Listener listener;
  int err;
  u32 stream = Connect(listener.addr, &err);
  EXPECT_TRUE(err == 0 || err == EINPROGRESS) << strerror(err);
  int server = accept(listener.fd, nullptr, nullptr);
  ASSERT_GE(server, 0);
  ASSERT_TRUE(WaitSignals(stream, kWritable));
  EXPECT_EQ(Write(stream, "ping"), 4);
  char buf[8];
  ASSERT_EQ(read(server, buf, sizeof buf), 4);
  ASSERT_EQ(write(server, buf, 4), 4);
  ASSERT_TRUE(WaitSignals(stream, kReadable));
  std::string got;
  EXPECT_EQ(Read(stream, 8, &got), 4);
  EXPECT_EQ(got, "ping");
  close(server);
}

TEST_F(TcpTest, APeerResetEndsTheStream) {
  u32 stream;
  ASSERT_NO_FATAL_FAILURE(ConnectThenReset(&stream));
  // The watcher finds the pending error: the peer is gone and the stream no longer writable.
  ASSERT_TRUE(WaitSignals(stream, kPeerGone));
  EXPECT_EQ(Signals(stream) & kWritable, 0u);
  EXPECT_EQ(Write(stream, "x"), ZVSysErr_CANCELED);
}

TEST_F(TcpTest, AResetSeenByAReadIsCanceled) {
  u32 stream;
  ASSERT_NO_FATAL_FAILURE(ConnectThenReset(&stream));
  usleep(10000); // the reset arrives; the run loop has not turned
  EXPECT_EQ(Read(stream, 8), ZVSysErr_CANCELED);
  EXPECT_EQ(Signals(stream) & (kReadable | kPeerGone), kPeerGone);
}

TEST_F(TcpTest, ARefusedConnectArrivesThroughTheWatcher) {
  sockaddr_in closed;
  {
    Listener gone;
    closed = gone.addr;
  }
  int err;
  u32 stream = Connect(closed, &err);
  // Linux answers a non-blocking connect on loopback with EINPROGRESS even when nothing listens;
  // the refusal comes later as the socket's pending error.
  EXPECT_EQ(err, EINPROGRESS);
  ASSERT_TRUE(WaitSignals(stream, kPeerGone));
  EXPECT_EQ(Signals(stream) & kWritable, 0u);
  EXPECT_EQ(Read(stream, 8), 0); // the pending error was taken by the watcher
  EXPECT_EQ(Write(stream, "x"), ZVSysErr_CANCELED);
  EXPECT_EQ(Signals(stream) & (kReadable | kWritable | kPeerGone), kPeerGone);
}

} // namespace
