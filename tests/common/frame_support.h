// Frames drawn by hand on the owner thread of a READY renderer: render packages as tests build
// them, and drawing one now, its GPU work awaited.
#pragma once

#include "application_support.h"

#include "gpu.h"
#include "objects/clock.h"
#include "render/render.h"

#include <vector>

using namespace zv;

struct Package {
  ZVArgb16 background = 0;
  std::vector<ZVSysRenderNode> shapes;
  std::vector<ZVSysRenderTextItem> texts;
  std::vector<ZVSysRenderCommand> commands;
  std::vector<ZVSysRenderClip> clips;

  i64 Write(u32 handle) const {
    ZVSysRendererPackage p = {};
    p.bgColor = background;
    p.shapes = (u64)(uintptr_t)shapes.data();
    p.shapesCount = (u32)shapes.size();
    p.shapesElemSize = sizeof(ZVSysRenderNode);
    p.texts = (u64)(uintptr_t)texts.data();
    p.textsCount = (u32)texts.size();
    p.textsElemSize = sizeof(ZVSysRenderTextItem);
    p.commands = (u64)(uintptr_t)commands.data();
    p.commandsCount = (u32)commands.size();
    p.commandsElemSize = sizeof(ZVSysRenderCommand);
    p.clips = (u64)(uintptr_t)clips.data();
    p.clipsCount = (u32)clips.size();
    p.clipsElemSize = sizeof(ZVSysRenderClip);
    return Call(handle, ZVSysOp_WindowRendererPackageWrite, (u64)(uintptr_t)&p, sizeof p);
  }
};

inline Renderer* ReadyRendererOf(SysWindow* window) {
  Renderer* r = &window->renderer;
  CHILD_CHECK(AwaitRendererStatus(r, {RendererStatus_READY}) == RendererStatus_READY);
  return r;
}

inline i32 RenderNow(Renderer* r, u64 frameTime = 0) {
  ZVMutexGuard lock(r->host.renderLock);
  u64 now = SysClockMonotonic();
  return RendererRenderLocked(r, now, frameTime ? frameTime : now);
}

// Polls the futures until the last frame's GPU work is done. The run loop is left alone: a frame
// tick there would draw what the test means to draw itself.
inline void AwaitWorkDone(Renderer* r, u64 timeoutNs = 30000000000) {
  u64 deadline = SysTimeNow() + timeoutNs;
  while (r->workInFlight) {
    CHILD_CHECK(SysTimeNow() < deadline);
    RendererEventPollCallback(r);
  }
}

// Writes the package and makes sure it is drawn: by the write itself (a first frame) or now.
inline void Draw(u32 handle, Renderer* r, const Package& p, u64 frameTime = 0,
                 u64 timeoutNs = 30000000000) {
  AwaitWorkDone(r, timeoutNs);
  CHILD_CHECK(p.Write(handle) == 0);
  if (r->frameRequested.load()) CHILD_CHECK(RenderNow(r, frameTime) == RenderResult_OK);
  AwaitWorkDone(r, timeoutNs);
}
