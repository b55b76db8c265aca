// Drawing a frame: the package written last, cleared to the window's background, its commands
// run through the pipelines with clips and textures, submitted and presented; and the first
// frame, drawn as soon as both a package and a READY renderer exist.
//
// At most one frame is in flight per window: a submission sets workInFlight and the queue's
// work-done callback, run by a later poll of the futures, clears it.
#include "render/render.h"

#include "monotonic_clock.h"
#include "render/render_package.h"
#include "render/text_render_pipeline.h"
#include "rt_panic.h"
#include "thread_current.h"
#include "zv/mutex.h"
#include "zv/syscall.h"

#include <math.h>

namespace zv {

// The frame being encoded: its target, and the pass its commands go to with the state set on it.
struct FramePass {
  Renderer* r;
  RendererPackageBuffers* buffers;
  WGPUTextureView view;
  WGPUCommandEncoder encoder;
  WGPURenderPassEncoder pass;
  WGPUBindGroup textureGroup; // group 1, what the shapes sample
  ScissorRect scissor;
  f32 width, height; // the surface
};

namespace {

// A package's commands that break its own arrays stop the runtime, named after the command walk.
#define APPLY_PANIC(...) RTPanic(__FILE__, __LINE__, "ApplyRenderPipelines", __VA_ARGS__)

constexpr u64 kClockWrapNs = 3600000000000; // the shaders' time restarts every hour

// Elapsed time since the clock's origin, in seconds, below an hour (an hour exactly stays one).
void UpdateClock(Renderer* r, u64 frameTime) {
  if (r->clockOrigin == 0) r->clockOrigin = frameTime;
  u64 elapsed = frameTime - r->clockOrigin;
  if (elapsed > kClockWrapNs) elapsed %= kClockWrapNs;
  r->time = (f32)((double)elapsed / 1e9);
}

void QueueOnSubmittedWorkDone(WGPUQueueWorkDoneStatus, WGPUStringView, void* renderer, void*) {
  ((Renderer*)renderer)->workInFlight = false;
}

// Halves away from zero; the value is never negative here.
u32 RoundEdge(f32 v) {
  return v > 0 ? (u32)(v + 0.5f) : 0;
}

// The edges are rounded, not the width and height: rounding those separately can reach past the
// surface (x0 0.5 and x1 200 would give x 1, width 200 on 200 pixels), which the GPU refuses.
ScissorRect ScissorOf(const ClipStackEntry& clip) {
  u32 x0 = RoundEdge(clip.x0), y0 = RoundEdge(clip.y0);
  u32 x1 = RoundEdge(clip.x1), y1 = RoundEdge(clip.y1);
  return {x0, y0, x1 > x0 ? x1 - x0 : 0, y1 > y0 ? y1 - y0 : 0};
}

void SetScissor(FramePass* f, const ScissorRect& s) {
  f->scissor = s;
  wgpuRenderPassEncoderSetScissorRect(f->pass, s.x, s.y, s.width, s.height);
}

void BindTexture(FramePass* f, WGPUBindGroup group) {
  f->textureGroup = group;
  wgpuRenderPassEncoderSetBindGroup(f->pass, 1, group, 0, nullptr);
}

// A pass over the frame's target: the first clears it to the background, later ones keep what
// the submitted ones drew.
void BeginPass(FramePass* f, WGPULoadOp load) {
  const f32* bg = f->r->host.background;
  WGPURenderPassColorAttachment color = {};
  color.view = f->view;
  color.loadOp = load;
  color.storeOp = WGPUStoreOp_Store;
  // The surface is opaque: its alpha is never shown.
  color.clearValue = {bg[0] * bg[3], bg[1] * bg[3], bg[2] * bg[3], 0.0};
  WGPURenderPassDescriptor descriptor = {};
  descriptor.colorAttachmentCount = 1;
  descriptor.colorAttachments = &color;
  f->encoder = wgpuDeviceCreateCommandEncoder(f->r->device, nullptr);
  f->pass = wgpuCommandEncoderBeginRenderPass(f->encoder, &descriptor);
}

void EndPassAndSubmit(FramePass* f) {
  wgpuRenderPassEncoderEnd(f->pass);
  wgpuRenderPassEncoderRelease(f->pass);
  WGPUCommandBuffer commands = wgpuCommandEncoderFinish(f->encoder, nullptr);
  wgpuQueueSubmit(f->r->queue, 1, &commands);
  wgpuCommandBufferRelease(commands);
  wgpuCommandEncoderRelease(f->encoder);
  f->pass = nullptr;
  f->encoder = nullptr;
}

void SetWholeSurfaceScissor(FramePass* f) {
  const RendererSurfaceSize& size = f->r->surfaceSize;
  SetScissor(f, {0, 0, size.width, size.height});
}

ClipStackEntry* ClipStack(Renderer* r) {
  return (ClipStackEntry*)r->clipStack.ptr;
}

// The clip clamped to the surface and to the clip it nests in. The stack was reserved for every
// clip of the package before the pass, so the push cannot fail.
void PushClip(FramePass* f, const ZVSysRenderClip& clip) {
  ClipStackEntry e;
  e.x0 = fmaxf(fminf(clip.x0, f->width), 0);
  e.y0 = fmaxf(fminf(clip.y0, f->height), 0);
  e.x1 = fmaxf(fminf(clip.x1, f->width), e.x0);
  e.y1 = fmaxf(fminf(clip.y1, f->height), e.y0);
  ZVAnyArray* stack = &f->r->clipStack;
  if (stack->len) {
    const ClipStackEntry& top = ClipStack(f->r)[stack->len - 1];
    e.x0 = fmaxf(e.x0, top.x0);
    e.y0 = fmaxf(e.y0, top.y0);
    e.x1 = fminf(e.x1, top.x1);
    e.y1 = fminf(e.y1, top.y1);
  }
  ClipStack(f->r)[stack->len++] = e;
  SetScissor(f, ScissorOf(e));
}

void PopClip(FramePass* f) {
  ZVAnyArray* stack = &f->r->clipStack;
  if (stack->len == 0) APPLY_PANIC("Expect assertion failed: empty (%s)", "array__->len > 0");
  stack->len--;
  if (stack->len)
    SetScissor(f, ScissorOf(ClipStack(f->r)[stack->len - 1]));
  else
    SetWholeSurfaceScissor(f);
}

void ApplyRenderPipelines(FramePass* f) {
  RendererPackageBuffers* b = f->buffers;
  const ZVSysRenderCommand* commands = (const ZVSysRenderCommand*)b->commandArray.ptr;
  const ZVSysRenderClip* clips = (const ZVSysRenderClip*)b->clipArray.ptr;
  u64 shapes = 0, texts = 0, clipsCursor = 0, texturesCursor = 0;
  for (u64 i = 0; i < b->commandArray.len; i++) {
    u64 value = commands[i].value;
    switch (commands[i].kind) {
    case ZVSysRenderCommand_DRAW_SHAPES:
      ShapesRenderPipelineEncode(&f->r->shapesPipeline, b, f->view, f->pass, shapes,
                                 shapes + value);
      shapes += value;
      break;
    case ZVSysRenderCommand_DRAW_TEXTS:
      TextRenderPipelineEncode(&f->r->textPipeline, b, f->view, f->pass, texts, texts + value);
      texts += value;
      break;
    case ZVSysRenderCommand_PUSH_CLIP:
      if (clipsCursor >= b->clipArray.len)
        APPLY_PANIC("Expect assertion failed: %s", "clipsCursor < buffers->clipArray.len");
      PushClip(f, clips[clipsCursor++]);
      break;
    case ZVSysRenderCommand_POP_CLIP:
      PopClip(f);
      break;
    case ZVSysRenderCommand_BIND_TEXTURE:
      if (texturesCursor >= b->textureArray.len)
        APPLY_PANIC("Expect assertion failed: %s", "texturesCursor < buffers->textureArray.len");
      BindTexture(f, f->r->host.textureBindGroup(
                         ((const void**)b->textureArray.ptr)[texturesCursor++], f->r));
      break;
    default: // kinds this runtime does not know are kept and skipped
      break;
    }
  }
  f->r->clipStack.len = 0;
}

// The target of the frame: the surface's current texture, or a test's own target.
i32 AcquireTarget(Renderer* r, WGPUTexture* texture) {
  if (r->testRenderTarget) {
    *texture = r->testRenderTarget;
    return RenderResult_OK;
  }
  WGPUSurfaceTexture current = {};
  wgpuSurfaceGetCurrentTexture(r->surface, &current);
  if (!current.texture) {
    RTPrintf("error: failed to acquire surface texture (in %s)\n", "RendererRenderLocked");
    return RenderResult_SURFACE_ERROR;
  }
  if (current.status == WGPUSurfaceGetCurrentTextureStatus_SuccessSuboptimal) {
    wgpuTextureRelease(current.texture);
    return RenderResult_CANCELED;
  }
  *texture = current.texture;
  return RenderResult_OK;
}

void EncodeAndSubmit(Renderer* r, RendererPackageBuffers* buffers, WGPUTexture texture) {
  FramePass f = {};
  f.r = r;
  f.buffers = buffers;
  f.view = wgpuTextureCreateView(texture, nullptr);
  f.width = (f32)r->surfaceSize.width;
  f.height = (f32)r->surfaceSize.height;
  BeginPass(&f, WGPULoadOp_Clear);
  ShapesRenderPipelinePrepare(&r->shapesPipeline, buffers);
  BindTexture(&f, r->shapesPipeline.defaultTextureBindGroup);
  SetWholeSurfaceScissor(&f);
  r->frame = &f;
  ApplyRenderPipelines(&f);
  r->frame = nullptr;
  EndPassAndSubmit(&f);
  TextRenderPipelineFrameSubmitted(&r->textPipeline);
  r->workInFlight = true;
  WGPUQueueWorkDoneCallbackInfo done = {};
  done.callback = QueueOnSubmittedWorkDone;
  done.userdata1 = r;
  RendererAddFuture(r, wgpuQueueOnSubmittedWorkDone(r->queue, done));
  wgpuTextureViewRelease(f.view);
}

void ReportFirstFrame(i32 result) {
  if (result == RenderResult_OK) return;
  RTPrintf("error: failed to render first frame: %s (in %s)\n", RenderResultName(result),
           "RendererRenderFirstFrameLocked");
}

void RendererRenderFirstFrameTask(Renderer* r, u64) {
  i32 result;
  {
    ZVMutexGuard lock(r->host.renderLock);
    u64 now = SysClockMonotonic();
    result = RendererRenderLocked(r, now, now);
  }
  ReportFirstFrame(result);
}

} // namespace

WGPURenderPassEncoder RendererSubmitFrameSoFarLocked(Renderer* r) {
  FramePass* f = r->frame;
  if (!f) return nullptr;
  EndPassAndSubmit(f);
  BeginPass(f, WGPULoadOp_Load);
  BindTexture(f, f->textureGroup);
  SetScissor(f, f->scissor);
  return f->pass;
}

ScissorRect RendererFrameScissorLocked(const Renderer* r) {
  if (r->frame) return r->frame->scissor;
  return {0, 0, r->surfaceSize.width, r->surfaceSize.height};
}

i32 RendererRenderLocked(Renderer* r, u64, u64 frameTime) {
  if (r->status.load() != RendererStatus_READY) return RenderResult_NOT_READY;
  bool requested = r->frameRequested.load();
  if (!requested && !r->redrawRequested) return RenderResult_NO_FRAME_REQUESTED;
  if (r->workInFlight) return RenderResult_WAITING_ON_WORKQ;
  if (!(r->surfaceSize.width > 0 && r->surfaceSize.height > 0))
    RT_PANIC("Expect assertion failed: %s", "r->surfaceSize.x > 0 && r->surfaceSize.y > 0");
  RendererHost* host = &r->host;
  // A new package is drawn after the swap; a redraw draws the last one again.
  RendererPackageBuffers* next = requested ? *host->writeBuffer : *host->renderBuffer;
  // Every push of the package must find room, or a later pop would take the wrong clip. Without
  // it the frame is skipped and stays requested.
  if (!ZVAnyArrayReserve(&r->clipStack, sizeof(ClipStackEntry), r->ma, next->clipArray.len))
    return RenderResult_CANCELED;
  UpdateClock(r, frameTime);
  WGPUTexture texture = nullptr;
  if (i32 result = AcquireTarget(r, &texture)) return result;

  // The runtime wanted frames until this one; the driver hears when that was the last vote.
  host->vote(host->context, false);
  r->redrawRequested = false;
  if (requested) {
    r->frameRequested.store(0);
    *host->writeBuffer = *host->renderBuffer;
    *host->renderBuffer = next;
  }
  EncodeAndSubmit(r, *host->renderBuffer, texture);
  if (!r->testRenderTarget) {
    wgpuTextureRelease(texture);
    wgpuSurfacePresent(r->surface);
  }
  r->framesPresented.fetch_add(1);
  if (!r->revealed) {
    r->revealed = true;
    host->reveal(host->context);
  }
  return RenderResult_OK;
}

const char* RenderResultName(i32 result) {
  switch (result) {
  case RenderResult_OK:
    return "";
  case RenderResult_NO_FRAME_REQUESTED:
    return "NO_FRAME_REQUESTED";
  case RenderResult_NOT_READY:
    return "NOT_READY";
  case RenderResult_WAITING_ON_WORKQ:
    return "WAITING_ON_WORKQ";
  case RenderResult_SURFACE_ERROR:
    return "SURFACE_ERROR";
  case RenderResult_CANCELED:
    return "CANCELED";
  default:
    return "?";
  }
}

void PerformFirstRenderOnApproriateThread(Renderer* r) {
  if (r->status.load() != RendererStatus_READY)
    RT_PANIC("Expect assertion failed: %s", "RendererStatusGet(r) == RendererStatus_READY");
  if (!r->frameRequested.load())
    RT_PANIC("Expect assertion failed: %s", "RendererHasRequestedFrame(r)");
  if (r->host.owner == SysThreadCurrent()) {
    u64 now = SysClockMonotonic();
    ReportFirstFrame(RendererRenderLocked(r, now, now));
    return;
  }
  if (!r->host.postToOwner(r->host.context, RendererRenderFirstFrameTask))
    RTPrintf("error: failed to post task (in %s)\n", "PerformFirstRenderOnApproriateThread");
}

void RendererScheduleFirstFrameIfNeeded(Renderer* r) {
  if (r->frameRequested.exchange(1) == 0) {
    r->framesRequested.fetch_add(1);
    if (!r->host.context) RT_PANIC("Expect assertion failed: %s != NULL", "window");
    r->host.vote(r->host.context, true);
  }
  if (r->firstFrameRequested) return;
  r->firstFrameRequested = true;
  if (r->status.load() == RendererStatus_READY) PerformFirstRenderOnApproriateThread(r);
}

void RendererRequestRedraw(Renderer* r) {
  ZVMutexGuard lock(r->host.renderLock);
  if (r->status.load() == RendererStatus_CLOSED || r->framesPresented.load() == 0) return;
  r->redrawRequested = true;
  r->host.vote(r->host.context, true);
}

} // namespace zv
