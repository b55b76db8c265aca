// The guest's changes to its window on a private 1440x900 Xvfb, under openbox and without a
// window manager: frames set through WindowSetRect, size limits, style and full screen, each
// checked against what a probe connection of the child's own reads from the X server.
#include "application_support.h"
#include "stand_in_manager.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <math.h>

#include <array>
#include <optional>
#include <string>

using namespace zv;

namespace {

i64 SetLimits(u32 handle, f32 minWidth, f32 minHeight, f32 maxWidth, f32 maxHeight) {
  return zv_syscall(handle, ZVSysOp_WindowSizeLimitsSet, F32Bits(minWidth), F32Bits(minHeight),
                    F32Bits(maxWidth), F32Bits(maxHeight), 0, 0);
}

std::string StringProperty(Window window, const char* name) {
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  std::string value = "(none)";
  if (XGetWindowProperty(Probe(), window, XInternAtom(Probe(), name, False), 0, 64, False,
                         AnyPropertyType, &type, &format, &count, &after, &data) == Success &&
      type != None)
    value.assign((const char*)data, count);
  if (data) XFree(data);
  return value;
}

// Shows the window and, under a manager, waits until it is framed: its information then
// includes the frame.
void Show(const Opened& opened, bool managed) {
  SysWindowReveal(opened.window);
  CHILD_CHECK(WaitUntil([&] { return Geometry(opened.xwindow).mapState == IsViewable; }));
  if (managed) {
    CHILD_CHECK(WaitUntil([&] { return FrameExtents(opened.xwindow)[2] > 0; }));
    std::array<long, 4> e = FrameExtents(opened.xwindow);
    // The extents are known before the window is framed, and framing moves it on the way.
    CHILD_CHECK(WaitUntil([&] {
      ProbeGeometry g = Geometry(opened.xwindow);
      ZVSysWindowInfo info = Info(opened.handle);
      return info.contentY == e[2] && info.x == g.x - e[0] && info.y == g.y - e[2];
    }));
  }
}

Opened OpenShown(const ZVSysWindowConfig& config, bool managed) {
  Opened opened = OpenOrStop(config);
  Show(opened, managed);
  return opened;
}

std::string GeometryLine(const Opened& w) {
  ProbeGeometry g = Geometry(w.xwindow);
  ZVSysWindowInfo info = Info(w.handle);
  char line[128];
  snprintf(line, sizeof line, "content %d,%d %dx%d origin %g,%g outer %gx%g", g.x, g.y, g.width,
           g.height, info.x, info.y, info.width, info.height);
  return line;
}

void PrintGeometry(const Opened& w) {
  fprintf(stderr, "%s\n", GeometryLine(w).c_str());
}

// ---- Setting the frame. ----

struct RectRow {
  f32 x, y, width, height;
  u64 flags;
};

void SetEachRect(bool managed, const RectRow* rows, size_t count) {
  Opened w = OpenShown(Config(200, 200, 300, 200), managed);
  std::array<long, 4> e = FrameExtents(w.xwindow);
  fprintf(stderr, "extents %ld,%ld,%ld,%ld\n", e[0], e[1], e[2], e[3]);
  for (size_t i = 0; i < count; i++) {
    const RectRow& row = rows[i];
    i64 r = SetRect(w.handle, row.x, row.y, row.width, row.height, row.flags);
    // The call returns with the change answered: the next look sees it.
    fprintf(stderr, "%lld: ", (long long)r);
    PrintGeometry(w);
  }
}

// Rows set on a window of their own while it is hidden and read once it is shown, each with the
// geometry it should then have under a manager whose frame is 1, 1, 20 and 5 pixels wide (left,
// right, top, bottom) and without a manager.
struct RevealRow {
  std::optional<RectRow> rect; // none: nothing is set, the window is opened centred
  const char* framed;
  const char* bare;
};

const RevealRow kRevealRows[] = {
    {RectRow{100, 40, 800, 600, 0}, "content 101,60 800x600 origin 100,40 outer 802x625",
     "content 100,40 800x600 origin 100,40 outer 800x600"},
    {RectRow{0, 0, 2000, 500, ZVSysWindowSetRectFlag_OUTER},
     "content 1,20 1438x475 origin 0,0 outer 1440x500",
     "content 0,0 1440x500 origin 0,0 outer 1440x500"},
    {RectRow{5, 5, 800, 600, ZVSysWindowSetRectFlag_CENTER},
     "content 320,157 800x600 origin 319,137 outer 802x625",
     "content 320,150 800x600 origin 320,150 outer 800x600"},
    {std::nullopt, "content 570,357 300x200 origin 569,337 outer 302x225",
     "content 570,350 300x200 origin 570,350 outer 300x200"},
};

const char* Want(const RevealRow& row, bool managed) {
  return managed ? row.framed : row.bare;
}

// A manager that tells the frame's extents only as it shows the window has it placed again then:
// the geometry is read once it is what the row wants, or after 5 s.
void SetEachRectBeforeTheReveal(bool managed) {
  for (const RevealRow& row : kRevealRows) {
    Opened w = OpenOrStop(row.rect ? Config(200, 200, 300, 200) : Config(-1, -1, 300, 200));
    if (row.rect) {
      i64 r = SetRect(w.handle, row.rect->x, row.rect->y, row.rect->width, row.rect->height,
                      row.rect->flags);
      fprintf(stderr, "%lld: ", (long long)r);
    } else {
      fprintf(stderr, "opened centred: ");
    }
    Show(w, managed);
    WaitUntil([&] { return GeometryLine(w) == Want(row, managed); });
    PrintGeometry(w);
  }
}

// What SetEachRectBeforeTheReveal prints when each row is as it wants.
std::string RectsBeforeTheReveal(bool managed) {
  std::string lines;
  for (const RevealRow& row : kRevealRows)
    lines += std::string(row.rect ? "0: " : "opened centred: ") + Want(row, managed) + "\n";
  return lines;
}

} // namespace

// The manager frames a window only as it shows it; the frame it will have is known before.
TEST_F(WindowSuiteManaged, SetRectBeforeTheRevealPlacesTheFrameTheManagerGivesIt) {
  ChildResult r = RunApplication([] { SetEachRectBeforeTheReveal(true); });
  EXPECT_TRUE(ExitedWriting(r, RectsBeforeTheReveal(true) + "will terminate\n"));
}

// A manager that tells the frame's extents only once it has mapped the window, as fluxbox does:
// the window is shown without waiting for them, and placed again as it was asked once they are
// known.
TEST_F(WindowSuite, SetRectBeforeTheRevealUnderAManagerThatTellsTheFrameOnlyOnceShown) {
  ChildResult r = RunApplication([] {
    StandInManager manager;
    CHILD_CHECK(StandInManagerStart(&manager, {1, 1, 20, 5}));
    SyncUI(); // the runtime has seen it arrive
    Opened w = OpenOrStop(Config(100, 100, 300, 200));
    SysWindowReveal(w.window);
    SyncUI();
    fprintf(stderr, "map asked at once: %d\n", w.window->platform->mapAsked);
    SetEachRectBeforeTheReveal(true);

    // Full screen as it is shown: the frame asked for before is kept for when it leaves it.
    Opened full = OpenOrStop(Config(200, 200, 300, 200));
    CHILD_CHECK(SetRect(full.handle, 100, 40, 800, 600, 0) == 0);
    CHILD_CHECK(Call(full.handle, ZVSysOp_WindowFullScreenSet, 1) == 0);
    SysWindowReveal(full.window);
    CHILD_CHECK(WaitUntil([&] { return FrameExtents(full.xwindow)[2] > 0; }));
    // Read once it has stayed the same for 200 ms.
    std::string last, now;
    for (int quiet = 0; quiet < 20;) {
      now = GeometryLine(full);
      quiet = now == last ? quiet + 1 : 0;
      last = now;
      usleep(10000);
    }
    fprintf(stderr, "full screen: %s\n", now.c_str());
    StandInManagerStop(&manager);
  });
  EXPECT_TRUE(ExitedWriting(r, "map asked at once: 1\n" + RectsBeforeTheReveal(true) +
                                   "full screen: content 0,0 1440x900 origin -1,-20 outer "
                                   "1442x925\nwill terminate\n"));
}

TEST_F(WindowSuite, SetRectBeforeTheRevealWithoutAManagerPlacesTheContent) {
  ChildResult r = RunApplication([] { SetEachRectBeforeTheReveal(false); });
  EXPECT_TRUE(ExitedWriting(r, RectsBeforeTheReveal(false) + "will terminate\n"));
}

TEST_F(WindowSuiteManaged, SetRectPlacesTheFrameOnTheScreenAroundTheContent) {
  static const RectRow rows[] = {
      {100, 40, 800, 600, 0},                          // the frame's corner at (100, 40)
      {0, 0, 2000, 500, ZVSysWindowSetRectFlag_OUTER}, // cut to the screen, at its left
      {5, 5, 800, 600, ZVSysWindowSetRectFlag_CENTER}, // centred, the odd pixel below
      {7, 7, 7, 7, ZVSysWindowSetRectFlag_KEEP_SIZE | ZVSysWindowSetRectFlag_KEEP_ORIGIN},
      {1000, 600, 0, 0, ZVSysWindowSetRectFlag_KEEP_SIZE},      // moved in from the far edges
      {-50, -50, 100, 100, ZVSysWindowSetRectFlag_KEEP_ORIGIN}, // resized in place
      {-50, -50, 100, 100, 0},                                  // moved in from the near edges
      {NAN, 0, 100, 100, 0},                                    // refused, nothing changes
      {0, INFINITY, 100, 100, 0},
      {0, 0, 100, -INFINITY, ZVSysWindowSetRectFlag_OUTER},
      {NAN, NAN, 300, 300, ZVSysWindowSetRectFlag_KEEP_ORIGIN}, // unused: taken
      {0, 0, NAN, INFINITY, ZVSysWindowSetRectFlag_KEEP_SIZE},
  };
  ChildResult r = RunApplication([] { SetEachRect(true, rows, std::size(rows)); });
  EXPECT_TRUE(ExitedWriting(r, "extents 1,1,20,5\n"
                               "0: content 101,60 800x600 origin 100,40 outer 802x625\n"
                               "0: content 1,20 1438x475 origin 0,0 outer 1440x500\n"
                               "0: content 320,157 800x600 origin 319,137 outer 802x625\n"
                               "0: content 320,157 800x600 origin 319,137 outer 802x625\n"
                               "0: content 639,295 800x600 origin 638,275 outer 802x625\n"
                               "0: content 639,295 100x100 origin 638,275 outer 102x125\n"
                               "0: content 1,20 100x100 origin 0,0 outer 102x125\n"
                               "-1: content 1,20 100x100 origin 0,0 outer 102x125\n"
                               "-1: content 1,20 100x100 origin 0,0 outer 102x125\n"
                               "-1: content 1,20 100x100 origin 0,0 outer 102x125\n"
                               "0: content 1,20 300x300 origin 0,0 outer 302x325\n"
                               "0: content 1,20 300x300 origin 0,0 outer 302x325\n"
                               "will terminate\n"));
}

TEST_F(WindowSuite, SetRectWithoutAManagerMakesTheContentTheFrame) {
  static const RectRow rows[] = {
      {100, 40, 800, 600, 0},
      {0, 0, 2000, 500, ZVSysWindowSetRectFlag_OUTER},
      {5, 5, 801, 601, ZVSysWindowSetRectFlag_CENTER},
      {0, 0, 0.4f, 0.2f, 0}, // at least 1 x 1
  };
  ChildResult r = RunApplication([] { SetEachRect(false, rows, std::size(rows)); });
  EXPECT_TRUE(ExitedWriting(r, "extents 0,0,0,0\n"
                               "0: content 100,40 800x600 origin 100,40 outer 800x600\n"
                               "0: content 0,0 1440x500 origin 0,0 outer 1440x500\n"
                               "0: content 319,149 801x601 origin 319,149 outer 801x601\n"
                               "0: content 0,0 1x1 origin 0,0 outer 1x1\n"
                               "will terminate\n"));
}

// ---- Size limits. ----

TEST_F(WindowSuiteManaged, SizeLimitsAreKeptPositiveAndReachTheManagerAsContentSizes) {
  static const std::array<f32, 4> rows[] = {
      {100, 50, -1, -1},            // min 100 x 64; the max stays
      {NAN, NAN, NAN, NAN},         // all kept
      {-1, -1, INFINITY, INFINITY}, // stored; the hints hold what X can
      {-INFINITY, 70, 500, -0.0f},  // -0 is no keep
      {-1, -1, 10, 10},             // no smaller than the min: a fixed size
  };
  ChildResult r = RunApplication([] {
    Opened w = OpenShown(Config(100, 100, 300, 200), true);
    for (const std::array<f32, 4>& row : rows) {
      CHILD_CHECK(SetLimits(w.handle, row[0], row[1], row[2], row[3]) == 0);
      ZVSysWindowInfo info = Info(w.handle);
      SyncUI();
      // openbox drops the bottom handle of a window that cannot be resized, and the hints
      // follow the frame: read them once frame and hints have settled.
      XSizeHints hints = {};
      std::array<long, 4> e;
      std::string last, now;
      for (int quiet = 0; quiet < 20;) {
        long supplied;
        XGetWMNormalHints(Probe(), w.xwindow, &hints, &supplied);
        e = FrameExtents(w.xwindow);
        char text[128];
        snprintf(text, sizeof text, "extents %ld,%ld,%ld,%ld hints %dx%d %dx%d", e[0], e[1], e[2],
                 e[3], hints.min_width, hints.min_height, hints.max_width, hints.max_height);
        now = text;
        quiet = now == last ? quiet + 1 : 0;
        last = now;
        usleep(10000);
      }
      fprintf(stderr, "min %gx%g max %gx%g %s%s\n", info.minWidth, info.minHeight, info.maxWidth,
              info.maxHeight, now.c_str(),
              (hints.flags & (USPosition | PWinGravity)) == (USPosition | PWinGravity)
                  ? ""
                  : " placement hints lost");
    }
  });
  EXPECT_TRUE(
      ExitedWriting(r, "min 100x64 max 512000x512000 extents 1,1,20,5 hints 98x39 32767x32767\n"
                       "min 100x64 max 512000x512000 extents 1,1,20,5 hints 98x39 32767x32767\n"
                       "min 100x64 max infxinf extents 1,1,20,5 hints 98x39 32767x32767\n"
                       "min 100x70 max 500x70 extents 1,1,20,5 hints 98x45 498x45\n"
                       "min 100x70 max 100x70 extents 1,1,20,1 hints 98x49 98x49\n"
                       "will terminate\n"));
}

// ---- Style. ----

TEST_F(WindowSuiteManaged, StyleKeepsTheDecorationsAndGivesTheAppearanceToTheThemeVariant) {
  static const u64 rows[] = {16, 0, 384, 256, 15, 0};
  ChildResult r = RunApplication([] {
    Opened w = OpenShown(Config(100, 100, 300, 200), true);
    for (u64 style : rows) {
      CHILD_CHECK(Call(w.handle, ZVSysOp_WindowSetStyle, style) == 0);
      SyncUI();
      std::array<long, 4> e = FrameExtents(w.xwindow);
      fprintf(stderr, "style %llu extents %ld,%ld,%ld,%ld variant %s\n",
              (unsigned long long)Info(w.handle).style, e[0], e[1], e[2], e[3],
              StringProperty(w.xwindow, "_GTK_THEME_VARIANT").c_str());
    }
  });
  EXPECT_TRUE(ExitedWriting(r, "style 80 extents 1,1,20,5 variant (none)\n"
                               "style 0 extents 1,1,20,5 variant (none)\n"
                               "style 384 extents 1,1,20,5 variant light\n"
                               "style 256 extents 1,1,20,5 variant dark\n"
                               "style 15 extents 1,1,20,5 variant (none)\n"
                               "style 0 extents 1,1,20,5 variant (none)\n"
                               "will terminate\n"));
}

// ---- Full screen. ----

namespace {

i64 FullScreenBits(u32 handle) {
  return Call(handle, ZVSysOp_WindowFullScreenGet);
}

// The _NET_WM_STATE requests for full screen that reached the root window since the last count.
int FullScreenRequests() {
  Display* d = Probe();
  Atom state = XInternAtom(d, "_NET_WM_STATE", False);
  XSync(d, False);
  int n = 0;
  XEvent event;
  while (XCheckTypedEvent(d, ClientMessage, &event))
    n += event.xclient.message_type == state;
  return n;
}

void AskManager(Window window, long action) {
  // Source 2: the user.
  SendToManager(window, "_NET_WM_STATE",
                {action, (long)XInternAtom(Probe(), "_NET_WM_STATE_FULLSCREEN", False), 0, 2});
}

// Waits for the full-screen signal to be on or off; then the bits, which already said so.
void AwaitFullScreen(const Opened& w, bool on, const char* what) {
  CHILD_CHECK(WaitUntil([&] { return HasSignal(w.window, ZVSysWindowSignal_FULL_SCREEN) == on; }));
  i64 bits = FullScreenBits(w.handle);
  CHILD_CHECK(WaitUntil([&] {
    ProbeGeometry g = Geometry(w.xwindow);
    return on ? g.width == 1440 && g.height == 900 : g.width == 300 && g.height == 200;
  }));
  ProbeGeometry g = Geometry(w.xwindow);
  fprintf(stderr, "%s: bits %lld content %d,%d %dx%d\n", what, (long long)bits, g.x, g.y, g.width,
          g.height);
}

} // namespace

TEST_F(WindowSuiteManaged, FullScreenAsksTheManagerAndFollowsWhatItDoes) {
  ChildResult r = RunApplication([] {
    Opened w = OpenShown(Config(100, 100, 300, 200), true);
    XSelectInput(Probe(), DefaultRootWindow(Probe()), SubstructureNotifyMask);
    FullScreenRequests();
    CHILD_CHECK(Call(w.handle, ZVSysOp_WindowFullScreenSet, 2) == 0); // only kept
    CHILD_CHECK(FullScreenBits(w.handle) == 2);
    CHILD_CHECK(Call(w.handle, ZVSysOp_WindowFullScreenSet, 3) == 0);
    AwaitFullScreen(w, true, "entered");
    fprintf(stderr, "requests %d\n", FullScreenRequests());
    CHILD_CHECK(Call(w.handle, ZVSysOp_WindowFullScreenSet, 2) == 0);
    AwaitFullScreen(w, false, "left");
    fprintf(stderr, "requests %d\n", FullScreenRequests());
    // The user's changes, through the manager.
    AskManager(w.xwindow, 1);
    AwaitFullScreen(w, true, "the user entered");
    AskManager(w.xwindow, 0);
    AwaitFullScreen(w, false, "the user left");
  });
  EXPECT_TRUE(ExitedWriting(r, "entered: bits 3 content 0,0 1440x900\n"
                               "requests 1\n"
                               "left: bits 2 content 100,100 300x200\n"
                               "requests 1\n"
                               "the user entered: bits 3 content 0,0 1440x900\n"
                               "the user left: bits 2 content 100,100 300x200\n"
                               "will terminate\n"));
}

// A manager takes a window on before it marks it with WM_STATE; from the reveal on, the state
// must go as a request, since a property written meanwhile is never read.
TEST_F(WindowSuiteManaged, FullScreenAfterTheRevealAsksThoughTheWindowIsNotMarkedManagedYet) {
  ChildResult r = RunApplication([] {
    Opened w = OpenShown(Config(100, 100, 300, 200), true);
    XDeleteProperty(Probe(), w.xwindow, XInternAtom(Probe(), "WM_STATE", False));
    XSync(Probe(), False);
    CHILD_CHECK(Call(w.handle, ZVSysOp_WindowFullScreenSet, 1) == 0);
    AwaitFullScreen(w, true, "entered");
  });
  EXPECT_TRUE(ExitedWriting(r, "entered: bits 1 content 0,0 1440x900\nwill terminate\n"));
}

namespace {

// Until the window shows, neither it nor the application is full screen; then both are.
void FullScreenBeforeTheReveal() {
  u32 gui = GuiHandle();
  Opened w = OpenOrStop(Config(100, 100, 300, 200));
  CHILD_CHECK(Call(w.handle, ZVSysOp_WindowFullScreenSet, 1) == 0);
  // What the change brought back to the UI thread has been handled.
  SyncUI();
  DrainMainQueue();
  fprintf(stderr, "hidden: bits %lld signal %d presentation %lld\n",
          (long long)FullScreenBits(w.handle), HasSignal(w.window, ZVSysWindowSignal_FULL_SCREEN),
          (long long)Call(gui, ZVSysOp_GuiPresentationGet));
  Show(w, false); // a full-screen window has no frame to wait for
  AwaitFullScreen(w, true, "shown");
  CHILD_CHECK(WaitUntil([&] { return Call(gui, ZVSysOp_GuiPresentationGet) == 256; }));
}

} // namespace

// A window not shown yet carries the state in its property, which the manager reads as it
// takes the window on.
TEST_F(WindowSuiteManaged, FullScreenBeforeTheWindowIsShownTakesEffectWhenItIs) {
  ChildResult r = RunApplication([] { FullScreenBeforeTheReveal(); });
  EXPECT_TRUE(ExitedWriting(r, "hidden: bits 0 signal 0 presentation 0\n"
                               "shown: bits 1 content 0,0 1440x900\nwill terminate\n"));
}

TEST_F(WindowSuite, FullScreenBeforeTheWindowIsShownWithoutAManagerTakesEffectWhenItIs) {
  ChildResult r = RunApplication([] { FullScreenBeforeTheReveal(); });
  EXPECT_TRUE(ExitedWriting(r, "hidden: bits 0 signal 0 presentation 0\n"
                               "shown: bits 1 content 0,0 1440x900\nwill terminate\n"));
}

TEST_F(WindowSuite, FullScreenWithoutAManagerFillsTheMonitorAndComesBack) {
  ChildResult r = RunApplication([] {
    Opened w = OpenShown(Config(100, 100, 300, 200), false);
    CHILD_CHECK(Call(w.handle, ZVSysOp_WindowFullScreenSet, 1) == 0);
    AwaitFullScreen(w, true, "entered");
    CHILD_CHECK(Call(w.handle, ZVSysOp_WindowFullScreenSet, 0) == 0);
    AwaitFullScreen(w, false, "left");
  });
  EXPECT_TRUE(ExitedWriting(r, "entered: bits 1 content 0,0 1440x900\n"
                               "left: bits 0 content 100,100 300x200\n"
                               "will terminate\n"));
}

namespace {

// Full screen, then hidden, left while hidden, and shown again: the window comes back as it was
// last asked to be, not as it was when hidden.
void FullScreenLeftWhileHidden(bool managed, void (*hide)(Window), void (*show)(Window)) {
  Opened w = OpenShown(Config(100, 100, 300, 200), managed);
  CHILD_CHECK(Call(w.handle, ZVSysOp_WindowFullScreenSet, 1) == 0);
  AwaitFullScreen(w, true, "entered");
  hide(w.xwindow);
  CHILD_CHECK(WaitUntil([&] { return Geometry(w.xwindow).mapState == IsUnmapped; }));
  CHILD_CHECK(WaitUntil([&] { return !HasSignal(w.window, ZVSysWindowSignal_FULL_SCREEN); }));
  fprintf(stderr, "hidden: bits %lld\n", (long long)FullScreenBits(w.handle));
  CHILD_CHECK(Call(w.handle, ZVSysOp_WindowFullScreenSet, 0) == 0);
  SyncUI();
  show(w.xwindow);
  CHILD_CHECK(WaitUntil([&] { return Geometry(w.xwindow).mapState == IsViewable; }));
  // Either it shows full screen again, or it is back in its place (a manager may move it there
  // by steps, as openbox does its frame).
  CHILD_CHECK(WaitUntil([&] {
    ProbeGeometry g = Geometry(w.xwindow);
    return HasSignal(w.window, ZVSysWindowSignal_FULL_SCREEN) ||
           (g.x == 100 && g.y == 100 && g.width == 300 && g.height == 200);
  }));
  SyncUI();
  ProbeGeometry g = Geometry(w.xwindow);
  fprintf(stderr, "shown again: bits %lld signal %d content %d,%d %dx%d\n",
          (long long)FullScreenBits(w.handle), HasSignal(w.window, ZVSysWindowSignal_FULL_SCREEN),
          g.x, g.y, g.width, g.height);
}

} // namespace

TEST_F(WindowSuiteManaged, FullScreenLeftWhileMinimisedStaysLeftWhenShownAgain) {
  ChildResult r = RunApplication([] {
    FullScreenLeftWhileHidden(
        true, [](Window window) { XIconifyWindow(Probe(), window, DefaultScreen(Probe())); },
        ActivateWindow);
  });
  EXPECT_TRUE(ExitedWriting(r, "entered: bits 1 content 0,0 1440x900\n"
                               "hidden: bits 0\n"
                               "shown again: bits 0 signal 0 content 100,100 300x200\n"
                               "will terminate\n"));
}

TEST_F(WindowSuite, FullScreenLeftWhileUnmappedWithoutAManagerStaysLeftWhenMappedAgain) {
  ChildResult r = RunApplication([] {
    FullScreenLeftWhileHidden(
        false, [](Window window) { XUnmapWindow(Probe(), window); },
        [](Window window) { XMapWindow(Probe(), window); });
  });
  EXPECT_TRUE(ExitedWriting(r, "entered: bits 1 content 0,0 1440x900\n"
                               "hidden: bits 0\n"
                               "shown again: bits 0 signal 0 content 100,100 300x200\n"
                               "will terminate\n"));
}

namespace {

// ---- A stand-in for a manager's announcement, on the probe's connection. ----

void SetWindowProperty(Window on, const char* name, Window value) {
  XChangeProperty(Probe(), on, XInternAtom(Probe(), name, False), XA_WINDOW, 32, PropModeReplace,
                  (const unsigned char*)&value, 1);
}

// A check window that the root names, naming itself (or the root, as no manager's does).
Window gCheckWindow;
void AnnounceManager(bool namingItself) {
  Display* d = Probe();
  Window root = DefaultRootWindow(d);
  gCheckWindow = XCreateSimpleWindow(d, root, -1, -1, 1, 1, 0, 0, 0);
  SetWindowProperty(gCheckWindow, "_NET_SUPPORTING_WM_CHECK", namingItself ? gCheckWindow : root);
  SetWindowProperty(root, "_NET_SUPPORTING_WM_CHECK", gCheckWindow);
  XSync(d, False);
}

// A manager that ends leaves the root's property naming its check window, which goes with it.
void EndManager() {
  XDestroyWindow(Probe(), gCheckWindow);
  XSync(Probe(), False);
}

} // namespace

// A manager counts only while the window the root names exists and names itself: one that ended
// is not asked to show a window full screen or to give it the focus, and one that starts while
// the application runs is.
TEST_F(WindowSuite, AManagerCountsWhileItsCheckWindowNamesItself) {
  struct Row {
    const char* name;
    void (*announce)();
    const char* want;
  };
  static const Row rows[] = {
      {"naming the root", [] { AnnounceManager(false); }, "filled 1 asked 0"},
      {"a manager starts", [] { AnnounceManager(true); }, "filled 0 asked 1"},
      {"it ends", EndManager, "filled 1 asked 0"},
      {"another starts", [] { AnnounceManager(true); }, "filled 0 asked 1"},
  };
  ChildResult r = RunApplication([] {
    XSelectInput(Probe(), DefaultRootWindow(Probe()), SubstructureNotifyMask);
    AnnounceManager(true);
    EndManager();
    // Nobody frames it or gives it the focus but the runtime itself.
    Opened w = OpenShown(Config(100, 100, 300, 200), false);
    fprintf(stderr, "revealed: focused %d\n",
            WaitUntil([&] { return HasSignal(w.window, ZVSysWindowSignal_FOCUSED); }));
    for (const Row& row : rows) {
      row.announce();
      SyncUI(); // the runtime has seen the change
      FullScreenRequests();
      CHILD_CHECK(Call(w.handle, ZVSysOp_WindowFullScreenSet, 1) == 0);
      int asked = 0;
      WaitUntil([&] {
        asked += FullScreenRequests();
        return asked || HasSignal(w.window, ZVSysWindowSignal_FULL_SCREEN);
      });
      fprintf(stderr, "%s: filled %d asked %d\n", row.name,
              HasSignal(w.window, ZVSysWindowSignal_FULL_SCREEN), asked);
      CHILD_CHECK(Call(w.handle, ZVSysOp_WindowFullScreenSet, 0) == 0);
      CHILD_CHECK(WaitUntil([&] { return !HasSignal(w.window, ZVSysWindowSignal_FULL_SCREEN); }));
    }
  });
  EXPECT_TRUE(ExitedWriting(r, "revealed: focused 1\n" + RowLines(rows) + "will terminate\n"));
}

// Frame extents that no frame has, which any client can write on the window (or a manager that
// ended can leave there), tell of no frame: the window goes where it is asked.
TEST_F(WindowSuite, FrameExtentsThatNoFrameHasTellOfNoFrame) {
  struct Row {
    const char* name;
    std::vector<long> extents;
    const char* want;
  };
  const std::vector<Row> rows = {
      {"all bits set", {0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff}, "content 100,40 800x600"},
      {"largest", {0x7fffffff, 0x7fffffff, 0x7fffffff, 0x7fffffff}, "content 100,40 800x600"},
      {"wider than any screen", {40000, 0, 0, 0}, "content 100,40 800x600"},
  };
  ChildResult r = RunApplication([&] {
    Opened w = OpenShown(Config(300, 300, 300, 200), false);
    Atom extents = XInternAtom(Probe(), "_NET_FRAME_EXTENTS", False);
    for (const Row& row : rows) {
      XChangeProperty(Probe(), w.xwindow, extents, XA_CARDINAL, 32, PropModeReplace,
                      (const unsigned char*)row.extents.data(), (int)row.extents.size());
      XSync(Probe(), False);
      SyncUI();
      CHILD_CHECK(SetRect(w.handle, 100, 40, 800, 600, 0) == 0);
      SyncUI();
      ProbeGeometry g = Geometry(w.xwindow);
      fprintf(stderr, "%s: content %d,%d %dx%d\n", row.name, g.x, g.y, g.width, g.height);
      CHILD_CHECK(SetRect(w.handle, 300, 300, 300, 200, 0) == 0);
    }
  });
  EXPECT_TRUE(ExitedWriting(r, RowLines(rows) + "will terminate\n"));
}

// A manager that ended leaves the root naming its check window, and the server may give that
// window's id to the application's own next windows: such an announcement names no manager, and
// the window it names goes on hearing of its own changes.
TEST_F(WindowSuite, AnAnnouncementNamingTheApplicationsOwnWindowLeavesItsEventsToIt) {
  ChildResult r = RunApplication([] {
    Opened w = OpenShown(Config(100, 100, 300, 200), false);
    Window root = DefaultRootWindow(Probe());
    SetWindowProperty(root, "_NET_SUPPORTING_WM_CHECK", w.xwindow);
    XSync(Probe(), False);
    SyncUI();
    // Asking for full screen has the runtime look for the manager again.
    CHILD_CHECK(Call(w.handle, ZVSysOp_WindowFullScreenSet, 1) == 0);
    fprintf(stderr, "filled %d\n",
            WaitUntil([&] { return HasSignal(w.window, ZVSysWindowSignal_FULL_SCREEN); }));
    CHILD_CHECK(Call(w.handle, ZVSysOp_WindowFullScreenSet, 0) == 0);
    CHILD_CHECK(WaitUntil([&] { return !HasSignal(w.window, ZVSysWindowSignal_FULL_SCREEN); }));
    XMoveResizeWindow(Probe(), w.xwindow, 50, 60, 320, 240);
    XSync(Probe(), False);
    fprintf(stderr, "resized from outside: seen %d\n", WaitUntil([&] {
              ZVSysWindowInfo info = Info(w.handle);
              return info.contentWidth == 320 && info.contentHeight == 240;
            }));
    XDeleteProperty(Probe(), root, XInternAtom(Probe(), "_NET_SUPPORTING_WM_CHECK", False));
    XSync(Probe(), False);
  });
  EXPECT_TRUE(ExitedWriting(r, "filled 1\nresized from outside: seen 1\nwill terminate\n"));
}

// The application's presentation reports full screen while any of its windows shows it, and
// its observers hear of each change; a window closed in full screen ends it too.
TEST_F(WindowSuiteManaged, AWindowInFullScreenPutsTheApplicationInFullScreen) {
  ChildResult r = RunApplication([] {
    u32 gui = GuiHandle();
    CHILD_CHECK(Call(gui, ZVSysOp_ObjectObserve, ZVSysGuiSignal_PRESENTATION_CHANGED) == 0);
    Opened w = OpenShown(Config(100, 100, 300, 200), true);
    auto report = [gui](const char* what) {
      int pulses = CollectPulses(gui, 5000000000)[ZVSysGuiSignal_PRESENTATION_CHANGED];
      fprintf(stderr, "%s: %d pulses, presentation %lld\n", what, pulses,
              (long long)Call(gui, ZVSysOp_GuiPresentationGet));
    };
    CHILD_CHECK(Call(w.handle, ZVSysOp_WindowFullScreenSet, 1) == 0);
    report("entered");
    CHILD_CHECK(Call(w.handle, ZVSysOp_WindowFullScreenSet, 0) == 0);
    report("left");
    CHILD_CHECK(Call(w.handle, ZVSysOp_WindowFullScreenSet, 1) == 0);
    report("entered");
    CHILD_CHECK(Call(w.handle, ZVSysOp_HandleClose) == 0);
    report("closed");
  });
  EXPECT_TRUE(ExitedWriting(r, "entered: 1 pulses, presentation 256\n"
                               "left: 1 pulses, presentation 0\n"
                               "entered: 1 pulses, presentation 256\n"
                               "closed: 1 pulses, presentation 0\n"
                               "will terminate\n"));
}
