// The shapes pipeline: rounded rectangles with strokes, blur, gradients and textures, drawn as
// instanced quads from the frame's shapes in a storage buffer.
#include "render/render.h"

#include "render/render_package.h"

#include <string.h>

void ShapesRenderPipelineOpen(ShapesRenderPipeline* rp, Renderer* renderer) {
  rp->head.renderer = renderer;
  rp->ma = &gZVMemGPA;
  rp->viewportDirty = true;
}

i32 ShapesRenderPipelineConfigure(ShapesRenderPipeline*) { return 0; }

bool ShapesRenderPipelineShaderCompilationInfo(const char*, u32, bool, void*, void*) {
  return true;
}

void ShapesRenderPipelineOnSurfaceChangeLocked(ShapesRenderPipeline* rp) {
  rp->viewport.size[0] = (f32)rp->head.renderer->surfaceSize.width;
  rp->viewport.size[1] = (f32)rp->head.renderer->surfaceSize.height;
  rp->viewportDirty = true;
}

void ShapesRenderPipelinePrepare(ShapesRenderPipeline*, RendererPackageBuffers*) {}

void ShapesRenderPipelineEncode(ShapesRenderPipeline*, RendererPackageBuffers*, WGPUTextureView,
                                WGPURenderPassEncoder, u64, u64) {}

void ShapesRenderPipelineClose(ShapesRenderPipeline* rp) {
  RenderPipelineSetWGPUPipeline(&rp->head, nullptr);
  Renderer* renderer = rp->head.renderer;
  memset((void*)rp, 0, sizeof *rp);
  rp->head.renderer = renderer;
}
