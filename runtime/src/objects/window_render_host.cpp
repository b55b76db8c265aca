// The host a window hands its renderer (render/render_host.h): the window's render lock, owner,
// package buffers and background, and the window's own calls behind the renderer's requests.
#include "objects/window.h"

#include "objects/texture.h"
#include "runloop.h"

namespace zv {

namespace {

SysWindow* WindowOf(void* context) {
  return (SysWindow*)context;
}

// The renderer's function travels through the block's first integer argument and is cast back
// here, then called with the window's renderer and the argument.
void HostUIBlock(SysWindow* window, u64 fn, u64 arg) {
  ((RendererHostFn)fn)(&window->renderer, arg);
}

void QueueOnUIThread(void* context, RendererHostFn fn, u64 arg) {
  SysWindowPerformOnUIThread(WindowOf(context), HostUIBlock, (u64)(uintptr_t)fn, arg);
}

// Runs on the owner thread: calls the function with argument 0, then drops the reference that
// PostToOwner took.
void HostOwnerTask(SysThread*, u64 window, u64 fn, u64, u64) {
  ((RendererHostFn)fn)(&((SysWindow*)window)->renderer, 0);
  SysObjectRelease(&((SysWindow*)window)->object);
}

bool PostToOwner(void* context, RendererHostFn fn) {
  SysWindow* window = WindowOf(context);
  // The reference keeps the window alive until the task runs; when posting fails it is dropped at
  // once and false tells the renderer nothing will run.
  SysObjectRetain(&window->object);
  if (SysThreadPostTask(window->owner, HostOwnerTask, (u64)(uintptr_t)window, (u64)(uintptr_t)fn, 0,
                        0))
    return true;
  SysObjectRelease(&window->object);
  return false;
}

WGPUSurface CreateSurface(void* context, WGPUInstance instance) {
  return SysWindowWGPUCreateSurface(WindowOf(context), instance);
}

void Vote(void* context, bool on) {
  SysWindowFrameSyncEnableHost(WindowOf(context), on);
}

bool GuestVotes(void* context) {
  // The guest's frame-sync vote, read atomically because other threads set it.
  return WindowOf(context)->guestFrameSyncVote.load();
}

void RaiseFrameSignal(void* context) {
  SysObjectUpdateState(&WindowOf(context)->object, 0, 0, ZVSysWindowSignal_FRAME);
}

void Reveal(void* context) {
  SysWindowReveal(WindowOf(context));
}

// The renderer holds textures as untyped pointers; they are the SysTexture references that the
// package write took.
WGPUBindGroup TextureBindGroup(const void* texture, const Renderer* renderer) {
  return SysTextureBindGroupFor((const SysTexture*)texture, renderer);
}

} // namespace

// The window itself is the context, which every callback casts back with WindowOf; the lock,
// buffers and flags are handed over as pointers into the window.
RendererHost SysWindowRendererHost(SysWindow* window) {
  return {
      .context = window,
      .renderLock = &window->renderLock,
      .owner = window->owner,
      .writeBuffer = &window->writeBuffer,
      .renderBuffer = &window->renderBuffer,
      .background = window->background,
      .renderFlags = &window->renderFlags,
      .createSurface = CreateSurface,
      .queueOnUIThread = QueueOnUIThread,
      .postToOwner = PostToOwner,
      .vote = Vote,
      .guestVotes = GuestVotes,
      .raiseFrameSignal = RaiseFrameSignal,
      .reveal = Reveal,
      .textureBindGroup = TextureBindGroup,
  };
}

} // namespace zv
