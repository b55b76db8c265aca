// The runtime's copy of a render package: what a window's renderer draws from. A window owns two,
// one written by the guest's package writes and one drawn, swapped at each render.
#pragma once

#include "zv/array.h"

// Element sizes of the five arrays.
enum : u64 {
  kRenderNodeSize = 112,
  kRenderTextItemSize = 40,
  kRenderCommandSize = 8,
  kRenderClipSize = 16,
  kRenderTextureRefSize = 8,
};

struct RendererPackageBuffers {
  ZVAnyArray shapeArray;
  ZVAnyArray textArray;
  ZVAnyArray commandArray;
  ZVAnyArray clipArray;
  ZVAnyArray textureArray; // one entry per texture-binding command
};

// Frees the arrays (not the record) with the allocator they were grown with.
void RendererPackageBuffersFree(RendererPackageBuffers* buffers, const ZVMemAllocator* ma);
