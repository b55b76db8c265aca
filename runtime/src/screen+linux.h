// The screens of the X display: RandR monitors, kept current from RandR's change events.
#pragma once

#include "zv/base.h"

union _XEvent; // Xlib's XEvent

namespace zv {

// A rectangle in root-window pixels.
struct ScreenRect {
  i32 x, y, width, height;
};

// On the UI thread at start-up: reads the monitors and asks for their changes.
void ScreenInit(void);
// True when the event was a RandR change, which it has applied.
bool ScreenHandleXEvent(_XEvent* event);
// The monitor holding the point, else the primary monitor, else the first, else the whole root
// window.
ScreenRect ScreenHolding(i32 x, i32 y);
// The primary monitor, else the first, else the whole root window.
ScreenRect ScreenPrimary(void);
// The part of the monitor that the desktop's work area leaves to windows (what panels and docks
// do not take), the whole monitor when the window manager publishes no work area; one round trip.
ScreenRect ScreenVisibleArea(ScreenRect monitor);

// The CRTC showing a point, and the refresh period of its mode in ns (0 when unknown); crtc 0
// when no CRTC shows it.
struct ScreenRefresh {
  u64 crtc;
  u64 periodNs;
};
ScreenRefresh ScreenRefreshAt(i32 x, i32 y);
// A mode's frame period: (hTotal x vTotal) / dotClock seconds, to the nearest ns; 0 when any of
// them is 0.
u64 ScreenRefreshPeriodNs(u64 dotClock, u32 hTotal, u32 vTotal);

} // namespace zv
