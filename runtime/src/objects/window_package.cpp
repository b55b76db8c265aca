// The runtime's copies of render packages: the package write (WindowRendererPackageWrite),
// which checks the guest's header, copies its arrays into the window's write buffer and resolves
// the handles they name into references, and the release of those references.
#include "objects/window_package.h"

#include "handle.h"
#include "objects/textplan.h"
#include "objects/texture.h"
#include "objects/window.h"
#include "syscall_table.h"
#include "thread.h"
#include "zv/err.h"

#include <string.h>

namespace zv {

namespace {

bool ArrayMissing(u64 address, u32 count) {
  return GuestPtrIsNull(address) && count != 0;
}

// Room for count elements in all, while the array keeps what it holds: the previous package
// stays whole when memory runs out.
bool ReserveFor(ZVAnyArray* a, u64 elemSize, const ZVMemAllocator* ma, u64 count) {
  return a->cap >= count || ZVAnyArrayReserve(a, elemSize, ma, count - a->len);
}

bool ReserveAll(RendererPackageBuffers* b, const ZVSysRendererPackage& p,
                const ZVMemAllocator* ma) {
  return ReserveFor(&b->shapeArray, kRenderNodeSize, ma, p.shapesCount) &&
         ReserveFor(&b->textArray, kRenderTextItemSize, ma, p.textsCount) &&
         ReserveFor(&b->commandArray, kRenderCommandSize, ma, p.commandsCount) &&
         ReserveFor(&b->clipArray, kRenderClipSize, ma, p.clipsCount) &&
         ReserveFor(&b->textureArray, kRenderTextureRefSize, ma, p.commandsCount);
}

// Into reserved room.
void CopyBlock(ZVAnyArray* a, u64 elemSize, u64 address, u32 count) {
  if (count) memcpy(a->ptr, GuestPtr<const void>(address), count * elemSize);
  a->len = count;
}

// The handles are read from the runtime's copy, so a guest changing its arrays meanwhile cannot
// make the references disagree with what is drawn.
void CopyTexts(SysThread* thread, ZVAnyArray* texts, const ZVSysRendererPackage& p) {
  CopyBlock(texts, kRenderTextItemSize, p.texts, p.textsCount);
  for (u64 i = 0; i < texts->len; i++) {
    u8* item = (u8*)texts->ptr + i * kRenderTextItemSize;
    u32 id;
    memcpy(&id, item + offsetof(ZVSysRenderTextItem, textplan), sizeof id);
    ZVTextPlan* plan = SysTextplanOfObject(SysThreadHandleGet(thread, id)->object)->plan;
    TextPlanRetain(plan);
    memcpy(item + kRenderTextItemPlanOffset, &plan, sizeof plan);
  }
}

void CopyCommands(SysThread* thread, RendererPackageBuffers* b, const ZVSysRendererPackage& p) {
  CopyBlock(&b->commandArray, kRenderCommandSize, p.commands, p.commandsCount);
  const ZVSysRenderCommand* commands = (const ZVSysRenderCommand*)b->commandArray.ptr;
  SysTexture** textures = (SysTexture**)b->textureArray.ptr;
  u64 n = 0;
  for (u64 i = 0; i < b->commandArray.len; i++) {
    if (commands[i].kind != ZVSysRenderCommand_BIND_TEXTURE) continue;
    SysTexture* texture = nullptr;
    if (commands[i].value != 0) {
      texture = SysTextureOfObject(SysThreadHandleGet(thread, commands[i].value)->object);
      SysObjectRetain(&texture->object);
    }
    textures[n++] = texture;
  }
  b->textureArray.len = n;
}

} // namespace

void RendererPackageBuffersRelease(RendererPackageBuffers* buffers) {
  for (u64 i = 0; i < buffers->textArray.len; i++)
    if (ZVTextPlan* plan = RenderTextItemPlan(buffers, i)) TextPlanRelease(plan);
  SysTexture** textures = (SysTexture**)buffers->textureArray.ptr;
  for (u64 i = 0; i < buffers->textureArray.len; i++)
    if (textures[i]) SysObjectRelease(&textures[i]->object);
  buffers->shapeArray.len = 0;
  buffers->textArray.len = 0;
  buffers->commandArray.len = 0;
  buffers->clipArray.len = 0;
  buffers->textureArray.len = 0;
}

void RendererPackageBuffersFree(RendererPackageBuffers* buffers, const ZVMemAllocator* ma) {
  RendererPackageBuffersRelease(buffers);
  ZVAnyArrayFree(&buffers->shapeArray, kRenderNodeSize, ma);
  ZVAnyArrayFree(&buffers->textArray, kRenderTextItemSize, ma);
  ZVAnyArrayFree(&buffers->commandArray, kRenderCommandSize, ma);
  ZVAnyArrayFree(&buffers->clipArray, kRenderClipSize, ma);
  ZVAnyArrayFree(&buffers->textureArray, kRenderTextureRefSize, ma);
}

i32 SysWindowRendererPackageWrite(SysThread* thread, SysHandle* handle, GuestValue package) {
  SysWindow* window = SysWindowOfObject(handle->object);
  if (GuestValueIsNull(package)) return ZVSysErr_NO_MEM;
  if (GuestValueSize(package) != sizeof(ZVSysRendererPackage)) return ZVSysErr_INVALID;
  // Read once: the checks and the copy see the same header whatever the guest does meanwhile.
  ZVSysRendererPackage p;
  memcpy(&p, GuestValuePtr<const void>(package), sizeof p);
  if (p.shapesElemSize != kRenderNodeSize || p.textsElemSize != kRenderTextItemSize ||
      p.commandsElemSize != kRenderCommandSize || p.clipsElemSize != kRenderClipSize)
    return ZVSysErr_INVALID;
  if (ArrayMissing(p.shapes, p.shapesCount) || ArrayMissing(p.texts, p.textsCount) ||
      ArrayMissing(p.commands, p.commandsCount) || ArrayMissing(p.clips, p.clipsCount))
    return ZVSysErr_NO_MEM;

  ZVMutexGuard lock(&window->renderLock);
  RendererPackageBuffers* b = window->writeBuffer;
  // All the room first: once the previous package's references are gone there is no way back.
  if (!ReserveAll(b, p, window->owner->ma)) return ZVSysErr_NO_MEM;
  RendererPackageBuffersRelease(b);
  CopyBlock(&b->shapeArray, kRenderNodeSize, p.shapes, p.shapesCount);
  CopyTexts(thread, &b->textArray, p);
  CopyCommands(thread, b, p);
  CopyBlock(&b->clipArray, kRenderClipSize, p.clips, p.clipsCount);
  SysWindowSetBgColorLocked(window, p.bgColor);
  RendererScheduleFirstFrameIfNeeded(&window->renderer);
  return 0;
}

} // namespace zv
