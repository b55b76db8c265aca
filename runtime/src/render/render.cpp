// The renderer's life: open and close with its window, the surface's size and configuration, and
// set-up: adapter, device, surface, pipelines, READY; again after a lost device.
//
// A set-up attempt counts its outstanding steps: the start, then each request until its callback
// has run. The last step to end completes the attempt. A restart asked for while an attempt runs
// waits for that attempt to end (status 3). Each request carries the generation it was issued
// with; a callback from an older one releases what it brought. After close, callbacks that still
// arrive (cancelled, inside the releases) release what they brought and change nothing.
#include "render/render.h"

#include "render/text_render_pipeline.h"

#include "rt_panic.h"
#include "thread_current.h"
#include "zv/err.h"
#include "zv/fmt.h"
#include "zv/mutex.h"
#include "zv/syscall.h"

#include <stdarg.h>
#include <string.h>

namespace zv {

namespace {

const char* AdapterTypeName(u32 type) {
  switch (type) {
  case WGPUAdapterType_DiscreteGPU:
    return "DiscreteGPU";
  case WGPUAdapterType_IntegratedGPU:
    return "IntegratedGPU";
  case WGPUAdapterType_CPU:
    return "CPU";
  default:
    return "unknown";
  }
}

const char* BackendName(u32 backend) {
  static const char* const names[] = {"?",     "Null",   "WebGPU", "D3D11",   "D3D12",
                                      "Metal", "Vulkan", "OpenGL", "OpenGLES"};
  return backend < sizeof names / sizeof names[0] ? names[backend] : "?";
}

const char* LostReasonName(u32 reason) {
  switch (reason) {
  case WGPUDeviceLostReason_Unknown:
    return "Unknown";
  case WGPUDeviceLostReason_Destroyed:
    return "Destroyed";
  case WGPUDeviceLostReason_CallbackCancelled:
    return "CallbackCancelled";
  case WGPUDeviceLostReason_FailedCreation:
    return "FailedCreation";
  default:
    return "?";
  }
}

const char* ErrorTypeName(u32 type) {
  switch (type) {
  case WGPUErrorType_Validation:
    return "Validation";
  case WGPUErrorType_OutOfMemory:
    return "OutOfMemory";
  case WGPUErrorType_Internal:
    return "Internal";
  case WGPUErrorType_Unknown:
    return "Unknown";
  default:
    return "?";
  }
}

// A request's failure message, or a stand-in when the library gave none.
WGPUStringView FailureMessage(WGPUStringView message) {
  static const char kNone[] = "(no error message)";
  return WGPUStringViewLength(message) ? message : WGPUStringView{kNone, sizeof kNone - 1};
}

void (*gSetupHookForTest)(Renderer* r);

bool IsClosed(Renderer* r) {
  return r->status.load() == RendererStatus_CLOSED;
}

// The attempt failed: back to OPEN, where the next size change tries again. A renderer closed
// meanwhile stays closed.
ZV_PRINTF(2, 3) void RenderSetupFailed(Renderer* r, const char* format, ...) {
  i32 expected = RendererStatus_SETTING_UP;
  if (!r->status.compare_exchange_strong(expected, RendererStatus_OPEN) &&
      expected == RendererStatus_SETUP_RESTART)
    r->status.store(RendererStatus_OPEN);
  // The library's messages can be long: the message is formatted whole, on the heap when it
  // outgrows the stack buffer.
  char shortMessage[256];
  char* message = shortMessage;
  va_list args, again;
  va_start(args, format);
  va_copy(again, args);
  i32 n = ZVVsnprintf(shortMessage, sizeof shortMessage, format, args);
  if (n >= (i32)sizeof shortMessage && n < I32_MAX) {
    char* block = (char*)ZVMemAlloc(r->ma, (u64)n + 1, 0);
    if (block) ZVVsnprintf(message = block, n + 1, format, again);
  }
  va_end(again);
  va_end(args);
  RTPrintf("[renderer] setup failed: %s\n", message);
  if (message != shortMessage) ZVMemFree(r->ma, message);
}

void RenderSetupInFlightTaskBegin(Renderer* r) {
  if (r->setupInFlightTasks < 0)
    RT_PANIC("Expect assertion failed: %s called after setupInFlightTasks reached 0 (%s)",
             "RenderSetupInFlightTaskBegin", "r->setupInFlightTasks >= 0");
  r->setupInFlightTasks++;
}

void RenderSetupComplete(Renderer* r);

void RenderSetupInFlightTaskEnd(Renderer* r) {
  if (r->setupInFlightTasks <= 0)
    RT_PANIC("Expect assertion failed: unbalanced call to %s (%s)", "RenderSetupInFlightTaskEnd",
             "r->setupInFlightTasks > 0");
  if (--r->setupInFlightTasks > 0) return;
  r->setupInFlightTasks = -1;
  RenderSetupComplete(r);
}

// Render lock held.
void ReleaseSurfaceLocked(Renderer* r) {
  if (!r->surface) return;
  if (r->surfaceConfigured) wgpuSurfaceUnconfigure(r->surface);
  wgpuSurfaceRelease(r->surface);
  r->surface = nullptr;
  r->surfaceConfigured = false;
}

// Render lock held, UI thread: the window's one surface, made when there is none. A second
// surface on the same window can fail, and each would be a leak.
void CreateSurfaceLocked(Renderer* r) {
  if (r->surface) return;
  r->surface = r->host.createSurface(r->host.context, r->wgpu);
  if (!r->surface)
    RT_PANIC("Expect assertion failed: %s != NULL",
             "r->host.createSurface(r->host.context, r->wgpu)");
}

typedef void (*RendererLockedStep)(Renderer* r);

struct LockedStepRun {
  RendererLockedStep step;
  ZVSemaphore done;
};

void LockedStepBlock(Renderer* r, u64 run) {
  LockedStepRun* s = (LockedStepRun*)run;
  {
    ZVMutexGuard lock(r->host.renderLock);
    if (!IsClosed(r)) s->step(r);
  }
  ZVSemaphoreSignal(&s->done, 1);
}

// Surfaces are made and configured on the UI thread, which owns the native window: the owner
// waits here for the step, holding no render lock. A renderer closed meanwhile is left alone.
void RunLockedOnUIThreadAndWait(Renderer* r, RendererLockedStep step) {
  LockedStepRun run = {step, {}};
  r->host.queueOnUIThread(r->host.context, LockedStepBlock, (u64)(uintptr_t)&run);
  ZVSemaphoreWait(&run.done);
}

void OnDeviceLost(const WGPUDevice* device, WGPUDeviceLostReason reason, WGPUStringView message,
                  void* renderer, void*) {
  Renderer* r = (Renderer*)renderer;
  if (!device || *device != r->device || !r->device) return;
  {
    // The UI thread configures the surface with the device under this lock. The surface's swap
    // chain belongs to the lost device: it cannot be configured for another, and the library
    // lets go of it cleanly only while that device is still held.
    ZVMutexGuard lock(r->host.renderLock);
    r->device = nullptr;
    ReleaseSurfaceLocked(r);
  }
  if (r->queue) wgpuQueueRelease(r->queue);
  r->queue = nullptr;
  // Before the device goes, so that a later device at the same address never finds them.
  TextSurfacesReleaseDevice(*device);
  wgpuDeviceRelease(*device);
  RTPrintf("wgpu device lost (0x%x %s \"%.*s\")\n", (u32)reason, LostReasonName(reason),
           WGPUStringViewLength(message), message.data);
  if (IsClosed(r)) return;
  RunLockedOnUIThreadAndWait(r, CreateSurfaceLocked);
  RenderSetupBegin(r);
}

void OnDeviceError(const WGPUDevice*, WGPUErrorType type, WGPUStringView message, void* renderer,
                   void*) {
  Renderer* r = (Renderer*)renderer;
  switch (r->status.load()) {
  case RendererStatus_READY:
    RTPrintf("error: shutting down renderer (in %s)\n", "OnDeviceError");
    r->status.store(RendererStatus_CLOSED);
    break;
  case RendererStatus_SETTING_UP:
    RenderSetupFailed(r, "wgpu device error 0x%08x %s: %.*s", (u32)type, ErrorTypeName(type),
                      WGPUStringViewLength(message), message.data);
    break;
  default:
    RTPrintf("error: wgpu device error 0x%08x %s: %.*s (in %s)\n", (u32)type, ErrorTypeName(type),
             WGPUStringViewLength(message), message.data, "OnDeviceError");
  }
}

void ConfigurePipelines(Renderer* r) {
  const char* failed = nullptr;
  i32 result = TestRenderPassConfigure(&r->testPass);
  if (result < 0) {
    failed = "TestRenderPassConfigure";
  } else if ((result = ShapesRenderPipelineConfigure(&r->shapesPipeline)) < 0) {
    failed = "ShapesRenderPipelineConfigure";
  } else if ((result = TextRenderPipelineConfigure(&r->textPipeline)) < 0) {
    failed = "TextRenderPipelineConfigure";
  }
  if (!failed) return;
  RTPrintf("error: %s: #%d (in %s)\n", failed, result, "SetupDeviceCallback");
  r->status.store(RendererStatus_CLOSED);
}

// The attempt failed with the surface configured for its device. The next attempt comes with
// a device of its own, which cannot take over this surface's swap chain, and the library lets go
// of it cleanly only while this device is still held: the surface goes now, and the next size
// change makes a new one.
void ReleaseFailedSetupSurface(Renderer* r) {
  ZVMutexGuard lock(r->host.renderLock);
  ReleaseSurfaceLocked(r);
}

void SetupDeviceCallback(WGPURequestDeviceStatus status, WGPUDevice device, WGPUStringView message,
                         void* renderer, void* generation) {
  Renderer* r = (Renderer*)renderer;
  if (IsClosed(r) || (u32)(uintptr_t)generation != r->setupGeneration) {
    if (device) wgpuDeviceRelease(device);
    if (!IsClosed(r)) RenderSetupInFlightTaskEnd(r);
    return;
  }
  if (status == WGPURequestDeviceStatus_Success) {
    if (r->queue) wgpuQueueRelease(r->queue);
    WGPUDevice previous = r->device;
    WGPULimits limits = {};
    u32 maxSide = wgpuDeviceGetLimits(device, &limits) == WGPUStatus_Success
                      ? limits.maxTextureDimension2D
                      : 0;
    {
      ZVMutexGuard lock(r->host.renderLock);
      r->device = device;
      r->maxSurfaceSide = maxSide;
    }
    if (previous) {
      TextSurfacesReleaseDevice(previous);
      wgpuDeviceRelease(previous);
    }
    r->queue = wgpuDeviceGetQueue(device);
    if (r->status.load() == RendererStatus_SETTING_UP)
      RunLockedOnUIThreadAndWait(r, RendererConfigureSurfaceLocked);
    if (gSetupHookForTest && r->status.load() == RendererStatus_SETTING_UP) gSetupHookForTest(r);
    if (r->status.load() == RendererStatus_SETTING_UP) ConfigurePipelines(r);
    if (r->status.load() == RendererStatus_OPEN) ReleaseFailedSetupSurface(r);
  } else {
    WGPUStringView m = FailureMessage(message);
    RenderSetupFailed(r, "wgpuAdapterRequestDevice %s: %.*s",
                      status == WGPURequestDeviceStatus_CallbackCancelled ? "canceled" : "error",
                      WGPUStringViewLength(m), m.data);
  }
  RenderSetupInFlightTaskEnd(r);
}

void PrintAdapter(WGPUAdapter adapter) {
  WGPUAdapterInfo info = {};
  if (wgpuAdapterGetInfo(adapter, &info) != WGPUStatus_Success) return;
  RTPrintf("[renderer] Using WGPU device \"%.*s\"/\"%.*s\" (0x%x/0x%x) arch=\"%.*s\" type=%s/%s "
           "descr=\"%.*s\"\n",
           WGPUStringViewLength(info.vendor), info.vendor.data, WGPUStringViewLength(info.device),
           info.device.data, info.vendorID, info.deviceID, WGPUStringViewLength(info.architecture),
           info.architecture.data, AdapterTypeName(info.adapterType), BackendName(info.backendType),
           WGPUStringViewLength(info.description), info.description.data);
  wgpuAdapterInfoFreeMembers(info);
}

void RequestDevice(Renderer* r) {
  // Guest threads write textures while the owner renders: the device must serialise itself.
  static const WGPUFeatureName kFeatures[] = {WGPUFeatureName_ImplicitDeviceSynchronization};
  WGPUDeviceDescriptor descriptor = {};
  descriptor.requiredFeatureCount = 1;
  descriptor.requiredFeatures = kFeatures;
  // Only while its future is waited on, which happens in the poll alone: a loss noticed inside a
  // wgpu call made while the text engine's lock is held (a glyph upload, say) must not run the
  // callback there, since the callback takes that lock to drop the device's atlas textures.
  descriptor.deviceLostCallbackInfo.mode = WGPUCallbackMode_WaitAnyOnly;
  descriptor.deviceLostCallbackInfo.callback = OnDeviceLost;
  descriptor.deviceLostCallbackInfo.userdata1 = r;
  descriptor.uncapturedErrorCallbackInfo.callback = OnDeviceError;
  descriptor.uncapturedErrorCallbackInfo.userdata1 = r;
  WGPURequestDeviceCallbackInfo callback = {};
  callback.callback = SetupDeviceCallback;
  callback.userdata1 = r;
  callback.userdata2 = (void*)(uintptr_t)r->setupGeneration;
  RendererAddFuture(r, wgpuAdapterRequestDevice(r->adapter, &descriptor, callback));
}

void RenderSetupAdapterCallback(WGPURequestAdapterStatus status, WGPUAdapter adapter,
                                WGPUStringView message, void* renderer, void* generation) {
  Renderer* r = (Renderer*)renderer;
  if (IsClosed(r) || (u32)(uintptr_t)generation != r->setupGeneration) {
    if (adapter) wgpuAdapterRelease(adapter);
    if (!IsClosed(r)) RenderSetupInFlightTaskEnd(r);
    return;
  }
  if (status == WGPURequestAdapterStatus_Success) {
    if (r->adapter) wgpuAdapterRelease(r->adapter);
    r->adapter = adapter;
    PrintAdapter(adapter);
    RenderSetupInFlightTaskBegin(r);
    r->setupGeneration++;
    RequestDevice(r);
  } else {
    WGPUStringView m = FailureMessage(message);
    RenderSetupFailed(r, "wgpuInstanceRequestAdapter %s: %.*s",
                      status == WGPURequestAdapterStatus_Unavailable ? "unavailable" : "error",
                      WGPUStringViewLength(m), m.data);
  }
  RenderSetupInFlightTaskEnd(r);
}

void RenderSetupAdapter(Renderer* r) {
  if (!r->surface) RT_PANIC("Expect assertion failed: %s != NULL", "r->surface");
  WGPURequestAdapterOptions options = {};
  options.backendType = WGPUBackendType_Vulkan;
  options.compatibleSurface = r->surface;
  WGPURequestAdapterCallbackInfo callback = {};
  callback.callback = RenderSetupAdapterCallback;
  callback.userdata1 = r;
  callback.userdata2 = (void*)(uintptr_t)r->setupGeneration;
  RendererAddFuture(r, wgpuInstanceRequestAdapter(r->wgpu, &options, callback));
}

// A guest whose own frame sync is on draws when signalled: the first signal comes now, unless a
// package is already waiting to be drawn or the window is showing.
void SignalFirstFrameIfWanted(Renderer* r) {
  if (r->firstFrameRequested || r->revealed || !r->host.guestVotes(r->host.context)) return;
  r->host.raiseFrameSignal(r->host.context);
}

// Render lock held: the surface does not have the size or the render flags it should.
bool SurfaceOutdatedLocked(const Renderer* r) {
  return !r->surfaceConfigured || r->configuredSize.width != r->surfaceSize.width ||
         r->configuredSize.height != r->surfaceSize.height ||
         r->configuredRenderFlags != r->host.renderFlags->load();
}

void RenderSetupComplete(Renderer* r) {
  ZVMutexGuard lock(r->host.renderLock);
  switch (r->status.load()) {
  case RendererStatus_SETUP_RESTART:
    RenderSetupBegin(r);
    break;
  case RendererStatus_SETTING_UP:
    r->status.store(RendererStatus_READY);
    // Sizes and render flags that came after set-up configured the surface were only stored, and
    // from READY on only later changes configure it.
    if (SurfaceOutdatedLocked(r)) RendererConfigureSurfaceLocked(r);
    r->clockOrigin = 0;
    r->spare = 0;
    if (r->firstFrameRequested && r->frameRequested.load())
      PerformFirstRenderOnApproriateThread(r);
    else
      SignalFirstFrameIfWanted(r);
    break;
  default:
    break;
  }
}

void RenderSetupTask(Renderer* r, u64) {
  if (!IsClosed(r)) RenderSetupBegin(r);
}

// UI thread, render lock held, status just moved from OPEN to SETTING_UP. The UI thread holds the
// window meanwhile (its native list does).
void RenderScheduleSetup(Renderer* r) {
  CreateSurfaceLocked(r);
  if (r->host.owner == SysThreadCurrent()) {
    RenderSetupBegin(r);
    return;
  }
  if (!r->host.postToOwner(r->host.context, RenderSetupTask))
    RTPrintf("error: failed to post task (in %s)\n", "RenderScheduleSetup");
}

// The window's render flags choose the present mode; a surface that lacks it gets Fifo, which
// every surface has.
WGPUPresentMode ChoosePresentMode(Renderer* r, u8 renderFlags) {
  WGPUPresentMode wanted = (renderFlags & ZVSysWindowRenderFlag_IMMEDIATE)
                               ? WGPUPresentMode_Immediate
                               : WGPUPresentMode_Mailbox;
  WGPUSurfaceCapabilities capabilities = {};
  if (wgpuSurfaceGetCapabilities(r->surface, r->adapter, &capabilities) != WGPUStatus_Success)
    return WGPUPresentMode_Fifo;
  WGPUPresentMode chosen = WGPUPresentMode_Fifo;
  for (size_t i = 0; i < capabilities.presentModeCount; i++)
    if (capabilities.presentModes[i] == wanted) chosen = wanted;
  wgpuSurfaceCapabilitiesFreeMembers(capabilities);
  return chosen;
}

void ReconfigureSurfaceBlock(Renderer* r, u64) {
  ZVMutexGuard lock(r->host.renderLock);
  if (r->status.load() == RendererStatus_READY) RendererConfigureSurfaceLocked(r);
}

// A window wider or taller than the device's largest texture is drawn at that largest size,
// which the presenter scales to the window: configuring the surface any larger fails and loses
// the renderer.
RendererSurfaceSize FitToDeviceLocked(const Renderer* r, RendererSurfaceSize size) {
  u32 side = r->maxSurfaceSide;
  if (side == 0) return size;
  return {size.width > side ? side : size.width, size.height > side ? side : size.height};
}

} // namespace

void RenderSetupBegin(Renderer* r) {
  if (r->setupInFlightTasks > 0) {
    r->status.store(RendererStatus_SETUP_RESTART);
    return;
  }
  r->setupInFlightTasks = 2; // this step and the adapter request
  r->status.store(RendererStatus_SETTING_UP);
  r->setupGeneration++;
  RenderSetupAdapter(r);
  RenderSetupInFlightTaskEnd(r);
}

const char* RendererStatusStr(i32 status) {
  switch (status) {
  case RendererStatus_CLOSED:
    return "CLOSED";
  case RendererStatus_OPEN:
    return "OPEN";
  case RendererStatus_READY:
    return "READY";
  default:
    return "?";
  }
}

i32 RendererOpen(Renderer* renderer, const ZVMemAllocator* ma, const RendererHost* host) {
  memset((void*)renderer, 0, sizeof *renderer);
  renderer->host = *host;
  renderer->ma = ma;
  renderer->testPass.head.renderer = renderer;
  TextRenderPipelineOpen(&renderer->textPipeline, renderer);
  ShapesRenderPipelineOpen(&renderer->shapesPipeline, renderer);
  renderer->wgpu = wgpuCreateInstance(nullptr);
  if (!renderer->wgpu) return ZVSysErr_NO_MEM;
  renderer->status.store(RendererStatus_OPEN);
  return 0;
}

void RendererClose(Renderer* r) {
  r->status.store(RendererStatus_CLOSED);
  RendererEventPollSuspend(r);
  r->pollingActive = false;
  WGPUDevice device;
  {
    // The surface goes before the native window: presenting to a destroyed window loses the
    // device. The UI thread uses the surface only under this lock.
    ZVMutexGuard lock(r->host.renderLock);
    RenderPipelineSetWGPUPipeline(&r->testPass.head, nullptr);
    ShapesRenderPipelineClose(&r->shapesPipeline);
    TextRenderPipelineClose(&r->textPipeline);
    ReleaseSurfaceLocked(r);
    device = r->device;
    r->device = nullptr;
  }
  if (r->queue) wgpuQueueRelease(r->queue);
  r->queue = nullptr;
  if (device) {
    TextSurfacesReleaseDevice(device);
    wgpuDeviceRelease(device);
  }
  if (r->adapter) wgpuAdapterRelease(r->adapter);
  r->adapter = nullptr;
  // Outstanding callbacks run inside this release, cancelled; they see CLOSED.
  if (r->wgpu) wgpuInstanceRelease(r->wgpu);
  r->wgpu = nullptr;
  ZVMemFree(r->ma, r->futures.items);
  r->futures = {};
  ZVAnyArrayFree(&r->clipStack, sizeof(ClipStackEntry), r->ma);
}

void RendererSetSurfaceSize(Renderer* r, u32 width, u32 height) {
  if (IsClosed(r)) return;
  ZVMutexGuard lock(r->host.renderLock);
  RendererSurfaceSize size = FitToDeviceLocked(r, {width < 1 ? 1 : width, height < 1 ? 1 : height});
  if (size.width == r->surfaceSize.width && size.height == r->surfaceSize.height) return;
  r->surfaceSize = size;
  i32 status = r->status.load();
  if (status == RendererStatus_READY) {
    RendererConfigureSurfaceLocked(r);
  } else if (status == RendererStatus_OPEN &&
             r->status.compare_exchange_strong(status, RendererStatus_SETTING_UP)) {
    RenderScheduleSetup(r);
  }
}

void RendererConfigureSurfaceLocked(Renderer* r) {
  if (!ZVMutexIsLocked(r->host.renderLock))
    RT_PANIC("Expect assertion failed: %s", "ZVMutexIsLocked(&r->window->mutex)");
  if (!r->device || !r->surface) return;
  r->surfaceSize = FitToDeviceLocked(r, r->surfaceSize);
  WGPUSurfaceConfiguration config = {};
  config.device = r->device;
  config.format = WGPUTextureFormat_BGRA8Unorm;
  config.width = r->surfaceSize.width;
  config.height = r->surfaceSize.height;
  config.alphaMode = WGPUCompositeAlphaMode_Opaque;
  u8 renderFlags = r->host.renderFlags->load();
  config.presentMode = ChoosePresentMode(r, renderFlags);
  wgpuSurfaceConfigure(r->surface, &config);
  r->surfaceConfigured = true;
  r->configuredSize = r->surfaceSize;
  r->configuredRenderFlags = renderFlags;
  r->presentMode = config.presentMode;
  r->surfaceConfigures++;
  ShapesRenderPipelineOnSurfaceChangeLocked(&r->shapesPipeline);
}

void RendererReconfigureSurface(Renderer* r) {
  r->host.queueOnUIThread(r->host.context, ReconfigureSurfaceBlock, 0);
}

void RenderPipelineSetWGPUPipeline(RenderPipeline* head, WGPURenderPipeline pipeline) {
  if (head->pipeline) wgpuRenderPipelineRelease(head->pipeline);
  head->pipeline = pipeline;
}

void RendererSetSetupHookForTest(void (*hook)(Renderer* renderer)) {
  gSetupHookForTest = hook;
}

} // namespace zv
