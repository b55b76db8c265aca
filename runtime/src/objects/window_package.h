// A window's render packages: the guest's package write, which fills the window's write buffer
// and takes references to the text plans and textures it names, and the release of those
// references. The buffers themselves are the renderer's (render/render_package.h).
#pragma once

#include "guest_value.h"
#include "render/render_package.h"

namespace zv {

struct SysThread;
struct SysHandle;

// Drops the text-plan and texture references the buffers hold; the arrays keep their storage.
void RendererPackageBuffersRelease(RendererPackageBuffers* buffers);
// Drops the references, then frees the arrays (not the record) with the allocator they were
// grown with.
void RendererPackageBuffersFree(RendererPackageBuffers* buffers, const ZVMemAllocator* ma);

// WindowRendererPackageWrite: copies the guest's ZVSysRendererPackage (package: its address, and
// its size as the count of bytes) into the window's write buffer under the render lock, then
// applies the background and asks for a frame. 0, or ACCESS_DENIED, NO_MEM for a null package or
// array or when the copy cannot get memory (the previous package then stays whole), INVALID for a
// size that is not the record's or its arrays'.
i32 SysWindowRendererPackageWrite(SysThread* thread, SysHandle* handle, GuestValue package);

} // namespace zv
