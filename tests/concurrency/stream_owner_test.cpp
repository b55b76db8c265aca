// Streams used from threads other than the one that made them: a socket stream moved to another
// thread keeps its watcher on its owner, and is closed there, or by the closing thread once the
// owner has ended; a pipe pair carries data between two threads with each side waiting on its
// signals, and so does a network stream's receive buffer between the pump that fills it and a
// reader on another thread.
#include "polling_owner.h"
#include "handle.h"
#include "objects/net_transport.h"
#include "objects/stream.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

using namespace zv;

namespace {

// Makes a socket stream on the owner, to be handed over.
struct Owner : PollingOwner {
  SysHandle* stream = nullptr;
  int fd = -1, peer = -1;

  void Start() {
    PollingOwner::Start([this] {
      int fds[2];
      EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
      EXPECT_EQ(SysStreamCreate(th, &stream, fds[0]), 0);
      fd = fds[0];
      peer = fds[1];
    });
  }
  void Finish() {
    Stop();
    close(peer);
  }
};

struct StreamOwnerTest : StreamCallsTest {
  void SetUp() override {
    signal(SIGPIPE, SIG_IGN);
    StreamCallsTest::SetUp();
  }
  // Starts owner to end as soon as it is let go, and takes here the stream it made and a handle
  // to it, which keeps its record; the stream's handle.
  u32 TakeFromEndingOwner(Owner* owner, u32* ownerHandle) {
    owner->exitEarly = true;
    owner->Start();
    SysObject* record = &owner->th->object;
    *ownerHandle = SysThreadHandleAdd(th, SysObjectDefaultRights(record), record)->handleId;
    i32 moved = SysHandleTransfer(owner->th, owner->stream, th);
    EXPECT_GT(moved, 0);
    return (u32)moved;
  }
};

TEST_F(StreamOwnerTest, AMovedStreamIsWatchedAndClosedOnItsOwner) {
  Owner owner;
  owner.Start();
  i32 moved = SysHandleTransfer(owner.th, owner.stream, th);
  ASSERT_GT(moved, 0);
  owner.Go();
  u32 h = (u32)moved;

  std::string got;
  EXPECT_EQ(Read(h, 64, &got), ZVSysErr_AGAIN); // asks the owner's watcher to look again
  ASSERT_EQ(write(owner.peer, "one", 3), 3);
  ASSERT_TRUE(PumpUntil([&] { return Signals(h) & ZVSysStreamSignal_READABLE; }, 400));
  EXPECT_EQ(Read(h, 64, &got), 3);
  EXPECT_EQ(got, "one");
  EXPECT_EQ(Read(h, 64, &got), ZVSysErr_AGAIN);
  EXPECT_EQ(Signals(h) & ZVSysStreamSignal_READABLE, 0u);
  ASSERT_EQ(write(owner.peer, "two", 3), 3);
  ASSERT_TRUE(PumpUntil([&] { return Signals(h) & ZVSysStreamSignal_READABLE; }, 400));
  EXPECT_EQ(Read(h, 64, &got), 3);

  ASSERT_EQ(Call(h, ZVSysOp_HandleClose), 0);
  // The owner removes its watcher and closes the descriptor on its own run loop.
  bool closed = false;
  for (int i = 0; i < 400 && !closed; i++) {
    closed = fcntl(owner.fd, F_GETFD) == -1;
    if (!closed) usleep(5000);
  }
  EXPECT_TRUE(closed);
  char c;
  EXPECT_EQ(read(owner.peer, &c, 1), 0);
  owner.Finish();
}

TEST_F(StreamOwnerTest, AStreamOutlivingItsOwnerIsClosedWhenTheOwnerGoes) {
  Owner owner;
  owner.exitEarly = true;
  owner.Start();
  i32 moved = SysHandleTransfer(owner.th, owner.stream, th);
  ASSERT_GT(moved, 0);
  owner.Go();
  owner.os.join(); // the owner has torn down; its record lives on through the stream
  u32 h = (u32)moved;

  std::string got;
  EXPECT_EQ(Read(h, 64, &got), ZVSysErr_AGAIN); // no loop will look again: nothing happens
  ASSERT_EQ(write(owner.peer, "late", 4), 4);
  EXPECT_EQ(Read(h, 64, &got), 4);
  // The owner's loop has run its last task: the close happens here.
  ASSERT_EQ(Call(h, ZVSysOp_HandleClose), 0);
  EXPECT_EQ(fcntl(owner.fd, F_GETFD), -1);
  char c;
  EXPECT_EQ(read(owner.peer, &c, 1), 0);
  owner.Finish();
}

// Another thread's handle keeps the ended owner's record, and with it its loop, which no thread
// will turn again: the close cannot wait for it.
TEST_F(StreamOwnerTest, AStreamClosedAfterItsOwnerEndedIsClosedWhileTheOwnerLivesOn) {
  Owner owner;
  u32 ownerHandle;
  u32 h = TakeFromEndingOwner(&owner, &ownerHandle);
  owner.Go();
  owner.os.join();
  ASSERT_EQ(Call(h, ZVSysOp_HandleClose), 0);
  EXPECT_EQ(fcntl(owner.fd, F_GETFD), -1);
  char c;
  EXPECT_EQ(read(owner.peer, &c, 1), 0);
  EXPECT_EQ(Call(ownerHandle, ZVSysOp_HandleClose), 0);
  owner.Finish();
}

// The owner ends while another thread, holding its record, closes the stream it made: whether
// the close comes before the teardown has run the loop's last task or after it, the descriptor
// is closed once both are done. Each round lets the owner go a little further first.
TEST_F(StreamOwnerTest, AStreamClosedWhileItsOwnerEndsIsClosedEitherWay) {
  for (int round = 0; round < 40; round++) {
    SCOPED_TRACE(round);
    Owner owner;
    u32 ownerHandle;
    u32 h = TakeFromEndingOwner(&owner, &ownerHandle);
    owner.Go();
    for (int i = 0; i < round * round; i++)
      sched_yield();
    ASSERT_EQ(Call(h, ZVSysOp_HandleClose), 0);
    owner.os.join();
    EXPECT_EQ(fcntl(owner.fd, F_GETFD), -1);
    EXPECT_EQ(Call(ownerHandle, ZVSysOp_HandleClose), 0);
    owner.Finish();
  }
}

// Two threads move data through a small pipe, each waiting on its end's signals whenever the
// pipe has nothing for it. A signal left stale by refreshes applied out of order would leave
// one of them waiting for an event that never comes.
TEST_F(StreamOwnerTest, APipeBetweenTwoThreadsDeliversEverythingInOrder) {
  constexpr u64 kTotal = 1 << 20;
  constexpr u64 kWaitNs = 5000000000ull;
  u64 ids = 0;
  ASSERT_EQ(Call(0, ZVSysOp_StreamOpenPipePair, Addr(&ids), 1000, 0), 0);
  u32 readEnd = (u32)ids;

  i32 init;
  SysThread* writer = RuntimeThreadNew(&init);
  ASSERT_EQ(init, 0);
  i32 writeEnd = SysHandleTransfer(th, Get((u32)(ids >> 32)), writer);
  ASSERT_GT(writeEnd, 0);
  std::atomic<bool> writerStuck{false};
  std::thread os([&] {
    ASSERT_TRUE(RuntimeThreadAttach(writer));
    u32 h = (u32)writeEnd;
    EXPECT_EQ(zv_syscall(h, ZVSysOp_ObjectObserve,
                         ZVSysStreamSignal_WRITABLE | ZVSysStreamSignal_WRITE_CLOSED, 0, 0, 0, 0,
                         0),
              0);
    std::string chunk(3000, 0);
    u64 sent = 0, step = 1;
    while (sent < kTotal) {
      u64 n = 1 + (step++ * 7919) % chunk.size();
      if (n > kTotal - sent) n = kTotal - sent;
      for (u64 k = 0; k < n; k++)
        chunk[k] = (char)((sent + k) * 131 % 251);
      ZVSysIoVec v = {Addr(chunk.data()), n};
      i64 r = zv_syscall(h, ZVSysOp_StreamWrite, Addr(&v), 1, 0, 0, 0, 0);
      if (r > 0)
        sent += (u64)r;
      else if (r != ZVSysErr_AGAIN || !WaitForEvents(kWaitNs)) {
        writerStuck = r == ZVSysErr_AGAIN;
        break;
      }
    }
    zv_syscall(h, ZVSysOp_HandleClose, 0, 0, 0, 0, 0, 0);
    TestThreadEnd(writer);
  });

  ASSERT_EQ(Call(readEnd, ZVSysOp_ObjectObserve,
                 ZVSysStreamSignal_READABLE | ZVSysStreamSignal_READ_CLOSED, 0),
            0);
  std::string buf(4096, 0);
  u64 received = 0;
  bool inOrder = true, readerStuck = false;
  for (;;) {
    ZVSysIoVec v = {Addr(buf.data()), 1 + received % buf.size()};
    i64 r = Call(readEnd, ZVSysOp_StreamRead, Addr(&v), 1, 0);
    if (r > 0) {
      for (i64 k = 0; k < r; k++)
        inOrder &= buf[(size_t)k] == (char)((received + k) * 131 % 251);
      received += (u64)r;
    } else if (r == 0 || r != ZVSysErr_AGAIN) {
      break;
    } else if (!WaitForEvents(kWaitNs)) {
      readerStuck = true;
      break;
    }
  }
  os.join();
  EXPECT_FALSE(writerStuck);
  EXPECT_FALSE(readerStuck);
  EXPECT_EQ(received, kTotal);
  EXPECT_TRUE(inOrder);
}

// A network stream's receive buffer filled as a transport's pump fills it, on one thread, while
// the guest reads it on another, each read taking all it holds, and waits for the readable signal
// before the next. The filler adds the next piece as soon as the buffer is empty: often between a
// read and the clearing of its signal, which must not leave the signal off with the piece held.
TEST_F(StreamOwnerTest, AReceiveBufferFilledOnAnotherThreadIsNeverLeftUnsignalled) {
  constexpr u64 kPieces = 100000, kPiece = 100;
  constexpr u64 kWaitNs = 5000000000ull;
  SysHandle* handle = SysThreadHandleAddObject1(th, SysObjectType_SysStream, sizeof(SysStream), 0);
  ASSERT_NE(handle, nullptr);
  SysStream* stream = SysStreamOf(handle->object);
  stream->kind = SysStreamKind_NET_TRANSPORT;
  stream->fd = -1;
  stream->quicStreamId = -1;
  stream->flags = ZVSysNetTransportStreamFlag_READ | ZVSysNetTransportStreamFlag_WRITE;
  u32 h = handle->handleId;
  ASSERT_EQ(Call(h, ZVSysOp_ObjectObserve, ZVSysStreamSignal_READABLE, 0), 0);

  std::atomic<bool> stop{false}, fillerStuck{false};
  std::thread filler([&] {
    std::string piece(kPiece, 0);
    for (u64 i = 0; i < kPieces && !stop; i++) {
      u64 deadline = SysClockMonotonic() + kWaitNs;
      for (u32 spins = 1; stream->read.load() != stream->received.load(); spins++) {
        if (spins % 1024 != 0) continue; // close behind the read, most of the time
        if (stop || SysClockMonotonic() > deadline) {
          fillerStuck = !stop;
          return;
        }
        sched_yield();
      }
      for (u64 k = 0; k < kPiece; k++)
        piece[k] = (char)((i * kPiece + k) * 131 % 251);
      ASSERT_TRUE(NetTransportStreamDeliver(stream, (const u8*)piece.data(), kPiece, false,
                                            i + 1 == kPieces));
    }
  });

  std::string buf(2 * kPiece, 0);
  u64 received = 0;
  bool inOrder = true, readerStuck = false;
  while (received < kPieces * kPiece) {
    while (!(Signals(h) & ZVSysStreamSignal_READABLE) && !readerStuck)
      readerStuck = !WaitForEvents(kWaitNs) && !(Signals(h) & ZVSysStreamSignal_READABLE);
    if (readerStuck) break;
    ZVSysIoVec v = {Addr(buf.data()), buf.size()};
    i64 r = Call(h, ZVSysOp_StreamRead, Addr(&v), 1, 0);
    if (r == ZVSysErr_AGAIN) continue;
    ASSERT_GT(r, 0);
    for (i64 k = 0; k < r; k++)
      inOrder &= buf[(size_t)k] == (char)((received + k) * 131 % 251);
    received += (u64)r;
  }
  stop = true;
  filler.join();
  EXPECT_FALSE(readerStuck) << received / kPiece << " pieces read";
  EXPECT_FALSE(fillerStuck);
  EXPECT_EQ(received, kPieces * kPiece);
  EXPECT_TRUE(inOrder);
  EXPECT_EQ(Call(h, ZVSysOp_HandleClose), 0);
}

} // namespace
