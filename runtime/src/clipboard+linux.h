// The UI loop's side of the clipboard on X11: the events of the window that owns CLIPBOARD and
// converts other clients' selections, and of the windows it sends large text to.
#pragma once

#include "zv/base.h"

union _XEvent; // Xlib's XEvent

namespace zv {

// UI thread: true when the event was the clipboard's, which has handled it.
bool ClipboardHandleXEvent(_XEvent* event);

} // namespace zv
