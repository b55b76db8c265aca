// The runtime's copy of a render package: what a window's renderer draws from. A window owns two,
// one written by the guest's package writes and one drawn, swapped at each render.
#pragma once

#include "guest_value.h"
#include "zv/array.h"

struct SysThread;
struct SysHandle;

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
  ZVAnyArray textArray; // the guest's items, a plan reference in place of the handle
  ZVAnyArray commandArray;
  ZVAnyArray clipArray;
  ZVAnyArray textureArray; // one retained texture (or null) per texture-binding command
};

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
