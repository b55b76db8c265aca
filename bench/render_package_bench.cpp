// Writing a render package of 1,000 shapes and 100 commands to a window through the system call,
// beside copying the same bytes with memcpy.
#include "window_bench_support.h"

#include <string.h>

#include <vector>

namespace {

constexpr u32 kShapes = 1000, kCommands = 100;

// Builds 1,000 shapes on a grid 40 cells wide with a 20 px pitch and 18 px squares; shape 999 sits
// in column 39, row 24, at (780, 480) to (798, 498).
struct Package {
  std::vector<ZVSysRenderNode> shapes = std::vector<ZVSysRenderNode>(kShapes);
  std::vector<ZVSysRenderCommand> commands = std::vector<ZVSysRenderCommand>(kCommands);
  Package() {
    for (u32 i = 0; i < kShapes; i++) {
      ZVSysRenderNode& s = shapes[i];
      s.bounds[0] = (f32)(i % 40) * 20;
      s.bounds[1] = (f32)(i / 40) * 20;
      s.bounds[2] = s.bounds[0] + 18;
      s.bounds[3] = s.bounds[1] + 18;
      s.fill_argb = 0xFFFF'2000'8000'C000;
      s.opacity = 1;
    }
    // Each command draws kShapes / kCommands = 10 shapes, so the 100 commands together count
    // 1,000.
    for (ZVSysRenderCommand& c : commands)
      c = {ZVSysRenderCommand_DRAW_SHAPES, kShapes / kCommands};
  }
  // The header points into this object's vectors, so the Package must outlive every write made
  // with it.
  ZVSysRendererPackage Header() const {
    ZVSysRendererPackage p = ShapesPackage(shapes.data(), kShapes, commands.data(), kCommands);
    p.bgColor = 0xFFFF'1000'1000'1000;
    return p;
  }
};

void Zv_RenderPackageWrite(benchmark::State& state) {
  if (!UIReady()) return state.SkipWithError("Xvfb did not start");
  SysThread* th = RuntimeThreadStart();
  i64 window = OpenWindow(WindowConfig(0, 0, 640, 400));
  if (window < 0) return state.SkipWithError("window open failed");
  Package package;
  // The header is built once, untimed; each iteration times only the write of the same package.
  ZVSysRendererPackage header = package.Header();
  for (auto _ : state)
    benchmark::DoNotOptimize(WritePackage(window, header));
  CloseWindow(window);
  RuntimeThreadEnd(th);
}
BENCHMARK(Zv_RenderPackageWrite);

void Base_RenderPackageWrite(benchmark::State& state) {
  Package package;
  // The destinations are allocated once, outside the loop, so each iteration times only the two
  // copies.
  std::vector<ZVSysRenderNode> shapes(kShapes);
  std::vector<ZVSysRenderCommand> commands(kCommands);
  for (auto _ : state) {
    memcpy(shapes.data(), package.shapes.data(), kShapes * sizeof(ZVSysRenderNode));
    memcpy(commands.data(), package.commands.data(), kCommands * sizeof(ZVSysRenderCommand));
    benchmark::DoNotOptimize(shapes.data());
    benchmark::DoNotOptimize(commands.data());
    // Without DoNotOptimize and ClobberMemory, the compiler could drop copies whose results are
    // never read.
    benchmark::ClobberMemory();
  }
}
BENCHMARK(Base_RenderPackageWrite);

} // namespace

BENCHMARK_MAIN();
