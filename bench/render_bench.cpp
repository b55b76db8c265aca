// Renderer set-up: a window opened by the calling thread, turned until its renderer is READY and
// closed, beside the bare library path on the same display: instance, X window, surface, adapter
// and device requests waited on by polling, surface configuration, and the releases.
// Frame time: a package of shapes written, rendered and waited for, beside a bare draw of the
// same shapes with the renderer's own shapes pipeline on the same device.
// Text far larger than the window: a line of 200 distinct ideographs at 4,000 px, most of each
// glyph off the surface, frame after frame, beside the same line at 40 px: what a frame costs is
// what it shows, not the glyphs' full size.
#include "gpu.h"
#include "handle.h"
#include "window_bench_support.h"
#include "zv/textplan.h"

#include <stdlib.h>

#include <string>
#include <vector>

namespace {

// Software Vulkan, so that both sides run on the same device whatever the machine has.
constexpr const char* kLavapipeIcd = "/usr/share/vulkan/icd.d/lvp_icd.json";
constexpr u32 kWidth = 640;
constexpr u32 kHeight = 400;

bool LavapipeUIReady() {
  static bool ready = (setenv("VK_ICD_FILENAMES", kLavapipeIcd, 0), UIReady());
  return ready;
}

// Opens a window owned by the calling thread and turns the thread until its renderer is READY;
// the window's handle, or a negative result.
i64 OpenReadyWindow(const ZVSysWindowConfig& config) {
  i64 window = OpenWindow(config);
  if (window < 0) return window;
  Renderer* renderer =
      &SysWindowOfObject(SysThreadHandleGet(SysThreadCurrent(), (u32)window)->object)->renderer;
  if (AwaitRendererStatus(renderer, {RendererStatus_READY, RendererStatus_CLOSED}) !=
      RendererStatus_READY) {
    CloseWindow(window);
    return -1;
  }
  return window;
}

// The benchmark thread's runtime thread, made once: the frame benchmarks keep a window of it open
// for good, and repetitions of the benchmarks may come in any order.
void BenchRuntimeThread() {
  static SysThread* th = RuntimeThreadStart();
  (void)th;
}

void Zv_RendererSetup(benchmark::State& state) {
  if (!LavapipeUIReady()) return state.SkipWithError("Xvfb did not start");
  BenchRuntimeThread();
  ZVSysWindowConfig config = WindowConfig(10, 10, kWidth, kHeight);
  for (auto _ : state) {
    i64 window = OpenReadyWindow(config);
    if (window < 0) {
      state.SkipWithError("renderer set-up failed");
      break;
    }
    CloseWindow(window);
  }
}
BENCHMARK(Zv_RendererSetup)->UseRealTime()->Unit(benchmark::kMillisecond);

// ---- The bare path.

struct BaseRequests {
  WGPUAdapter adapter;
  WGPUDevice device;
};

void OnAdapter(WGPURequestAdapterStatus status, WGPUAdapter adapter, WGPUStringView, void* user,
               void*) {
  if (status == WGPURequestAdapterStatus_Success) ((BaseRequests*)user)->adapter = adapter;
}

void OnDevice(WGPURequestDeviceStatus status, WGPUDevice device, WGPUStringView, void* user,
              void*) {
  if (status == WGPURequestDeviceStatus_Success) ((BaseRequests*)user)->device = device;
}

// The callbacks run only inside a wait; a zero timeout is all an instance without timed waits
// allows, so the wait is a spin.
bool Await(WGPUInstance instance, WGPUFuture future) {
  WGPUFutureWaitInfo wait = {future};
  for (;;) {
    WGPUWaitStatus status = wgpuInstanceWaitAny(instance, 1, &wait, 0);
    if (status == WGPUWaitStatus_Error) return false;
    if (wait.completed) return true;
  }
}

// One set-up and tear-down; false when a request failed.
bool BaseSetupOnce(Display* display) {
  static const WGPUFeatureName kFeatures[] = {WGPUFeatureName_ImplicitDeviceSynchronization};
  WGPUInstance instance = wgpuCreateInstance(nullptr);
  if (!instance) return false;
  Window window = XCreateWindow(display, DefaultRootWindow(display), 10, 10, kWidth, kHeight, 0,
                                CopyFromParent, InputOutput, CopyFromParent, 0, nullptr);
  XSync(display, False);
  WGPUSurfaceSourceXlibWindow source = {};
  source.display = display;
  source.window = window;
  WGPUSurfaceDescriptor surfaceDescriptor = {};
  surfaceDescriptor.nextInChain = &source.chain;
  WGPUSurface surface = wgpuInstanceCreateSurface(instance, &surfaceDescriptor);

  BaseRequests requests = {};
  WGPURequestAdapterOptions options = {};
  options.backendType = WGPUBackendType_Vulkan;
  options.compatibleSurface = surface;
  WGPURequestAdapterCallbackInfo adapterCallback = {};
  adapterCallback.callback = OnAdapter;
  adapterCallback.userdata1 = &requests;
  bool ok = surface &&
            Await(instance, wgpuInstanceRequestAdapter(instance, &options, adapterCallback)) &&
            requests.adapter;
  if (ok) {
    WGPUDeviceDescriptor deviceDescriptor = {};
    deviceDescriptor.requiredFeatureCount = 1;
    deviceDescriptor.requiredFeatures = kFeatures;
    WGPURequestDeviceCallbackInfo deviceCallback = {};
    deviceCallback.callback = OnDevice;
    deviceCallback.userdata1 = &requests;
    ok = Await(instance,
               wgpuAdapterRequestDevice(requests.adapter, &deviceDescriptor, deviceCallback)) &&
         requests.device;
  }
  if (ok) {
    WGPUSurfaceConfiguration config = {};
    config.device = requests.device;
    config.format = WGPUTextureFormat_BGRA8Unorm;
    config.width = kWidth;
    config.height = kHeight;
    config.alphaMode = WGPUCompositeAlphaMode_Opaque;
    config.presentMode = WGPUPresentMode_Mailbox;
    wgpuSurfaceConfigure(surface, &config);
    wgpuSurfaceUnconfigure(surface);
  }
  // The surface goes before its window: a surface left on a destroyed window can lose the device.
  if (surface) wgpuSurfaceRelease(surface);
  if (requests.device) wgpuDeviceRelease(requests.device);
  if (requests.adapter) wgpuAdapterRelease(requests.adapter);
  wgpuInstanceRelease(instance);
  XDestroyWindow(display, window);
  XSync(display, False);
  return ok;
}

void Base_RendererSetup(benchmark::State& state) {
  if (!LavapipeUIReady()) return state.SkipWithError("Xvfb did not start");
  Display* display = XOpenDisplay(nullptr);
  if (!display) return state.SkipWithError("no X connection");
  for (auto _ : state) {
    if (!BaseSetupOnce(display)) {
      state.SkipWithError("set-up failed");
      break;
    }
  }
  XCloseDisplay(display);
}
BENCHMARK(Base_RendererSetup)->UseRealTime()->Unit(benchmark::kMillisecond);

// ---- Frames.

constexpr u32 kFrameWidth = 1024;
constexpr u32 kFrameHeight = 768;

// Rounded, partly stroked rectangles spread over the target.
std::vector<ZVSysRenderNode> FrameShapes(u32 count) {
  std::vector<ZVSysRenderNode> shapes(count);
  for (u32 i = 0; i < count; i++) {
    f32 x = (f32)(i * 37 % (kFrameWidth - 48)), y = (f32)(i * 53 % (kFrameHeight - 36));
    ZVSysRenderNode& n = shapes[i];
    n = ShapeNode(x, y, x + 48, y + 36, 0xFFFF'2000'8000'C000ull + i);
    n.radii = 0x0006'0006'0006'0006ull;
    n.stroke_argb = 0xFFFF'0000'0000'0000ull;
    n.stroke_width = i % 3 ? 0 : 2;
  }
  return shapes;
}

struct FrameWindow {
  Renderer* r;
  u32 handle;
  WGPUTexture target;
};

// A READY 1024 x 768 window drawing into an offscreen target of that size, shared by the frame
// benchmarks and kept open: a window that has shown a frame ends the application when it closes.
FrameWindow* SharedFrameWindow() {
  static FrameWindow* shared = []() -> FrameWindow* {
    BenchRuntimeThread();
    i64 handle = OpenReadyWindow(WindowConfig(0, 0, kFrameWidth, kFrameHeight));
    if (handle < 0) return nullptr;
    static FrameWindow w;
    w.handle = (u32)handle;
    w.r = &SysWindowOfObject(SysThreadHandleGet(SysThreadCurrent(), w.handle)->object)->renderer;
    w.target = OffscreenTarget(w.r->device, kFrameWidth, kFrameHeight);
    w.r->testRenderTarget = w.target;
    return &w;
  }();
  return shared;
}

void Zv_Frame(benchmark::State& state) {
  if (!LavapipeUIReady()) return state.SkipWithError("Xvfb did not start");
  FrameWindow* w = SharedFrameWindow();
  if (!w) return state.SkipWithError("renderer set-up failed");
  std::vector<ZVSysRenderNode> shapes = FrameShapes((u32)state.range(0));
  ZVSysRenderCommand draw = {ZVSysRenderCommand_DRAW_SHAPES, (u32)shapes.size()};
  ZVSysRendererPackage p = ShapesPackage(shapes.data(), (u32)shapes.size(), &draw, 1);
  auto frame = [&] {
    WritePackage(w->handle, p);
    {
      ZVMutexGuard lock(w->r->host.renderLock);
      u64 now = SysClockMonotonic();
      RendererRenderLocked(w->r, now, now); // the first write drew its own frame
    }
    while (w->r->workInFlight)
      RendererEventPollCallback(w->r);
  };
  frame(); // the first frame makes the storage and warms the driver: not what is measured
  for (auto _ : state)
    frame();
}
BENCHMARK(Zv_Frame)->Arg(1)->Arg(100)->Arg(10000)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The same frame by hand: the renderer's pipeline and white texture, buffers of its own, one
// upload, one instanced draw, a submission and a wait for it.
void Base_Frame(benchmark::State& state) {
  if (!LavapipeUIReady()) return state.SkipWithError("Xvfb did not start");
  FrameWindow* w = SharedFrameWindow();
  if (!w) return state.SkipWithError("renderer set-up failed");
  Renderer* r = w->r;
  ShapesRenderPipeline* rp = &r->shapesPipeline;
  std::vector<ZVSysRenderNode> shapes = FrameShapes((u32)state.range(0));
  u64 bytes = shapes.size() * sizeof(ZVSysRenderNode);
  WGPUBufferDescriptor nodesDescriptor = {};
  nodesDescriptor.usage = WGPUBufferUsage_Storage | WGPUBufferUsage_CopyDst;
  nodesDescriptor.size = bytes;
  WGPUBuffer nodes = wgpuDeviceCreateBuffer(r->device, &nodesDescriptor);
  WGPUBufferDescriptor viewportDescriptor = {};
  viewportDescriptor.usage = WGPUBufferUsage_Uniform | WGPUBufferUsage_CopyDst;
  viewportDescriptor.size = 256;
  WGPUBuffer viewport = wgpuDeviceCreateBuffer(r->device, &viewportDescriptor);
  WGPUBindGroupEntry entries[2] = {};
  entries[0].binding = 0;
  entries[0].buffer = nodes;
  entries[0].size = bytes;
  entries[1].binding = 1;
  entries[1].buffer = viewport;
  entries[1].size = 256;
  WGPUBindGroupDescriptor groupDescriptor = {};
  groupDescriptor.layout = rp->bindGroupLayout;
  groupDescriptor.entryCount = 2;
  groupDescriptor.entries = entries;
  WGPUBindGroup group = wgpuDeviceCreateBindGroup(r->device, &groupDescriptor);
  const f32 viewportData[4] = {(f32)kFrameWidth, (f32)kFrameHeight, 0, 0};
  static bool done;
  WGPUQueueWorkDoneCallbackInfo doneCallback = {};
  doneCallback.callback = [](WGPUQueueWorkDoneStatus, WGPUStringView, void*, void*) {
    done = true;
  };
  auto frame = [&] {
    wgpuQueueWriteBuffer(r->queue, viewport, 0, viewportData, sizeof viewportData);
    wgpuQueueWriteBuffer(r->queue, nodes, 0, shapes.data(), bytes);
    WGPUTextureView view = wgpuTextureCreateView(w->target, nullptr); // a new target each frame
    WGPUCommandEncoder encoder = wgpuDeviceCreateCommandEncoder(r->device, nullptr);
    WGPURenderPassColorAttachment color = {};
    color.view = view;
    color.loadOp = WGPULoadOp_Clear;
    color.storeOp = WGPUStoreOp_Store;
    WGPURenderPassDescriptor pass = {};
    pass.colorAttachmentCount = 1;
    pass.colorAttachments = &color;
    WGPURenderPassEncoder encoderPass = wgpuCommandEncoderBeginRenderPass(encoder, &pass);
    wgpuRenderPassEncoderSetPipeline(encoderPass, rp->head.pipeline);
    wgpuRenderPassEncoderSetBindGroup(encoderPass, 0, group, 0, nullptr);
    wgpuRenderPassEncoderSetBindGroup(encoderPass, 1, rp->defaultTextureBindGroup, 0, nullptr);
    wgpuRenderPassEncoderDraw(encoderPass, 4, (u32)shapes.size(), 0, 0);
    wgpuRenderPassEncoderEnd(encoderPass);
    wgpuRenderPassEncoderRelease(encoderPass);
    WGPUCommandBuffer commands = wgpuCommandEncoderFinish(encoder, nullptr);
    wgpuQueueSubmit(r->queue, 1, &commands);
    wgpuCommandBufferRelease(commands);
    wgpuCommandEncoderRelease(encoder);
    wgpuTextureViewRelease(view);
    done = false;
    WGPUFutureWaitInfo wait = {wgpuQueueOnSubmittedWorkDone(r->queue, doneCallback)};
    while (!done) {
      wgpuInstanceWaitAny(r->wgpu, 1, &wait, 0);
      wgpuDeviceTick(r->device);
    }
  };
  frame(); // warmed up as the runtime's frame is
  for (auto _ : state)
    frame();
  wgpuBindGroupRelease(group);
  wgpuBufferDestroy(nodes);
  wgpuBufferRelease(nodes);
  wgpuBufferDestroy(viewport);
  wgpuBufferRelease(viewport);
}
BENCHMARK(Base_Frame)->Arg(1)->Arg(100)->Arg(10000)->UseRealTime()->Unit(benchmark::kMicrosecond);

// ---- Text far larger than the window.

// 200 distinct ideographs from U+4E00, in UTF-8.
std::string Ideographs() {
  std::string text;
  for (u32 c = 0x4E00; c < 0x4E00 + 200; c++) {
    text += (char)(0xE0 | c >> 12);
    text += (char)(0x80 | (c >> 6 & 0x3F));
    text += (char)(0x80 | (c & 0x3F));
  }
  return text;
}

// Frames of one text item: the ideographs at size pixels on one line, drawn at the window's
// top-left corner.
void TextFrames(benchmark::State& state, u32 size) {
  if (!LavapipeUIReady()) return state.SkipWithError("Xvfb did not start");
  FrameWindow* w = SharedFrameWindow();
  if (!w) return state.SkipWithError("renderer set-up failed");
  std::string text = Ideographs();
  i64 plan = ZVSysWindowTextplanCreate(w->handle, text.data(), (u32)text.size(), 0, size * 64, 400,
                                       0x000000FF);
  if (plan < 0 || ZVSysTextplanLayout((u32)plan, 0, 0, 0) < 0)
    return state.SkipWithError("text plan failed");
  ZVSysRenderTextItem item = {};
  item.textplan = (u32)plan;
  ZVSysRenderCommand draw = {ZVSysRenderCommand_DRAW_TEXTS, 1};
  ZVSysRendererPackage p = ShapesPackage(nullptr, 0, &draw, 1);
  p.texts = (u64)(uintptr_t)&item;
  p.textsCount = 1;
  auto frame = [&] {
    WritePackage(w->handle, p);
    {
      ZVMutexGuard lock(w->r->host.renderLock);
      u64 now = SysClockMonotonic();
      RendererRenderLocked(w->r, now, now);
    }
    while (w->r->workInFlight)
      RendererEventPollCallback(w->r);
  };
  frame(); // the first frame renders the glyphs it shows: not what is measured
  for (auto _ : state)
    frame();
  // The package keeps its own reference to the plan.
  zv_syscall((u32)plan, ZVSysOp_HandleClose, 0, 0, 0, 0, 0, 0);
}

void Zv_LargeTextFrame(benchmark::State& state) {
  TextFrames(state, 4000);
}
BENCHMARK(Zv_LargeTextFrame)->UseRealTime()->Unit(benchmark::kMicrosecond);

void Base_LargeTextFrame(benchmark::State& state) {
  TextFrames(state, 40);
}
BENCHMARK(Base_LargeTextFrame)->UseRealTime()->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
