// The runtime's copy of a render package: what a window's renderer draws from. A window owns two,
// one written by the guest's package writes and one drawn, swapped at each render.
#pragma once

#include "guest_value.h"
#include "zv/array.h"

#include <string.h>

namespace zv {

struct SysThread;
struct SysHandle;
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
  ZVAnyArray textureArray; // one retained SysTexture* (or null) per texture-binding command
};

// The plan text item i holds.
inline ZVTextPlan* RenderTextItemPlan(const RendererPackageBuffers* buffers, u64 i) {
  ZVTextPlan* plan;
  memcpy(&plan, (const u8*)buffers->textArray.ptr + i * kRenderTextItemSize +
                    kRenderTextItemPlanOffset, sizeof plan);
  return plan;
}

// Drops the text-plan and texture references the buffers hold; the arrays keep their storage.
void RendererPackageBuffersRelease(RendererPackageBuffers* buffers);
// Drops the references, then frees the arrays (not the record) with the allocator they were
// grown with.
void RendererPackageBuffersFree(RendererPackageBuffers* buffers, const ZVMemAllocator* ma);

// System call 78: copies the guest's ZVSysRendererPackage (package: its address, and its size
// as the count of bytes) into the window's write buffer under the render lock, then applies the
// background and asks for a frame. 0, or ACCESS_DENIED, NO_MEM for a null package or array or
// when the copy cannot get memory (the previous package then stays whole), INVALID for a size
// that is not the record's or its arrays'.
i32 SysWindowRendererPackageWrite(SysThread* thread, SysHandle* handle, GuestValue package);

} // namespace zv
