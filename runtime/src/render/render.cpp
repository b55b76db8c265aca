// The renderer's life beside its window: opened and closed with it, told the drawable's size by
// the UI thread, and asked to reconfigure the surface when the render flags change.
#include "render/render.h"

#include "objects/window.h"

const char* RendererStatusStr(i32 status) {
  switch (status) {
  case RendererStatus_CLOSED: return "CLOSED";
  case RendererStatus_OPEN: return "OPEN";
  case RendererStatus_READY: return "READY";
  default: return "?";
  }
}

i32 RendererOpen(Renderer* renderer, const ZVMemAllocator* ma, SysWindow* window) {
  renderer->window = window;
  renderer->ma = ma;
  renderer->surfaceSize = {};
  renderer->surfaceReconfigures = 0;
  window->renderLock = {};
  renderer->status.store(RendererStatus_OPEN);
  return 0;
}

void RendererClose(Renderer* renderer) { renderer->status.store(RendererStatus_CLOSED); }

void RendererSetSurfaceSize(Renderer* renderer, u32 width, u32 height) {
  if (renderer->status.load() == RendererStatus_CLOSED) return;
  ZVMutexGuard lock(&renderer->window->renderLock);
  renderer->surfaceSize = {width < 1 ? 1 : width, height < 1 ? 1 : height};
}

static void ReconfigureSurfaceBlock(SysWindow* window, u64, u64) {
  ZVMutexGuard lock(&window->renderLock);
  window->renderer.surfaceReconfigures++;
}

void RendererReconfigureSurface(SysWindow* window) {
  SysWindowPerformOnUIThread(window, ReconfigureSurfaceBlock, 0, 0);
}

void RendererScheduleFirstFrameIfNeeded(Renderer* renderer) { (void)renderer; }
