// Renderer set-up: a window opened by the calling thread, turned until its renderer is READY and
// closed, beside the bare library path on the same display: instance, X window, surface, adapter
// and device requests waited on by polling, surface configuration, and the releases.
#include "gpu.h"
#include "handle.h"
#include "runtime_thread.h"
#include "ui_thread.h"

#include <benchmark/benchmark.h>

#include <stdlib.h>

namespace {

// Software Vulkan, so that both sides run on the same device whatever the machine has.
constexpr const char* kLavapipeIcd = "/usr/share/vulkan/icd.d/lvp_icd.json";
constexpr u32 kWidth = 640;
constexpr u32 kHeight = 400;

bool UIReady() {
  static bool ready = [] {
    setenv("VK_ICD_FILENAMES", kLavapipeIcd, 0);
    return UIThreadStart();
  }();
  return ready;
}

// Opens a window owned by the calling thread and turns the thread until its renderer is READY;
// the window's handle, or a negative result.
i64 OpenReadyWindow(const ZVSysWindowConfig* config) {
  i64 window = zv_syscall(ZVSysHandle_SELF_THREAD, ZVSysOp_ThreadWindowCreate,
                          (u64)(uintptr_t)config, 0, 0, 0, 0, 0);
  if (window < 0) return window;
  Renderer* renderer =
      &SysWindowOfObject(SysThreadHandleGet(SysThreadCurrent(), (u32)window)->object)->renderer;
  if (AwaitRendererStatus(renderer, {RendererStatus_READY, RendererStatus_CLOSED}) !=
      RendererStatus_READY) {
    zv_syscall((u32)window, ZVSysOp_HandleClose, 0, 0, 0, 0, 0, 0);
    return -1;
  }
  return window;
}

void Zv_RendererSetup(benchmark::State& state) {
  if (!UIReady()) return state.SkipWithError("Xvfb did not start");
  SysThread* th = RuntimeThreadStart();
  ZVSysWindowConfig config = {};
  config.x = 10;
  config.y = 10;
  config.width = kWidth;
  config.height = kHeight;
  for (auto _ : state) {
    i64 window = OpenReadyWindow(&config);
    if (window < 0) {
      state.SkipWithError("renderer set-up failed");
      break;
    }
    zv_syscall((u32)window, ZVSysOp_HandleClose, 0, 0, 0, 0, 0, 0);
  }
  RuntimeThreadEnd(th);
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
  bool ok = surface && Await(instance, wgpuInstanceRequestAdapter(instance, &options,
                                                                  adapterCallback)) &&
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
  if (!UIReady()) return state.SkipWithError("Xvfb did not start");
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

} // namespace

BENCHMARK_MAIN();
