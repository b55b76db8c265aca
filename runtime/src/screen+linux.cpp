// Monitors from RandR 1.5, read once and again after each RandR change, so that placing and
// reading back windows costs no round trip. A server without RandR has the root window only.
#include "screen+linux.h"

#include "ui_app.h"
#include "zv/array.h"
#include "zv/panic.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

namespace {

struct Screens {
  bool randr;
  int eventBase;
  ZVAnyArray monitors; // ScreenRect, the primary first
  ScreenRect root;
};
Screens gScreens; // UI thread only

void Load() {
  Display* display = UIAppDisplay();
  Window root = DefaultRootWindow(display);
  gScreens.root = {0, 0, DisplayWidth(display, DefaultScreen(display)),
                   DisplayHeight(display, DefaultScreen(display))};
  gScreens.monitors.len = 0;
  if (!gScreens.randr) return;
  int count = 0;
  XRRMonitorInfo* monitors = XRRGetMonitors(display, root, True, &count);
  for (int i = 0; i < count; i++) {
    ScreenRect rect = {monitors[i].x, monitors[i].y, monitors[i].width, monitors[i].height};
    u64 at = monitors[i].primary ? 0 : gScreens.monitors.len;
    ZVExpect(ZVAnyArrayInsert(&gScreens.monitors, sizeof rect, &gZVMemGPA, at, &rect, 1));
  }
  if (monitors) XRRFreeMonitors(monitors);
}

const ScreenRect* Monitors() { return (const ScreenRect*)gScreens.monitors.ptr; }

} // namespace

void ScreenInit(void) {
  Display* display = UIAppDisplay();
  int errorBase, major = 0, minor = 0;
  gScreens.randr = XRRQueryExtension(display, &gScreens.eventBase, &errorBase) &&
                   XRRQueryVersion(display, &major, &minor) &&
                   (major > 1 || (major == 1 && minor >= 5));
  if (gScreens.randr)
    XRRSelectInput(display, DefaultRootWindow(display),
                   RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
  Load();
}

bool ScreenHandleXEvent(XEvent* event) {
  if (!gScreens.randr) return false;
  int type = event->type - gScreens.eventBase;
  if (type != RRScreenChangeNotify && type != RRNotify) return false;
  XRRUpdateConfiguration(event);
  Load();
  return true;
}

ScreenRect ScreenHolding(i32 x, i32 y) {
  for (u64 i = 0; i < gScreens.monitors.len; i++) {
    const ScreenRect& m = Monitors()[i];
    if (x >= m.x && x < m.x + m.width && y >= m.y && y < m.y + m.height) return m;
  }
  return gScreens.root;
}

ScreenRect ScreenPrimary(void) {
  return gScreens.monitors.len ? Monitors()[0] : gScreens.root;
}
