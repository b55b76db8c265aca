// What a renderer needs of the window it draws for, handed to it at open: the window's render
// lock, its owner thread, the package buffers and background it draws from, and the few things
// it asks of the window (a surface, work on the UI or owner thread, the frame-sync vote and the
// frame signal, the reveal). The window fills the record in; the renderer never sees the window.
//
// Threads: the owner thread runs set-up, polling, frames and close, and is the only thread that
// starts and cancels the renderer's timers; createSurface runs on the UI thread, which alone
// touches the native window. queueOnUIThread is never called on the UI thread; it and postToOwner
// hold the window alive until their function has run. The buffers, background and surface are
// used under the render lock, which the owner never holds while it waits for the UI thread; the
// vote and the frame signal take the window's object lock, which is taken inside the render lock,
// never around it.
#pragma once

#include "render/webgpu.h"
#include "zv/base.h"
#include "zv/mutex.h"

#include <atomic>

namespace zv {

struct Renderer;
struct RendererPackageBuffers;
struct SysThread;

typedef void (*RendererHostFn)(Renderer* renderer, u64 arg);

struct RendererHost {
  void* context; // the window; handed back to the functions below that take it
  ZVMutex* renderLock;
  SysThread* owner;
  // Under the render lock: guests write the package into *writeBuffer; a frame of a new package
  // swaps the two and draws *renderBuffer.
  RendererPackageBuffers** writeBuffer;
  RendererPackageBuffers** renderBuffer;
  const f32* background;              // red, green, blue, alpha; under the render lock
  const std::atomic<u8>* renderFlags; // ZVSysWindowRenderFlag bits
  // UI thread: a new surface on the native window.
  WGPUSurface (*createSurface)(void* context, WGPUInstance instance);
  // Queues fn(renderer, arg) on the UI thread and returns; stops the process on the UI thread.
  void (*queueOnUIThread)(void* context, RendererHostFn fn, u64 arg);
  // Posts fn(renderer, 0) to the owner thread: false when it cannot be posted.
  bool (*postToOwner)(void* context, RendererHostFn fn);
  // The runtime's frame-sync vote, on from a package write until the next render.
  void (*vote)(void* context, bool on);
  // Whether the guest's own frame sync is on, and its frame signal.
  bool (*guestVotes)(void* context);
  void (*raiseFrameSignal)(void* context);
  // Shows the native window; after the first present.
  void (*reveal)(void* context);
  // Render lock held: the group a frame binds for one of the package's texture references (null:
  // none).
  WGPUBindGroup (*textureBindGroup)(const void* texture, const Renderer* renderer);
};

} // namespace zv
