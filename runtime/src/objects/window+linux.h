// The X11 side of windows: the native record each window points to, and what the UI loop needs of
// the native windows (events find their window by its X id).
#pragma once

#include "objects/window.h"
#include "runloop.h"

union _XEvent; // Xlib's XEvent

namespace zv {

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
  ZVPoint last;       // the previous position, for deltas
  bool lastValid;     // cleared when the pointer exits
  bool inside;        // the pointer is in the window (its own crossings, not its children's)
  bool entered;       // an entered record stands without its exited one
  bool focused;       // the window has the keyboard focus
  bool grabbedInside; // another client's grab took the pointer while it was inside
  bool shown;         // mapped at least once: whether it opened under the pointer is decided
};

// The keys pressed in one window whose release it has not seen, by X key code; UI thread only.
struct SysWindowKeys {
  u64 down[4]; // key code k is bit k % 64 of down[k / 64]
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

// The content in root coordinates.
struct SysWindowContentBox {
  i32 x, y, width, height;
};

// The native side. Fields marked UI are touched only on the UI thread.
struct SysWindowPlatform {
  SysWindow* window;            // the window this is the native side of
  u64 xwindow;                  // UI: the X window; 0 before creation and after destruction
  u64 parent;                   // UI: the X window's parent (a window manager's frame, or root)
  i32 frameExtents[4];          // UI: left, right, top, bottom of the manager's frame
  bool extentsKnown;            // UI: the manager has told them
  i32 normalExtents[4];         // UI: the frame extents last told out of full screen
  bool placementPending;        // UI: placed before they were known, to be placed again then
  SysWindowPlacement placement; // UI: the guest's last frame change, or the centring it opened with
  ZVPoint lastOrigin;           // UI: the origin last reported as a move
  bool userClosed;              // UI: withdrawn by the user's close
  bool mapAsked;                // UI: revealed and not withdrawn since, managed or not yet
  bool focusOnMap;              // UI: revealed without a window manager to give it focus
  bool mapped;                  // UI: the X window is mapped, as the server last said
  bool fullScreen;              // UI: shown full screen, as the manager last said
  bool managerFullScreen;       // UI: the manager's state listed full screen, last read mapped
  bool filled;                  // UI: covers its monitor itself: no manager does, or did
  SysWindowContentBox normalBox;  // UI: where the content was when last not full screen
  SysWindowContentBox restoreBox; // UI: where the content goes when it leaves full screen
  bool sizeLimitsSet;             // UI: the size limits went to the window manager
  SysWindowFrameDriver frameDriver;
  SysWindowPointer pointer; // UI
  SysWindowKeys keys;       // UI
  SysWindowCursor cursor;   // UI
  SysWindowCursorRequest cursorRequest;
};

// UI thread: the root's and the manager's notices that tell of a window manager starting or
// ending; true when the event was one of them.
bool SysWindowHandleManagerXEvent(_XEvent* event);
// UI thread: the window whose native window has this id, or null.
SysWindow* SysWindowFindByXID(unsigned long xwindow);
// UI thread: one X event for the window.
void SysWindowHandleXEvent(SysWindow* window, _XEvent* event);
// UI thread: iconifies the window that has the keyboard focus; false when none has.
bool SysWindowMiniaturizeFocused(void);
// UI thread: iconifies every window of the application.
void SysWindowHideAll(void);
// UI thread: the X window a dialog is made transient for: the application's window with the
// keyboard focus, else the one revealed last while it is open, else 0.
u64 SysWindowDialogParent(void);
// UI thread: whether any window of the application shows full screen.
bool SysWindowAnyFullScreen(void);

} // namespace zv
