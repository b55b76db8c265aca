// Window objects: the runtime's side of a guest window. The thread that opens a window owns it; the
// native window lives on the UI thread, which alone touches it, and every change a guest thread
// makes to it is handed over as a main-queue block holding a window reference.
#pragma once

#include "guest_value.h"
#include "objects/object.h"
#include "render/render.h"
#include "objects/window_package.h"
#include "runloop.h"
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

// The frame driver: a timer on the owner's run loop that ticks at the refresh period of the
// window's monitor. Everything but the period is the owner thread's.
struct SysWindowFrameDriver {
  SysThreadIOWatcher watcher; // its descriptor is the timer; active from the first start on
  bool running;               // the timer is armed
  bool closed;                // the window closed on its owner: the driver never starts again
  i32 countdown;              // ticks left once the last vote has gone; 0 while frames are wanted
  u64 armedPeriodNs;          // what the running timer was armed with
  std::atomic<u64> periodNs;  // UI writes: the monitor's refresh period; 0 when unknown
  u64 crtc;                   // UI: the RandR CRTC that showed the window's centre at the last look
};

// Where the pointer is for one window's input records; UI thread only.
struct SysWindowPointer {
  ZVPoint last;   // the previous position, for deltas
  bool lastValid; // cleared when the pointer exits
  bool inside;    // the pointer is in the window (its own crossings, not its children's)
  bool entered;   // an entered record stands without its exited one
  bool focused;   // the window has the keyboard focus
  bool grabbedInside; // another client's grab took the pointer while it was inside
};

// The window's own cursor and whether it hides the pointer; UI thread only.
struct SysWindowCursor {
  bool custom; // kind holds the window's cursor; else it shows its parent's
  u16 kind;    // ZVSysCursor, below ZVSysCursor_UNSUPPORTED
  bool hidden; // a blank cursor stands in for it
};

// The cursor last asked for, under the object lock; one UI block at a time applies the newest.
struct SysWindowCursorRequest {
  u16 kind;
  bool hidden;
  bool queued; // a block is queued that has not yet read the request
};

// A frame change as the guest asks for it (ZVSysWindowSetRectFlags and the frame or content rect).
struct SysWindowPlacement {
  u64 flags;
  f32 x, y, width, height;
};

// The native side. Fields marked UI are touched only on the UI thread.
struct SysWindowPlatform {
  ZVSemaphore opened;            // signalled once, when the native window exists
  std::atomic<bool> nativeReady; // release-stored once the geometry has been read back
  u64 xwindow;                   // UI: the X window; 0 before creation and after destruction
  u64 parent;                    // UI: the X window's parent (a window manager's frame, or root)
  i32 frameExtents[4];           // UI: left, right, top, bottom of the manager's frame
  bool extentsKnown;             // UI: the manager has told them
  bool placementPending;         // UI: placed before they were known, to be placed again then
  SysWindowPlacement placement; // UI: the guest's last frame change, or the centring it opened with
  ZVPoint lastOrigin;            // UI: the origin last reported as a move
  bool userClosed;               // UI: withdrawn by the user's close
  bool mapAsked;                 // UI: revealed and not withdrawn since, managed or not yet
  bool focusOnMap;               // UI: revealed without a window manager to give it focus
  bool mapped;                   // UI: the X window is mapped, as the server last said
  bool fullScreen;               // UI: shown full screen, as the manager last said
  bool managerFullScreen;        // UI: the manager's state listed full screen, last read mapped
  bool filled;                   // UI: covers its monitor, full screen without a manager
  i32 restoreBox[4];             // UI: x, y, width, height the content leaves full screen for
  bool sizeLimitsSet;            // UI: the size limits went to the window manager
  SysWindowFrameDriver frameDriver;
  SysWindowPointer pointer; // UI
  SysWindowCursor cursor;   // UI
  SysWindowCursorRequest cursorRequest;
};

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
  ZVRect contentRect; // offset from the frame's top-left, and size
  f32 scale;          // pixels per point; 0 until the native window reports it
  f32 background[4];  // red, green, blue, alpha
  std::atomic<u64> frameTime;     // target presentation time of the next frame, monotonic ns
  std::atomic<i32> frameSyncVotes; // 0, 1 or 2
  std::atomic<bool> hostFrameSyncVote;
  std::atomic<bool> guestFrameSyncVote;
  bool renderPending;
  std::atomic<u8> renderFlags;
  u64 fullScreen;       // as asked, bit 0 following the changes the manager makes while shown
  bool fullScreenShown; // the native window shows full screen; under the object lock
  SysWindowPlatform platform;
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

// Moves the frame time to now + lead when it has gone stale.
void SysWindowNudgeFrameTime(SysWindow* window);

// What the window's renderer is handed at open (window_render_host.cpp).
RendererHost SysWindowRendererHost(SysWindow* window);

// On the owner thread at its teardown: closes the owner's side of every window it still lists
// (those whose handles live on elsewhere), which then change only their records.
void SysThreadCloseWindows(SysThread* th);

// Native changes. A UI block holds a window reference from the moment it is queued until it has
// run. SysWindowPerformOnUIThread stops the process when called on the UI thread itself.
typedef void (*SysWindowUIFn)(SysWindow* window, u64 a, u64 b);
void SysWindowQueueUIBlock(SysWindow* window, SysWindowUIFn fn, u64 a, u64 b);
void SysWindowPerformOnUIThread(SysWindow* window, SysWindowUIFn fn, u64 a, u64 b);

// Platform half. Opening queues the native window's creation and waits for it (its geometry read
// back, the renderer's surface sized); the window stays hidden until SysWindowReveal, which the
// renderer calls after its first present.
i32 SysWindowOpenPlatform(SysWindow* window, const ZVSysWindowConfig* config);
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
