// Window objects: open, the owner's window list and close, the free hook, the frame-sync votes,
// the window system calls, and the hand-off of native changes to the UI thread.
#include "objects/window.h"

#include "clipboard.h"
#include "handle.h"
#include "main_queue.h"
#include "objects/clock.h"
#include "rt_panic.h"
#include "runloop.h"
#include "syscall_table.h"
#include "thread.h"
#include "ui_app.h"
#include "zv/err.h"
#include "zv/panic.h"
#include "zv/str.h"

#include <math.h>
#include <string.h>

namespace zv {

namespace {

constexpr ZVSize kDefaultMinSize = {64, 64};
constexpr ZVSize kDefaultMaxSize = {512000, 512000};
constexpr f32 kDefaultBackground[4] = {0.85f, 0.85f, 0.85f, 1};

// Infinite sizes and positions that are not numbers cannot be placed; everything else can.
bool ConfigIsPlaceable(const ZVSysWindowConfig* config) {
  return config->width != INFINITY && config->height != INFINITY && !isnan(config->x) &&
         config->x != INFINITY && !isnan(config->y) && config->y != INFINITY;
}

// The native window publishes its title as UTF-8 text; a length 0 asks for the process name.
bool ConfigTitleIsText(const ZVSysWindowConfig* config) {
  if (config->titleLen == 0) return true;
  return !GuestPtrIsNull(config->title) &&
         ZVUtf8IsValid(GuestPtr<const char>(config->title), config->titleLen);
}

RendererPackageBuffers* NewPackageBuffers(SysThread* th) {
  RendererPackageBuffers* buffers =
      (RendererPackageBuffers*)ZVMemAllocz(th->ma, sizeof(RendererPackageBuffers));
  if (!buffers)
    RT_PANIC("Expect assertion failed: %s != NULL",
             "ZVMemAllocz(th->ma, sizeof(RendererPackageBuffers))");
  return buffers;
}

// The owner's window list, changed only on the owner itself.
void ListAdd(SysThread* owner, SysWindow* window) {
  SysWindow** link = &owner->windows;
  while (*link)
    link = &(*link)->next;
  window->next = nullptr;
  *link = window;
}

// False when the window is not listed.
bool ListRemove(SysThread* owner, SysWindow* window) {
  for (SysWindow** link = &owner->windows; *link; link = &(*link)->next) {
    if (*link != window) continue;
    *link = window->next;
    window->next = nullptr;
    return true;
  }
  return false;
}

// The owner's side of a close: unlisted, its frame driver stopped and its renderer closed, then
// the native window's destruction queued. Nothing when the owner already did it.
void CloseOnOwner(SysWindow* window) {
  if (!ListRemove(window->owner, window)) return;
  SysWindowFrameSyncClosePlatform(window);
  RendererClose(&window->renderer);
  SysWindowClosePlatform(window);
  SysObjectRelease(&window->object); // the list's reference
}

// Once the last handle has closed no package can be written, and none is drawn once the
// renderer is closed: their references go. A texture holds its window, so a package binding one
// would otherwise keep the window, and with it the texture, forever.
void ReleasePackages(SysWindow* window) {
  ZVMutexGuard lock(&window->renderLock);
  for (RendererPackageBuffers* buffers : {window->writeBuffer, window->renderBuffer})
    if (buffers) RendererPackageBuffersRelease(buffers);
}

void CloseTask(SysThread*, u64 window, u64, u64, u64) {
  CloseOnOwner((SysWindow*)window);
  ReleasePackages((SysWindow*)window);
  SysObjectRelease((SysObject*)window);
}

// The last handle closed. The owner's side runs on the owner, which may be another thread, or
// may have exited and closed it at its teardown already.
i64 CloseHook(SysObject* object) {
  SysWindow* window = SysWindowOfObject(object);
  SysThread* owner = window->owner;
  if (owner == SysThreadCurrent()) {
    CloseOnOwner(window);
    ReleasePackages(window);
    return 0;
  }
  SysObjectRetain(object);
  if (!SysThreadPostTask(owner, CloseTask, (u64)(uintptr_t)window, 0, 0, 0)) {
    ReleasePackages(window);
    SysObjectRelease(object);
  }
  return 0;
}

// At the owner's teardown, the windows it still lists (those whose handles live on elsewhere),
// which then change only their records.
void CloseOwned(SysThread* owner) {
  while (owner->windows)
    CloseOnOwner(owner->windows);
}

bool FreeHook(SysObject* object) {
  SysWindow* window = SysWindowOfObject(object);
  const ZVMemAllocator* ma = window->owner->ma;
  for (RendererPackageBuffers* buffers : {window->writeBuffer, window->renderBuffer}) {
    if (!buffers) continue;
    RendererPackageBuffersFree(buffers, ma);
    ZVMemFree(ma, buffers);
  }
  ZVMemFree(ma, window->title.ptr);
  SysWindowFreePlatform(window);
  SysObjectRelease(&window->owner->object);
  return true;
}

// Sets one vote; the count moves with it, and the driver hears of the moves between 0 and 1.
// The change and the count's move are one step under the object lock: callers racing to flip
// the same vote would otherwise move the count in another order than they flipped it, and it
// would pass through -1 or 3 on the way. The driver is told outside the lock; its owner-thread
// side reads the count as it is then, so the order of those calls does not matter.
void SetVote(SysWindow* window, std::atomic<bool>* vote, bool on) {
  i32 before, after;
  {
    ZVMutexGuard lock(&window->object.mutex);
    if (vote->exchange(on) == on) return;
    i32 delta = on ? 1 : -1;
    before = window->frameSyncVotes.fetch_add(delta);
    after = before + delta;
  }
  if ((before > 0) != (after > 0)) SysWindowFrameSyncEnablePlatform(window, after > 0);
}

// The smallest outer frame a guest can ask for.
constexpr f32 kMinLimit = 64;

// A size limit as asked for: negative and NaN keep the current one.
f32 LimitOr(f32 asked, f32 current) {
  return isnan(asked) || asked < 0 ? current : asked;
}

struct UIBlock {
  SysWindow* window;
  SysWindowUIFn fn;
  u64 a, b;
};

void RunUIBlock(void* context) {
  UIBlock* block = (UIBlock*)context;
  block->fn(block->window, block->a, block->b);
  SysObjectRelease(&block->window->object);
  ZVMemFree(&gZVMemGPA, block);
}

} // namespace

extern const SysObjectTypeInfo kSysWindowType = {
    .close = CloseHook,
    .free = FreeHook,
    .defaultRights = kSysObjectRightsCommon,
    .observable = true,
    .closeOwned = CloseOwned,
};

SysWindow* SysWindowOfObject(SysObject* object) {
  if (object->type != SysObjectType_SysWindow)
    RT_PANIC("Expect assertion failed: %s", "object->type == SysObjectType_SysWindow");
  return (SysWindow*)object;
}

void SysWindowGetDefaultConfig(ZVSysWindowConfig* config) {
  memset(config, 0, sizeof *config);
  config->x = -1;
  config->y = -1;
}

i32 SysWindowOpen(SysThread* thread, const ZVSysWindowConfig* config) {
  if (!ConfigIsPlaceable(config) || !ConfigTitleIsText(config)) return ZVSysErr_INVALID;
  // Without the application there is no UI thread to make the native window.
  if (!UIAppDisplay()) return ZVSysErr_NOT_SUPPORTED;
  SysHandle* handle =
      SysThreadHandleAddObject1(thread, SysObjectType_SysWindow, sizeof(SysWindow), 0);
  if (!handle) return ZVSysErr_NO_MEM;
  SysWindow* window = SysWindowOfObject(handle->object);
  SysObjectRetain(&thread->object);
  window->owner = thread;
  window->writeBuffer = NewPackageBuffers(thread);
  window->renderBuffer = NewPackageBuffers(thread);
  memcpy(window->background, kDefaultBackground, sizeof window->background);
  window->minSize = kDefaultMinSize;
  window->maxSize = kDefaultMaxSize;
  if (i32 r = SysWindowOpenPlatform(window, config); r < 0) {
    SysThreadHandleUndoAdd(thread, handle);
    return r;
  }
  SysObjectRetain(&window->object); // the list's reference
  ListAdd(thread, window);
  return (i32)handle->handleId;
}

void SysWindowAwaitNative(SysWindow* window) {
  if (window->nativeReady.load(std::memory_order_acquire)) return;
  ZVSemaphoreWait(&window->nativeOpened);
  if (!window->nativeReady.load(std::memory_order_acquire))
    RT_PANIC("Expect assertion failed: %s", "window->nativeReady");
}

void SysThreadRenderPendingWindows(SysThread* th) {
  for (SysWindow* window = th->windows; window; window = window->next) {
    if (!window->renderPending) continue;
    RendererEventPollCallback(&window->renderer);
    SysWindowRender(window, SysClockMonotonic());
  }
}

bool SysWindowFrameSyncEnabled(SysWindow* window) {
  return window->frameSyncVotes.load() > 0;
}

void SysWindowFrameSyncEnableHost(SysWindow* window, bool on) {
  ZVExpectNotNull(window);
  SetVote(window, &window->hostFrameSyncVote, on);
}

i32 SysWindowFrameSyncEnable(SysThread*, SysHandle* handle, u64 enable) {
  SysWindow* window = SysWindowOfObject(handle->object);
  SetVote(window, &window->guestFrameSyncVote, enable != 0);
  return 0;
}

i32 SysWindowInfoGet(SysThread*, SysHandle* handle, GuestValue info) {
  SysWindow* window = SysWindowOfObject(handle->object);
  if (GuestValueIsNull(info) || GuestValueSize(info) < sizeof(ZVSysWindowInfo))
    return ZVSysErr_INVALID;
  ZVSysWindowInfo out = {};
  {
    // The UI thread writes the geometry under the render lock.
    ZVMutexGuard lock(&window->renderLock);
    out.x = window->origin.x;
    out.y = window->origin.y;
    out.width = window->outerSize.width;
    out.height = window->outerSize.height;
    out.contentX = window->contentRect.x;
    out.contentY = window->contentRect.y;
    out.contentWidth = window->contentRect.width;
    out.contentHeight = window->contentRect.height;
    out.scale = window->scale == 0 ? 1.0f : window->scale;
  }
  ZVMutexRLock(&window->object.mutex);
  out.minWidth = window->minSize.width;
  out.minHeight = window->minSize.height;
  out.maxWidth = window->maxSize.width;
  out.maxHeight = window->maxSize.height;
  out.style = window->style;
  ZVMutexRUnlock(&window->object.mutex);
  out.frameTime = window->frameTime.load();
  memcpy(GuestValuePtr<void>(info), &out, sizeof out);
  return 0;
}

i32 SysWindowSetTitle(SysThread*, SysHandle* handle, GuestValue text) {
  SysWindow* window = SysWindowOfObject(handle->object);
  if (GuestValueIsNull(text)) return ZVSysErr_NO_MEM;
  const char* bytes = GuestValuePtr<const char>(text);
  u64 len = GuestValueCount(text);
  if (!ZVUtf8IsValid(bytes, len)) return ZVSysErr_INVALID; // published as UTF-8 text
  ZVMutexGuard lock(&window->object.mutex);
  if (ZVMemEq(bytes, len, window->title.ptr, window->title.len)) return 0;
  if (!ZVStrAssignFromSlice(&window->title, window->owner->ma, bytes, len)) return ZVSysErr_NO_MEM;
  SysWindowSetTitleLockedPlatform(window);
  return 0;
}

i32 SysWindowCopyTitle(SysThread*, SysHandle* handle, GuestValue buffer) {
  SysWindow* window = SysWindowOfObject(handle->object);
  ZVMutexRLock(&window->object.mutex);
  u64 len = window->title.len;
  u64 n = GuestValueCount(buffer) < len ? GuestValueCount(buffer) : len;
  if (n > 0) {
    ZVExpect(!GuestValueIsNull(buffer));
    memcpy(GuestValuePtr<void>(buffer), window->title.ptr, n);
  }
  ZVMutexRUnlock(&window->object.mutex);
  return len > (u64)I32_MAX ? I32_MAX : (i32)len;
}

i32 SysWindowSetRenderFlags(SysThread*, SysHandle* handle, u64 flags) {
  SysWindow* window = SysWindowOfObject(handle->object);
  if (flags > ZVSysWindowRenderFlag_IMMEDIATE) return ZVSysErr_INVALID;
  if (window->renderFlags.exchange((u8)flags) != flags)
    RendererReconfigureSurface(&window->renderer);
  return 0;
}

i32 SysWindowSetRect(SysThread*, SysHandle* handle, f32 x, f32 y, f32 width, f32 height,
                     u64 flags) {
  SysWindow* window = SysWindowOfObject(handle->object);
  bool sizeUsed = !(flags & ZVSysWindowSetRectFlag_KEEP_SIZE);
  bool originUsed = !(flags & (ZVSysWindowSetRectFlag_KEEP_ORIGIN | ZVSysWindowSetRectFlag_CENTER));
  if ((sizeUsed && !(isfinite(width) && isfinite(height))) ||
      (originUsed && !(isfinite(x) && isfinite(y))))
    return ZVSysErr_INVALID;
  return SysWindowSetRectPlatform(window, flags, x, y, width, height);
}

i64 SysWindowClipboardReadText(SysThread*, SysHandle* handle, GuestValue buffer) {
  SysWindowOfObject(handle->object);
  u64 length = 0;
  char* text = SysWindowClipboardReadTextStartPlatform(&length);
  u64 n = GuestValueCount(buffer) < length ? GuestValueCount(buffer) : length;
  if (n > 0) {
    ZVExpect(!GuestValueIsNull(buffer));
    memcpy(GuestValuePtr<void>(buffer), text, n);
  }
  SysWindowClipboardReadTextEndPlatform(text);
  return (i64)n;
}

i32 SysWindowClipboardWriteText(SysThread*, SysHandle* handle, GuestValue text) {
  SysWindowOfObject(handle->object);
  if (GuestValueIsNull(text)) return ZVSysErr_NO_MEM;
  const char* bytes = GuestValuePtr<const char>(text);
  u64 length = GuestValueCount(text);
  if (const void* nul = memchr(bytes, 0, length)) length = (u64)((const char*)nul - bytes);
  if (!ZVUtf8IsValid(bytes, length)) return ZVSysErr_INVALID;
  return SysWindowClipboardWriteTextPlatform(bytes, length);
}

i32 SysWindowSetStyle(SysThread*, SysHandle* handle, u64 style) {
  SysWindow* window = SysWindowOfObject(handle->object);
  // A transparent title bar lays the content under it.
  if (style & ZVSysWindowStyle_TRANSPARENT_TITLE_BAR) style |= ZVSysWindowStyle_FULL_SIZE_CONTENT;
  {
    ZVMutexGuard lock(&window->object.mutex);
    if (window->style == style) return 0;
    window->style = style;
  }
  SysWindowSetStylePlatform(window);
  return 0;
}

i32 SysWindowSizeLimitsSet(SysThread*, SysHandle* handle, f32 minWidth, f32 minHeight, f32 maxWidth,
                           f32 maxHeight) {
  SysWindow* window = SysWindowOfObject(handle->object);
  ZVMutexGuard lock(&window->object.mutex);
  ZVSize min = {fmaxf(LimitOr(minWidth, window->minSize.width), kMinLimit),
                fmaxf(LimitOr(minHeight, window->minSize.height), kMinLimit)};
  ZVSize max = {fmaxf(LimitOr(maxWidth, window->maxSize.width), min.width),
                fmaxf(LimitOr(maxHeight, window->maxSize.height), min.height)};
  if (!memcmp(&min, &window->minSize, sizeof min) && !memcmp(&max, &window->maxSize, sizeof max))
    return 0;
  window->minSize = min;
  window->maxSize = max;
  SysWindowSizeLimitsSetPlatform(window);
  return 0;
}

i64 SysWindowFullScreenGet(SysThread*, SysHandle* handle) {
  SysWindow* window = SysWindowOfObject(handle->object);
  // Bit 0 is what the window shows: a state only asked for is not full screen yet.
  ZVMutexRLock(&window->object.mutex);
  u64 bits = window->fullScreen & ~(u64)ZVSysWindowFullScreen_ON;
  if (window->fullScreenShown) bits |= ZVSysWindowFullScreen_ON;
  ZVMutexRUnlock(&window->object.mutex);
  return (i64)bits;
}

i32 SysWindowFullScreenSet(SysThread*, SysHandle* handle, u64 bits) {
  SysWindow* window = SysWindowOfObject(handle->object);
  u64 old;
  {
    ZVMutexGuard lock(&window->object.mutex);
    old = window->fullScreen;
    window->fullScreen = bits;
  }
  if (old != bits) SysWindowFullScreenSetPlatform(window, old, bits);
  return 0;
}

i32 SysWindowSetCursor(SysThread*, SysHandle* handle, u16 kind, u64 hidden) {
  SysWindow* window = SysWindowOfObject(handle->object);
  if (hidden > 1 || kind == ZVSysCursor_UNSUPPORTED) return ZVSysErr_NOT_SUPPORTED;
  SysWindowSetCursorPlatform(window, kind, hidden == 1);
  return 0;
}

void SysWindowSetBgColorLocked(SysWindow* window, u64 argb) {
  ZVExpect(ZVMutexIsLocked(&window->renderLock));
  constexpr f32 kChannelMax = 65535;
  const f32 color[4] = {ZVArgb16Red(argb) / kChannelMax, ZVArgb16Green(argb) / kChannelMax,
                        ZVArgb16Blue(argb) / kChannelMax, 1};
  f32* stored = window->background;
  if (stored[0] == color[0] && stored[1] == color[1] && stored[2] == color[2] &&
      stored[3] == color[3])
    return;
  memcpy(stored, color, sizeof color);
  SysWindowQueueUIBlock(window, SysWindowSetBgColorPlatform, 0, 0);
}

i32 SysWindowRender(SysWindow* window, u64 now) {
  ZVMutexGuard lock(&window->renderLock);
  window->renderPending = false;
  return RendererRenderLocked(&window->renderer, now, window->frameTime.load());
}

void SysWindowNudgeFrameTime(SysWindow* window) {
  u64 now = SysClockMonotonic();
  if (window->frameTime.load() + kSysWindowFrameTimeStaleNs < now)
    window->frameTime.store(now + kSysWindowFrameTimeLeadNs);
}

void SysWindowQueueUIBlock(SysWindow* window, SysWindowUIFn fn, u64 a, u64 b) {
  UIBlock* block = (UIBlock*)ZVMemAlloc(&gZVMemGPA, sizeof(UIBlock), 0);
  ZVExpectNotNull(block);
  SysObjectRetain(&window->object);
  *block = {window, fn, a, b};
  MainQueueAsync(RunUIBlock, block);
}

void SysWindowPerformOnUIThread(SysWindow* window, SysWindowUIFn fn, u64 a, u64 b) {
  if (ThreadIsUIThread())
    RT_PANIC("Expect assertion failed: called on UI thread (%s)", "!ThreadIsUIThread()");
  SysWindowQueueUIBlock(window, fn, a, b);
}

} // namespace zv
