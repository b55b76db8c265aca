// Posted tasks, wake-ups, stops and descriptor watchers on a thread's run loop.
#include "kernel_support.h"

#include "objects/clock.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

using namespace zv;

namespace {

using RunLoopTest = KernelTest;

std::atomic<int> gTaskRuns;
void CountTask(SysThread*, u64 a, u64, u64, u64) {
  gTaskRuns.fetch_add((int)a);
}

i32 PollOnce(u64 deadline) {
  alignas(8) u8 buf[256];
  return (i32)zv_syscall(0, ZVSysOp_EventPoll, (u64)(uintptr_t)buf, sizeof buf, deadline, 0, 0, 0);
}

TEST(RunLoopStart, ATaskPostedBeforeTheThreadStartsWaitsForIt) {
  i32 init;
  SysThread* th = RuntimeThreadNew(&init);
  ASSERT_EQ(init, 0);
  gTaskRuns = 0;
  std::atomic<bool> posted{false};
  std::thread poster([&] {
    EXPECT_EQ(SysThreadPostTask(th, CountTask, 1, 0, 0, 0), 1); // blocks until th runs
    posted = true;
  });
  usleep(20000);
  EXPECT_FALSE(posted.load());
  ASSERT_TRUE(RuntimeThreadAttach(th));
  poster.join();
  EXPECT_EQ(gTaskRuns.load(), 0); // tasks run only inside the event poll
  EXPECT_EQ(PollOnce(0), 0);
  EXPECT_EQ(gTaskRuns.load(), 1);
  TestThreadEnd(th);
}

TEST_F(RunLoopTest, ATaskPostedToAnExitedThreadIsDropped) {
  i32 init;
  SysThread* other = RuntimeThreadNew(&init);
  ASSERT_EQ(init, 0);
  other->state.store(SysThreadState_EXITED);
  gTaskRuns = 0;
  EXPECT_EQ(SysThreadPostTask(other, CountTask, 1, 0, 0, 0), 0);
  EXPECT_EQ(SysThreadWakeUp(other), 0);
  EXPECT_EQ(gTaskRuns.load(), 0);
  SysThreadReleaseTable(other); // it never ran
  SysObjectRelease(&other->object);
  EXPECT_DEATH(SysThreadPostTask(th, CountTask, 1, 0, 0, 0), "th != SysThreadCurrent\\(\\)");
}

TEST_F(RunLoopTest, AnotherThreadEndsAWaitWithoutDeadline) {
  gTaskRuns = 0;
  std::thread poster([this] {
    usleep(10000);
    SysThreadPostTask(th, CountTask, 5, 0, 0, 0);
    ZVSysSignalEvent e = {24, 1, 0, ZVSysHandle_SELF_THREAD, 1, 0, SysObjectType_SysThread, 0};
    usleep(10000);
    SysThreadEventQueuePush(th, (ZVSysEvent*)&e);
  });
  EXPECT_EQ(PollOnce(U64_MAX), 1); // the task's wake-up turns the loop; the event ends the poll
  EXPECT_EQ(gTaskRuns.load(), 5);
  poster.join();
}

TEST_F(RunLoopTest, AStopBeforeTheWaitStillEndsIt) {
  SysThreadStopRunLoop(th);
  EXPECT_EQ(PollOnce(U64_MAX), ZVSysErr_END);
  EXPECT_EQ(PollOnce(0), 0); // the stop does not stick past the wait it ended
}

struct Watch {
  SysThreadIOWatcher w;
  int calls = 0;
  u32 lastEvents = 0;
  bool removeSelf = false;
  SysThread* owner = nullptr;
};

void WatchCallback(SysThreadIOWatcher* w, u32 events) {
  Watch* watch = (Watch*)w;
  watch->calls++;
  watch->lastEvents = events;
  if (watch->removeSelf) SysThreadIOWatcherRemove(watch->owner, w);
}

struct WatcherTest : KernelTest {
  int fds[2] = {-1, -1};
  Watch watch;
  void SetUp() override {
    KernelTest::SetUp();
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
    watch.w.fd = fds[0];
    watch.w.callback = WatchCallback;
    watch.owner = th;
  }
  void TearDown() override {
    SysThreadIOWatcherRemove(th, &watch.w);
    close(fds[0]);
    if (fds[1] >= 0) close(fds[1]);
    KernelTest::TearDown();
  }
};

TEST_F(WatcherTest, OneCallbackPerTurnAndUpdatesChangeWhatIsWatched) {
  ASSERT_EQ(SysThreadIOWatcherAdd(th, &watch.w, 0), 0);
  PollOnce(0);
  EXPECT_EQ(watch.calls, 0); // events 0 enable nothing
  SysThreadIOWatcherUpdate(th, &watch.w, SysIOEvent_READ | SysIOEvent_WRITE);
  PollOnce(0);
  EXPECT_EQ(watch.calls, 1);
  EXPECT_EQ(watch.lastEvents, (u32)SysIOEvent_WRITE); // writable, nothing to read yet
  PollOnce(0);
  EXPECT_EQ(watch.calls, 2); // re-armed: still writable, one callback per turn
  SysThreadIOWatcherUpdate(th, &watch.w, SysIOEvent_READ);
  PollOnce(0);
  EXPECT_EQ(watch.calls, 2); // read only, nothing to read
  ASSERT_EQ(write(fds[1], "x", 1), 1);
  PollOnce(0);
  EXPECT_EQ(watch.calls, 3);
  EXPECT_EQ(watch.lastEvents, (u32)SysIOEvent_READ);
}

TEST_F(WatcherTest, ACallbackThatRemovesItsWatcherIsNotRearmed) {
  watch.removeSelf = true;
  ASSERT_EQ(SysThreadIOWatcherAdd(th, &watch.w, SysIOEvent_WRITE), 0);
  PollOnce(0);
  PollOnce(0);
  EXPECT_EQ(watch.calls, 1);
  EXPECT_FALSE(watch.w.active);
}

// Descriptors epoll cannot watch would leave a watcher that looks armed and never fires; the
// result must not depend on whether any event is wanted yet.
TEST_F(WatcherTest, ADescriptorEpollRefusesIsRefusedWithNothingLeftBehind) {
  char path[] = "/tmp/zv-watch-XXXXXX";
  int file = mkstemp(path);
  ASSERT_GE(file, 0);
  unlink(path);
  int folder = open("/tmp", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  int closed = dup(fds[1]);
  ASSERT_GE(closed, 0);
  close(closed);
  const struct {
    const char* what;
    int fd;
  } refused[] = {{"regular file", file}, {"directory", folder}, {"closed", closed}, {"-1", -1}};
  for (const auto& c : refused) {
    for (u32 events : {0u, (u32)SysIOEvent_READ, (u32)(SysIOEvent_READ | SysIOEvent_WRITE)}) {
      SCOPED_TRACE(std::string(c.what) + " events " + std::to_string(events));
      Watch refusedWatch;
      refusedWatch.w.fd = c.fd;
      refusedWatch.w.callback = WatchCallback;
      EXPECT_EQ(SysThreadIOWatcherAdd(th, &refusedWatch.w, events), ZVSysErr_INVALID);
      EXPECT_FALSE(refusedWatch.w.active);
      EXPECT_FALSE(refusedWatch.w.registered);
      EXPECT_EQ(refusedWatch.w.enabled, 0);
      SysThreadIOWatcherUpdate(th, &refusedWatch.w, SysIOEvent_WRITE); // records only
      EXPECT_FALSE(refusedWatch.w.registered);
      SysThreadIOWatcherRemove(th, &refusedWatch.w);
      EXPECT_EQ(refusedWatch.calls, 0);
    }
  }
  // The socket the refused watchers never reached is still free to be watched.
  ASSERT_EQ(SysThreadIOWatcherAdd(th, &watch.w, 0), 0);
  EXPECT_TRUE(watch.w.active);
  SysThreadIOWatcherUpdate(th, &watch.w, SysIOEvent_WRITE);
  PollOnce(0);
  EXPECT_EQ(watch.calls, 1);
  close(file);
  close(folder);
}

// The watched number taken over by a descriptor epoll cannot watch: an update that must arm it is
// refused and leaves the watcher active, wanting the events, with nothing armed; once a socket
// holds the number again, the next update arms it.
TEST_F(WatcherTest, AnUpdateEpollRefusesIsReportedAndLeavesNothingArmed) {
  char path[] = "/tmp/zv-watch-XXXXXX";
  int file = mkstemp(path);
  ASSERT_GE(file, 0);
  unlink(path);
  const struct {
    const char* what;
    u32 added; // events at the add: 0 leaves the descriptor out of epoll, READ puts it in
  } cases[] = {{"out of epoll", 0}, {"in epoll", SysIOEvent_READ}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int socketCopy = dup(fds[0]);
    ASSERT_GE(socketCopy, 0);
    ASSERT_EQ(SysThreadIOWatcherAdd(th, &watch.w, c.added), 0);
    ASSERT_EQ(dup2(file, fds[0]), fds[0]);
    EXPECT_EQ(SysThreadIOWatcherUpdate(th, &watch.w, SysIOEvent_WRITE), ZVSysErr_INVALID);
    EXPECT_TRUE(watch.w.active);
    EXPECT_EQ(watch.w.wanted, SysIOEvent_WRITE);
    EXPECT_EQ(watch.w.enabled, 0);
    EXPECT_FALSE(watch.w.registered);
    ASSERT_EQ(dup2(socketCopy, fds[0]), fds[0]);
    close(socketCopy);
    watch.calls = 0;
    EXPECT_EQ(SysThreadIOWatcherUpdate(th, &watch.w, SysIOEvent_READ | SysIOEvent_WRITE), 0);
    PollOnce(0);
    EXPECT_EQ(watch.calls, 1);
    EXPECT_EQ(watch.lastEvents, (u32)SysIOEvent_WRITE);
    SysThreadIOWatcherRemove(th, &watch.w);
  }
  close(file);
}

double ProcessCpuSeconds() {
  rusage u;
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

TEST_F(WatcherTest, AHungUpPeerDoesNotSpinTheLoop) {
  ASSERT_EQ(SysThreadIOWatcherAdd(th, &watch.w, SysIOEvent_READ), 0);
  close(fds[1]);
  fds[1] = -1;
  // A watcher that keeps its interest gets one callback per turn; the wait in between sleeps.
  watch.removeSelf = true;
  double before = ProcessCpuSeconds();
  u64 until = SysClockMonotonic() + 1000000000;
  while (SysClockMonotonic() < until)
    PollOnce(until);
  EXPECT_EQ(watch.calls, 1);
  EXPECT_LT(ProcessCpuSeconds() - before, 0.2);
}

} // namespace
