// Writing a render package of 1,000 shapes and 100 commands to a window through the system call,
// beside copying the same bytes with memcpy.
#include "runtime_thread.h"
#include "ui_thread.h"

#include <benchmark/benchmark.h>
#include <string.h>

#include <vector>

using namespace zv;

namespace {

constexpr u32 kShapes = 1000, kCommands = 100;

bool UIReady() {
  static bool ready = UIThreadStart();
  return ready;
}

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
    for (ZVSysRenderCommand& c : commands)
      c = {ZVSysRenderCommand_DRAW_SHAPES, kShapes / kCommands};
  }
  ZVSysRendererPackage Header() const {
    ZVSysRendererPackage p = {};
    p.bgColor = 0xFFFF'1000'1000'1000;
    p.shapes = (u64)(uintptr_t)shapes.data();
    p.shapesCount = kShapes;
    p.shapesElemSize = sizeof(ZVSysRenderNode);
    p.textsElemSize = sizeof(ZVSysRenderTextItem);
    p.commands = (u64)(uintptr_t)commands.data();
    p.commandsCount = kCommands;
    p.commandsElemSize = sizeof(ZVSysRenderCommand);
    p.clipsElemSize = sizeof(ZVSysRenderClip);
    return p;
  }
};

void Zv_RenderPackageWrite(benchmark::State& state) {
  if (!UIReady()) return state.SkipWithError("Xvfb did not start");
  SysThread* th = RuntimeThreadStart();
  ZVSysWindowConfig config = {};
  config.width = 640;
  config.height = 400;
  i64 window = zv_syscall(ZVSysHandle_SELF_THREAD, ZVSysOp_ThreadWindowCreate,
                          (u64)(uintptr_t)&config, 0, 0, 0, 0, 0);
  if (window < 0) return state.SkipWithError("window open failed");
  Package package;
  ZVSysRendererPackage header = package.Header();
  for (auto _ : state)
    benchmark::DoNotOptimize(zv_syscall((u32)window, ZVSysOp_WindowRendererPackageWrite,
                                        (u64)(uintptr_t)&header, sizeof header, 0, 0, 0, 0));
  zv_syscall((u32)window, ZVSysOp_HandleClose, 0, 0, 0, 0, 0, 0);
  RuntimeThreadEnd(th);
}
BENCHMARK(Zv_RenderPackageWrite);

void Base_RenderPackageWrite(benchmark::State& state) {
  Package package;
  std::vector<ZVSysRenderNode> shapes(kShapes);
  std::vector<ZVSysRenderCommand> commands(kCommands);
  for (auto _ : state) {
    memcpy(shapes.data(), package.shapes.data(), kShapes * sizeof(ZVSysRenderNode));
    memcpy(commands.data(), package.commands.data(), kCommands * sizeof(ZVSysRenderCommand));
    benchmark::DoNotOptimize(shapes.data());
    benchmark::DoNotOptimize(commands.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(Base_RenderPackageWrite);

} // namespace

BENCHMARK_MAIN();
