// Monitors from RandR 1.5 and the refresh periods of the CRTCs, read once and again after each
// RandR change, so that placing and reading back windows costs no round trip. A server without
// RandR has the root window only.
#include "screen+linux.h"

#include "ui_app.h"
#include "x_property+linux.h"
#include "zv/array.h"
#include "zv/panic.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

namespace zv {

namespace {

// Keeps a UI-thread cache of RandR monitors and of the CRTCs showing a mode with their frame
// periods, filled by ScreenInit and refilled by ScreenHandleXEvent on each RandR screen, CRTC or
// output change. Load first resets the root rectangle and the monitor list, then, only with RandR
// 1.5, reads the monitors with the primary moved to the front and reloads the CRTCs. Point lookups
// scan these arrays in order and the first match wins; with no monitors the root rectangle stands
// in. ScreenVisibleArea instead reads the work area from root properties on every call.
struct Crtc {
  ScreenRect rect;
  u64 id;
  u64 periodNs;
};

struct Screens {
  bool randr;
  int eventBase;
  ZVAnyArray monitors; // ScreenRect, the primary first
  ZVAnyArray crtcs;    // Crtc, those showing a mode
  ScreenRect root;
};
Screens gScreens; // UI thread only

// Finds the mode by id in the resources' mode list; 0 when absent, which ScreenRefreshAt passes on
// as an unknown period.
u64 ModePeriodNs(const XRRScreenResources* resources, RRMode mode) {
  for (int i = 0; i < resources->nmode; i++) {
    const XRRModeInfo& m = resources->modes[i];
    if (m.id == mode) return ScreenRefreshPeriodNs(m.dotClock, m.hTotal, m.vTotal);
  }
  return 0;
}

void LoadCrtcs(Display* display, Window root) {
  // Emptied first, so a failed resources query leaves no CRTCs rather than stale ones.
  gScreens.crtcs.len = 0;
  XRRScreenResources* resources = XRRGetScreenResourcesCurrent(display, root);
  if (!resources) return;
  for (int i = 0; i < resources->ncrtc; i++) {
    XRRCrtcInfo* info = XRRGetCrtcInfo(display, resources, resources->crtcs[i]);
    if (!info) continue;
    // CRTCs with no mode or no size are left out, so they never match a point.
    if (info->mode != None && info->width > 0 && info->height > 0) {
      Crtc crtc = {{info->x, info->y, (i32)info->width, (i32)info->height},
                   resources->crtcs[i],
                   ModePeriodNs(resources, info->mode)};
      ZVExpect(
          ZVAnyArrayInsert(&gScreens.crtcs, sizeof crtc, &gZVMemGPA, gScreens.crtcs.len, &crtc, 1));
    }
    XRRFreeCrtcInfo(info);
  }
  XRRFreeScreenResources(resources);
}

void Load() {
  Display* display = UIAppDisplay();
  Window root = DefaultRootWindow(display);
  gScreens.root = {0, 0, DisplayWidth(display, DefaultScreen(display)),
                   DisplayHeight(display, DefaultScreen(display))};
  // Cleared before the RandR check, so without RandR ScreenPrimary falls back to the root
  // rectangle.
  gScreens.monitors.len = 0;
  if (!gScreens.randr) return;
  int count = 0;
  XRRMonitorInfo* monitors = XRRGetMonitors(display, root, True, &count);
  for (int i = 0; i < count; i++) {
    ScreenRect rect = {monitors[i].x, monitors[i].y, monitors[i].width, monitors[i].height};
    // The primary goes to index 0, the rest are appended: A, B (primary), C gives [A], then [B,
    // A], then [B, A, C].
    u64 at = monitors[i].primary ? 0 : gScreens.monitors.len;
    ZVExpect(ZVAnyArrayInsert(&gScreens.monitors, sizeof rect, &gZVMemGPA, at, &rect, 1));
  }
  // With a null result count stays 0 and no monitor is added.
  if (monitors) XRRFreeMonitors(monitors);
  LoadCrtcs(display, root);
}

ScreenRect Intersect(ScreenRect a, ScreenRect b) {
  i32 left = a.x > b.x ? a.x : b.x, top = a.y > b.y ? a.y : b.y;
  i32 right = a.x + a.width < b.x + b.width ? a.x + a.width : b.x + b.width;
  i32 bottom = a.y + a.height < b.y + b.height ? a.y + a.height : b.y + b.height;
  // No overlap gives a zero size: {0,0,100,100} and {200,0,50,50} give left 200 and right 100, so
  // width 0.
  if (right <= left || bottom <= top) return {left, top, 0, 0};
  return {left, top, right - left, bottom - top};
}

const ScreenRect* Monitors() {
  return (const ScreenRect*)gScreens.monitors.ptr;
}
const Crtc* Crtcs() {
  return (const Crtc*)gScreens.crtcs.ptr;
}

} // namespace

void ScreenInit(void) {
  Display* display = UIAppDisplay();
  int errorBase, major = 0, minor = 0;
  // XRRGetMonitors needs RandR 1.5; older servers are treated as having none.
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
  // RandR event types are numbered from eventBase; RRNotify carries the CRTC and output changes,
  // and any of them reloads the whole cache.
  int type = event->type - gScreens.eventBase;
  if (type != RRScreenChangeNotify && type != RRNotify) return false;
  // Lets Xlib update its cached screen size, which DisplayWidth and DisplayHeight in Load then
  // read.
  XRRUpdateConfiguration(event);
  Load();
  return true;
}

ScreenRect ScreenHolding(i32 x, i32 y) {
  for (u64 i = 0; i < gScreens.monitors.len; i++) {
    const ScreenRect& m = Monitors()[i];
    // Half-open bounds: x = 1920 between monitors [0, 1920) and [1920, 3840) matches only the
    // second.
    if (x >= m.x && x < m.x + m.width && y >= m.y && y < m.y + m.height) return m;
  }
  return ScreenPrimary();
}

ScreenRect ScreenPrimary(void) {
  return gScreens.monitors.len ? Monitors()[0] : gScreens.root;
}

ScreenRect ScreenVisibleArea(ScreenRect monitor) {
  constexpr int kMaxDesktops = 64;
  Display* display = UIAppDisplay();
  Window root = DefaultRootWindow(display);
  long desktop = 0;
  XPropertyRead32(display, root, XInternAtom(display, "_NET_CURRENT_DESKTOP", False), XA_CARDINAL,
                  &desktop, 1);
  long areas[4 * kMaxDesktops];
  int n = XPropertyRead32(display, root, XInternAtom(display, "_NET_WORKAREA", False), XA_CARDINAL,
                          areas, 4 * kMaxDesktops);
  // _NET_WORKAREA holds x, y, width, height per desktop; desktop 2 needs n >= 12, else desktop 0
  // is used.
  if (desktop < 0 || 4 * desktop + 4 > n) desktop = 0;
  if (n < 4) return monitor;
  const long* a = areas + 4 * desktop;
  ScreenRect visible = Intersect(monitor, {(i32)a[0], (i32)a[1], (i32)a[2], (i32)a[3]});
  // A work area on another monitor leaves this one whole.
  return visible.width > 0 && visible.height > 0 ? visible : monitor;
}

ScreenRefresh ScreenRefreshAt(i32 x, i32 y) {
  for (u64 i = 0; i < gScreens.crtcs.len; i++) {
    const Crtc& c = Crtcs()[i];
    const ScreenRect& r = c.rect;
    // Cloned CRTCs overlap; the first listed wins.
    if (x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height) return {c.id, c.periodNs};
  }
  return {0, 0};
}

u64 ScreenRefreshPeriodNs(u64 dotClock, u32 hTotal, u32 vTotal) {
  if (dotClock == 0 || hTotal == 0 || vTotal == 0) return 0;
  // The protocol keeps the totals in 16 bits, the library in 32: wide enough for either.
  unsigned __int128 scaled = (unsigned __int128)hTotal * vTotal * 1000000000u + dotClock / 2;
  unsigned __int128 period = scaled / dotClock;
  return period > U64_MAX ? U64_MAX : (u64)period;
}

} // namespace zv
