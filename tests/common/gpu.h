// GPU test helpers: turning an owner thread until its window's renderer reaches a status, and
// reading back what a pipeline drew into an offscreen texture.
#pragma once

#include "objects/clock.h"
#include "objects/window.h"
#include "render/render.h"
#include "runloop.h"
#include "thread_current.h"
#include "timer.h"

#include <functional>
#include <initializer_list>
#include <vector>

using namespace zv;

// One turn of the calling (owner) thread: posted tasks, due timers, one poll of the futures.
inline void RendererPump(Renderer* renderer, u64 waitNs = 1000000) {
  SysThread* th = SysThreadCurrent();
  SysThreadRunLoopRunOnce(th, waitNs);
  SysThreadTimersFire(th);
  RendererEventPollCallback(renderer);
}

// Turns the owner thread until the status is one of wanted; the status reached (or the last seen
// when the deadline passes).
inline i32 AwaitRendererStatus(Renderer* renderer, std::initializer_list<i32> wanted,
                               u64 timeoutNs = 30000000000) {
  u64 deadline = SysTimeNow() + timeoutNs;
  for (;;) {
    i32 status = renderer->status.load();
    for (i32 w : wanted)
      if (status == w) return status;
    if (SysTimeNow() > deadline) return status;
    RendererPump(renderer);
  }
}

// Waits on one future by polling with a zero timeout (timed waits are not enabled on the
// renderer's instance), ticking the device meanwhile.
inline bool AwaitFuture(WGPUInstance instance, WGPUDevice device, WGPUFuture future,
                        u64 timeoutNs = 30000000000) {
  u64 deadline = SysTimeNow() + timeoutNs;
  WGPUFutureWaitInfo wait = {future};
  while (SysTimeNow() < deadline) {
    if (wgpuInstanceWaitAny(instance, 1, &wait, 0) == WGPUWaitStatus_Success && wait.completed)
      return true;
    if (device) wgpuDeviceTick(device);
  }
  return false;
}

// A BGRA8Unorm render target that can be copied out.
inline WGPUTexture OffscreenTarget(WGPUDevice device, u32 width, u32 height) {
  WGPUTextureDescriptor descriptor = {};
  descriptor.usage = WGPUTextureUsage_RenderAttachment | WGPUTextureUsage_CopySrc;
  descriptor.dimension = WGPUTextureDimension_2D;
  descriptor.size = {width, height, 1};
  descriptor.format = WGPUTextureFormat_BGRA8Unorm;
  return wgpuDeviceCreateTexture(device, &descriptor);
}

// Copies a BGRA8 texture out (rows padded to 256 bytes as copies require) and returns its pixels
// as tightly packed B, G, R, A bytes; empty when the read-back failed.
inline std::vector<u8> ReadBack(WGPUInstance instance, WGPUDevice device, WGPUQueue queue,
                                WGPUTexture texture, u32 width, u32 height) {
  u32 rowBytes = width * 4;
  u32 paddedRow = (rowBytes + 255) / 256 * 256;
  WGPUBufferDescriptor bufferDescriptor = {};
  bufferDescriptor.usage = WGPUBufferUsage_CopyDst | WGPUBufferUsage_MapRead;
  bufferDescriptor.size = (u64)paddedRow * height;
  WGPUBuffer buffer = wgpuDeviceCreateBuffer(device, &bufferDescriptor);
  WGPUCommandEncoder encoder = wgpuDeviceCreateCommandEncoder(device, nullptr);
  WGPUTexelCopyTextureInfo source = {};
  source.texture = texture;
  WGPUTexelCopyBufferInfo destination = {};
  destination.layout.bytesPerRow = paddedRow;
  destination.layout.rowsPerImage = height;
  destination.buffer = buffer;
  WGPUExtent3D size = {width, height, 1};
  wgpuCommandEncoderCopyTextureToBuffer(encoder, &source, &destination, &size);
  WGPUCommandBuffer commands = wgpuCommandEncoderFinish(encoder, nullptr);
  wgpuQueueSubmit(queue, 1, &commands);
  wgpuCommandBufferRelease(commands);
  wgpuCommandEncoderRelease(encoder);

  static WGPUMapAsyncStatus mapStatus;
  mapStatus = WGPUMapAsyncStatus_Error;
  WGPUBufferMapCallbackInfo mapped = {};
  mapped.callback = [](WGPUMapAsyncStatus status, WGPUStringView, void*, void*) {
    mapStatus = status;
  };
  WGPUFuture future = wgpuBufferMapAsync(buffer, WGPUMapMode_Read, 0, WGPU_WHOLE_MAP_SIZE, mapped);
  std::vector<u8> pixels;
  if (AwaitFuture(instance, device, future) && mapStatus == WGPUMapAsyncStatus_Success) {
    const u8* data = (const u8*)wgpuBufferGetConstMappedRange(buffer, 0, WGPU_WHOLE_MAP_SIZE);
    for (u32 y = 0; data && y < height; y++)
      pixels.insert(pixels.end(), data + (u64)y * paddedRow, data + (u64)y * paddedRow + rowBytes);
    wgpuBufferUnmap(buffer);
  }
  wgpuBufferRelease(buffer);
  return pixels;
}

// One pass into a fresh size x size target cleared to clear, with encode(pass, view) in between;
// the target's pixels as ReadBack gives them.
inline std::vector<u8>
DrawOffscreen(Renderer* r, u32 size, WGPUColor clear,
              const std::function<void(WGPURenderPassEncoder, WGPUTextureView)>& encode) {
  WGPUTexture target = OffscreenTarget(r->device, size, size);
  WGPUTextureView view = wgpuTextureCreateView(target, nullptr);
  WGPURenderPassColorAttachment attachment = {};
  attachment.view = view;
  attachment.loadOp = WGPULoadOp_Clear;
  attachment.storeOp = WGPUStoreOp_Store;
  attachment.clearValue = clear;
  WGPURenderPassDescriptor descriptor = {};
  descriptor.colorAttachmentCount = 1;
  descriptor.colorAttachments = &attachment;
  WGPUCommandEncoder encoder = wgpuDeviceCreateCommandEncoder(r->device, nullptr);
  WGPURenderPassEncoder pass = wgpuCommandEncoderBeginRenderPass(encoder, &descriptor);
  encode(pass, view);
  wgpuRenderPassEncoderEnd(pass);
  WGPUCommandBuffer commands = wgpuCommandEncoderFinish(encoder, nullptr);
  wgpuQueueSubmit(r->queue, 1, &commands);
  wgpuCommandBufferRelease(commands);
  wgpuRenderPassEncoderRelease(pass);
  wgpuCommandEncoderRelease(encoder);
  std::vector<u8> pixels = ReadBack(r->wgpu, r->device, r->queue, target, size, size);
  wgpuTextureViewRelease(view);
  wgpuTextureRelease(target);
  return pixels;
}

// A filled rectangle at full opacity, its texture coordinates spanning the whole texture.
inline ZVSysRenderNode ShapeNode(f32 x0, f32 y0, f32 x1, f32 y1, ZVArgb16 fill) {
  ZVSysRenderNode node = {};
  node.bounds[0] = x0;
  node.bounds[1] = y0;
  node.bounds[2] = x1;
  node.bounds[3] = y1;
  node.fill_argb = fill;
  node.opacity = 1;
  node.uv_max[0] = node.uv_max[1] = 1;
  return node;
}
