// Windows used from several threads while the UI loop runs on a private Xvfb: the frame-sync
// votes under contention, and a window's close by its owner, by another thread while the owner
// polls, and by another thread after the owner has ended, each seen through the owner's window
// list and through a connection of the test's own to the X server.
// Before the X headers, whose macros (None, Bool, Status) would rename what gtest declares.
#include <gtest/gtest.h>

#include "runtime_thread.h"
#include "handle.h"
#include "objects/clock.h"
#include "objects/window+linux.h"
#include "runloop.h"
#include "thread.h"
#include "zv/syscall.h"

#include "ui_thread.h"

#include <X11/Xlib.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

using namespace zv;

namespace {

constexpr int kWaitSteps = 500; // asynchronous outcomes: up to 5 s in 10 ms steps
constexpr useconds_t kWaitStepUs = 10000;
constexpr u64 kOwnerPollNs = 1000000;

template <class Done> bool WaitUntil(Done done) {
  for (int i = 0; i < kWaitSteps; i++) {
    if (done()) return true;
    usleep(kWaitStepUs);
  }
  return done();
}

// The probe: the test's own connection to the server. Asking about a window that is gone answers
// an error, which must not end the process; errors on the UI thread's connection still go to the
// runtime's handler.
std::atomic<Display*> gProbe;
std::atomic<XErrorHandler> gRuntimeErrorHandler;

int ProbeErrorHandler(Display* display, XErrorEvent* error) {
  if (display == gProbe.load()) return 0;
  XErrorHandler runtime = gRuntimeErrorHandler.load();
  return runtime ? runtime(display, error) : 0;
}

Display* Probe() {
  static Display* display = [] {
    Display* opened = XOpenDisplay(nullptr);
    gProbe.store(opened);
    gRuntimeErrorHandler.store(XSetErrorHandler(ProbeErrorHandler));
    return opened;
  }();
  return display;
}

// Once per process; a server that does not start fails the test rather than skipping it. The
// probe connects before any window exists: libXau fills a static buffer while a connection opens,
// so opening it while a renderer's set-up opens the GPU's own connection would race.
bool UIReady() {
  static bool ready = UIThreadStart() && Probe() != nullptr;
  return ready;
}

bool XWindowExists(Window xwindow) {
  XWindowAttributes attributes;
  return XGetWindowAttributes(Probe(), xwindow, &attributes) != 0;
}

// One turn of the calling thread's event poll: waits at most waitNs; 0 only looks.
void Poll(u64 waitNs) {
  alignas(8) u8 buf[1024];
  u64 deadline = waitNs ? SysClockMonotonic() + waitNs : 0;
  zv_syscall(0, ZVSysOp_EventPoll, (u64)(uintptr_t)buf, sizeof buf, deadline, 0, 0, 0);
}

// Runs what has been posted to th (the calling thread) until nothing is left.
void DrainTasks(SysThread* th) {
  while (SysThreadRunLoopRunOnce(th, 0) != SysRunLoopResult_TIMED_OUT) {
  }
}

struct OpenedWindow {
  u32 handleId = 0;
  SysWindow* window = nullptr;
  Window xwindow = 0; // read at once: the UI thread clears it when it destroys the window
};

// Opens a small window through the system call; the calling thread owns it.
OpenedWindow OpenWindow() {
  ZVSysWindowConfig config = {};
  config.x = 20;
  config.y = 20;
  config.width = 320;
  config.height = 200;
  i64 id = zv_syscall(ZVSysHandle_SELF_THREAD, ZVSysOp_ThreadWindowCreate, (u64)(uintptr_t)&config,
                      0, 0, 0, 0, 0);
  EXPECT_GT(id, 0);
  if (id <= 0) return {};
  SysWindow* window = SysWindowOfObject(SysThreadHandleGet(SysThreadCurrent(), (u32)id)->object);
  return {(u32)id, window, (Window)window->platform->xwindow};
}

i64 CloseHandle(u32 handleId) {
  return zv_syscall(handleId, ZVSysOp_HandleClose, 0, 0, 0, 0, 0, 0);
}

// The lowest and highest values seen of a shared count.
struct Range {
  std::atomic<i32> lowest{0}, highest{0};
  void See(i32 value) {
    for (i32 low = lowest.load(); value < low && !lowest.compare_exchange_weak(low, value);) {
    }
    for (i32 high = highest.load(); value > high && !highest.compare_exchange_weak(high, value);) {
    }
  }
};

// Frame-sync votes: four threads switch the guest's vote on and off at random while the owner
// polls, in one case also switching the runtime's own vote between polls. Every vote change is
// counted once, whatever the interleaving, and the owner's frame driver ends up wanted exactly
// when a vote is on.
struct VoteCase {
  const char* name;
  bool ownerVotesToo;
};

void PrintTo(const VoteCase& c, std::ostream* out) {
  *out << c.name;
}

class WindowFrameSyncVotes : public ::testing::TestWithParam<VoteCase> {};

// Running with no countdown: the last vote has not gone.
bool DriverWanted(const SysWindow* window) {
  const SysWindowFrameDriver& driver = window->platform->frameDriver;
  return driver.running && driver.countdown == 0;
}

constexpr int kVoters = 4, kVotesEach = 10000;

TEST_P(WindowFrameSyncVotes, CountTheVotesThatAreOnAndDriveTheOwner) {
  ASSERT_TRUE(UIReady());
  SysThread* owner = RuntimeThreadStart();
  OpenedWindow opened = OpenWindow();
  ASSERT_NE(opened.window, nullptr);
  SysWindow* window = opened.window;

  Range seen;
  std::atomic<int> voting{kVoters};
  std::atomic<u32> failedCalls{0};
  // A handle record of the voter's own: the owner's table is not for other threads to walk.
  auto setGuestVote = [&](bool on) {
    SysHandle handle = {};
    handle.rights = ZVSysRight_WRITE;
    handle.object = &window->object;
    if (SysWindowFrameSyncEnable(nullptr, &handle, on) != 0) failedCalls.fetch_add(1);
    seen.See(window->frameSyncVotes.load());
  };
  std::vector<std::thread> voters;
  for (int v = 0; v < kVoters; v++)
    voters.emplace_back([&, v] {
      std::mt19937 random((u32)v + 1);
      for (int i = 0; i < kVotesEach; i++)
        setGuestVote(random() & 1);
      voting.fetch_sub(1);
    });
  std::mt19937 random(kVoters + 1);
  while (voting.load() > 0) {
    if (GetParam().ownerVotesToo) SysWindowFrameSyncEnableHost(window, random() & 1);
    seen.See(window->frameSyncVotes.load());
    Poll(0);
  }
  for (std::thread& voter : voters)
    voter.join();
  DrainTasks(owner);

  EXPECT_EQ(failedCalls.load(), 0u);
  EXPECT_GE(seen.lowest.load(), 0);
  EXPECT_LE(seen.highest.load(), 2);
  i32 on = (window->guestFrameSyncVote.load() ? 1 : 0) + (window->hostFrameSyncVote.load() ? 1 : 0);
  EXPECT_EQ(window->frameSyncVotes.load(), on);
  EXPECT_EQ(DriverWanted(window), on > 0);

  // The other way from where the race left it, through a task posted from another thread again:
  // a driver that followed only one direction shows here.
  SysWindowFrameSyncEnableHost(window, false);
  bool guestOn = !window->guestFrameSyncVote.load();
  std::thread(setGuestVote, guestOn).join();
  DrainTasks(owner);
  EXPECT_EQ(window->frameSyncVotes.load(), guestOn ? 1 : 0);
  EXPECT_EQ(DriverWanted(window), guestOn);

  EXPECT_EQ(CloseHandle(opened.handleId), 0);
  RuntimeThreadEnd(owner);
}

INSTANTIATE_TEST_SUITE_P(Contention, WindowFrameSyncVotes,
                         ::testing::Values(VoteCase{"GuestVotesOnly", false},
                                           VoteCase{"GuestAndRuntimeVotes", true}),
                         [](const ::testing::TestParamInfo<VoteCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(WindowClose, ByItsOwner) {
  ASSERT_TRUE(UIReady());
  SysThread* owner = RuntimeThreadStart();
  OpenedWindow opened = OpenWindow();
  ASSERT_NE(opened.window, nullptr);
  EXPECT_EQ(owner->windows, opened.window);
  EXPECT_TRUE(XWindowExists(opened.xwindow));

  EXPECT_EQ(CloseHandle(opened.handleId), 0);
  EXPECT_EQ(owner->windows, nullptr);
  EXPECT_TRUE(WaitUntil([&] { return !XWindowExists(opened.xwindow); }));
  RuntimeThreadEnd(owner);
}

// The owner moves the window's only handle to the test's thread and keeps polling; the close
// made there is carried out on the owner, which alone changes its window list.
TEST(WindowClose, ByAnotherThreadWhileTheOwnerPolls) {
  ASSERT_TRUE(UIReady());
  SysThread* other = RuntimeThreadStart();
  std::atomic<i32> movedId{0};
  std::atomic<Window> xwindow{0};
  std::atomic<bool> listedAtOpen{false}, listEmptied{false}, stop{false};
  std::thread ownerThread([&] {
    SysThread* owner = RuntimeThreadStart();
    OpenedWindow opened = OpenWindow();
    if (opened.window) {
      listedAtOpen = owner->windows == opened.window;
      xwindow = opened.xwindow;
      movedId = SysHandleTransfer(owner, SysThreadHandleGet(owner, opened.handleId), other);
    } else {
      movedId = -1;
    }
    while (!stop.load()) {
      Poll(kOwnerPollNs);
      if (!owner->windows) listEmptied = true;
    }
    RuntimeThreadEnd(owner);
  });

  ASSERT_TRUE(WaitUntil([&] { return movedId.load() != 0; }));
  i32 moved = movedId.load();
  EXPECT_GT(moved, 0);
  if (moved > 0) {
    EXPECT_TRUE(listedAtOpen.load());
    EXPECT_TRUE(XWindowExists(xwindow.load()));
    EXPECT_EQ(CloseHandle((u32)moved), 0);
    EXPECT_TRUE(WaitUntil([&] { return listEmptied.load(); }));
    EXPECT_TRUE(WaitUntil([&] { return !XWindowExists(xwindow.load()); }));
  }
  stop = true;
  ownerThread.join();
  RuntimeThreadEnd(other);
}

// The owner moves the window's only handle away and ends: its teardown closes its side of the
// window. The close made afterwards by the handle's holder finds no owner to hand it to and only
// drops the last references: the window's record goes, and with it its hold on the owner's.
TEST(WindowClose, ByAnotherThreadAfterTheOwnerEnded) {
  ASSERT_TRUE(UIReady());
  SysThread* other = RuntimeThreadStart();
  SysThread* owner = nullptr;
  i32 moved = 0;
  Window xwindow = 0;
  std::thread([&] {
    owner = RuntimeThreadStart();
    SysObjectRetain(&owner->object); // to watch the window let go of it
    OpenedWindow opened = OpenWindow();
    if (opened.window) {
      xwindow = opened.xwindow;
      moved = SysHandleTransfer(owner, SysThreadHandleGet(owner, opened.handleId), other);
    }
    RuntimeThreadEnd(owner);
  }).join();
  ASSERT_GT(moved, 0);

  EXPECT_TRUE(WaitUntil([&] { return !XWindowExists(xwindow); }));
  // Left: the test's reference to the owner, the window's, and the window's own handle.
  EXPECT_EQ(owner->object.refCount.load(), 2);

  EXPECT_EQ(CloseHandle((u32)moved), 0);
  EXPECT_FALSE(SysThreadHandleIsValid(other, (u32)moved));
  EXPECT_TRUE(WaitUntil([&] { return owner->object.refCount.load() == 1; }));
  SysObjectRelease(&owner->object);
  RuntimeThreadEnd(other);
}

} // namespace
