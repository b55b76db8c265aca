// Texture objects and their system calls (WindowCreateTexture, WindowCreateTextureFromData,
// TextureWrite, TextureGetHeight, TextureGetWidth). Creation reads the renderer's device and the
// shapes pipeline's group-1 layout and samplers under the window's render lock: set-up replaces
// them after a lost device, and it never does so while the renderer is READY (or CLOSED) with that
// lock held.
#include "objects/texture.h"

#include "handle.h"
#include "objects/window.h"
#include "render/image_decode.h"
#include "render/render.h"
#include "rt_panic.h"
#include "syscall_table.h"
#include "zv/err.h"

namespace zv {

namespace {

i64 SysTextureClose(SysObject*) {
  return 0;
}

// The last reference: no package binds the texture any more. A create that failed part-way
// leaves some of these null.
bool SysTextureFree(SysObject* object) {
  SysTexture* t = SysTextureOfObject(object);
  if (t->bindGroup) wgpuBindGroupRelease(t->bindGroup);
  if (t->view) wgpuTextureViewRelease(t->view);
  if (t->texture) {
    wgpuTextureDestroy(t->texture);
    wgpuTextureRelease(t->texture);
  }
  if (t->queue) wgpuQueueRelease(t->queue);
  if (t->device) wgpuDeviceRelease(t->device);
  if (t->window) SysObjectRelease(&t->window->object);
  return true;
}

bool KindIsKnown(u32 kind) {
  return kind == SysTextureKind_RGBA8 || kind == SysTextureKind_BGRA8;
}

WGPUTextureFormat FormatOf(u32 kind) {
  return kind == SysTextureKind_BGRA8 ? WGPUTextureFormat_BGRA8Unorm : WGPUTextureFormat_RGBA8Unorm;
}

// Render lock held: the renderer can make textures now. Set-up may be under way again since the
// wait (a lost device), and then the pipeline objects are being replaced.
bool DeviceUsableLocked(const Renderer* r) {
  i32 status = r->status.load();
  return (status == RendererStatus_READY || status == RendererStatus_CLOSED) && r->device &&
         r->shapesPipeline.textureBindGroupLayout && r->shapesPipeline.textureSamplers[0];
}

// Render lock held, device usable: sizes the device cannot make would come back as error objects
// whose validation error shuts the renderer down.
bool SizeFitsLocked(const Renderer* r, u32 width, u32 height) {
  WGPULimits limits = {};
  if (wgpuDeviceGetLimits(r->device, &limits) != WGPUStatus_Success) return false;
  return width >= 1 && height >= 1 && width <= limits.maxTextureDimension2D &&
         height <= limits.maxTextureDimension2D;
}

// 0 once set-up has ended with a device, else AGAIN.
i32 AwaitDevice(SysWindow* window) {
  i32 status = RendererAwaitDevice(&window->renderer);
  return status == RendererStatus_READY || status == RendererStatus_CLOSED ? 0 : ZVSysErr_AGAIN;
}

// Render lock held: 0 when a kind x width x height texture can be made now, else AGAIN or
// INVALID.
i32 CheckCreatableLocked(const Renderer* r, u32 kind, u32 width, u32 height) {
  if (!DeviceUsableLocked(r)) return ZVSysErr_AGAIN;
  if (!KindIsKnown(kind) || !SizeFitsLocked(r, width, height)) return ZVSysErr_INVALID;
  return 0;
}

// The same once set-up has ended.
i32 CheckCreatable(SysWindow* window, u32 kind, u32 width, u32 height) {
  if (i32 error = AwaitDevice(window)) return error;
  ZVMutexGuard lock(&window->renderLock);
  return CheckCreatableLocked(&window->renderer, kind, width, height);
}

// Render lock held: the GPU objects; false when one of them could not be made.
bool CreateGpuObjectsLocked(SysTexture* t, const Renderer* r) {
  const ShapesRenderPipeline* sp = &r->shapesPipeline;
  wgpuDeviceAddRef(r->device);
  t->device = r->device;
  t->queue = wgpuDeviceGetQueue(t->device);
  WGPUTextureDescriptor texture = {};
  texture.usage = WGPUTextureUsage_CopyDst | WGPUTextureUsage_TextureBinding;
  texture.dimension = WGPUTextureDimension_2D;
  texture.size = {t->width, t->height, 1};
  texture.format = FormatOf(t->kind);
  t->texture = wgpuDeviceCreateTexture(t->device, &texture);
  if (!t->texture) return false;
  WGPUTextureViewDescriptor view = {};
  view.format = texture.format;
  view.dimension = WGPUTextureViewDimension_2D;
  view.mipLevelCount = 1;
  view.arrayLayerCount = 1;
  view.aspect = WGPUTextureAspect_All;
  t->view = wgpuTextureCreateView(t->texture, &view);
  if (!t->view) return false;
  WGPUBindGroupEntry entries[2] = {};
  entries[0].binding = 0;
  entries[0].textureView = t->view;
  entries[1].binding = 1;
  entries[1].sampler =
      sp->textureSamplers[(t->flags >> SysTextureFlag_SAMPLER_SHIFT) & SysTextureFlag_SAMPLER_MASK];
  WGPUBindGroupDescriptor group = {};
  group.layout = sp->textureBindGroupLayout;
  group.entryCount = 2;
  group.entries = entries;
  t->bindGroup = wgpuDeviceCreateBindGroup(t->device, &group);
  return t->bindGroup != nullptr;
}

// A texture handle, or an error; *made is the new texture.
i32 CreateTexture(SysThread* th, SysWindow* window, u32 kind, u32 width, u32 height, u32 flags,
                  SysTexture** made) {
  if (i32 error = AwaitDevice(window)) return error;
  ZVMutexGuard lock(&window->renderLock);
  const Renderer* r = &window->renderer;
  if (i32 error = CheckCreatableLocked(r, kind, width, height)) return error;
  SysHandle* handle =
      SysThreadHandleAddObject1(th, SysObjectType_SysTexture, sizeof(SysTexture), 0);
  if (!handle) return ZVSysErr_NO_MEM;
  SysTexture* t = SysTextureOfObject(handle->object);
  SysObjectRetain(&window->object);
  t->window = window;
  t->width = width;
  t->height = height;
  t->flags = flags;
  t->kind = kind;
  if (!CreateGpuObjectsLocked(t, r)) {
    // The caller's handle keeps the window alive: the free hook's release is not the last.
    SysThreadHandleUndoAdd(th, handle);
    return ZVSysErr_NO_MEM;
  }
  *made = t;
  return (i32)handle->handleId;
}

// Queues a copy of rows-packed pixels into the rectangle, which the caller has checked.
void WritePixels(const SysTexture* t, u32 x, u32 y, const void* pixels, u32 width, u32 height) {
  WGPUTexelCopyTextureInfo destination = {};
  destination.texture = t->texture;
  destination.origin = {x, y, 0};
  destination.aspect = WGPUTextureAspect_All;
  WGPUTexelCopyBufferLayout layout = {};
  layout.bytesPerRow = width * 4;
  layout.rowsPerImage = height;
  WGPUExtent3D size = {width, height, 1};
  wgpuQueueWriteTexture(t->queue, &destination, pixels, (size_t)width * height * 4, &layout, &size);
}

} // namespace

extern const SysObjectTypeInfo kSysTextureType = {
    .close = SysTextureClose,
    .free = SysTextureFree,
    .defaultRights =
        ZVSysRight_TRANSFER | ZVSysRight_DUPLICATE | ZVSysRight_READ | ZVSysRight_WRITE,
};

SysTexture* SysTextureOfObject(SysObject* object) {
  if (object->type != SysObjectType_SysTexture)
    RT_PANIC("Expect assertion failed: %s", "object->type == SysObjectType_SysTexture");
  return (SysTexture*)object;
}

i32 SysWindowCreateTexture(SysThread* th, SysHandle* handle, u32 kind, u32 width, u32 height,
                           u32 flags) {
  SysTexture* made;
  return CreateTexture(th, SysWindowOfObject(handle->object), kind, width, height, flags, &made);
}

i32 SysWindowCreateTextureFromData(SysThread* th, SysHandle* handle, u32 kind, u64 data, u64 length,
                                   u32 flags) {
  SysWindow* window = SysWindowOfObject(handle->object);
  if (!KindIsKnown(kind) || GuestPtrIsNull(data) || length == 0) return ZVSysErr_INVALID;
  const u8* bytes = GuestPtr<const u8>(data);
  ImageFormat format = ImageFormatOf(bytes, length);
  ImageSize size;
  if (ImageDecodeSize(format, bytes, length, &size) != 0) return ZVSysErr_INVALID;
  // The header's size is checked before width x height x 4 bytes are asked for.
  if (i32 error = CheckCreatable(window, kind, size.width, size.height)) return error;
  u8* pixels;
  if (i32 error = ImageDecode(format, bytes, length, (ImagePixelKind)kind, size, &pixels))
    return error;
  SysTexture* t;
  i32 result = CreateTexture(th, window, kind, size.width, size.height, flags, &t);
  if (result > 0) WritePixels(t, 0, 0, pixels, size.width, size.height);
  ImageDecodeFree(pixels);
  return result;
}

i32 SysTextureWrite(SysThread*, SysHandle* handle, u32 x, u32 y, u64 pixels, u64 byteCount,
                    u32 width, u32 height) {
  SysTexture* t = SysTextureOfObject(handle->object);
  if (!KindIsKnown(t->kind)) return ZVSysErr_INVALID;
  if (byteCount < (u64)width * height * 4 || (u64)x + width > t->width ||
      (u64)y + height > t->height)
    return ZVSysErr_INVALID;
  if (GuestPtrIsNull(pixels)) return ZVSysErr_BAD_ADDRESS;
  {
    ZVMutexGuard lock(&t->window->renderLock);
    if (t->window->renderer.device != t->device) return ZVSysErr_AGAIN;
  }
  WritePixels(t, x, y, GuestPtr<const void>(pixels), width, height);
  return 0;
}

i64 SysTextureGetHeight(SysThread*, SysHandle* handle) {
  return SysTextureOfObject(handle->object)->height;
}

i64 SysTextureGetWidth(SysThread*, SysHandle* handle) {
  return SysTextureOfObject(handle->object)->width;
}

WGPUBindGroup SysTextureBindGroupFor(const SysTexture* texture, const Renderer* r) {
  if (texture && texture->device == r->device) return texture->bindGroup;
  return r->shapesPipeline.defaultTextureBindGroup;
}

} // namespace zv
