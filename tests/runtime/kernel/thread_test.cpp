// Child threads, exit and exit status, the log line and random bytes.
#include "kernel_support.h"

#include "../../../base/src/guest/thread_data.h"
#include "objects/clock.h"
#include "zv/guest.h"

#include <string.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <regex>
#include <string>

using namespace zv;

namespace {

using ThreadTest = KernelTest;

std::atomic<u32> gChildSelfRights;
std::atomic<u32> gChildClock;

// A child that records what it sees, then polls until it is told to end.
u64 PollingChild(u64, u64) {
  ZVSysHandleInfo info[8];
  i64 n = ZVHandleList(info, 8);
  if (n >= 1) gChildSelfRights = info[0].rights;
  gChildClock = ZVSystemClock();
  alignas(8) u8 buf[64];
  while (zv_syscall(0, ZVSysOp_EventPoll, (u64)(uintptr_t)buf, sizeof buf, U64_MAX, 0, 0, 0) !=
         ZVSysErr_END) {
  }
  return 0;
}

u64 ExitingChild(u64 status, u64) {
  zv_syscall(ZVSysHandle_SELF_THREAD, ZVSysOp_ThreadExit, status, 0, 0, 0, 0, 0);
  return 0;
}

i64 StartChild(u64 (*entry)(u64, u64), u64 first, i32 rights = -1) {
  ZVSysThreadConfig config = {};
  config.entry = (u64)(uintptr_t)entry;
  config.first = first;
  config.rights = rights;
  return zv_syscall(ZVSysHandle_SELF_THREAD, ZVSysOp_ThreadStart, kSysThreadFlagHeadless,
                    (u64)(uintptr_t)&config, 0, 0, 0, 0);
}

// Polls until the handle's thread signals that it exited.
void WaitExited(u32 handle) {
  ASSERT_EQ(zv_syscall(handle, ZVSysOp_ObjectObserve, SysThreadSignal_EXITED, 1, 0, 0, 0, 0), 0);
  alignas(8) u8 buf[64];
  for (;;) {
    i64 n = zv_syscall(0, ZVSysOp_EventPoll, (u64)(uintptr_t)buf, sizeof buf, U64_MAX, 0, 0, 0);
    ASSERT_GE(n, 0);
    if (n > 0 && ((ZVSysSignalEvent*)buf)->handleId == handle) return;
  }
}

TEST_F(ThreadTest, ChildRightsAndItsDefaultHandles) {
  i64 child = StartChild(PollingChild, 0);
  ASSERT_GT(child, 0);
  EXPECT_EQ(Get((u32)child)->rights, kSysThreadDefaultRights);
  while (gChildClock.load() == 0)
    usleep(1000);
  EXPECT_EQ(gChildSelfRights.load(), 0x7F2u); // the caller's rights without TRANSFER
  EXPECT_EQ(gChildClock.load(), 3u);          // 1 itself, 2 standard output, 3 the clock
  // The last handle to a running child tells it to exit; its poll ends with END.
  i64 dup = Call((u32)child, ZVSysOp_HandleDuplicate, (u64)-1, 0);
  ASSERT_GT(dup, 0);
  SysThread* childThread = (SysThread*)Get((u32)child)->object;
  ASSERT_EQ(Call((u32)child, ZVSysOp_HandleClose), 0);
  // Still counted: the duplicate keeps it open.
  EXPECT_EQ(Call((u32)dup, ZVSysOp_ThreadExitStatus), ZVSysErr_SHOULD_WAIT);
  ASSERT_EQ(Call((u32)dup, ZVSysOp_ThreadExit, 4), 0);
  WaitExited((u32)dup);
  EXPECT_EQ(Call((u32)dup, ZVSysOp_ThreadExitStatus), 4);
  EXPECT_EQ(Call((u32)dup, ZVSysOp_ThreadExit, 5), ZVSysErr_ALREADY);
  EXPECT_EQ(childThread->state.load(), SysThreadState_EXITED);
}

TEST_F(ThreadTest, ClosingTheLastHandleToARunningChildEndsItsPoll) {
  gChildClock = 0;
  i64 child = StartChild(PollingChild, 0);
  ASSERT_GT(child, 0);
  while (gChildClock.load() == 0)
    usleep(1000);
  SysThread* childThread = (SysThread*)Get((u32)child)->object;
  SysObjectRetain(&childThread->object);
  ASSERT_EQ(Call((u32)child, ZVSysOp_HandleClose), 0);
  while (!(childThread->object.state.load() & SysThreadSignal_EXITED))
    usleep(1000);
  EXPECT_EQ(childThread->exitStatus.load(), 0);
  SysObjectRelease(&childThread->object);
}

u64 SelfObservingChild(u64, u64) {
  zv_syscall(ZVSysHandle_SELF_THREAD, ZVSysOp_ObjectObserve, 0x01000000, 0, 0, 0, 0, 0);
  return 0;
}

TEST_F(ThreadTest, AThreadThatObservedItselfLeavesNoObserverBehind) {
  i64 child = StartChild(SelfObservingChild, 0);
  ASSERT_GT(child, 0);
  WaitExited((u32)child);
  SysObject* object = Get((u32)child)->object;
  // The child's teardown removes the observer it set on itself.
  for (int i = 0; i < 5000 && object->observed.load() != 0; i++)
    usleep(1000);
  EXPECT_EQ(object->observed.load(), 0u);
  // A user signal now walks the observer list: nothing may point into the freed table.
  EXPECT_EQ(Call((u32)child, ZVSysOp_UserSignals, 0, 0x01000000, 0), 0);
}

// Arms a guest timer due at once and one far ahead, takes the first and returns with the second
// still armed.
u64 TimerChild(u64, u64) {
  ZVTimerStart(ZVTimeNow(), 0, 0, 0);
  ZVTimerStart(ZVTimeNow() + 60000000000ull, 0, 0, 0);
  alignas(8) u8 out[64];
  return ZVEventPoll(out, sizeof out, 1) == 1 ? 0 : 1;
}

// A thread's guest timers live in its thread-local record, which frees nothing by itself: they go
// as the entry returns, fired or armed. The children show it to the leak checker at exit.
TEST_F(ThreadTest, AGuestThreadsTimersGoWhenItsEntryReturns) {
  // The entry runs on this OS thread, whose record other tests of the process share.
  ZVGuestTimersFree(&gZVThreadData);
  static ZVThreadData kept;
  kept = gZVThreadData;
  EXPECT_EQ(zv_thread(TimerChild, 0, 0, 0, 0), 0u);
  EXPECT_EQ(gZVThreadData.timerPool, nullptr);
  EXPECT_EQ(gZVThreadData.timerHeap.items.ptr, nullptr);
  EXPECT_NE(ZVTimerStart(ZVTimeNow() + 60000000000ull, 0, 0, 0), 0u); // usable again
  ZVGuestTimersFree(&gZVThreadData);
  gZVThreadData = kept;
  for (int i = 0; i < 32; i++) {
    i64 child = StartChild(TimerChild, 0);
    ASSERT_GT(child, 0);
    WaitExited((u32)child);
    Call((u32)child, ZVSysOp_HandleClose);
  }
}

TEST_F(ThreadTest, StartRefusals) {
  EXPECT_EQ(Call(ZVSysHandle_SELF_THREAD, ZVSysOp_ThreadStart, 0, 0), ZVSysErr_INVALID);
  EXPECT_EQ(StartChild(ExitingChild, 0, 0x1000), ZVSysErr_INVALID);
  i64 weak = Call(ZVSysHandle_SELF_THREAD, ZVSysOp_HandleDuplicate, 0x10, 0);
  EXPECT_EQ(zv_syscall((u32)weak, ZVSysOp_ThreadStart, 0, 1, 0, 0, 0, 0), ZVSysErr_ACCESS_DENIED);
  ZVSysThreadConfig config = {};
  config.entry = (u64)(uintptr_t)ExitingChild;
  config.rights = -1;
  config.transferCount = 1;
  EXPECT_DEATH(Call(ZVSysHandle_SELF_THREAD, ZVSysOp_ThreadStart, 0, (u64)(uintptr_t)&config),
               "!GuestPtrIsNull\\(config->transferHandles\\)");
}

TEST_F(ThreadTest, AFailedMoveDiscardsTheChildAndClosesWhatWasMovedIntoIt) {
  u32 movable = NewObject(SysObjectType_SysGui);
  u32 stuck = NewObject(SysObjectType_SysGui);
  Get(stuck)->rights &= ~(u32)ZVSysRight_TRANSFER;
  SysObject* moved = Get(movable)->object;
  SysObjectRetain(moved);
  u32 ids[2] = {movable, stuck};
  ZVSysThreadConfig config = {};
  config.entry = (u64)(uintptr_t)ExitingChild;
  config.rights = -1;
  config.transferHandles = (u64)(uintptr_t)ids;
  config.transferCount = 2;
  u32 before = th->handleTable->maxidx;
  EXPECT_EQ(Call(ZVSysHandle_SELF_THREAD, ZVSysOp_ThreadStart, 0, (u64)(uintptr_t)&config),
            ZVSysErr_INVALID);
  EXPECT_EQ(moved->handleCount.load(), 0); // closed with the discarded child, not leaked
  EXPECT_FALSE(SysThreadHandleIsValid(th, movable));
  EXPECT_TRUE(SysThreadHandleIsValid(th, stuck));
  EXPECT_EQ(th->handleTable->maxidx, before);
  SysObjectRelease(moved);
}

TEST_F(ThreadTest, ExitStatusAndRights) {
  i64 child = StartChild(ExitingChild, 6);
  ASSERT_GT(child, 0);
  WaitExited((u32)child);
  EXPECT_EQ(Call((u32)child, ZVSysOp_ThreadExitStatus), 6);
  EXPECT_EQ(Call((u32)child, ZVSysOp_ThreadExit, 1), ZVSysErr_ALREADY);
  i64 weak = Call((u32)child, ZVSysOp_HandleDuplicate, ZVSysRight_READ, 0);
  EXPECT_EQ(Call((u32)weak, ZVSysOp_ThreadExitStatus), ZVSysErr_ACCESS_DENIED);
  EXPECT_EQ(Call((u32)weak, ZVSysOp_ThreadExit, 1), ZVSysErr_ACCESS_DENIED);
  // Not the calling thread.
  EXPECT_EQ(Call((u32)child, ZVSysOp_ThreadNetConnect, 0x7F000001, 1), ZVSysErr_NOT_SUPPORTED);
}

TEST_F(ThreadTest, RandomBytes) {
  u8 buf[300] = {};
  EXPECT_EQ(Call(ZVSysHandle_SELF_THREAD, ZVSysOp_ThreadReadRandom, (u64)(uintptr_t)buf, 257),
            ZVSysErr_TOO_LARGE);
  EXPECT_EQ(Call(ZVSysHandle_SELF_THREAD, ZVSysOp_ThreadReadRandom, (u64)(uintptr_t)buf, 256), 0);
  int zeros = 0;
  for (int i = 0; i < 256; i++)
    zeros += buf[i] == 0;
  EXPECT_LT(zeros, 16);
}

// Polls until the handle's object has all of the signals.
void WaitSignals(u32 handle, u32 signals) {
  ASSERT_EQ(zv_syscall(handle, ZVSysOp_ObjectObserve, signals, 0, 0, 0, 0, 0), 0);
  alignas(8) u8 buf[256];
  for (;;) {
    i64 n = zv_syscall(0, ZVSysOp_EventPoll, (u64)(uintptr_t)buf, sizeof buf, U64_MAX, 0, 0, 0);
    ASSERT_GE(n, 0);
    for (i64 i = 0; i < n; i++) {
      ZVSysSignalEvent* e = (ZVSysSignalEvent*)buf + i;
      if (e->handleId == handle && (e->signals & signals) == signals) {
        zv_syscall(handle, ZVSysOp_ObjectObserve, 0, 0, 0, 0, 0, 0);
        return;
      }
    }
  }
}

TEST_F(ThreadTest, ConnectToALoopbackListenerThenEcho) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, (sockaddr*)&addr, sizeof addr), 0);
  socklen_t len = sizeof addr;
  getsockname(listener, (sockaddr*)&addr, &len);
  ASSERT_EQ(listen(listener, 1), 0);
  std::thread echo([listener] {
    int peer = accept(listener, nullptr, nullptr);
    char buf[64];
    ssize_t n = read(peer, buf, sizeof buf);
    if (n > 0) (void)!write(peer, buf, (size_t)n);
    close(peer);
  });
  i64 stream = Call(ZVSysHandle_SELF_THREAD, ZVSysOp_ThreadNetConnect, INADDR_LOOPBACK,
                    ntohs(addr.sin_port));
  ASSERT_GT(stream, 0);
  EXPECT_EQ(Get((u32)stream)->object->type, SysObjectType_SysStream);
  WaitSignals((u32)stream, 2);
  char out[] = "ping";
  ZVSysIoVec v = {(u64)(uintptr_t)out, 4};
  ASSERT_EQ(Call((u32)stream, ZVSysOp_StreamWrite, (u64)(uintptr_t)&v, 1), 4);
  WaitSignals((u32)stream, 1);
  char in[16] = {};
  ZVSysIoVec r = {(u64)(uintptr_t)in, sizeof in};
  ASSERT_EQ(Call((u32)stream, ZVSysOp_StreamRead, (u64)(uintptr_t)&r, 1), 4);
  EXPECT_STREQ(in, "ping");
  echo.join();
  close(listener);
  Get(ZVSysHandle_SELF_THREAD)->rights &= ~(u32)ZVSysRight_NET_CONNECT;
  EXPECT_EQ(Call(ZVSysHandle_SELF_THREAD, ZVSysOp_ThreadNetConnect, INADDR_LOOPBACK, 1),
            ZVSysErr_ACCESS_DENIED);
}

// Standard error replaced by a packet socket: each write arrives as one packet.
struct LogCapture {
  int saved = dup(2);
  int pair[2] = {-1, -1};
  LogCapture() {
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair), 0);
    dup2(pair[0], 2);
  }
  ~LogCapture() {
    dup2(saved, 2);
    close(saved);
    close(pair[0]);
    close(pair[1]);
  }
  std::vector<std::string> Writes() {
    std::vector<std::string> out;
    char buf[4096];
    for (ssize_t n; (n = recv(pair[1], buf, sizeof buf, MSG_DONTWAIT)) > 0;)
      out.emplace_back(buf, n);
    return out;
  }
};

TEST_F(ThreadTest, LogLinesAreStampedAndWrittenWhole) {
  std::string text(400, 'a'), b1(300, 'b'), b2(300, 'c');
  LogCapture capture;
  ZVSysIoVec one = {(u64)(uintptr_t)text.data(), text.size()};
  ASSERT_EQ(ZVLogWrite(&one, 1), 0);
  ZVSysIoVec two[2] = {{(u64)(uintptr_t)b1.data(), b1.size()},
                       {(u64)(uintptr_t)b2.data(), b2.size()}};
  ASSERT_EQ(ZVLogWrite(two, 2), 0);
  auto writes = capture.Writes();
  ASSERT_EQ(writes.size(), 4u); // one write, then stamp, vectors, newline
  EXPECT_TRUE(std::regex_match(
      writes[0],
      std::regex("[A-Z][a-z]{2} [0-9]{1,2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6} a{400}\n")))
      << writes[0];
  EXPECT_TRUE(std::regex_match(writes[1], std::regex("[A-Z][a-z]{2} [0-9]{1,2} [0-9:.]{15} ")));
  EXPECT_EQ(writes[2], b1 + b2);
  EXPECT_EQ(writes[3], "\n");
}

TEST_F(ThreadTest, OneVectorLogLengthsAtTheLineBoundAndNearTheTopOfU64) {
  LogCapture capture;
  ZVSysIoVec probe = {(u64)(uintptr_t) "x", 1};
  ASSERT_EQ(ZVLogWrite(&probe, 1), 0);
  auto first = capture.Writes();
  ASSERT_EQ(first.size(), 1u);
  const u64 prefix = first[0].size() - 2; // the stamp and its space
  const u64 fits = 512 - prefix - 1;      // the text and the newline fill the 512-byte line
  std::string text(fits + 1, 't');
  const struct {
    u64 length;
    i64 result;
    size_t writes; // 1: the whole line at once; 3: stamp, vector, newline; 2: the vector failed
  } cases[] = {
      {fits, 0, 1},
      {fits + 1, 0, 3},
      {U64_MAX, ZVSysErr_INVALID, 2},
      {U64_MAX - prefix, ZVSysErr_INVALID, 2}, // stamp + length + 1 wraps to 0
      {1ull << 63, ZVSysErr_INVALID, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    ZVSysIoVec v = {(u64)(uintptr_t)text.data(), c.length};
    EXPECT_EQ(ZVLogWrite(&v, 1), c.result);
    auto writes = capture.Writes();
    ASSERT_EQ(writes.size(), c.writes);
    EXPECT_EQ(writes.back().back(), '\n');
    if (c.writes == 1) {
      EXPECT_EQ(writes[0].size(), 512u);
    } else if (c.writes == 3) {
      EXPECT_EQ(writes[1], text);
    }
  }
}

// An empty vector may have a null address: the line is the stamp alone.
TEST_F(ThreadTest, AnEmptyLogVectorWithANullAddressWritesTheStampAlone) {
  LogCapture capture;
  ZVSysIoVec empty = {0, 0};
  ASSERT_EQ(ZVLogWrite(&empty, 1), 0);
  auto writes = capture.Writes();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_TRUE(std::regex_match(writes[0], std::regex("[A-Z][a-z]{2} [0-9]{1,2} [0-9:.]{15} \n")))
      << writes[0];
}

} // namespace
