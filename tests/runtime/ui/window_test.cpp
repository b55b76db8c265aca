// Windows in child processes that start the application on a private 1440x900 Xvfb, bare and
// under openbox: opening, geometry and its read-back, signals, title, votes, render flags, reveal
// and focus, and the ends of windows and of the application. A probe connection of the child's
// own reads the X server's view.
#include "application_support.h"

#include "kernel_support.h"
#include "gpu.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <math.h>

#include <array>
#include <functional>
#include <map>
#include <string>

using namespace zv;

namespace {

std::string Utf8Property(Window window, const char* name) {
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  std::string value;
  if (XGetWindowProperty(Probe(), window, XInternAtom(Probe(), name, False), 0, 1024, False,
                         AnyPropertyType, &type, &format, &count, &after, &data) == Success &&
      data)
    value.assign((const char*)data, count);
  if (data) XFree(data);
  return value;
}

void SendDeleteWindow(Window window) {
  XEvent event = {};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(Probe(), "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = (long)XInternAtom(Probe(), "WM_DELETE_WINDOW", False);
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(Probe(), window, False, NoEventMask, &event);
  XFlush(Probe());
}

// A mapped window of the probe's own that takes the input focus.
void FocusProbeWindow() {
  XSetInputFocus(Probe(), ShowProbeWindow(), RevertToParent, CurrentTime);
  XSync(Probe(), False);
}

// Titles that are not UTF-8: overlong, a lone surrogate, cut short.
const char* const kNotUtf8[] = {"\xC0\xAF", "a\xED\xA0\x80z", "ab\xE2\x98"};

ZVSysWindowConfig TitledConfig(const char* title, u32 titleLen) {
  ZVSysWindowConfig config = Config(-1, -1, 0, 0);
  config.title = (u64)(uintptr_t)title;
  config.titleLen = titleLen;
  return config;
}

// ---- Window signals, counted per pulse. ----

// Observing through two handles keeps one handle's events apart, so no two pulses merge.
struct PulseCounter {
  u32 first, second;
  explicit PulseCounter(u32 window, u32 mask) {
    first = window;
    second = (u32)Call(window, ZVSysOp_HandleDuplicate, ZVSysRight_READ | ZVSysRight_OBSERVE);
    CHILD_CHECK(Call(first, ZVSysOp_ObjectObserve, mask) == 0);
    CHILD_CHECK(Call(second, ZVSysOp_ObjectObserve, mask) == 0);
  }
  // Pulses of each bit seen by the first handle until events stop for 200 ms (or none come in 1 s).
  std::map<u32, int> Collect() { return CollectPulses(first); }
};

} // namespace

// ---- Opening. ----

TEST_F(WindowSuite, OpenPlacesAndSizesTheContentAsConfigured) {
  struct Row {
    ZVSysWindowConfig config;
    int x, y, width, height; // where the probe finds the content
  };
  static const Row rows[] = {
      {Config(-1, 5, 0, 0), 208, 66, 1024, 768}, // either coordinate negative: centred
      {Config(5, -INFINITY, 0, 0), 208, 66, 1024, 768},
      {Config(100, 50, 300, 200), 100, 50, 300, 200}, // the content's corner is at (x, y)
      {Config(-1, -1, 0, 500), 208, 200, 1024, 500},  // width 0: 1024
      {Config(-1, -1, NAN, -7), 208, 66, 1024, 768},  // not a number, negative: the defaults
      {Config(0, 0, 10, 0.4f), 0, 0, 32, 1},          // at least 32 x 1
      {Config(0, 0, 1e9f, 1), 0, 0, 65535, 1},        // at most what X holds
  };
  ChildResult r = RunApplication([] {
    for (const Row& row : rows) {
      auto [h, window, xwindow] = OpenOrStop(row.config);
      ProbeGeometry g = Geometry(xwindow);
      fprintf(stderr, "probe %d,%d %dx%d mapped %d\n", g.x, g.y, g.width, g.height,
              g.mapState != IsUnmapped);
      ZVSysWindowInfo info = Info(h);
      // Without a window manager the frame is the content.
      fprintf(stderr, "info %g,%g %gx%g content %g,%g %gx%g scale %g\n", info.x, info.y, info.width,
              info.height, info.contentX, info.contentY, info.contentWidth, info.contentHeight,
              info.scale);
      // The creation sizes the surface after the opener goes on.
      DrainMainQueue();
      RendererSurfaceSize surface = SurfaceSize(window);
      fprintf(stderr, "surface %ux%u\n", surface.width, surface.height);
    }
  });
  std::string expected;
  for (const Row& row : rows) {
    char text[256];
    snprintf(text, sizeof text,
             "probe %d,%d %dx%d mapped 0\ninfo %d,%d %dx%d content 0,0 %dx%d scale 1\n"
             "surface %dx%d\n",
             row.x, row.y, row.width, row.height, row.x, row.y, row.width, row.height, row.width,
             row.height, row.width, row.height);
    expected += text;
  }
  EXPECT_TRUE(ExitedWriting(r, expected + "will terminate\n"));
}

TEST_F(WindowSuite, OpenRefusesWhatCannotBePlacedAndCreatesNothing) {
  ChildResult r = RunApplication([] {
    static const ZVSysWindowConfig rows[] = {
        Config(0, 0, INFINITY, 10),
        Config(0, 0, 10, INFINITY),
        Config(NAN, 0, 10, 10),
        Config(INFINITY, 0, 10, 10),
        Config(0, NAN, 10, 10),
        Config(0, INFINITY, 10, 10),
        TitledConfig(nullptr, 5),
        Config(-1, -1, 0, 0, kNotUtf8[0]),
        Config(-1, -1, 0, 0, kNotUtf8[1]),
        Config(-1, -1, 0, 0, kNotUtf8[2]),
    };
    ZVSysHandleInfo before[32], after[32];
    i64 count = ZVHandleList(before, 32);
    for (const ZVSysWindowConfig& config : rows)
      CHILD_CHECK(Open(config) == ZVSysErr_INVALID);
    CHILD_CHECK(Call(ZVSysHandle_SELF_THREAD, ZVSysOp_ThreadWindowCreate, 0) == ZVSysErr_INVALID);
    CHILD_CHECK(ZVHandleList(after, 32) == count);
    fprintf(stderr, "refused\n");
  });
  EXPECT_TRUE(ExitedWriting(r, "refused\nwill terminate\n"));
}

using WindowWithoutApplication = KernelTest;

TEST_F(WindowWithoutApplication, OpeningIsNotSupported) {
  ZVSysWindowConfig config = Config(-1, -1, 0, 0);
  EXPECT_EQ(Call(ZVSysHandle_SELF_THREAD, ZVSysOp_ThreadWindowCreate, (u64)(uintptr_t)&config),
            ZVSysErr_NOT_SUPPORTED);
}

// The main thread of the application gets its window as handle 9, unless the GUI is switched off.
TEST_F(WindowSuite, TheMainThreadsWindowFollowsTheGuiSwitch) {
  for (const char* disable : {"", "0", "1"}) {
    SCOPED_TRACE(disable);
    ChildResult r = RunChild([disable] {
      setenv("ZV_DEVELOPMENT_DISABLE_GUI", disable, 1);
      Call(0, ZVSysOp_ThreadEnterMain);
      ZVSysNativeMain(
          ZVMainThread,
          [] {
            ZVSysHandleInfo handles[32];
            i64 n = ZVHandleList(handles, 32);
            for (i64 i = 0; i < n; i++)
              if (handles[i].objectType == ZVSysObjectType_Window)
                fprintf(stderr, "window %u\n", handles[i].handleId);
            fprintf(stderr, "main window %u\n", ZVWindowMain());
            return 0;
          },
          0, nullptr);
    });
    EXPECT_TRUE(
        ExitedWriting(r, strcmp(disable, "1") ? "window 9\nmain window 9\n" : "main window 0\n"));
  }
}

// ---- Information, title, votes and render flags. ----

TEST_F(WindowSuite, InformationNeedsRoomForTheWholeRecord) {
  ChildResult r = RunApplication([] {
    alignas(8) u8 buffer[80];
    memset(buffer, 0xAB, sizeof buffer);
    CHILD_CHECK(Call(kDefaultWindow, ZVSysOp_WindowInfoGet, (u64)(uintptr_t)buffer, 71) ==
                ZVSysErr_INVALID);
    CHILD_CHECK(Call(kDefaultWindow, ZVSysOp_WindowInfoGet, 0, 72) == ZVSysErr_INVALID);
    for (u8 b : buffer)
      CHILD_CHECK(b == 0xAB);
    CHILD_CHECK(Call(kDefaultWindow, ZVSysOp_WindowInfoGet, (u64)(uintptr_t)buffer, 72) == 0);
    CHILD_CHECK(buffer[72] == 0xAB);
    ZVSysWindowInfo info;
    memcpy(&info, buffer, sizeof info);
    CHILD_CHECK(info.minWidth == 64 && info.minHeight == 64);
    CHILD_CHECK(info.maxWidth == 512000 && info.maxHeight == 512000);
    CHILD_CHECK(info.scale == 1 && info.zero == 0 && info.style == 0 && info.frameTime == 0);
    fprintf(stderr, "ok\n");
  });
  EXPECT_TRUE(ExitedWriting(r, "ok\nwill terminate\n"));
}

TEST_F(WindowSuite, TitlesReachTheNativeWindowAndCopyBack) {
  ChildResult r = RunApplication([] {
    // The default window carries the process name.
    const char* name = program_invocation_short_name;
    CHILD_CHECK(Call(kDefaultWindow, ZVSysOp_WindowCopyTitle, 0, 0) == (i64)strlen(name));
    Window xwindow = WindowOf(kDefaultWindow)->platform->xwindow;
    CHILD_CHECK(Utf8Property(xwindow, "_NET_WM_NAME") == name);
    CHILD_CHECK(Utf8Property(xwindow, "WM_NAME") == name);

    const char* title = "Fenêtre ☃";
    auto [h, window, titled] = OpenOrStop(Config(-1, -1, 0, 0, title));
    struct Copy {
      u64 capacity;
      const char* copied;
    };
    static const Copy copies[] = {{0, ""}, {3, "Fen"}, {64, "Fenêtre ☃"}};
    for (const Copy& c : copies) {
      char buffer[64] = {};
      CHILD_CHECK(Call(h, ZVSysOp_WindowCopyTitle, (u64)(uintptr_t)buffer, c.capacity) ==
                  (i64)strlen(title));
      CHILD_CHECK(!strcmp(buffer, c.copied));
    }

    const char* next = "next";
    CHILD_CHECK(Call(h, ZVSysOp_WindowSetTitle, (u64)(uintptr_t)next, 4) == 0);
    CHILD_CHECK(WaitUntil([&] { return Utf8Property(titled, "_NET_WM_NAME") == "next"; }));
    CHILD_CHECK(Call(h, ZVSysOp_WindowSetTitle, 0, 4) == ZVSysErr_NO_MEM);
    for (const char* bytes : kNotUtf8)
      CHILD_CHECK(Call(h, ZVSysOp_WindowSetTitle, (u64)(uintptr_t)bytes, strlen(bytes)) ==
                  ZVSysErr_INVALID);
    CHILD_CHECK(Call(h, ZVSysOp_WindowCopyTitle, 0, 0) == 4);
    DrainMainQueue();
    CHILD_CHECK(Utf8Property(titled, "_NET_WM_NAME") == "next");
    fprintf(stderr, "ok\n");
  });
  EXPECT_TRUE(ExitedWriting(r, "ok\nwill terminate\n"));
}

// A window opened without a title takes the process's name, made UTF-8 as a guest's title must
// be: each ill-formed sequence becomes one U+FFFD.
TEST_F(WindowSuite, TheProcessNameTitlesAWindowAsUtf8) {
  struct Row {
    const char* name;
    const char* title;
  };
  static const Row rows[] = {
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"zv\xff\xfe"
       "app",
       "zv\xef\xbf\xbd\xef\xbf\xbd"
       "app"},
      {"a\xe2\x82", "a\xef\xbf\xbd"},           // cut short: one
      {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"}, // overlong: each byte
      {"", "Untitled"},
  };
  ChildResult r = RunApplication([] {
    for (const Row& row : rows) {
      program_invocation_short_name = (char*)row.name;
      auto [h, window, xwindow] = OpenOrStop(Config(-1, -1, 0, 0));
      char copied[64] = {};
      i64 n = Call(h, ZVSysOp_WindowCopyTitle, (u64)(uintptr_t)copied, sizeof copied);
      fprintf(stderr, "%s: %s, copied %s\n", row.title,
              Utf8Property(xwindow, "_NET_WM_NAME") == row.title ? "named" : "misnamed",
              n == (i64)strlen(row.title) && !strcmp(copied, row.title) ? "whole" : "otherwise");
    }
  });
  std::string expected;
  for (const Row& row : rows)
    expected += std::string(row.title) + ": named, copied whole\n";
  EXPECT_TRUE(ExitedWriting(r, expected + "will terminate\n"));
}

TEST_F(WindowSuite, FrameSyncVotesCountEachPartyOnce) {
  struct Step {
    const char* name;
    bool host; // the runtime's vote, else the guest's (WindowFrameSyncEnable)
    u64 on;
    const char* want; // votes, and whether the driver ticks
  };
  static const Step steps[] = {
      {"guest 1", false, 1, "1 1"},           {"guest 1 again", false, 1, "1 1"},
      {"runtime 1", true, 1, "2 1"},          {"guest 7", false, 7, "2 1"},
      {"runtime 1 again", true, 1, "2 1"},    {"guest 0", false, 0, "1 1"},
      {"guest 0 again", false, 0, "1 1"},     {"runtime 0", true, 0, "0 0"},
      {"guest 0 once more", false, 0, "0 0"}, {"runtime 0 again", true, 0, "0 0"},
  };
  ChildResult r = RunApplication([] {
    SysWindow* window = WindowOf(kDefaultWindow);
    for (const Step& s : steps) {
      if (s.host)
        SysWindowFrameSyncEnableHost(window, s.on);
      else
        CHILD_CHECK(Call(kDefaultWindow, ZVSysOp_WindowFrameSyncEnable, s.on) == 0);
      const SysWindowFrameDriver& driver = window->platform->frameDriver;
      fprintf(stderr, "%s: %d %d\n", s.name, window->frameSyncVotes.load(),
              driver.running && driver.countdown == 0);
    }
  });
  EXPECT_TRUE(ExitedWriting(r, RowLines(steps) + "will terminate\n"));
}

// Each change reconfigures a ready surface once, with Immediate (3) for flag 1, else Mailbox (4).
TEST_F(WindowSuite, RenderFlagsReconfigureTheSurfaceOncePerChange) {
  struct Step {
    const char* name;
    u64 flags;
    const char* want; // the result, configurations since ready, the present mode
  };
  static const Step steps[] = {
      {"flags 1", 1, "0 1 3"}, {"flags 1 again", 1, "0 1 3"}, {"flags 2", 2, "-1 1 3"},
      {"flags 0", 0, "0 2 4"}, {"flags 0 again", 0, "0 2 4"},
  };
  ChildResult r = RunApplication([] {
    SysWindow* window = WindowOf(kDefaultWindow);
    CHILD_CHECK(AwaitRendererStatus(&window->renderer, {RendererStatus_READY}) ==
                RendererStatus_READY);
    u32 configuresAtReady = window->renderer.surfaceConfigures;
    for (const Step& s : steps) {
      i64 result = Call(kDefaultWindow, ZVSysOp_WindowSetRenderFlags, s.flags);
      DrainMainQueue();
      ZVMutexGuard lock(&window->renderLock);
      fprintf(stderr, "%s: %lld %u %d\n", s.name, (long long)result,
              window->renderer.surfaceConfigures - configuresAtReady,
              (int)window->renderer.presentMode);
    }
  });
  EXPECT_TRUE(ExitedWriting(r, RowLines(steps) + "will terminate\n"));
}

// ---- Geometry that changes outside: signals, read-back, surface, frame time. ----

TEST_F(WindowSuite, MovesAndResizesByOthersAreReadBackAndSignalledOncePerChange) {
  struct Change {
    const char* name;
    int x, y, width, height;
    bool changes; // a change moves a stale frame time ahead
    const char* want;
  };
  static const Change changes[] = {
      {"moved and resized", 200, 150, 400, 300, true,
       "resized 1 moved 1 at 200,150 400x300 surface 400x300"},
      {"resized only", 200, 150, 500, 300, true,
       "resized 1 moved 0 at 200,150 500x300 surface 500x300"},
      {"moved only", 260, 150, 500, 300, true,
       "resized 0 moved 1 at 260,150 500x300 surface 500x300"},
      {"nothing", 260, 150, 500, 300, false,
       "resized 0 moved 0 at 260,150 500x300 surface 500x300"},
  };
  ChildResult r = RunApplication([] {
    auto [h, window, xwindow] = OpenOrStop(Config(100, 50, 300, 200));
    // GPU set-up first: its Vulkan start-up on this thread would otherwise split the quiet
    // periods that separate one change's signals from the next.
    CHILD_CHECK(AwaitRendererStatus(&window->renderer, {RendererStatus_READY}) ==
                RendererStatus_READY);
    PulseCounter counter(h, ZVSysWindowSignal_RESIZED | ZVSysWindowSignal_MOVED);
    for (const Change& c : changes) {
      u64 before = (u64)Call(0, ZVSysOp_MonotonicTime);
      XMoveResizeWindow(Probe(), xwindow, c.x, c.y, (unsigned)c.width, (unsigned)c.height);
      XSync(Probe(), False);
      std::map<u32, int> pulses = counter.Collect();
      ZVSysWindowInfo info = Info(h);
      RendererSurfaceSize surface = SurfaceSize(window);
      fprintf(stderr, "%s: resized %d moved %d at %g,%g %gx%g surface %ux%u%s\n", c.name,
              pulses[ZVSysWindowSignal_RESIZED], pulses[ZVSysWindowSignal_MOVED], info.x, info.y,
              info.contentWidth, info.contentHeight, surface.width, surface.height,
              !c.changes || info.frameTime >= before + kSysWindowFrameTimeLeadNs
                  ? ""
                  : " stale frame time");
    }
  });
  EXPECT_TRUE(ExitedWriting(r, RowLines(changes) + "will terminate\n"));
}

// ---- Reveal, focus and the user's close. ----

// Stays hidden until revealed; then shown and focused, and unfocused when the focus moves away.
void RevealAndFocus() {
  SysWindow* window = WindowOf(kDefaultWindow);
  Window xwindow = window->platform->xwindow;
  usleep(100000);
  CHILD_CHECK(Geometry(xwindow).mapState == IsUnmapped);
  SysWindowReveal(window);
  CHILD_CHECK(WaitUntil([&] { return Geometry(xwindow).mapState == IsViewable; }));
  CHILD_CHECK(WaitUntil([&] { return window->object.state.load() & ZVSysWindowSignal_FOCUSED; }));
  FocusProbeWindow();
  CHILD_CHECK(
      WaitUntil([&] { return !(window->object.state.load() & ZVSysWindowSignal_FOCUSED); }));
  fprintf(stderr, "ok\n");
}

TEST_F(WindowSuite, RevealShowsAndFocusesTheWindow) {
  ChildResult r = RunApplication(RevealAndFocus);
  EXPECT_TRUE(ExitedWriting(r, "ok\nwill terminate\n"));
}

TEST_F(WindowSuiteManaged, RevealShowsAndFocusesTheWindow) {
  ChildResult r = RunApplication(RevealAndFocus);
  EXPECT_TRUE(ExitedWriting(r, "ok\nwill terminate\n"));
}

// Under a window manager the frame is the manager's: the information reports it around the
// content, which stays where it was asked to be.
TEST_F(WindowSuiteManaged, InformationIncludesTheManagersFrame) {
  ChildResult r = RunApplication([] {
    auto [h, window, xwindow] = OpenOrStop(Config(100, 50, 300, 200));
    SysWindowReveal(window);
    // The extents are known before the window is framed, and framing moves it on the way.
    CHILD_CHECK(WaitUntil([&] { return Geometry(xwindow).mapState == IsViewable; }));
    CHILD_CHECK(WaitUntil([&] { return FrameExtents(xwindow)[2] > 0; }));
    std::array<long, 4> e = FrameExtents(xwindow);
    ProbeGeometry g;
    CHILD_CHECK(WaitUntil([&] {
      g = Geometry(xwindow);
      ZVSysWindowInfo info = Info(h);
      return info.contentX == e[0] && info.contentY == e[2] && info.x == g.x - e[0];
    }));
    ZVSysWindowInfo info = Info(h);
    fprintf(stderr, "content at %d,%d\n", g.x, g.y);
    CHILD_CHECK(info.x == g.x - e[0] && info.y == g.y - e[2]);
    CHILD_CHECK(info.width == g.width + e[0] + e[1] && info.height == g.height + e[2] + e[3]);
    CHILD_CHECK(info.contentWidth == g.width && info.contentHeight == g.height);
  });
  EXPECT_TRUE(ExitedWriting(r, "content at 100,50\nwill terminate\n"));
}

// The user's close withdraws a window and nothing else, until it leaves no window open after
// one was shown: then the application terminates.
TEST_F(WindowSuite, TheUsersCloseEndsTheApplicationOnlyWithTheLastShownWindow) {
  ChildResult neverShown = RunApplication([] {
    Window xwindow = WindowOf(kDefaultWindow)->platform->xwindow;
    SendDeleteWindow(xwindow);
    DrainMainQueue();
    usleep(200000);
    fprintf(stderr, "alive\n");
  });
  EXPECT_TRUE(ExitedWriting(neverShown, "alive\nwill terminate\n"));

  ChildResult lastShown = RunApplication([] {
    SysWindow* window = WindowOf(kDefaultWindow);
    Window other = OpenOrStop(Config(0, 0, 100, 100)).xwindow;
    SysWindowReveal(window);
    CHILD_CHECK(
        WaitUntil([&] { return Geometry(window->platform->xwindow).mapState == IsViewable; }));
    SendDeleteWindow(window->platform->xwindow);
    CHILD_CHECK(
        WaitUntil([&] { return Geometry(window->platform->xwindow).mapState == IsUnmapped; }));
    fprintf(stderr, "one left\n");
    SendDeleteWindow(other);
    sleep(30); // the end comes long before, even on a loaded machine
    fprintf(stderr, "still alive\n");
  });
  EXPECT_TRUE(ExitedWriting(lastShown, "one left\nwill terminate\n"));
}

TEST_F(WindowSuite, ClosingTheLastShownWindowsHandleEndsTheApplication) {
  ChildResult r = RunApplication([] {
    SysWindow* window = WindowOf(kDefaultWindow);
    SysWindowReveal(window);
    CHILD_CHECK(
        WaitUntil([&] { return Geometry(window->platform->xwindow).mapState == IsViewable; }));
    CHILD_CHECK(Call(kDefaultWindow, ZVSysOp_HandleClose) == 0);
    sleep(30); // the end comes long before, even on a loaded machine
    fprintf(stderr, "still alive\n");
  });
  EXPECT_TRUE(ExitedWriting(r, "will terminate\n"));
}

TEST_F(WindowSuite, ClosingTheOwnersHandleDestroysTheNativeWindow) {
  ChildResult r = RunApplication([] {
    auto [h, window, xwindow] = OpenOrStop(Config(0, 0, 100, 100));
    CHILD_CHECK(Call(h, ZVSysOp_HandleClose) == 0);
    CHILD_CHECK(WaitUntil([&] { return Geometry(xwindow).mapState == -1; }));
    CHILD_CHECK(SysThreadCurrent()->windows == WindowOf(kDefaultWindow));
    fprintf(stderr, "gone\n");
  });
  EXPECT_TRUE(ExitedWriting(r, "gone\nwill terminate\n"));
}

TEST_F(WindowSuite, AHandOffOnTheUIThreadStopsTheProcess) {
  ChildResult r = RunApplication([] {
    static SysWindow* window = WindowOf(kDefaultWindow);
    MainQueueAsync([](void*) { RendererReconfigureSurface(&window->renderer); }, nullptr);
    sleep(5);
  });
  EXPECT_TRUE(r.Signaled(SIGTRAP) || r.Exited(133)) << r;
  EXPECT_NE(r.err.find("Expect assertion failed: called on UI thread (!ThreadIsUIThread())"),
            std::string::npos)
      << r;
}

// ---- The background a package sets. ----

// The X window takes a package's background whether it is written before the window is shown or
// while it is; the colour's alpha plays no part.
TEST_F(WindowSuite, APackagesBackgroundReachesTheNativeWindow) {
  ChildResult r = RunApplication([] {
    SysWindow* window = WindowOf(kDefaultWindow);
    Window xwindow = window->platform->xwindow;
    auto write = [](u64 argb) {
      ZVSysRendererPackage p = {};
      p.bgColor = argb;
      p.shapesElemSize = sizeof(ZVSysRenderNode);
      p.textsElemSize = sizeof(ZVSysRenderTextItem);
      p.commandsElemSize = sizeof(ZVSysRenderCommand);
      p.clipsElemSize = sizeof(ZVSysRenderClip);
      CHILD_CHECK(Call(kDefaultWindow, ZVSysOp_WindowRendererPackageWrite, (u64)(uintptr_t)&p,
                       sizeof p) == 0);
    };
    auto pixel = [xwindow] {
      XImage* image = XGetImage(Probe(), xwindow, 5, 5, 1, 1, AllPlanes, ZPixmap);
      if (!image) return ~0ul;
      unsigned long value = XGetPixel(image, 0, 0);
      XDestroyImage(image);
      return value;
    };
    for (auto [argb, expected] : {std::pair{0x0000'FFFF'8080'0000ull, 0xFF8000ul},
                                  std::pair{0xFFFF'0000'0000'FFFFull, 0x0000FFul}}) {
      write(argb);
      if (Geometry(xwindow).mapState == IsUnmapped) {
        SysWindowReveal(window);
        CHILD_CHECK(WaitUntil([&] { return Geometry(xwindow).mapState == IsViewable; }));
      }
      WaitUntil([&] { return pixel() == expected; });
      fprintf(stderr, "pixel %06lx\n", pixel());
    }
  });
  EXPECT_TRUE(ExitedWriting(r, "pixel ff8000\npixel 0000ff\nwill terminate\n"));
}
