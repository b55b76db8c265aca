// The frame driver on a real timerfd inside the application: ticks under the guest's vote and the
// event poll's render, the countdown after the last vote, a vote that cancels a countdown, a
// start overtaken by its stop, an owner busy outside its poll, close while running, a failing
// start, allocation per tick, the period of a monitor without a refresh rate, and the period of a
// RandR mode.
#include "application_support.h"

#include "test_support.h"
#include "gpu.h"
#include "screen+linux.h"

#include <sys/resource.h>
#include <sys/timerfd.h>

#include <string>
#include <thread>
#include <vector>

using namespace zv;

namespace {

constexpr u64 kShortPeriodNs = 2000000;

const SysWindowFrameDriver& Driver(SysWindow* window) {
  return window->platform->frameDriver;
}

// The timer as the kernel has it: its interval and the time to its next expiry, both 0 while it
// is disarmed.
struct TimerState {
  u64 intervalNs;
  u64 remainingNs;
};

u64 Ns(const timespec& t) {
  return (u64)t.tv_sec * 1000000000 + (u64)t.tv_nsec;
}

TimerState Timer(SysWindow* window) {
  CHILD_CHECK(Driver(window).watcher.active);
  itimerspec spec = {};
  CHILD_CHECK(timerfd_gettime(Driver(window).watcher.fd, &spec) == 0);
  return {Ns(spec.it_interval), Ns(spec.it_value)};
}

bool Armed(SysWindow* window) {
  return Driver(window).watcher.active && Timer(window).intervalNs;
}

// Turns the owner's run loop, and nothing else, until a tick has stored a new frame time.
bool NextTick(SysWindow* window, u64 withinNs = 5000000000) {
  u64 before = window->frameTime.load();
  u64 deadline = SysClockMonotonic() + withinNs;
  while (SysClockMonotonic() < deadline) {
    SysThreadRunLoopRunOnce(SysThreadCurrent(), 1000000);
    if (window->frameTime.load() != before) return true;
  }
  return false;
}

// Turns the owner's run loop for a while: posted tasks and ticks.
void TurnLoop(u64 ns) {
  u64 deadline = SysClockMonotonic() + ns;
  while (SysClockMonotonic() < deadline)
    SysThreadRunLoopRunOnce(SysThreadCurrent(), 1000000);
}

i64 Poll(u8* buffer, u64 size) {
  return Call(0, ZVSysOp_EventPoll, (u64)(uintptr_t)buffer, size, 0);
}

// Frame pulses, observed through two handles: their records alternate, so none merge and each
// record of the first handle is one pulse.
struct FramePulses {
  u32 first, second;
  explicit FramePulses(u32 window) {
    first = window;
    second = (u32)Call(window, ZVSysOp_HandleDuplicate, ZVSysRight_READ | ZVSysRight_OBSERVE);
    CHILD_CHECK(Call(first, ZVSysOp_ObjectObserve, ZVSysWindowSignal_FRAME) == 0);
    CHILD_CHECK(Call(second, ZVSysOp_ObjectObserve, ZVSysWindowSignal_FRAME) == 0);
  }
  // One poll that does not wait: the pulses it delivered.
  int Take() {
    alignas(8) static u8 buffer[4096];
    i64 n = Poll(buffer, sizeof buffer);
    int pulses = 0;
    u64 at = 0;
    for (i64 i = 0; i < n; i++) {
      const ZVSysSignalEvent* e = (const ZVSysSignalEvent*)(buffer + at);
      at += e->size;
      if (e->type == ZVSysEventType_SIGNAL && e->handleId == first &&
          (e->pulse & ZVSysWindowSignal_FRAME))
        pulses++;
    }
    return pulses;
  }
};

void WritePackage(u32 window) {
  ZVSysRendererPackage p = {};
  p.shapesElemSize = sizeof(ZVSysRenderNode);
  p.textsElemSize = sizeof(ZVSysRenderTextItem);
  p.commandsElemSize = sizeof(ZVSysRenderCommand);
  p.clipsElemSize = sizeof(ZVSysRenderClip);
  CHILD_CHECK(Call(window, ZVSysOp_WindowRendererPackageWrite, (u64)(uintptr_t)&p, sizeof p) == 0);
}

// A window whose renderer is READY: set-up's completion, which pulses the frame signal for a
// guest with frame sync on, is behind it.
SysWindow* ReadyWindow(u32 handle) {
  SysWindow* window = WindowOf(handle);
  CHILD_CHECK(AwaitRendererStatus(&window->renderer, {RendererStatus_READY}) ==
              RendererStatus_READY);
  return window;
}

// A READY renderer whose first frame and its redraw on exposure are behind it, with no vote on
// and the driver stopped: the first package is drawn at once, and that render withdraws the
// runtime's vote; later packages wait for a tick.
SysWindow* PastFirstFrame(u32 handle) {
  SysWindow* window = ReadyWindow(handle);
  WritePackage(handle);
  CHILD_CHECK(window->renderer.framesPresented.load() == 1);
  // The frame revealed the window, whose exposure has the frame drawn again by a tick; the
  // driver then counts down and stops.
  u64 deadline = SysClockMonotonic() + 10000000000;
  while ((window->renderer.framesPresented.load() < 2 || Driver(window).running) &&
         SysClockMonotonic() < deadline)
    TurnLoop(1000000);
  CHILD_CHECK(window->renderer.framesPresented.load() == 2 && !Driver(window).running);
  CHILD_CHECK(window->frameSyncVotes.load() == 0);
  return window;
}

// The WindowFrameSyncEnable handler from a thread that is not the owner, with a handle record of
// its own.
void VoteFromAnotherThread(SysWindow* window, std::initializer_list<bool> votes) {
  std::thread([&] {
    SysHandle handle = {};
    handle.rights = ZVSysRight_WRITE;
    handle.object = &window->object;
    for (bool on : votes)
      CHILD_CHECK(SysWindowFrameSyncEnable(nullptr, &handle, on) == 0);
  }).join();
}

int OpenTimerFds() {
  int count = 0;
  for (int fd = 0; fd < 4096; fd++) {
    char path[64], target[64] = {};
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    if (readlink(path, target, sizeof target - 1) > 0 &&
        std::string(target) == "anon_inode:[timerfd]")
      count++;
  }
  return count;
}

struct FrameDriverSuite : WindowSuite {};

} // namespace

// With the guest's vote, every tick stores the coming frame's target, marks the window and pulses
// its frame signal once; the next event poll renders the window, which clears the mark.
TEST_F(FrameDriverSuite, GuestVoteTicksMarkTheWindowAndPulseOnce) {
  ChildResult r = RunApplication([] {
    SysWindowFrameSyncSetPeriodForTest(kShortPeriodNs);
    SysWindow* window = ReadyWindow(kDefaultWindow);
    FramePulses pulses(kDefaultWindow);
    CHILD_CHECK(Call(kDefaultWindow, ZVSysOp_WindowFrameSyncEnable, 1) == 0);
    fprintf(stderr, "interval %llu\n", (unsigned long long)Timer(window).intervalNs);
    for (int i = 0; i < 5; i++) {
      u64 before = SysClockMonotonic();
      CHILD_CHECK(NextTick(window));
      u64 target = window->frameTime.load();
      bool ahead = target > before && target <= SysClockMonotonic() + kShortPeriodNs;
      bool pending = window->renderPending;
      int n = pulses.Take();
      fprintf(stderr, "ahead %d, pending %d, pulses %d, pending after the poll %d\n", ahead,
              pending, n, window->renderPending);
    }
  });
  std::string tick = "ahead 1, pending 1, pulses 1, pending after the poll 0\n";
  EXPECT_TRUE(ExitedWriting(r, "interval 2000000\n" + tick + tick + tick + tick + tick +
                                   "will terminate\n"));
}

// When the last vote goes, whichever it is, the timer stops on exactly the fourth tick and no
// tick follows; the next vote starts the same timer again.
TEST_F(FrameDriverSuite, TheLastVoteGoingStopsTheTimerOnTheFourthTick) {
  static SysWindow* window;
  struct Row {
    const char* name;
    void (*vote)(bool on);
    const char* want =
        "countdown 4; 3 armed 2 armed 1 armed 0 stopped; later tick 0; again armed, same timer 1";
  };
  static const Row rows[] = {
      {"guest", [](bool on) { Call(kDefaultWindow, ZVSysOp_WindowFrameSyncEnable, on); }},
      // The runtime's vote alone: each tick renders at once. Its withdrawal is what a render of a
      // package does.
      {"runtime", [](bool on) { SysWindowFrameSyncEnableHost(window, on); }},
  };
  ChildResult r = RunApplication([] {
    SysWindowFrameSyncSetPeriodForTest(kShortPeriodNs);
    window = ReadyWindow(kDefaultWindow);
    for (const Row& row : rows) {
      row.vote(true);
      int fd = Driver(window).watcher.fd;
      CHILD_CHECK(NextTick(window) && NextTick(window));
      row.vote(false);
      fprintf(stderr, "%s: countdown %d;", row.name, Driver(window).countdown);
      for (int i = 0; i < 4; i++) {
        CHILD_CHECK(NextTick(window));
        fprintf(stderr, " %d %s", Driver(window).countdown, Armed(window) ? "armed" : "stopped");
      }
      fprintf(stderr, "; later tick %d", NextTick(window, 20 * kShortPeriodNs));
      row.vote(true);
      fprintf(stderr, "; again %s, same timer %d\n", Armed(window) ? "armed" : "stopped",
              Driver(window).watcher.fd == fd);
      row.vote(false);
      TurnLoop(20 * kShortPeriodNs);
    }
  });
  EXPECT_TRUE(ExitedWriting(r, RowLines(rows) + "will terminate\n"));
}

// A package written while the driver counts down (at 2) wants frames again: the countdown ends
// and the timer keeps its phase, neither made again nor re-armed.
TEST_F(FrameDriverSuite, APackageDuringTheCountdownCancelsItWithoutARestart) {
  ChildResult r = RunApplication([] {
    constexpr u64 kPeriod = 20000000;
    SysWindowFrameSyncSetPeriodForTest(kPeriod);
    SysWindow* window = PastFirstFrame(kDefaultWindow);
    CHILD_CHECK(Call(kDefaultWindow, ZVSysOp_WindowFrameSyncEnable, 1) == 0);
    CHILD_CHECK(Call(kDefaultWindow, ZVSysOp_WindowFrameSyncEnable, 0) == 0);
    int fd = Driver(window).watcher.fd;
    CHILD_CHECK(NextTick(window) && NextTick(window));
    fprintf(stderr, "countdown %d\n", Driver(window).countdown);
    usleep(kPeriod / 2 / 1000); // off the timer's phase: a re-arm would move it
    WritePackage(kDefaultWindow);
    u64 nextExpiry = SysClockMonotonic() + Timer(window).remainingNs;
    // The last tick's target was the timer's next expiry, give or take the clock reads between.
    i64 apart = (i64)(nextExpiry - window->frameTime.load()) % (i64)kPeriod;
    i64 offPhase = llabs(apart) > (i64)kPeriod / 2 ? (i64)kPeriod - llabs(apart) : llabs(apart);
    fprintf(stderr, "countdown %d, armed %d, same timer %d, in phase %d\n",
            Driver(window).countdown, Armed(window), Driver(window).watcher.fd == fd,
            offPhase < (i64)kPeriod / 8);
    // The next tick draws the package, which withdraws the runtime's vote: four ticks later the
    // driver stops.
    CHILD_CHECK(NextTick(window));
    int ticks = 0;
    while (Armed(window) && ticks < 10) {
      CHILD_CHECK(NextTick(window));
      ticks++;
    }
    fprintf(stderr, "drawn %d, stopped %d ticks later\n", !window->renderer.frameRequested.load(),
            ticks);
  });
  EXPECT_TRUE(ExitedWriting(r, "countdown 2\n"
                               "countdown 0, armed 1, same timer 1, in phase 1\n"
                               "drawn 1, stopped 4 ticks later\n"
                               "will terminate\n"));
}

// A vote switched on and off again by another thread before the owner ran the posted start: the
// start reads no vote and the timer is never armed, nor left counting down, so the next vote
// starts it.
TEST_F(FrameDriverSuite, AStartOvertakenByItsStopNeverArmsAndTheNextVoteStarts) {
  ChildResult r = RunApplication([] {
    SysWindowFrameSyncSetPeriodForTest(kShortPeriodNs);
    SysWindow* window = ReadyWindow(kDefaultWindow);
    VoteFromAnotherThread(window, {true, false});
    TurnLoop(20 * kShortPeriodNs);
    fprintf(stderr, "made %d, running %d, countdown %d\n", Driver(window).watcher.active,
            Driver(window).running, Driver(window).countdown);
    CHILD_CHECK(Call(kDefaultWindow, ZVSysOp_WindowFrameSyncEnable, 1) == 0);
    fprintf(stderr, "armed %d, countdown %d, ticking %d\n", Armed(window), Driver(window).countdown,
            NextTick(window));
  });
  EXPECT_TRUE(ExitedWriting(r, "made 0, running 0, countdown 0\n"
                               "armed 1, countdown 0, ticking 1\n"
                               "will terminate\n"));
}

// Ticks are delivered only while the owner turns its loop; one that was busy for many periods
// gets one tick, for the frame still to come, and one pulse.
TEST_F(FrameDriverSuite, ABusyOwnerGetsOneTickForTheFrameToCome) {
  ChildResult r = RunApplication([] {
    SysWindowFrameSyncSetPeriodForTest(kShortPeriodNs);
    SysWindow* window = ReadyWindow(kDefaultWindow);
    FramePulses pulses(kDefaultWindow);
    CHILD_CHECK(Call(kDefaultWindow, ZVSysOp_WindowFrameSyncEnable, 1) == 0);
    CHILD_CHECK(NextTick(window));
    pulses.Take();
    u64 frameTime = window->frameTime.load();
    usleep(25 * kShortPeriodNs / 1000);
    fprintf(stderr, "while busy: ticked %d, pending %d\n", window->frameTime.load() != frameTime,
            window->renderPending);
    u64 now = SysClockMonotonic();
    SysRunLoopResult turned = SysThreadRunLoopRunOnce(SysThreadCurrent(), 0);
    fprintf(stderr, "one turn: handled %d, target ahead %d, pulses %d\n",
            turned == SysRunLoopResult_HANDLED, window->frameTime.load() > now, pulses.Take());
  });
  EXPECT_TRUE(ExitedWriting(r, "while busy: ticked 0, pending 0\n"
                               "one turn: handled 1, target ahead 1, pulses 1\n"
                               "will terminate\n"));
}

// Closing a window whose driver runs lets go of its timer; a start posted before the close and
// run after it makes none. The run loop then turns on after the records are freed (ASan sees any
// tick that reaches one).
TEST_F(FrameDriverSuite, ClosingAWindowLeavesNoTimerAndNoTick) {
  ChildResult r = RunApplication([] {
    SysWindowFrameSyncSetPeriodForTest(kShortPeriodNs);
    int before = OpenTimerFds();
    auto [running, runningWindow, x1] = OpenOrStop(Config(0, 0, 200, 200));
    auto [posted, postedWindow, x2] = OpenOrStop(Config(300, 0, 200, 200));
    CHILD_CHECK(Call(running, ZVSysOp_WindowFrameSyncEnable, 1) == 0);
    CHILD_CHECK(NextTick(runningWindow));
    VoteFromAnotherThread(postedWindow, {true});
    fprintf(stderr, "open: %d more\n", OpenTimerFds() - before);
    CHILD_CHECK(Call(running, ZVSysOp_HandleClose) == 0);
    CHILD_CHECK(Call(posted, ZVSysOp_HandleClose) == 0);
    TurnLoop(50 * kShortPeriodNs);
    DrainMainQueue();
    TurnLoop(50 * kShortPeriodNs);
    fprintf(stderr, "closed: %d more\n", OpenTimerFds() - before);
  });
  EXPECT_TRUE(ExitedWriting(r, "open: 1 more\nclosed: 0 more\nwill terminate\n"));
}

// A timer that cannot be made is reported and leaves the driver stopped, ready for the next vote.
TEST_F(FrameDriverSuite, AStartWithoutDescriptorsIsReportedAndTheNextOneWorks) {
  ChildResult r = RunApplication([] {
    SysWindowFrameSyncSetPeriodForTest(kShortPeriodNs);
    // The surface first: the UI thread opens a connection for it.
    SysWindow* window = ReadyWindow(kDefaultWindow);
    rlimit saved;
    CHILD_CHECK(getrlimit(RLIMIT_NOFILE, &saved) == 0);
    rlimit low = saved;
    low.rlim_cur = saved.rlim_cur < 1024 ? saved.rlim_cur : 1024;
    CHILD_CHECK(setrlimit(RLIMIT_NOFILE, &low) == 0);
    std::vector<int> filler;
    for (int fd; (fd = dup(2)) >= 0;)
      filler.push_back(fd);
    Call(kDefaultWindow, ZVSysOp_WindowFrameSyncEnable, 1);
    for (int fd : filler)
      close(fd);
    CHILD_CHECK(setrlimit(RLIMIT_NOFILE, &saved) == 0);
    fprintf(stderr, "made %d, running %d, countdown %d\n", Driver(window).watcher.active,
            Driver(window).running, Driver(window).countdown);
    CHILD_CHECK(Call(kDefaultWindow, ZVSysOp_WindowFrameSyncEnable, 0) == 0);
    CHILD_CHECK(Call(kDefaultWindow, ZVSysOp_WindowFrameSyncEnable, 1) == 0);
    fprintf(stderr, "armed %d, ticking %d\n", Armed(window), NextTick(window));
  });
  EXPECT_TRUE(r.Exited(0)) << r;
  const std::string line = "error: failed to start platform frame sync driver: UNKNOWN (in "
                           "SysWindowFrameSyncEnablePlatform1)\n";
  size_t at = r.out.find(line);
  EXPECT_NE(at, std::string::npos) << r;
  EXPECT_EQ(r.out.find(line, at + 1), std::string::npos) << r;
  EXPECT_EQ(r.err, "made 0, running 0, countdown 0\narmed 1, ticking 1\nwill terminate\n");
}

// Ticks and the polls that render after them allocate nothing, with the guest's vote (marking
// and pulsing) and with the runtime's alone (rendering at once).
TEST_F(FrameDriverSuite, TicksAllocateNothing) {
  ChildResult r = RunApplication([] {
    SysWindowFrameSyncSetPeriodForTest(kShortPeriodNs);
    SysWindow* window = PastFirstFrame(kDefaultWindow);
    FramePulses pulses(kDefaultWindow);
    CHILD_CHECK(Call(kDefaultWindow, ZVSysOp_WindowFrameSyncEnable, 1) == 0);
    CHILD_CHECK(NextTick(window));
    pulses.Take();
    SysThread* th = SysThreadCurrent();
    const ZVMemAllocator* ownerAllocator = th->ma;
    const ZVMemAllocator* queueAllocator = th->queue.ma;
    RecordingAllocator counting;
    th->ma = th->queue.ma = &counting.ma;
    int pulsed = 0;
    for (int i = 0; i < 20; i++) {
      CHILD_CHECK(NextTick(window));
      pulsed += pulses.Take();
    }
    Call(kDefaultWindow, ZVSysOp_WindowFrameSyncEnable, 0);
    SysWindowFrameSyncEnableHost(window, true);
    for (int i = 0; i < 20; i++)
      CHILD_CHECK(NextTick(window));
    th->ma = ownerAllocator;
    th->queue.ma = queueAllocator;
    fprintf(stderr, "pulses %d, allocator calls %zu\n", pulsed, counting.calls.size());
  });
  EXPECT_TRUE(ExitedWriting(r, "pulses 20, allocator calls 0\nwill terminate\n"));
}

// Xvfb's mode has no dot clock: the driver ticks at 60 Hz.
TEST_F(FrameDriverSuite, AMonitorWithoutARefreshRateTicksAt60Hz) {
  ChildResult r = RunApplication([] {
    SysWindow* window = ReadyWindow(kDefaultWindow);
    CHILD_CHECK(Call(kDefaultWindow, ZVSysOp_WindowFrameSyncEnable, 1) == 0);
    CHILD_CHECK(NextTick(window));
    u64 first = window->frameTime.load();
    CHILD_CHECK(NextTick(window));
    i64 apart = (i64)(window->frameTime.load() - first);
    fprintf(stderr, "monitor period %llu, interval %llu, targets a period apart %d\n",
            (unsigned long long)Driver(window).periodNs.load(),
            (unsigned long long)Timer(window).intervalNs, llabs(apart - 16666667) < 1000000);
  });
  EXPECT_TRUE(ExitedWriting(r, "monitor period 0, interval 16666667, targets a period apart 1\n"
                               "will terminate\n"));
}

// Drawing awaits the frame renderer: the tick (runtime's vote alone) or the poll after it
// (guest's vote) renders the package written last, which clears the request and withdraws the
// runtime's vote; with no vote left the driver stops on the fourth tick.
TEST_F(FrameDriverSuite, APackageIsRenderedByTheTickOrThePollAfterIt) {
  ChildResult r = RunApplication([] {
    SysWindowFrameSyncSetPeriodForTest(kShortPeriodNs);
    SysWindow* window = PastFirstFrame(kDefaultWindow);
    Renderer* renderer = &window->renderer;
    for (bool guest : {false, true}) {
      CHILD_CHECK(Call(kDefaultWindow, ZVSysOp_WindowFrameSyncEnable, guest) == 0);
      // The frame before must have left the GPU, or the render waits for it.
      u64 deadline = SysClockMonotonic() + 30000000000;
      while (renderer->workInFlight && SysClockMonotonic() < deadline)
        RendererPump(renderer);
      WritePackage(kDefaultWindow);
      CHILD_CHECK(NextTick(window));
      if (guest) {
        alignas(8) u8 buffer[256];
        Poll(buffer, sizeof buffer);
      }
      fprintf(stderr, "%s: requested %d, runtime vote %d\n", guest ? "guest" : "runtime",
              renderer->frameRequested.load(), window->hostFrameSyncVote.load());
      CHILD_CHECK(Call(kDefaultWindow, ZVSysOp_WindowFrameSyncEnable, 0) == 0);
      for (int i = 0; i < 4; i++)
        CHILD_CHECK(NextTick(window));
      fprintf(stderr, "stopped %d\n", !Armed(window));
    }
  });
  EXPECT_TRUE(ExitedWriting(r, "runtime: requested 0, runtime vote 0\nstopped 1\n"
                               "guest: requested 0, runtime vote 0\nstopped 1\n"
                               "will terminate\n"));
}

// A mode's period is (hTotal x vTotal) / dot clock, to the nearest ns, without overflow; a mode
// that does not say gives 0.
TEST(ScreenRefreshPeriod, IsTheModesFrameTime) {
  struct Row {
    u64 dotClock;
    u32 hTotal, vTotal;
    u64 periodNs;
  };
  const Row rows[] = {
      {148500000, 2200, 1125, 16666667},      // 1080p at 60 Hz
      {148500000, 2640, 1125, 20000000},      // 1080p at 50 Hz
      {1188000000, 4400, 2250, 8333333},      // 4K at 120 Hz
      {1, 65535, 65535, 4294836225000000000}, // the largest X mode at the slowest clock
      {1, 0xFFFFFFFF, 0xFFFFFFFF, U64_MAX},   // beyond 64 bits: clamped
      {0, 2200, 1125, 0},
      {148500000, 0, 1125, 0},
      {148500000, 2200, 0, 0},
  };
  for (const Row& row : rows)
    EXPECT_EQ(ScreenRefreshPeriodNs(row.dotClock, row.hTotal, row.vTotal), row.periodNs)
        << row.dotClock << " / (" << row.hTotal << " x " << row.vTotal << ")";
}
