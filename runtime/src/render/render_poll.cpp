// The renderer's outstanding GPU futures and their polling, on the owner thread. Every callback
// is registered to run only inside a wait, and the waits here never block: a thread timer polls
// about 15 times a second while anything is outstanding or a frame is requested.
#include "render/render.h"

#include "monotonic_clock.h"
#include "rt_panic.h"
#include "runloop.h"
#include "thread_current.h"
#include "timer.h"

#include <string.h>

namespace zv {

namespace {

constexpr u64 kPollDelayNs = 66666000;
constexpr u64 kPollSecondValueNs = 16666500;
// Futures are waited on in chunks copied to the stack: a callback that adds a future may move
// the list while the library still writes completion flags into the array it was given.
constexpr u32 kWaitChunk = 16;
// How long an await turns the caller's run loop between looks at the status.
constexpr u64 kAwaitTurnNs = 100000;

void RendererEventPollSchedule(Renderer* r);

void TimerCallback(SysThread*, void* renderer) {
  Renderer* r = (Renderer*)renderer;
  r->pollTimer.timerId = 0;
  if (!r->pollTimer.running) return;
  RendererEventPollCallback(r);
  if (r->pollTimer.running) RendererEventPollSchedule(r);
}

void RendererEventPollSchedule(Renderer* r) {
  SysThread* th = r->host.owner;
  u64 deadline = SysTimeNow() + kPollDelayNs;
  if (r->pollTimer.timerId &&
      SysThreadTimerUpdate(th, r->pollTimer.timerId, deadline, kPollSecondValueNs) == 0)
    return;
  r->pollTimer.timerId = SysThreadTimerStart(th, deadline, kPollSecondValueNs, TimerCallback, r);
  if (r->pollTimer.timerId) return;
  RTPrintf("error: SysThreadTimerStart failed for renderer event polling (in %s)\n",
           "RendererEventPollSchedule");
  r->pollTimer.running = false;
  r->pollingActive = false;
}

void RendererEventPollResume(Renderer* r) {
  if (r->pollTimer.running) return;
  r->pollTimer.running = true;
  RendererEventPollSchedule(r);
}

// Waits on the listed futures without blocking and marks those that completed. False when the
// library reports an error.
bool WaitOnFutures(Renderer* r) {
  u32 count = r->futures.count;
  for (u32 base = 0; base < count; base += kWaitChunk) {
    WGPUFutureWaitInfo chunk[kWaitChunk];
    u32 n = count - base < kWaitChunk ? count - base : kWaitChunk;
    memcpy(chunk, r->futures.items + base, n * sizeof chunk[0]);
    if (wgpuInstanceWaitAny(r->wgpu, n, chunk, 0) == WGPUWaitStatus_Error) return false;
    for (u32 i = 0; i < n; i++)
      if (chunk[i].completed) r->futures.items[base + i].completed = 1;
  }
  return true;
}

void RemoveCompleted(RendererFutures* futures) {
  u32 kept = 0;
  for (u32 i = 0; i < futures->count; i++)
    if (!futures->items[i].completed) futures->items[kept++] = futures->items[i];
  futures->count = kept;
}

// A lost device's callback runs only while its future is waited on; it is watched at every poll
// but never counted as outstanding work.
void WaitOnDeviceLoss(Renderer* r) {
  if (!r->device) return;
  WGPUFutureWaitInfo lost = {wgpuDeviceGetLostFuture(r->device)};
  wgpuInstanceWaitAny(r->wgpu, 1, &lost, 0);
}

// Dawn hands back an object that failed as a valid-looking handle and reports the failure as a
// device error; these scopes catch it instead, innermost first when popped.
constexpr WGPUErrorFilter kCapturedErrors[] = {
    WGPUErrorFilter_Validation, WGPUErrorFilter_OutOfMemory, WGPUErrorFilter_Internal};

struct ScopeResult {
  bool popped;
  bool failed;
};

void ScopePopped(WGPUPopErrorScopeStatus, WGPUErrorType type, WGPUStringView, void* result, void*) {
  ScopeResult* s = (ScopeResult*)result;
  s->popped = true;
  s->failed = type != WGPUErrorType_NoError;
}

// True when the innermost scope caught an error. The library completes a pop at once; the wait
// runs its callback, which must not outlive the result it writes to.
bool PopErrorScope(Renderer* r) {
  ScopeResult result = {};
  WGPUPopErrorScopeCallbackInfo callback = {};
  callback.mode = WGPUCallbackMode_WaitAnyOnly;
  callback.callback = ScopePopped;
  callback.userdata1 = &result;
  WGPUFutureWaitInfo wait = {wgpuDevicePopErrorScope(r->device, callback)};
  while (!result.popped) {
    wgpuInstanceWaitAny(r->wgpu, 1, &wait, 0);
    if (!result.popped) wgpuDeviceTick(r->device);
  }
  return result.failed;
}

} // namespace

void RendererBeginErrorCapture(Renderer* r) {
  for (WGPUErrorFilter filter : kCapturedErrors)
    wgpuDevicePushErrorScope(r->device, filter);
}

WGPURenderPipeline RendererEndErrorCapture(Renderer* r, WGPURenderPipeline pipeline) {
  bool failed = false;
  for (u32 i = 0; i < sizeof kCapturedErrors / sizeof kCapturedErrors[0]; i++)
    failed |= PopErrorScope(r);
  if (!failed) return pipeline;
  if (pipeline) wgpuRenderPipelineRelease(pipeline);
  return nullptr;
}

void RendererAddFuture(Renderer* r, WGPUFuture future) {
  RendererFutures* futures = &r->futures;
  if (futures->count == futures->capacity) {
    void* items = futures->items;
    u64 capacity = futures->capacity;
    if (!ZVMemResize(r->ma, sizeof(WGPUFutureWaitInfo), &items, &capacity,
                     capacity ? capacity * 2 : 2, 0))
      RT_PANIC("Our of memory");
    futures->items = (WGPUFutureWaitInfo*)items;
    futures->capacity = (u32)capacity;
  }
  futures->items[futures->count++] = {future, 0};
  if (futures->count == 1 && !r->pollingActive) {
    r->pollingActive = true;
    RendererEventPollResume(r);
  }
}

void RendererEventPollCallback(Renderer* r) {
  if (!r->wgpu) return;
  if (r->futures.count) {
    if (WaitOnFutures(r))
      RemoveCompleted(&r->futures);
    else
      RTPrintf("error: wgpuInstanceWaitAny failed (in %s)\n", "RendererEventPollCallback");
  }
  WaitOnDeviceLoss(r);
  if (r->device) wgpuDeviceTick(r->device);
  if (r->futures.count == 0 && !r->frameRequested.load() && r->pollingActive) {
    r->pollingActive = false;
    RendererEventPollSuspend(r);
  }
}

i32 RendererAwaitDevice(Renderer* r) {
  SysThread* th = SysThreadCurrent();
  for (;;) {
    i32 status = r->status.load();
    if (status != RendererStatus_SETTING_UP && status != RendererStatus_SETUP_RESTART)
      return status;
    // The futures' callbacks belong to the owner: another thread leaves them to the owner's
    // timer and only watches the status.
    if (th == r->host.owner) RendererEventPollCallback(r);
    if (SysThreadRunLoopRunOnce(th, kAwaitTurnNs) == SysRunLoopResult_STOPPED) {
      // The thread is told to exit: its event poll must still see that.
      SysThreadStopRunLoop(th);
      return r->status.load();
    }
  }
}

void RendererEventPollSuspend(Renderer* r) {
  r->pollTimer.running = false;
  if (r->pollTimer.timerId) SysThreadTimerCancel(r->host.owner, r->pollTimer.timerId);
  r->pollTimer.timerId = 0;
}

} // namespace zv
