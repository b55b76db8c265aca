// The application in a child process on a private Xvfb, for tests of windows and what they own:
// a guest main thread runs the test's body, and a probe connection of the child's own reads the X
// server's view.
#pragma once

#include "child_process.h"

#include "call.h"
#include "xvfb.h"
#include "handle.h"
#include "main_queue.h"
#include "objects/window+linux.h"
#include "render/render.h"
#include "thread.h"
#include "thread_current.h"
#include "ui_app.h"
#include "zv/guest.h"
#include "zv/mutex.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <string.h>

#include <array>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

using namespace zv;

// ---- The child: the application with a guest main thread that runs the test's body. ----

inline std::function<void()> gGuestBody;

// Starts the application; the guest's main runs the body and returns, which terminates it.
inline ChildResult RunApplication(std::function<void()> body) {
  gGuestBody = std::move(body);
  return RunChild([] {
    unsetenv("ZV_DEVELOPMENT_DISABLE_GUI");
    setenv("ZV_DISABLE_CRASH_REPORT", "1", 1);
    Call(0, ZVSysOp_ThreadEnterMain);
    ZVSysNativeMain(
        ZVMainThread,
        [] {
          gGuestBody();
          return 0;
        },
        0,
        [](u64) {
          UIAppAddWillTerminateHook([](void*) { fprintf(stderr, "will terminate\n"); }, nullptr);
        });
  });
}

// Sets (or, with no value, removes) environment variables for its lifetime.
class ScopedEnvironment {
public:
  ScopedEnvironment(
      std::initializer_list<std::pair<const char*, std::optional<std::string>>> values) {
    for (const auto& [name, value] : values) {
      const char* old = getenv(name);
      saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
      Set(name, value);
    }
  }
  ~ScopedEnvironment() {
    for (const auto& [name, value] : saved_)
      Set(name, value);
  }

private:
  static void Set(const char* name, const std::optional<std::string>& value) {
    if (value)
      setenv(name, value->c_str(), 1);
    else
      unsetenv(name);
  }
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

// The application where the Vulkan loader finds no driver, so that GPU set-up fails.
inline ChildResult RunApplicationWithoutGpuDriver(std::function<void()> body) {
  ScopedEnvironment noDriver{{"VK_ICD_FILENAMES", "/nonexistent/icd.json"}};
  return RunApplication(std::move(body));
}

inline constexpr u32 kDefaultWindow = 9;

// The calling thread's handle to an object of the type, of which it holds one.
inline u32 HandleOfType(u16 objectType) {
  ZVSysHandleInfo handles[32];
  i64 n = ZVHandleList(handles, 32);
  for (i64 i = 0; i < n; i++)
    if (handles[i].objectType == objectType) return handles[i].handleId;
  CHILD_CHECK(!"the thread holds a handle of the type");
  return 0;
}

// The main thread's handle to the GUI object.
inline u32 GuiHandle() {
  return HandleOfType(ZVSysObjectType_Gui);
}

inline ZVSysWindowConfig Config(f32 x, f32 y, f32 width, f32 height, const char* title = nullptr) {
  ZVSysWindowConfig config = {};
  config.x = x;
  config.y = y;
  config.width = width;
  config.height = height;
  config.title = (u64)(uintptr_t)title;
  config.titleLen = title ? (u32)strlen(title) : 0;
  return config;
}

inline i64 Open(const ZVSysWindowConfig& config) {
  return Call(ZVSysHandle_SELF_THREAD, ZVSysOp_ThreadWindowCreate, (u64)(uintptr_t)&config);
}

inline SysWindow* WindowOf(u32 handle) {
  return SysWindowOfObject(SysThreadHandleGet(SysThreadCurrent(), handle)->object);
}

// A window opened by the calling thread, with its X window as the open left it.
struct Opened {
  u32 handle;
  SysWindow* window;
  Window xwindow;
};

inline Opened OpenOrStop(const ZVSysWindowConfig& config) {
  i64 h = Open(config);
  CHILD_CHECK(h > 0);
  SysWindow* window = WindowOf((u32)h);
  return {(u32)h, window, window->platform->xwindow};
}

inline RendererSurfaceSize SurfaceSize(SysWindow* window) {
  ZVMutexGuard lock(&window->renderLock);
  return window->renderer.surfaceSize;
}

// Polls for up to 5 s; true as soon as cond holds.
inline bool WaitUntil(const std::function<bool()>& cond) {
  for (int i = 0; i < 500; i++) {
    if (cond()) return true;
    usleep(10000);
  }
  return cond();
}

// A float argument of a call, in the low bits.
inline u64 F32Bits(f32 value) {
  u32 bits;
  memcpy(&bits, &value, sizeof bits);
  return bits;
}

// Op WindowSetRect with its lengths and positions as the guest passes them.
inline i64 SetRect(u32 handle, f32 x, f32 y, f32 width, f32 height, u64 flags) {
  return zv_syscall(handle, ZVSysOp_WindowSetRect, F32Bits(x), F32Bits(y), F32Bits(width),
                    F32Bits(height), flags, 0);
}

inline bool HasSignal(SysWindow* window, u32 bit) {
  return window->object.state.load() & bit;
}

inline ZVSysWindowInfo Info(u32 handle) {
  ZVSysWindowInfo info = {};
  CHILD_CHECK(Call(handle, ZVSysOp_WindowInfoGet, (u64)(uintptr_t)&info, sizeof info) == 0);
  return info;
}

// Pulses of each signal bit that the handle's events bring: waits up to firstWaitNs for the
// handle's first event, then until events stop for 200 ms. Other handles' events do not end the
// first wait: on a loaded machine the handle's own may come well after them. A poll may end
// early with no event (a timer of the thread fired): only the deadline ends the wait.
inline std::map<u32, int> CollectPulses(u32 handle, u64 firstWaitNs = 1000000000) {
  std::map<u32, int> pulses;
  alignas(8) u8 buf[4096];
  u64 firstDeadline = (u64)Call(0, ZVSysOp_MonotonicTime) + firstWaitNs;
  u64 quietDeadline = 0;
  for (bool seen = false;;) {
    u64 deadline = seen ? quietDeadline : firstDeadline;
    i64 n = Call(0, ZVSysOp_EventPoll, (u64)(uintptr_t)buf, sizeof buf, deadline);
    if (n < 0) return pulses;
    if (n == 0) {
      if ((u64)Call(0, ZVSysOp_MonotonicTime) >= deadline) return pulses;
      continue;
    }
    u64 at = 0;
    for (i64 i = 0; i < n; i++) {
      const ZVSysSignalEvent* e = (const ZVSysSignalEvent*)(buf + at);
      at += e->size;
      if (e->type != ZVSysEventType_SIGNAL || e->handleId != handle) continue;
      seen = true;
      for (u32 bit = 1; bit; bit <<= 1)
        if (e->pulse & bit) pulses[bit]++;
    }
    if (seen) quietDeadline = (u64)Call(0, ZVSysOp_MonotonicTime) + 200000000;
  }
}

// Lets the UI thread run everything queued before this call.
inline void DrainMainQueue() {
  MainQueueSync([](void*) -> i64 { return 0; }, nullptr);
}

// Lets the UI thread run what was queued before, and the server handle what it asked for.
inline void SyncUI() {
  MainQueueSync(
      [](void*) -> i64 {
        XSync(UIAppDisplay(), False);
        return 0;
      },
      nullptr);
}

// ---- The probe: the X server's own view. ----

inline Display* gProbe;
inline XErrorHandler gUIErrorHandler;

// Asking after a window that has gone is how the probe learns it has.
inline int ProbeErrorHandler(Display* display, XErrorEvent* error) {
  return display == gProbe ? 0 : gUIErrorHandler(display, error);
}

inline Display* Probe() {
  if (!gProbe) {
    gProbe = XOpenDisplay(nullptr);
    CHILD_CHECK(gProbe != nullptr);
    gUIErrorHandler = XSetErrorHandler(ProbeErrorHandler);
  }
  return gProbe;
}

struct ProbeGeometry {
  int x, y; // the window's inside corner in root coordinates
  int width, height;
  int mapState; // -1: the window is gone
};

inline ProbeGeometry Geometry(Window window) {
  ProbeGeometry g = {0, 0, 0, 0, -1};
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(Probe(), window, &attributes)) return g;
  Window child;
  XTranslateCoordinates(Probe(), window, DefaultRootWindow(Probe()), 0, 0, &g.x, &g.y, &child);
  g.width = attributes.width;
  g.height = attributes.height;
  g.mapState = attributes.map_state;
  return g;
}

// A window of the probe's own, shown at the screen's top-left corner (50 by 50 pixels), which
// the focus can be moved to.
inline Window ShowProbeWindow() {
  Display* d = Probe();
  Window window = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 50, 50, 0, 0, 0);
  XMapRaised(d, window);
  XSync(d, False);
  CHILD_CHECK(WaitUntil([&] { return Geometry(window).mapState == IsViewable; }));
  return window;
}

// The manager's frame around the window: left, right, top, bottom; zeros without one.
inline std::array<long, 4> FrameExtents(Window window) {
  std::array<long, 4> extents = {};
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(Probe(), window, XInternAtom(Probe(), "_NET_FRAME_EXTENTS", False), 0, 4,
                         False, XA_CARDINAL, &type, &format, &count, &after, &data) == Success &&
      count == 4)
    memcpy(extents.data(), data, sizeof extents);
  if (data) XFree(data);
  return extents;
}

// A message about the window to the window manager, as pagers and the user's tools send them.
inline void SendToManager(Window window, const char* type, const std::array<long, 5>& data) {
  Display* d = Probe();
  XEvent event = {};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(d, type, False);
  event.xclient.format = 32;
  memcpy(event.xclient.data.l, data.data(), sizeof event.xclient.data.l);
  XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask,
             &event);
  XFlush(d);
}

// Asks the manager to show and focus the window, as the user's choice in a pager.
inline void ActivateWindow(Window window) {
  SendToManager(window, "_NET_ACTIVE_WINDOW", {2});
}

// ---- Fixtures. ----

struct WindowSuite : ::testing::Test {
  static inline XvfbServer server;
  static inline pid_t manager = -1;
  static void StartServer(bool withManager) {
    server = XvfbStart("1440x900x24");
    setenv("DISPLAY", server.display.c_str(), 1);
    if (withManager && !server.display.empty()) manager = WindowManagerStart(server.display);
  }
  static void SetUpTestSuite() { StartServer(false); }
  static void TearDownTestSuite() {
    StopByPid(&manager);
    XvfbStop(&server);
    unsetenv("DISPLAY");
  }
  void SetUp() override { ASSERT_FALSE(server.display.empty()) << "Xvfb did not start"; }
};

struct WindowSuiteManaged : WindowSuite {
  static void SetUpTestSuite() { StartServer(true); }
  void SetUp() override {
    WindowSuite::SetUp();
    ASSERT_GT(manager, 0) << "openbox did not start";
  }
};
