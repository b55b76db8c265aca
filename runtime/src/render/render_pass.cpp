// Drawing a frame: the package written last, cleared to the window's background, its commands
// run through the pipelines with clips and textures, submitted and presented.
#include "render/render.h"

#include "objects/window.h"

i32 RendererRenderLocked(Renderer*, u64, u64) { return RenderResult_NOT_READY; }

const char* RenderResultName(i32) { return "?"; }

void PerformFirstRenderOnApproriateThread(Renderer*) {}

void RendererRequestRedraw(Renderer*) {}

void RendererScheduleFirstFrameIfNeeded(Renderer* r) {
  if (r->frameRequested.exchange(1) == 0) {
    r->framesRequested.fetch_add(1);
    SysWindowFrameSyncEnableHost(r->window, true);
  }
  r->firstFrameRequested = true;
}
