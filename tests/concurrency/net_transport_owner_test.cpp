// Plain TCP transports used from threads other than the one that opened them: handles moved to
// another thread and closed there while the owner polls or after it has ended, and writes from
// another thread that meet a full socket and wait for the owner's watcher to report room again.
#include "net_transport_open.h"
#include "polling_owner.h"
#include "objects/net_transport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

using namespace zv;

namespace {

constexpr u64 kWaitNs = 10000000000ull;
constexpr int kWaitMs = 10000;

u32 StateOf(SysThread* th, u32 h) {
  return SysThreadHandleGet(th, h)->object->state.load();
}

// A loopback TCP listener; Accept hands out the peer end of the transport's connection.
struct Listener {
  int fd = -1;
  u16 port = 0;
  Listener() {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(bind(fd, (sockaddr*)&a, sizeof a), 0);
    EXPECT_EQ(listen(fd, 4), 0);
    EXPECT_EQ(getsockname(fd, (sockaddr*)&a, &len), 0);
    port = ntohs(a.sin_port);
  }
  ~Listener() { close(fd); }
  int Accept() {
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, kWaitMs) != 1) return -1;
    return accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
  }
};

// True when the peer reads the end of the stream within the deadline, after any bytes still in
// flight.
bool PeerSeesEnd(int peer) {
  char buf[4096];
  for (;;) {
    pollfd p = {peer, POLLIN, 0};
    if (poll(&p, 1, kWaitMs) != 1) return false;
    ssize_t n = read(peer, buf, sizeof buf);
    if (n == 0) return true;
    if (n < 0) return false;
  }
}

// The descriptor of a transport's socket, -1 once released.
int SocketOf(SysThread* th, u32 transport) {
  SysNetTransport* t = SysNetTransportOfObject(SysThreadHandleGet(th, transport)->object);
  ZVMutexGuard lock(&t->object.mutex);
  return t->platform.socket;
}

// An owner that opens a plain TCP transport to port, waits in its event poll until it is ready,
// and opens its stream. With sendTo set, it moves the handles listed in send to that thread in a
// message; otherwise the test moves them itself.
struct Owner : PollingOwner {
  u32 transport = 0, stream = 0;
  SysObject* transportObject = nullptr; // alive while the owner holds its handle
  bool ready = false;
  SysThread* sendTo = nullptr;
  bool sendTransport = false, sendStream = false;

  void Start(u16 port) {
    PollingOwner::Start([this, port] {
      Open(port);
      if (sendTo) Send();
    });
  }
  void Open(u16 port) {
    i64 h = OpenLoopbackTcpTransport(th, port);
    EXPECT_GT(h, 0);
    if (h <= 0) return;
    transport = (u32)h;
    transportObject = SysThreadHandleGet(th, transport)->object;
    EXPECT_EQ(zv_syscall(transport, ZVSysOp_ObjectObserve,
                         ZVSysNetTransportSignal_READY | ZVSysNetTransportSignal_CLOSED, 0, 0, 0, 0,
                         0),
              0);
    EXPECT_TRUE(PollUntil([&] { return StateOf(th, transport) != 0; }));
    ready = StateOf(th, transport) == ZVSysNetTransportSignal_READY;
    EXPECT_TRUE(ready);
    i64 s = zv_syscall(transport, ZVSysOp_NetTransportOpenStream,
                       ZVSysNetTransportStreamFlag_READ | ZVSysNetTransportStreamFlag_WRITE, 0, 0,
                       0, 0, 0);
    EXPECT_GT(s, 0);
    stream = s > 0 ? (u32)s : 0;
    ready = ready && stream != 0;
  }
  void Send() {
    // The handle the message goes through goes with it: the last handle to a thread closing
    // elsewhere would tell that thread to exit.
    u32 to = SysThreadHandleAdd(th, kSysThreadDefaultRights, &sendTo->object)->handleId;
    std::vector<u32> ids = {to};
    if (sendTransport) ids.push_back(transport);
    if (sendStream) ids.push_back(stream);
    const char data[] = "h";
    EXPECT_EQ(
        zv_syscall(to, ZVSysOp_ThreadWrite, Addr(data), 1, Addr(ids.data()), ids.size(), 0, 0), 0);
  }
};

struct NetTransportOwnerTest : StreamCallsTest {
  Listener listener;
  void SetUp() override {
    signal(SIGPIPE, SIG_IGN);
    StreamCallsTest::SetUp();
  }
  // The ids a message from another thread carried, in the order they were listed, less the
  // first: this thread's own handle, which is closed.
  std::vector<u32> ReceiveHandles() {
    u8 data[8];
    u32 length = sizeof data, ids[3] = {}, count = 3;
    EXPECT_EQ(Call(0, ZVSysOp_ThreadRead, Addr(data), Addr(&length), Addr(ids), Addr(&count)), 0);
    if (count == 0) return {};
    EXPECT_EQ(Call(ids[0], ZVSysOp_HandleClose), 0);
    return std::vector<u32>(ids + 1, ids + count);
  }
};

// Which of the owner's handles go to the test thread, how, and in which order it closes them,
// against an owner still polling or already gone. The peer must see the connection end in every
// case, and the sanitizers must find nothing touched after it was freed.
struct MoveCase {
  const char* name;
  bool moveTransport, moveStream;
  bool byMessage;   // a thread message carries them; otherwise a direct transfer
  bool streamFirst; // with both moved: the stream's handle is closed first
  bool ownerEnds;   // the owner ends before anything is used or closed here
};

constexpr MoveCase kMoveCases[] = {
    {"BothTransportFirstOwnerPolling", true, true, false, false, false},
    {"BothStreamFirstOwnerPolling", true, true, true, true, false},
    {"TransportOnlyOwnerPolling", true, false, true, false, false},
    {"StreamOnlyOwnerPolling", false, true, false, false, false},
    {"BothTransportFirstOwnerEnded", true, true, true, false, true},
    {"BothStreamFirstOwnerEnded", true, true, false, true, true},
    {"TransportOnlyOwnerEnded", true, false, false, false, true},
    {"StreamOnlyOwnerEnded", false, true, true, false, true},
};

TEST_F(NetTransportOwnerTest, HandlesClosedOnAnotherThreadEndTheConnection) {
  for (const MoveCase& c : kMoveCases) {
    SCOPED_TRACE(c.name);
    Owner owner;
    owner.exitEarly = c.ownerEnds;
    if (c.byMessage) {
      owner.sendTo = th;
      owner.sendTransport = c.moveTransport;
      owner.sendStream = c.moveStream;
    }
    owner.Start(listener.port);
    ASSERT_TRUE(owner.ready);
    int peer = listener.Accept();
    ASSERT_GE(peer, 0);

    u32 transport = 0, stream = 0;
    if (c.byMessage) {
      std::vector<u32> ids = ReceiveHandles();
      ASSERT_EQ(ids.size(), (size_t)c.moveTransport + c.moveStream);
      if (c.moveTransport) transport = ids[0];
      if (c.moveStream) stream = ids.back();
    } else {
      if (c.moveTransport) {
        i32 r = SysHandleTransfer(owner.th, SysThreadHandleGet(owner.th, owner.transport), th);
        ASSERT_GT(r, 0);
        transport = (u32)r;
      }
      if (c.moveStream) {
        i32 r = SysHandleTransfer(owner.th, SysThreadHandleGet(owner.th, owner.stream), th);
        ASSERT_GT(r, 0);
        stream = (u32)r;
      }
    }
    owner.Go();
    bool ownerHeldAHandle = !c.moveTransport || !c.moveStream;
    if (c.ownerEnds) {
      owner.os.join(); // its record lives on through the transport
      if (ownerHeldAHandle) {
        // The owner's teardown closed its handle, and with it the connection.
        EXPECT_TRUE(PeerSeesEnd(peer));
        if (transport) {
          EXPECT_TRUE(Signals(transport) & ZVSysNetTransportSignal_CLOSED);
        }
        if (stream) {
          EXPECT_EQ(Read(stream, 16), 0);
          EXPECT_EQ(Write(stream, "late"), ZVSysErr_CANCELED);
        }
      } else {
        // Data still moves on the calling thread, though no loop watches the socket any more.
        EXPECT_EQ(Signals(transport), (u32)ZVSysNetTransportSignal_READY);
        EXPECT_EQ(Write(stream, "ping"), 4);
        char got[4];
        pollfd p = {peer, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, kWaitMs), 1);
        ASSERT_EQ(read(peer, got, 4), 4);
        EXPECT_EQ(std::string(got, 4), "ping");
        ASSERT_EQ(write(peer, "pong", 4), 4);
        std::string reply;
        i64 n = ZVSysErr_AGAIN;
        for (u64 deadline = SysClockMonotonic() + kWaitNs;
             n == ZVSysErr_AGAIN && SysClockMonotonic() < deadline;)
          n = Read(stream, 16, &reply);
        EXPECT_EQ(n, 4);
        EXPECT_EQ(reply, "pong");
      }
    }

    int fd = transport ? SocketOf(th, transport) : -1;
    if (c.moveTransport && c.moveStream && c.streamFirst) {
      ASSERT_EQ(Call(stream, ZVSysOp_HandleClose), 0);
      // Closing the one stream closes the transport here and now; only the socket's release
      // waits for the owner.
      EXPECT_EQ(Signals(transport), (u32)ZVSysNetTransportSignal_CLOSED);
      ASSERT_EQ(Call(transport, ZVSysOp_HandleClose), 0);
    } else if (c.moveTransport) {
      ASSERT_EQ(Call(transport, ZVSysOp_HandleClose), 0);
      if (stream) {
        // The transport's close ends its stream at once, whoever holds it.
        EXPECT_EQ(Signals(stream) & (ZVSysStreamSignal_READABLE | ZVSysStreamSignal_WRITABLE), 0u);
        EXPECT_EQ(Read(stream, 16), 0);
        EXPECT_EQ(Write(stream, "late"), ZVSysErr_CANCELED);
        ASSERT_EQ(Call(stream, ZVSysOp_HandleClose), 0);
      }
    } else {
      ASSERT_EQ(Call(stream, ZVSysOp_HandleClose), 0);
    }
    // With no owner left the socket goes on this thread, within the close.
    if (c.ownerEnds && !ownerHeldAHandle) {
      EXPECT_EQ(fcntl(fd, F_GETFD), -1);
    }
    if (!c.ownerEnds || !ownerHeldAHandle) {
      EXPECT_TRUE(PeerSeesEnd(peer));
    }
    if (!c.ownerEnds && !c.moveTransport) {
      // The owner's handle sees its transport closed by the stream's close elsewhere.
      EXPECT_EQ(owner.transportObject->state.load(), (u32)ZVSysNetTransportSignal_CLOSED);
    }
    owner.Stop();
    close(peer);
  }
}

// A stream moved to another thread fills its socket there; each AGAIN asks the owner's watcher to
// look for room again, and once the peer drains, the owner's callback gives the writer its
// signal back and the next write goes through. Several rounds: a watcher re-armed only once would
// leave the writer waiting for good.
TEST_F(NetTransportOwnerTest, AWriterOnAnotherThreadGetsRoomBackThroughTheOwner) {
  constexpr int kRounds = 4;
  constexpr u64 kChunk = 64 * 1024;
  Owner owner;
  owner.Start(listener.port);
  ASSERT_TRUE(owner.ready);
  int peer = listener.Accept();
  ASSERT_GE(peer, 0);
  i32 moved = SysHandleTransfer(owner.th, SysThreadHandleGet(owner.th, owner.stream), th);
  ASSERT_GT(moved, 0);
  owner.Go();
  u32 h = (u32)moved;
  ASSERT_EQ(Call(h, ZVSysOp_ObjectObserve,
                 ZVSysStreamSignal_WRITABLE | ZVSysStreamSignal_WRITE_CLOSED, 0),
            0);

  std::string chunk(kChunk, 0);
  u64 sent = 0;
  auto writeChunk = [&] {
    for (u64 k = 0; k < kChunk; k++)
      chunk[k] = (char)((sent + k) * 131 % 251);
    i64 r = Write(h, chunk);
    if (r > 0) sent += (u64)r;
    return r;
  };

  // The peer reads in order on its own thread, only as far as it is told to.
  std::atomic<u64> drainTo{0};
  std::atomic<u64> received{0};
  std::atomic<bool> inOrder{true}, quit{false};
  std::thread drainer([&] {
    std::string buf(kChunk, 0);
    while (!quit.load()) {
      u64 at = received.load(), target = drainTo.load();
      if (at >= target) {
        drainTo.wait(target);
        continue;
      }
      pollfd p = {peer, POLLIN, 0};
      if (poll(&p, 1, 100) != 1) continue;
      ssize_t n = read(peer, buf.data(), buf.size());
      if (n <= 0) break;
      for (ssize_t k = 0; k < n; k++)
        if (buf[(size_t)k] != (char)((at + (u64)k) * 131 % 251)) inOrder = false;
      received.store(at + (u64)n);
    }
  });

  // Room shows as soon as the peer has read a little, long before it has read everything: a
  // round fills the socket only once the peer has stopped reading, or room made by the previous
  // round's reads could show between the AGAIN and the look at the signal.
  auto drainAll = [&] {
    drainTo = sent;
    drainTo.notify_all();
    u64 deadline = SysClockMonotonic() + kWaitNs;
    while (received.load() < sent && SysClockMonotonic() < deadline)
      std::this_thread::yield();
    return received.load() == sent;
  };
  for (int round = 0; round < kRounds; round++) {
    SCOPED_TRACE(round);
    i64 r;
    while ((r = writeChunk()) > 0) {
    }
    EXPECT_EQ(r, ZVSysErr_AGAIN);
    EXPECT_EQ(Signals(h) & ZVSysStreamSignal_WRITABLE, 0u);
    drainTo = sent;
    drainTo.notify_all();
    bool room = PollUntil([&] { return Signals(h) & ZVSysStreamSignal_WRITABLE; });
    EXPECT_TRUE(room);
    if (!room) break;
    EXPECT_GT(writeChunk(), 0);
    bool drained = drainAll();
    EXPECT_TRUE(drained);
    if (!drained) break;
  }
  drainAll();
  quit = true;
  drainTo = sent + 1;
  drainTo.notify_all();
  drainer.join();
  EXPECT_EQ(received.load(), sent);
  EXPECT_TRUE(inOrder.load());

  ASSERT_EQ(Call(h, ZVSysOp_HandleClose), 0);
  EXPECT_TRUE(PeerSeesEnd(peer));
  owner.Stop();
  close(peer);
}

} // namespace
