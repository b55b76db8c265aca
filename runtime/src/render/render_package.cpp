// The runtime's copies of render packages.
#include "render/render_package.h"

// Frees each of the five arrays, passing each its own element size; the record itself is left to
// the caller.
void RendererPackageBuffersFree(RendererPackageBuffers* buffers, const ZVMemAllocator* ma) {
  ZVAnyArrayFree(&buffers->shapeArray, kRenderNodeSize, ma);
  ZVAnyArrayFree(&buffers->textArray, kRenderTextItemSize, ma);
  ZVAnyArrayFree(&buffers->commandArray, kRenderCommandSize, ma);
  ZVAnyArrayFree(&buffers->clipArray, kRenderClipSize, ma);
  ZVAnyArrayFree(&buffers->textureArray, kRenderTextureRefSize, ma);
}
