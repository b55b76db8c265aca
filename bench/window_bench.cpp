// Opening and closing a window (the hand-over to the UI thread, the X window's creation and its
// geometry read back) beside bare X window creation and destruction on a connection of its own.
#include "window_bench_support.h"

namespace {

void Zv_WindowOpenClose(benchmark::State& state) {
  if (!UIReady()) return state.SkipWithError("Xvfb did not start");
  SysThread* th = RuntimeThreadStart();
  ZVSysWindowConfig config = WindowConfig(10, 10, 640, 400);
  for (auto _ : state) {
    i64 window = OpenWindow(config);
    if (window < 0) return state.SkipWithError("window open failed");
    CloseWindow(window);
  }
  RuntimeThreadEnd(th);
}
BENCHMARK(Zv_WindowOpenClose)->UseRealTime();

void Base_WindowOpenClose(benchmark::State& state) {
  if (!UIReady()) return state.SkipWithError("Xvfb did not start");
  Display* display = XOpenDisplay(nullptr);
  Window root = DefaultRootWindow(display);
  for (auto _ : state) {
    Window window = XCreateSimpleWindow(display, root, 10, 10, 640, 400, 0, 0, 0);
    XDestroyWindow(display, window);
    XSync(display, False);
  }
  XCloseDisplay(display);
}
BENCHMARK(Base_WindowOpenClose)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
