// Opening and closing a window (the hand-over to the UI thread, the X window's creation and its
// geometry read back) beside bare X window creation and destruction on a connection of its own.
#include "runtime_thread.h"
#include "ui_thread.h"

#include <benchmark/benchmark.h>

using namespace zv;

namespace {

bool UIReady() {
  static bool ready = UIThreadStart();
  return ready;
}

void Zv_WindowOpenClose(benchmark::State& state) {
  if (!UIReady()) return state.SkipWithError("Xvfb did not start");
  SysThread* th = RuntimeThreadStart();
  ZVSysWindowConfig config = {};
  config.x = 10;
  config.y = 10;
  config.width = 640;
  config.height = 400;
  for (auto _ : state) {
    i64 window = zv_syscall(ZVSysHandle_SELF_THREAD, ZVSysOp_ThreadWindowCreate,
                            (u64)(uintptr_t)&config, 0, 0, 0, 0, 0);
    if (window < 0) return state.SkipWithError("window open failed");
    zv_syscall((u32)window, ZVSysOp_HandleClose, 0, 0, 0, 0, 0, 0);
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
