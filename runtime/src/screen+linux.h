// The screens of the X display: RandR monitors, kept current from RandR's change events.
#pragma once

#include "zv/base.h"

union _XEvent; // Xlib's XEvent

// A rectangle in root-window pixels.
struct ScreenRect {
  i32 x, y, width, height;
};

// On the UI thread at start-up: reads the monitors and asks for their changes.
void ScreenInit(void);
// True when the event was a RandR change, which it has applied.
bool ScreenHandleXEvent(_XEvent* event);
// The monitor holding the point, else the whole root window.
ScreenRect ScreenHolding(i32 x, i32 y);
// The primary monitor, else the first, else the whole root window.
ScreenRect ScreenPrimary(void);
