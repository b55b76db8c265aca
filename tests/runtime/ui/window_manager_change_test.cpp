// A window manager that ends, is killed or is replaced while the application's windows are open:
// the frame it drew goes with it, full screen it showed can be left, a frame change asked while
// it showed full screen is kept, and the keyboard focus it had given comes back. Real openbox
// processes end by TERM, which unmanages the windows, and by KILL, which leaves that to the
// server; a stand-in that tells extents without reparenting ends with no reparenting to tell.
#include "application_support.h"
#include "stand_in_manager.h"
#include "x_property+linux.h"

#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <string>

using namespace zv;

namespace {

// A manager of the test's own; the window manager's process, or 0 for the stand-in.
struct Manager {
  pid_t pid = -1;
  StandInManager standIn;
};

void StartOpenbox(Manager* m) {
  m->pid = WindowManagerStart(getenv("DISPLAY"));
  CHILD_CHECK(m->pid > 0);
}

// A stand-in's frame: extents it tells without drawing a frame.
void StartStandIn(Manager* m) {
  CHILD_CHECK(StandInManagerStart(&m->standIn, {5, 5, 24, 5}));
}

void EndManager(Manager* m, int signal) {
  if (m->pid <= 0) return StandInManagerStop(&m->standIn);
  kill(m->pid, signal);
  waitpid(m->pid, nullptr, 0);
  m->pid = -1;
}

void Term(Manager* m) {
  EndManager(m, SIGTERM);
}

void Kill(Manager* m) {
  EndManager(m, SIGKILL);
}

// Holds the UI thread until released: what happens meanwhile reaches the runtime at once.
std::atomic<int> gUIHeld;
void HoldUI() {
  gUIHeld.store(1);
  MainQueueAsync(
      [](void*) {
        gUIHeld.store(2);
        while (gUIHeld.load() != 0)
          usleep(1000);
      },
      nullptr);
  CHILD_CHECK(WaitUntil([] { return gUIHeld.load() == 2; }));
}

// Killed, and replaced by a manager that frames nothing before the runtime has heard of the
// end, as a tiling manager started at once may be: only the window's way back to the root tells
// of the frame's end.
void KillAndReplace(Manager* m) {
  HoldUI();
  Kill(m);
  StartStandIn(m);
  gUIHeld.store(0);
}

// Waits until the check window the root names has gone, and the runtime has taken that in.
void AwaitManagerGone() {
  CHILD_CHECK(WaitUntil([] {
    Window check = None;
    XPropertyRead32(Probe(), DefaultRootWindow(Probe()),
                    XInternAtom(Probe(), "_NET_SUPPORTING_WM_CHECK", False), XA_WINDOW,
                    (long*)&check, 1);
    XWindowAttributes attributes;
    return check == None || !XGetWindowAttributes(Probe(), check, &attributes);
  }));
  SyncUI(); // the notice has arrived
  DrainMainQueue();
}

// The window has the keyboard focus, as the server and the runtime see it.
bool Focused(const Opened& w) {
  Window focus;
  int revert;
  XGetInputFocus(Probe(), &focus, &revert);
  return focus == w.xwindow && HasSignal(w.window, ZVSysWindowSignal_FOCUSED);
}

Window ParentOf(Window window) {
  Window root, parent = 0, *children = nullptr;
  unsigned count;
  if (XQueryTree(Probe(), window, &root, &parent, &children, &count) && children) XFree(children);
  return parent;
}

// Shows the window and waits until the manager has framed it and the runtime has taken the
// frame in.
void ShowFramed(const Opened& w) {
  SysWindowReveal(w.window);
  CHILD_CHECK(WaitUntil([&] { return Geometry(w.xwindow).mapState == IsViewable; }));
  CHILD_CHECK(WaitUntil([&] { return FrameExtents(w.xwindow)[2] > 0; }));
  CHILD_CHECK(WaitUntil([&] {
    ProbeGeometry g = Geometry(w.xwindow);
    ZVSysWindowInfo info = Info(w.handle);
    return info.contentY == FrameExtents(w.xwindow)[2] && info.y == g.y - info.contentY;
  }));
}

// The frame the window's information puts around its content, as left, right, top, bottom.
std::string FrameOf(const Opened& w) {
  ProbeGeometry g = Geometry(w.xwindow);
  ZVSysWindowInfo info = Info(w.handle);
  int left = g.x - (int)info.x, top = g.y - (int)info.y;
  int right = (int)info.width - g.width - left, bottom = (int)info.height - g.height - top;
  char line[96];
  snprintf(line, sizeof line, "frame %d,%d,%d,%d", left, right, top, bottom);
  if (info.contentWidth != g.width || info.contentHeight != g.height)
    snprintf(line, sizeof line, "content %gx%g where the server has %dx%d", info.contentWidth,
             info.contentHeight, g.width, g.height);
  return line;
}

std::string ExtentsOf(const Opened& w) {
  std::array<long, 4> e = FrameExtents(w.xwindow);
  char line[96];
  snprintf(line, sizeof line, "frame %ld,%ld,%ld,%ld", e[0], e[1], e[2], e[3]);
  return line;
}

std::string ContentOf(const Opened& w) {
  ProbeGeometry g = Geometry(w.xwindow);
  char line[96];
  snprintf(line, sizeof line, "content %d,%d %dx%d", g.x, g.y, g.width, g.height);
  return line;
}

struct EndRow {
  const char* name;
  void (*start)(Manager*);
  void (*end)(Manager*);
};

const EndRow kEnds[] = {
    {"openbox ends", StartOpenbox, Term},
    {"openbox is killed", StartOpenbox, Kill},
    {"a stand-in that does not reparent ends", StartStandIn, Term},
    {"openbox is killed and replaced at once", StartOpenbox, KillAndReplace},
};

} // namespace

struct ManagerChangeTest : WindowSuite {};

// Once the manager has gone, the window has no frame: its information is its content, and a
// frame asked for is its content. A manager that comes next tells its own frame.
TEST_F(ManagerChangeTest, AFrameEndsWithItsManagerAndTheNextManagersApplies) {
  for (const EndRow& row : kEnds) {
    ChildResult r = RunApplication([&] {
      Manager manager;
      row.start(&manager);
      Opened w = OpenOrStop(Config(100, 100, 300, 200));
      ShowFramed(w);
      row.end(&manager);
      WaitUntil([&] { return FrameOf(w) == "frame 0,0,0,0"; });
      std::string ended = FrameOf(w);
      CHILD_CHECK(SetRect(w.handle, 100, 40, 640, 480, ZVSysWindowSetRectFlag_OUTER) == 0);
      WaitUntil([&] { return ContentOf(w) == "content 100,40 640x480"; });
      fprintf(stderr, "%s: %s; asked 100,40 640x480 outer: %s\n", row.name, ended.c_str(),
              ContentOf(w).c_str());
      EndManager(&manager, SIGTERM); // the one that replaced it, if any
      StartOpenbox(&manager);
      CHILD_CHECK(WaitUntil([&] { return ParentOf(w.xwindow) != DefaultRootWindow(Probe()); }));
      CHILD_CHECK(WaitUntil([&] { return FrameExtents(w.xwindow)[2] > 0; }));
      bool told = WaitUntil([&] { return FrameOf(w) == ExtentsOf(w); });
      fprintf(stderr, "the next manager's frame: %s\n", told ? "as told" : FrameOf(w).c_str());
      EndManager(&manager, SIGTERM);
    });
    EXPECT_TRUE(ExitedWriting(r, std::string(row.name) +
                                     ": frame 0,0,0,0; asked 100,40 640x480 outer: content "
                                     "100,40 640x480\nthe next manager's frame: as told\n"
                                     "will terminate\n"));
  }
}

namespace {

void AwaitFullScreen(const Opened& w, bool on) {
  CHILD_CHECK(WaitUntil([&] { return HasSignal(w.window, ZVSysWindowSignal_FULL_SCREEN) == on; }));
}

// A window that openbox, started for it, shows full screen.
Opened OpenFullScreenUnderOpenbox(Manager* manager) {
  StartOpenbox(manager);
  Opened w = OpenOrStop(Config(100, 100, 300, 200));
  ShowFramed(w);
  CHILD_CHECK(Call(w.handle, ZVSysOp_WindowFullScreenSet, 1) == 0);
  AwaitFullScreen(w, true);
  CHILD_CHECK(WaitUntil([&] { return ContentOf(w) == "content 0,0 1440x900"; }));
  return w;
}

// Leaving full screen, the window's bits and signal and where its content is.
std::string LeaveFullScreen(const Opened& w) {
  CHILD_CHECK(Call(w.handle, ZVSysOp_WindowFullScreenSet, 0) == 0);
  WaitUntil([&] {
    return !HasSignal(w.window, ZVSysWindowSignal_FULL_SCREEN) &&
           ContentOf(w) == "content 100,100 300x200";
  });
  char line[160];
  snprintf(line, sizeof line, "bits %lld signal %d %s",
           (long long)Call(w.handle, ZVSysOp_WindowFullScreenGet),
           HasSignal(w.window, ZVSysWindowSignal_FULL_SCREEN), ContentOf(w).c_str());
  return line;
}

} // namespace

// A window that a manager showed full screen when it ended leaves full screen for the place it
// had before, also when another manager has taken it on meanwhile, and when the guest asked the
// manager to let it go as it ended.
TEST_F(ManagerChangeTest, FullScreenShownByAManagerThatEndedIsLeftForTheWindowsPlace) {
  struct Row {
    const char* name;
    int signal;
    bool another;
    bool leftAsItEnds;
  };
  static const Row rows[] = {
      {"openbox ends", SIGTERM, false, false},
      {"openbox is killed", SIGKILL, false, false},
      {"openbox is killed and another starts", SIGKILL, true, false},
      {"left while openbox hangs, then it is killed", SIGKILL, false, true},
  };
  for (const Row& row : rows) {
    ChildResult r = RunApplication([&] {
      Manager manager;
      Opened w = OpenFullScreenUnderOpenbox(&manager);
      if (row.leftAsItEnds) {
        kill(manager.pid, SIGSTOP);
        CHILD_CHECK(Call(w.handle, ZVSysOp_WindowFullScreenSet, 0) == 0);
        DrainMainQueue(); // the request has gone to the manager
      }
      EndManager(&manager, row.signal);
      // Unmanaged, the window may show its place for a moment before the runtime hears of the end.
      AwaitManagerGone();
      CHILD_CHECK(WaitUntil([&] { return ParentOf(w.xwindow) == DefaultRootWindow(Probe()); }));
      if (row.another) {
        StartOpenbox(&manager);
        CHILD_CHECK(WaitUntil([&] { return ParentOf(w.xwindow) != DefaultRootWindow(Probe()); }));
      }
      fprintf(stderr, "%s, left: %s\n", row.name, LeaveFullScreen(w).c_str());
      if (row.another) EndManager(&manager, SIGTERM);
    });
    EXPECT_TRUE(ExitedWriting(r, std::string(row.name) +
                                     ", left: bits 0 signal 0 content 100,100 300x200\n"
                                     "will terminate\n"));
  }
}

// A frame change asked while the manager shows the window full screen takes effect, with the
// window's own frame, once it leaves full screen.
TEST_F(ManagerChangeTest, AFrameAskedInFullScreenAppliesWhenFullScreenEnds) {
  ChildResult r = RunApplication([] {
    Manager manager;
    Opened w = OpenFullScreenUnderOpenbox(&manager);
    CHILD_CHECK(SetRect(w.handle, 200, 40, 400, 300, 0) == 0);
    CHILD_CHECK(Call(w.handle, ZVSysOp_WindowFullScreenSet, 0) == 0);
    AwaitFullScreen(w, false);
    auto placed = [&] {
      ZVSysWindowInfo info = Info(w.handle);
      return info.x == 200 && info.y == 40 && info.contentWidth == 400 &&
             info.contentHeight == 300 && FrameOf(w) == ExtentsOf(w);
    };
    WaitUntil(placed);
    ZVSysWindowInfo info = Info(w.handle);
    fprintf(stderr, "origin %g,%g content %gx%g, %s\n", info.x, info.y, info.contentWidth,
            info.contentHeight, placed() ? "framed as told" : FrameOf(w).c_str());
    EndManager(&manager, SIGTERM);
  });
  EXPECT_TRUE(ExitedWriting(r, "origin 200,40 content 400x300, framed as told\nwill terminate\n"));
}

// The keyboard focus the manager gave a window comes back to it once the manager has gone.
TEST_F(ManagerChangeTest, TheFocusComesBackToTheApplicationWhenTheManagerEnds) {
  for (const EndRow& row : kEnds) {
    if (row.start != StartOpenbox || row.end == KillAndReplace) continue; // focus is the next's
    ChildResult r = RunApplication([&] {
      Manager manager;
      row.start(&manager);
      Opened w = OpenOrStop(Config(100, 100, 300, 200));
      ShowFramed(w);
      CHILD_CHECK(WaitUntil([&] { return HasSignal(w.window, ZVSysWindowSignal_FOCUSED); }));
      row.end(&manager);
      CHILD_CHECK(WaitUntil([&] { return ParentOf(w.xwindow) == DefaultRootWindow(Probe()); }));
      fprintf(stderr, "%s: focused %d\n", row.name, WaitUntil([&] { return Focused(w); }));
    });
    EXPECT_TRUE(ExitedWriting(r, std::string(row.name) + ": focused 1\nwill terminate\n"));
  }
  // A manager may give the focus to nobody at the last step of its end, after the runtime has
  // seen the end, as openbox may: no manager is left to give it out again.
  ChildResult r = RunApplication([] {
    Manager manager;
    StartStandIn(&manager);
    Opened w = OpenOrStop(Config(100, 100, 300, 200));
    SysWindowReveal(w.window);
    CHILD_CHECK(WaitUntil([&] { return Geometry(w.xwindow).mapState == IsViewable; }));
    XSetInputFocus(Probe(), w.xwindow, RevertToParent, CurrentTime);
    XSync(Probe(), False);
    CHILD_CHECK(WaitUntil([&] { return Focused(w); }));
    EndManager(&manager, SIGTERM);
    AwaitManagerGone();
    XSetInputFocus(Probe(), PointerRoot, RevertToPointerRoot, CurrentTime);
    XSync(Probe(), False);
    fprintf(stderr, "given to nobody after the end: focused %d\n",
            WaitUntil([&] { return Focused(w); }));
  });
  EXPECT_TRUE(ExitedWriting(r, "given to nobody after the end: focused 1\nwill terminate\n"));
}
