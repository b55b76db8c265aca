// Texture objects: images on a window's GPU device that shapes sample. A guest makes one empty
// (WindowCreateTexture) or from encoded image bytes (WindowCreateTextureFromData), writes pixel
// rectangles into it (TextureWrite), reads its size (TextureGetHeight, TextureGetWidth) and binds
// it for the shapes that follow in a render package.
//
// A texture belongs to the device the window's renderer had when it was made. After that device
// is lost it stays an object but draws as the white texture and takes no writes: mixing two
// devices' objects in one frame would be a validation error, which shuts the renderer down.
//
// Lifetime: packages retain the textures they bind, so a texture whose last handle is closed
// keeps every GPU object until the last package naming it is written over; only its free hook
// releases them.
#pragma once

#include "objects/object.h"
#include "render/webgpu.h"

namespace zv {

struct SysThread;
struct SysHandle;
struct SysWindow;
struct Renderer;

// Pixel formats, 4 bytes a pixel, rows packed, colours not premultiplied.
enum SysTextureKind : u32 {
  SysTextureKind_RGBA8 = 1,
  SysTextureKind_BGRA8 = 2,
};

// Creation flags: bits 1-3 choose the sampler (the shapes pipeline's sampler index is
// flags >> 1): bit 1 nearest filtering, bit 2 repeat horizontally, bit 3 repeat vertically.
enum : u32 {
  SysTextureFlag_SAMPLER_SHIFT = 1,
  SysTextureFlag_SAMPLER_MASK = 7,
};

struct SysTexture {
  SysObject object;
  SysWindow* window; // retained
  WGPUTexture texture;
  WGPUTextureView view;
  WGPUBindGroup bindGroup; // group 1 of the shapes pipeline: the view and the flags' sampler
  u32 width;
  u32 height;
  u32 flags;
  u32 kind;
  WGPUDevice device; // the renderer's device at creation, retained
  WGPUQueue queue;   // that device's queue, retained: writes never touch the renderer's
};

// The record of an object that must be a texture; any other type stops the process.
SysTexture* SysTextureOfObject(SysObject* object);

// WindowCreateTexture: a handle to a new width x height texture of kind. Waits for the window's
// renderer to finish set-up first. AGAIN when the renderer has no device (set-up failed, or
// closed), INVALID for another kind or a side of 0 or above the device's limit, NO_MEM.
i32 SysWindowCreateTexture(SysThread* th, SysHandle* window, u32 kind, u32 width, u32 height,
                           u32 flags);
// WindowCreateTextureFromData: a texture of the first frame of the encoded image at data (the
// guest's address), length bytes, read in place. INVALID for another kind, no data, an image the
// decoders reject or one larger than the device takes; otherwise as WindowCreateTexture, and NO_MEM
// when decoding runs out of memory.
i32 SysWindowCreateTextureFromData(SysThread* th, SysHandle* window, u32 kind, u64 data, u64 length,
                                   u32 flags);
// TextureWrite: copies width x height pixels (rows packed) from the guest's address into the
// texture at (x, y), before the window's next frame. ACCESS_DENIED without WRITE; INVALID when
// byteCount is too small or the rectangle leaves the texture; BAD_ADDRESS for a null address; AGAIN
// when the texture's device is no longer the renderer's.
i32 SysTextureWrite(SysThread* th, SysHandle* handle, u32 x, u32 y, u64 pixels, u64 byteCount,
                    u32 width, u32 height);
// TextureGetHeight, TextureGetWidth: the size; ACCESS_DENIED without READ.
i64 SysTextureGetHeight(SysThread* th, SysHandle* handle);
i64 SysTextureGetWidth(SysThread* th, SysHandle* handle);

// Render lock held: what a frame of r binds for texture (null: none): its own group while its
// device is the renderer's, else the white texture's.
WGPUBindGroup SysTextureBindGroupFor(const SysTexture* texture, const Renderer* r);

} // namespace zv
