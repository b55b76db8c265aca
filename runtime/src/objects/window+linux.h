// What the UI loop needs of the native windows: events find their window by its X id.
#pragma once

#include "objects/window.h"

union _XEvent; // Xlib's XEvent

namespace zv {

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
