// The runtime's copy of a render package: what a window's renderer draws from. A window owns two,
// one written by the guest's package writes and one drawn, swapped at each render. The window
// fills them in and holds their references (objects/window_package.h).
#pragma once

#include "guest_value.h"
#include "zv/array.h"

#include <string.h>

namespace zv {

struct ZVTextPlan;

// Element sizes of the five arrays.
enum : u64 {
  kRenderNodeSize = 112,
  kRenderTextItemSize = 40,
  kRenderCommandSize = 8,
  kRenderClipSize = 16,
  kRenderTextureRefSize = 8,
  // Where a runtime text item holds its plan reference, in place of the guest's handle.
  kRenderTextItemPlanOffset = 16,
};

struct RendererPackageBuffers {
  ZVAnyArray shapeArray;
  ZVAnyArray textArray; // the guest's items, a retained ZVTextPlan* in place of the handle
  ZVAnyArray commandArray;
  ZVAnyArray clipArray;
  ZVAnyArray textureArray; // one retained texture (or null) per texture-binding command; the
                           // host gives each its bind group
};

// The plan text item i holds.
inline ZVTextPlan* RenderTextItemPlan(const RendererPackageBuffers* buffers, u64 i) {
  ZVTextPlan* plan;
  memcpy(&plan,
         (const u8*)buffers->textArray.ptr + i * kRenderTextItemSize + kRenderTextItemPlanOffset,
         sizeof plan);
  return plan;
}

} // namespace zv
