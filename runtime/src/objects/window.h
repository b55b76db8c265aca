// Window objects: the runtime's side of a guest window. The thread that opens a window owns it; the
// native window lives on the UI thread, which alone touches it, and every change a guest thread
// makes to it is handed over as a main-queue block holding a window reference.
#pragma once

#include "guest_value.h"
#include "objects/object.h"
#include "render/render.h"
#include "objects/window_package.h"
#include "zv/str.h"

#include <atomic>

namespace zv {

struct ZVPoint {
  f32 x, y;
};
struct ZVSize {
  f32 width, height;
};
struct ZVRect {
  f32 x, y, width, height;
};

// The native side of a window, the platform half's own record.
struct SysWindowPlatform;

// Locks: the object lock guards title, style, size limits and full-screen bits, and makes each
// frame-sync vote's change one step with the count's move; the render lock guards the package
// buffers, render-pending and the geometry (origin, outer size, content rect, scale), which the
// UI thread writes. It is taken before the object lock, never inside it.
struct SysWindow {
  SysObject object;
  SysWindow* next; // the owner's window list
  ZVMutex renderLock;
  RendererPackageBuffers* writeBuffer;
  RendererPackageBuffers* renderBuffer;
  Renderer renderer;
  SysThread* owner; // retained until the window is freed
  ZVStr title;      // owner's allocator
  u64 style;
  ZVPoint origin; // the outer frame's top-left: global x, y down from its screen's top
  ZVSize outerSize;
  ZVSize minSize;
  ZVSize maxSize;
  ZVRect contentRect;              // offset from the frame's top-left, and size
  f32 scale;                       // pixels per point; 0 until the native window reports it
  f32 background[4];               // red, green, blue, alpha
  std::atomic<u64> frameTime;      // target presentation time of the next frame, monotonic ns
  std::atomic<i32> frameSyncVotes; // 0, 1 or 2
  std::atomic<bool> hostFrameSyncVote;
  std::atomic<bool> guestFrameSyncVote;
  bool renderPending;
  std::atomic<u8> renderFlags;
  u64 fullScreen;           // as asked, bit 0 following the changes the manager makes while shown
  bool fullScreenShown;     // the native window shows full screen; under the object lock
  ZVSemaphore nativeOpened; // signalled once, when the native window exists
  std::atomic<bool> nativeReady; // release-stored once the geometry has been read back
  SysWindowPlatform* platform;   // the native side, the platform half's own; from open until freed
};
static_assert(offsetof(SysWindow, object) == 0, "window records begin with their object header");

constexpr f32 kSysWindowDefaultWidth = 1024;
constexpr f32 kSysWindowDefaultHeight = 768;
// Frame-time nudge of resizes and moves: a frame time this far in the past moves to now + lead.
constexpr u64 kSysWindowFrameTimeStaleNs = 2000000;
constexpr u64 kSysWindowFrameTimeLeadNs = 8000000;

// Stops the process when the object is not a window.
SysWindow* SysWindowOfObject(SysObject* object);

// Opens a window owned by thread (the calling thread): its handle id, or INVALID for a
// non-finite position or an infinite size, NOT_SUPPORTED without a UI loop, NO_MEM.
i32 SysWindowOpen(SysThread* thread, const ZVSysWindowConfig* config);
// x = y = -1, everything else 0: a centred 1024 x 768 window titled with the process name.
void SysWindowGetDefaultConfig(ZVSysWindowConfig* config);

// Frame-sync votes: the guest's (WindowFrameSyncEnable) and the runtime's own, on from each package
// write until the next render. The driver is asked to start at the first vote and to stop when
// the last one goes.
bool SysWindowFrameSyncEnabled(SysWindow* window);
void SysWindowFrameSyncEnableHost(SysWindow* window, bool on);

// Window system calls; each checks its handle's right first.
i32 SysWindowFrameSyncEnable(SysThread* th, SysHandle* handle, u64 enable);
i32 SysWindowInfoGet(SysThread* th, SysHandle* handle, GuestValue info);
i32 SysWindowSetTitle(SysThread* th, SysHandle* handle, GuestValue text);
i32 SysWindowCopyTitle(SysThread* th, SysHandle* handle, GuestValue buffer);
i32 SysWindowSetRenderFlags(SysThread* th, SysHandle* handle, u64 flags);
// Sets the frame and returns once the window system has answered (or after a while); INVALID
// for an argument in use that is not finite.
i32 SysWindowSetRect(SysThread* th, SysHandle* handle, f32 x, f32 y, f32 width, f32 height,
                     u64 flags);
// Copies the clipboard's text, cut to the buffer: the number of bytes copied.
i64 SysWindowClipboardReadText(SysThread* th, SysHandle* handle, GuestValue buffer);
// NO_MEM for a null text, INVALID for text that is not UTF-8 (the clipboard is left alone); an
// embedded NUL ends the text.
i32 SysWindowClipboardWriteText(SysThread* th, SysHandle* handle, GuestValue text);
i32 SysWindowSetStyle(SysThread* th, SysHandle* handle, u64 style);
// Negative and NaN limits keep the current ones.
i32 SysWindowSizeLimitsSet(SysThread* th, SysHandle* handle, f32 minWidth, f32 minHeight,
                           f32 maxWidth, f32 maxHeight);
i64 SysWindowFullScreenGet(SysThread* th, SysHandle* handle);
i32 SysWindowFullScreenSet(SysThread* th, SysHandle* handle, u64 bits);
// NOT_SUPPORTED for kind ZVSysCursor_UNSUPPORTED or hidden above 1, with nothing changed.
i32 SysWindowSetCursor(SysThread* th, SysHandle* handle, u16 kind, u64 hidden);

// A package's background colour, render lock held: red, green and blue from its 16-bit channels,
// alpha 1. A change is stored and handed to the UI thread for the native window.
void SysWindowSetBgColorLocked(SysWindow* window, u64 argb);

// Owner thread: clears render-pending and renders with the stored frame time, under the render
// lock; the render's result.
i32 SysWindowRender(SysWindow* window, u64 now);
// The owner's windows whose frame tick asked the guest to draw: what it wrote since is drawn now.
void SysThreadRenderPendingWindows(SysThread* th);

// Moves the frame time to now + lead when it has gone stale.
void SysWindowNudgeFrameTime(SysWindow* window);

// What the window's renderer is handed at open (window_render_host.cpp).
RendererHost SysWindowRendererHost(SysWindow* window);

// Native changes. A UI block holds a window reference from the moment it is queued until it has
// run. SysWindowPerformOnUIThread stops the process when called on the UI thread itself.
typedef void (*SysWindowUIFn)(SysWindow* window, u64 a, u64 b);
void SysWindowQueueUIBlock(SysWindow* window, SysWindowUIFn fn, u64 a, u64 b);
void SysWindowPerformOnUIThread(SysWindow* window, SysWindowUIFn fn, u64 a, u64 b);

// Platform half. Opening queues the native window's creation and waits for it (its geometry read
// back, the renderer's surface sized); the window stays hidden until SysWindowReveal, which the
// renderer calls after its first present.
i32 SysWindowOpenPlatform(SysWindow* window, const ZVSysWindowConfig* config);
// When the last reference is gone: frees the native side's record, if open made one.
void SysWindowFreePlatform(SysWindow* window);
// Waits until the native window exists.
void SysWindowAwaitNative(SysWindow* window);
void SysWindowReveal(SysWindow* window);
// UI thread: a new GPU surface on the native window.
WGPUSurface SysWindowWGPUCreateSurface(SysWindow* window, WGPUInstance instance);
// Queues the native window's destruction; after the renderer has let go of its surface.
void SysWindowClosePlatform(SysWindow* window);
// Queues the stored title's application; the caller holds the object lock.
void SysWindowSetTitleLockedPlatform(SysWindow* window);
// The vote count moved between 0 and 1: applied on the owner thread, at once or posted.
void SysWindowFrameSyncEnablePlatform(SysWindow* window, bool on);
// Owner thread: starts the driver for the first vote, or counts it down after the last one.
void SysWindowFrameSyncEnablePlatform1(SysWindow* window, bool on);
// The frame driver's tick, on the owner thread: now and target in monotonic ns.
void SysWindowFrameSyncHandler(SysWindow* window, u64 now, u64 target);
// Owner thread, at close: the driver stops for good and lets go of its timer, so that no tick
// reaches the record after it is freed.
void SysWindowFrameSyncClosePlatform(SysWindow* window);
// Tests: the driver ticks every ns in place of the monitor's refresh period; 0 goes back to it.
void SysWindowFrameSyncSetPeriodForTest(u64 ns);
// UI block: gives the native window, when it exists, the stored background.
void SysWindowSetBgColorPlatform(SysWindow* window, u64, u64);
// Sets the frame, the arguments already checked; returns once the window system has answered
// the change, or after 1 s, or at once when nothing would change.
i32 SysWindowSetRectPlatform(SysWindow* window, u64 flags, f32 x, f32 y, f32 width, f32 height);
// Each queues a UI block that applies what is stored then (size limits, style), or the change of
// full screen from old to new bits, or the cursor; they return at once.
void SysWindowSizeLimitsSetPlatform(SysWindow* window);
void SysWindowSetStylePlatform(SysWindow* window);
void SysWindowFullScreenSetPlatform(SysWindow* window, u64 oldBits, u64 newBits);
void SysWindowSetCursorPlatform(SysWindow* window, u16 kind, bool hidden);

} // namespace zv
