// Native windows on X11, all on the UI thread: creation with the opener's hand-shake, geometry
// read-back with the resized and moved signals, the monitor's refresh period for the frame
// driver, focus, exposure, the user's close, reveal, title and destruction; and the guest's frame
// changes, size limits, appearance and full screen, asked of the window manager where there is
// one.
#include "objects/window.h"

#include "main_queue.h"
#include "monotonic_clock.h"
#include "objects/gui.h"
#include "objects/window+linux.h"
#include "objects/window_input+linux.h"
#include "rt_panic.h"
#include "runloop.h"
#include "screen+linux.h"
#include "process_name.h"
#include "thread.h"
#include "ui_app.h"
#include "utf8_repair.h"
#include "x_property+linux.h"
#include "zv/err.h"
#include "zv/panic.h"

#include <X11/Xatom.h>
#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <math.h>
#include <string.h>

#include <array>

namespace zv {

namespace {

enum AtomIndex : u32 {
  Atom_WM_PROTOCOLS,
  Atom_WM_DELETE_WINDOW,
  Atom_NET_WM_NAME,
  Atom_UTF8_STRING,
  Atom_NET_FRAME_EXTENTS,
  Atom_NET_REQUEST_FRAME_EXTENTS,
  Atom_NET_ACTIVE_WINDOW,
  Atom_NET_SUPPORTING_WM_CHECK,
  Atom_NET_SUPPORTED,
  Atom_NET_WM_STATE,
  Atom_NET_WM_STATE_FULLSCREEN,
  Atom_GTK_THEME_VARIANT,
  Atom_COUNT,
};
const char* const kAtomNames[Atom_COUNT] = {
    "WM_PROTOCOLS",       "WM_DELETE_WINDOW",         "_NET_WM_NAME",
    "UTF8_STRING",        "_NET_FRAME_EXTENTS",       "_NET_REQUEST_FRAME_EXTENTS",
    "_NET_ACTIVE_WINDOW", "_NET_SUPPORTING_WM_CHECK", "_NET_SUPPORTED",
    "_NET_WM_STATE",      "_NET_WM_STATE_FULLSCREEN", "_GTK_THEME_VARIANT",
};

// X keeps positions in 16 signed bits and sizes in 16 unsigned bits.
constexpr f32 kPositionMin = -32768, kPositionMax = 32767, kSizeMax = 65535;
constexpr u32 kMinNativeWidth = 32, kMinNativeHeight = 1;
constexpr long kEventMask =
    StructureNotifyMask | FocusChangeMask | ExposureMask | PropertyChangeMask;
constexpr long kActivateSourceApplication = 1;
constexpr long kNetWMStateRemove = 0, kNetWMStateAdd = 1;
constexpr i32 kContentSizeMax = 32767;
// How long a frame change waits for the window system's answer before its caller goes on. A
// manager answers even a change it refuses; the bound is for one that never does, and a busy
// manager must not look like one.
constexpr u64 kSetRectTimeoutNs = 1000000000;
constexpr int kMaxSupportedAtoms = 512;

// A caller of set-rect waiting for the answer to its change: the first ConfigureNotify that the
// server sent after the request, or the timeout, releases it.
struct RectWaiter {
  SysWindow* window;
  u64 id;
  unsigned long serial; // the request's
  ZVSemaphore* done;
};

// UI thread only.
struct NativeWindows {
  bool atomsInterned;
  Atom atoms[Atom_COUNT];
  ZVAnyArray windows;      // SysWindow*, each holding a reference until its X window is destroyed
  bool revealedAny;        // from then on, the application ends with its last window
  SysWindow* lastRevealed; // listed, or null
  ZVAnyArray rectWaiters;  // RectWaiter
  u64 lastRectWaiterId;
  bool managerWatched; // the root's announcement of a manager is watched
  bool managerKnown;   // manager is up to date: nothing announced a change since it was read
  Window checkWindow;  // the window the root named at the last look, watched; 0 for none
  Window manager;      // the check window, when it names itself; 0 without a manager
  // Listed, or null: the window that has the keyboard focus, or lost it only as it was unmapped
  // (a manager that ends unmaps the windows it frames), not to another window.
  SysWindow* focusHolder;
  bool followQueued;      // a look for the manager is queued
  Window followedManager; // the manager the windows were under when it was queued
  u64 managerEndedAt;     // monotonic ns when the last manager was seen gone; 0 before
};
NativeWindows gNative;

Display* UIDisplay() {
  return UIAppDisplay();
}

Atom AtomOf(AtomIndex index) {
  if (!gNative.atomsInterned) {
    XInternAtoms(UIDisplay(), (char**)kAtomNames, Atom_COUNT, False, gNative.atoms);
    gNative.atomsInterned = true;
  }
  return gNative.atoms[index];
}

SysWindow** Listed() {
  return (SysWindow**)gNative.windows.ptr;
}

void List(SysWindow* window) {
  SysObjectRetain(&window->object);
  ZVExpect(ZVAnyArrayInsert(&gNative.windows, sizeof(SysWindow*), &gZVMemGPA, gNative.windows.len,
                            &window, 1));
}

void Unlist(SysWindow* window) {
  for (u64 i = 0; i < gNative.windows.len; i++) {
    if (Listed()[i] != window) continue;
    ZVAnyArrayRemove(&gNative.windows, sizeof(SysWindow*), i, 1);
    if (gNative.lastRevealed == window) gNative.lastRevealed = nullptr;
    if (gNative.focusHolder == window) gNative.focusHolder = nullptr;
    SysObjectRelease(&window->object);
    return;
  }
}

// Once a window has been shown, the application ends when no native window is left open.
void TerminateIfNoneOpen() {
  if (!gNative.revealedAny) return;
  for (u64 i = 0; i < gNative.windows.len; i++)
    if (!Listed()[i]->platform->userClosed) return;
  UIAppTerminate();
}

// Centring leaves the odd pixel on the far side, also when the window is larger than its screen.
i64 HalfRoundedDown(i64 v) {
  return v >= 0 ? v / 2 : -((1 - v) / 2);
}

// A colour channel in 0..1 as the visual's bits for it.
unsigned long Channel(f32 value, unsigned long mask) {
  if (!mask) return 0;
  int shift = __builtin_ctzl(mask);
  f32 clamped = fminf(fmaxf(value, 0), 1);
  return ((unsigned long)lrintf(clamped * (f32)(mask >> shift)) << shift) & mask;
}

unsigned long BackgroundPixel(SysWindow* window) {
  Visual* visual = DefaultVisual(UIDisplay(), DefaultScreen(UIDisplay()));
  ZVMutexGuard lock(&window->renderLock);
  return Channel(window->background[0], visual->red_mask) |
         Channel(window->background[1], visual->green_mask) |
         Channel(window->background[2], visual->blue_mask);
}

void SetNativeTitle(SysWindow* window) {
  Display* display = UIDisplay();
  ZVMutexRLock(&window->object.mutex);
  const unsigned char* bytes = (const unsigned char*)window->title.ptr;
  int len = window->title.len > (u64)I32_MAX ? I32_MAX : (int)window->title.len;
  for (Atom property : {AtomOf(Atom_NET_WM_NAME), (Atom)XA_WM_NAME})
    XChangeProperty(display, window->platform->xwindow, property, AtomOf(Atom_UTF8_STRING), 8,
                    PropModeReplace, bytes, len);
  ZVMutexRUnlock(&window->object.mutex);
}

bool WMStateHasFullScreen(SysWindow* window);

// The manager's frame around the window: left, right, top, bottom; zeros without one. Any client
// may write the property: extents no frame has (past what a window's content may be) are none.
void ReadFrameExtents(SysWindow* window) {
  long values[4];
  bool found = XPropertyRead32(UIDisplay(), window->platform->xwindow,
                               AtomOf(Atom_NET_FRAME_EXTENTS), XA_CARDINAL, values, 4) == 4;
  for (int i = 0; i < 4; i++)
    found = found && values[i] >= 0 && values[i] <= kContentSizeMax;
  for (int i = 0; i < 4; i++)
    window->platform->frameExtents[i] = found ? (i32)values[i] : 0;
  window->platform->extentsKnown = found;
}

// The frame a window leaves full screen for is the one it had before: extents told while its
// state lists full screen are full screen's.
void NoteNormalExtents(SysWindow* window) {
  SysWindowPlatform* p = window->platform;
  if (p->fullScreen || WMStateHasFullScreen(window)) return;
  memcpy(p->normalExtents, p->frameExtents, sizeof p->normalExtents);
}

// A manager's frame that has gone. The next manager tells its own extents, if it frames the
// window, by writing them anew.
void ForgetFrame(SysWindow* window) {
  memset(window->platform->frameExtents, 0, sizeof window->platform->frameExtents);
  memset(window->platform->normalExtents, 0, sizeof window->platform->normalExtents);
  window->platform->extentsKnown = false;
}

// The frame driver ticks with the monitor that shows the window's centre; its owner picks up a
// new period at its next tick or start.
void FollowMonitor(SysWindow* window, i32 centreX, i32 centreY) {
  ScreenRefresh refresh = ScreenRefreshAt(centreX, centreY);
  SysWindowFrameDriver* driver = &window->platform->frameDriver;
  if (refresh.crtc == driver->crtc && refresh.periodNs == driver->periodNs.load()) return;
  driver->crtc = refresh.crtc;
  driver->periodNs.store(refresh.periodNs);
}

// Asks the server where the content is; false when the X window cannot be read.
bool ReadContentBox(SysWindow* window, SysWindowContentBox* box) {
  Display* display = UIDisplay();
  Window xwindow = window->platform->xwindow, root;
  int x, y;
  unsigned int width, height, border, depth;
  if (!XGetGeometry(display, xwindow, &root, &x, &y, &width, &height, &border, &depth))
    return false;
  // The content's top-left in root coordinates: known from the geometry until a manager
  // reparents the window into its frame.
  if (window->platform->parent == root) {
    x += (int)border;
    y += (int)border;
  } else {
    Window child;
    if (!XTranslateCoordinates(display, xwindow, root, 0, 0, &x, &y, &child)) return false;
  }
  *box = {x, y, (i32)width, (i32)height};
  return true;
}

bool CoversItsMonitor(const SysWindowContentBox& box) {
  ScreenRect s = ScreenHolding(box.x + box.width / 2, box.y + box.height / 2);
  return box.x == s.x && box.y == s.y && box.width == s.width && box.height == s.height;
}

// Full screen gives the content back where it last was before. A manager may size the window to
// its monitor before its state lists full screen: such a size is no place to go back to.
void NoteNormalBox(SysWindow* window, const SysWindowContentBox& box) {
  SysWindowPlatform* p = window->platform;
  if (p->fullScreen || p->filled) return;
  if (CoversItsMonitor(box) && WMStateHasFullScreen(window)) return;
  p->normalBox = box;
}

// Reads the geometry back into the record: -1 when the X window cannot be read, else whether
// the outer size, content rect or scale changed. The origin is stored either way.
int ReadBack(SysWindow* window) {
  SysWindowContentBox box;
  if (!ReadContentBox(window, &box)) return -1;
  NoteNormalBox(window, box);
  const i32* e = window->platform->frameExtents; // left, right, top, bottom
  ZVPoint frame = {(f32)(box.x - e[0]), (f32)(box.y - e[2])};
  ZVSize outer = {(f32)(box.width + e[0] + e[1]), (f32)(box.height + e[2] + e[3])};
  ZVRect content = {(f32)e[0], (f32)e[2], (f32)box.width, (f32)box.height};
  i32 centreX = (i32)(frame.x + outer.width / 2), centreY = (i32)(frame.y + outer.height / 2);
  ScreenRect screen = ScreenHolding(centreX, centreY);
  FollowMonitor(window, centreX, centreY);
  constexpr f32 kScale = 1; // X has no backing scale: a point is a pixel
  ZVMutexGuard lock(&window->renderLock);
  window->origin = {frame.x, frame.y - (f32)screen.y};
  bool same = !memcmp(&window->outerSize, &outer, sizeof outer) &&
              !memcmp(&window->contentRect, &content, sizeof content) && window->scale == kScale;
  window->outerSize = outer;
  window->contentRect = content;
  window->scale = kScale;
  return same ? 0 : 1;
}

void SizeSurface(SysWindow* window) {
  f32 scale = window->scale;
  RendererSetSurfaceSize(&window->renderer, (u32)lrintf(window->contentRect.width * scale),
                         (u32)lrintf(window->contentRect.height * scale));
}

void MoveTask(SysThread*, u64 address, u64, u64, u64) {
  SysWindow* window = (SysWindow*)address;
  SysWindowNudgeFrameTime(window);
  SysObjectUpdateState(&window->object, 0, 0, ZVSysWindowSignal_MOVED);
  SysObjectRelease(&window->object);
}

// Tells the owner when the frame's top-left has moved since it was last told.
void UpdateOrigin(SysWindow* window) {
  ZVPoint origin = window->origin; // written only on this thread
  if (!memcmp(&origin, &window->platform->lastOrigin, sizeof origin)) return;
  window->platform->lastOrigin = origin;
  SysObjectRetain(&window->object);
  if (!SysThreadPostTask(window->owner, MoveTask, (u64)(uintptr_t)window, 0, 0, 0))
    SysObjectRelease(&window->object);
}

void OnResize(SysWindow* window) {
  int changed = ReadBack(window);
  if (changed < 0) return; // destroyed by another client; its events stop
  UpdateOrigin(window);
  SizeSurface(window);
  SysWindowNudgeFrameTime(window);
  if (changed) SysObjectUpdateState(&window->object, 0, 0, ZVSysWindowSignal_RESIZED);
}

void RedrawTask(SysThread*, u64 address, u64, u64, u64) {
  SysWindow* window = (SysWindow*)address;
  RendererRequestRedraw(&window->renderer);
  SysObjectRelease(&window->object);
}

// X keeps no pixels of a window: what an exposure lost is drawn again by the owner.
void OnExpose(SysWindow* window, const XExposeEvent& event) {
  if (event.count != 0) return; // more of the same exposure follows
  SysObjectRetain(&window->object);
  if (!SysThreadPostTask(window->owner, RedrawTask, (u64)(uintptr_t)window, 0, 0, 0))
    SysObjectRelease(&window->object);
}

bool HasEWMHManager();

bool NobodysFocus(Window focus) {
  return focus == None || focus == PointerRoot || focus == DefaultRootWindow(UIDisplay()) ||
         focus == gNative.checkWindow;
}

void TakeFocus(SysWindow* window) {
  XSetInputFocus(UIDisplay(), window->platform->xwindow, RevertToParent, CurrentTime);
}

// A manager may give the focus to nobody as the last step of its end, after the end has been
// seen. Any client may do so at any other time, and the application then has lost the focus.
bool ManagerEndedJustNow() {
  constexpr u64 kManagerEndNs = 5000000000;
  return gNative.managerEndedAt && SysClockMonotonic() - gNative.managerEndedAt < kManagerEndNs;
}

// Lost to another client's window, the focus has left the application. Lost to nobody as a
// manager ends, the window takes it back. A grab lends the focus for a while; an unmapped
// window's focus went with its mapping.
void OnFocusLost(SysWindow* window, const XFocusChangeEvent& event) {
  if (gNative.focusHolder != window || event.mode == NotifyGrab || !window->platform->mapped)
    return;
  Window focus;
  int revert;
  XGetInputFocus(UIDisplay(), &focus, &revert);
  if (!NobodysFocus(focus)) {
    if (!SysWindowFindByXID(focus)) gNative.focusHolder = nullptr;
  } else if (!HasEWMHManager() && ManagerEndedJustNow()) {
    TakeFocus(window);
  }
}

void OnFocus(SysWindow* window, const XFocusChangeEvent& event) {
  // The pointer's and a child's focus changes do not move the window's own focus.
  if (event.detail == NotifyInferior || event.detail == NotifyPointer) return;
  bool focused = event.type == FocusIn;
  if (focused)
    SysObjectUpdateState(&window->object, 0, ZVSysWindowSignal_FOCUSED, 0);
  else
    SysObjectUpdateState(&window->object, ZVSysWindowSignal_FOCUSED, 0, 0);
  if (focused)
    gNative.focusHolder = window;
  else
    OnFocusLost(window, event);
  SysWindowInputFocusChanged(window, focused);
}

// The user's close withdraws the native window; the record, its handles and its surface stay.
void OnUserClose(SysWindow* window) {
  XWithdrawWindow(UIDisplay(), window->platform->xwindow, DefaultScreen(UIDisplay()));
  window->platform->userClosed = true;
  window->platform->mapAsked = false;
  TerminateIfNoneOpen();
}

// A manager announces itself by a check window that the root's _NET_SUPPORTING_WM_CHECK names
// and that names itself the same way. One that ends leaves the root's property behind, naming a
// window gone with it. Both are watched from the first look on, each before it is read, so that
// every change after a read marks the answer stale.
Window FindManager() {
  Display* display = UIDisplay();
  Window root = DefaultRootWindow(display);
  Atom check = AtomOf(Atom_NET_SUPPORTING_WM_CHECK);
  if (!gNative.managerWatched) {
    XSelectInput(display, root, PropertyChangeMask);
    gNative.managerWatched = true;
  }
  long named = None, self = None;
  XPropertyRead32(display, root, check, XA_WINDOW, &named, 1);
  // The server hands an ended manager's ids to the next client: one of ours is a window of ours.
  const xcb_setup_t* setup = xcb_get_setup(XGetXCBConnection(display));
  if (((u32)named & ~setup->resource_id_mask) == setup->resource_id_base) named = None;
  if (gNative.checkWindow && (Window)named != gNative.checkWindow)
    XSelectInputOfAnyWindow(display, gNative.checkWindow, NoEventMask);
  gNative.checkWindow = (Window)named;
  if (!named) return None;
  // Watched again at every look: a manager that starts anew may get the id of the check window
  // its predecessor left named, and a watch of the window gone with it is no watch of its own.
  XSelectInputOfAnyWindow(display, (Window)named, PropertyChangeMask | StructureNotifyMask);
  XPropertyRead32OfAnyWindow(display, (Window)named, check, XA_WINDOW, &self, 1);
  return self == named ? (Window)named : None;
}

// A message about the window to the window manager, which takes them from the root.
void MessageManager(SysWindow* window, AtomIndex type, std::array<long, 5> data) {
  Display* display = UIDisplay();
  XEvent event = {};
  event.xclient.type = ClientMessage;
  event.xclient.window = window->platform->xwindow;
  event.xclient.message_type = AtomOf(type);
  event.xclient.format = 32;
  memcpy(event.xclient.data.l, data.data(), sizeof event.xclient.data.l);
  XSendEvent(display, DefaultRootWindow(display), False,
             SubstructureRedirectMask | SubstructureNotifyMask, &event);
}

bool HasEWMHManager() {
  if (!gNative.managerKnown) {
    gNative.manager = FindManager();
    gNative.managerKnown = true;
  }
  return gNative.manager != None;
}

// ---- Frame changes asked for by the guest. ----

RectWaiter* RectWaiters() {
  return (RectWaiter*)gNative.rectWaiters.ptr;
}

// Lets go of the window's set-rect callers whose requests the server had handled by the serial.
void ReleaseRectWaiters(SysWindow* window, unsigned long answered) {
  for (u64 i = 0; i < gNative.rectWaiters.len;) {
    const RectWaiter& waiter = RectWaiters()[i];
    if (waiter.window != window || waiter.serial > answered) {
      i++;
      continue;
    }
    ZVSemaphoreSignal(waiter.done, 1);
    ZVAnyArrayRemove(&gNative.rectWaiters, sizeof(RectWaiter), i, 1);
  }
}

// A caller still waiting when its time is up goes on.
void RectTimeoutBlock(void* context) {
  u64 id = (u64)(uintptr_t)context;
  for (u64 i = 0; i < gNative.rectWaiters.len; i++) {
    if (RectWaiters()[i].id != id) continue;
    ZVSemaphoreSignal(RectWaiters()[i].done, 1);
    ZVAnyArrayRemove(&gNative.rectWaiters, sizeof(RectWaiter), i, 1);
    return;
  }
}

struct SetRectRequest {
  SysWindowPlacement placement;
  ZVSemaphore done; // signalled once by the UI thread, which then forgets the request
};

// A guest's length or position in whole pixels, kept well inside what the sums below can hold.
i64 Pixels(f32 v) {
  return (i64)lrintf(fminf(fmaxf(v, -1e9f), 1e9f));
}
i64 Clamp(i64 v, i64 lo, i64 hi) {
  return v < lo ? lo : v > hi ? hi : v;
}

// Where the content goes, in root coordinates: the frame as asked for on the screen that holds
// the window, kept on that screen, less the manager's frame (left, right, top, bottom) around the
// content.
SysWindowContentBox TargetContent(const i32 e[4], const SysWindowPlacement& r,
                                  const SysWindowContentBox& current) {
  i64 across = e[0] + e[1], down = e[2] + e[3];
  i64 x = current.x - e[0], y = current.y - e[2];
  i64 width = current.width + across, height = current.height + down;
  ScreenRect s = ScreenHolding((i32)(x + width / 2), (i32)(y + height / 2));
  if (!(r.flags & ZVSysWindowSetRectFlag_KEEP_SIZE)) {
    width = Pixels(r.width);
    height = Pixels(r.height);
    if (!(r.flags & ZVSysWindowSetRectFlag_OUTER)) {
      width += across;
      height += down;
    }
  }
  if (r.flags & ZVSysWindowSetRectFlag_CENTER) {
    ScreenRect v = ScreenVisibleArea(s);
    x = v.x + HalfRoundedDown(v.width - width);
    y = v.y + HalfRoundedDown(v.height - height);
  } else if (!(r.flags & ZVSysWindowSetRectFlag_KEEP_ORIGIN)) {
    x = s.x + Pixels(r.x);
    y = s.y + Pixels(r.y);
  }
  // On the screen: no larger than it, moved in from its far edges, then from its near ones.
  width = width < s.width ? width : s.width;
  if (x + width > s.x + s.width) x = s.x + s.width - width;
  x = x > s.x ? x : s.x;
  height = height < s.height ? height : s.height;
  if (y + height > s.y + s.height) y = s.y + s.height - height;
  y = y > s.y ? y : s.y;
  return {(i32)Clamp(x + e[0], (i64)kPositionMin, (i64)kPositionMax),
          (i32)Clamp(y + e[2], (i64)kPositionMin, (i64)kPositionMax),
          (i32)Clamp(width - across, 1, kContentSizeMax),
          (i32)Clamp(height - down, 1, kContentSizeMax)};
}

// Moves the content where the placement puts it: the serial of the move, or 0 when the content
// is there already or the window cannot be read. With StaticGravity a manager puts its frame
// around the content where the request places it, and without one the content is the window:
// either way the request names the content. The frame is the one the window has, or is about to.
unsigned long Place(SysWindow* window, const SysWindowPlacement& placement, const i32 frame[4]) {
  SysWindowContentBox current;
  if (!window->platform->xwindow || !ReadContentBox(window, &current)) return 0;
  SysWindowContentBox target = TargetContent(frame, placement, current);
  if (!memcmp(&target, &current, sizeof target)) return 0;
  Display* display = UIDisplay();
  unsigned long serial = NextRequest(display);
  XMoveResizeWindow(display, window->platform->xwindow, target.x, target.y, (unsigned)target.width,
                    (unsigned)target.height);
  return serial;
}

// A manager may tell its frame's extents only once it shows the window, and the window is placed
// at once with those it knows: what the guest asked is applied again when they are told.
void Remember(SysWindow* window, const SysWindowPlacement& placement) {
  window->platform->placement = placement;
  window->platform->placementPending = !window->platform->extentsKnown && HasEWMHManager();
}

// A window the manager shows full screen keeps what was asked for when it leaves full screen,
// when the manager tells its extents again.
void OnExtentsKnown(SysWindow* window) {
  if (!window->platform->placementPending || WMStateHasFullScreen(window)) return;
  window->platform->placementPending = false;
  Place(window, window->platform->placement, window->platform->frameExtents);
}

void SetRectBlock(SysWindow* window, u64 address, u64) {
  SetRectRequest* request = (SetRectRequest*)address;
  Remember(window, request->placement);
  // Full screen keeps the content where it is, and a manager may drop the change or apply it
  // with the frame full screen has: it waits for the window's own frame, as full screen ends.
  if (window->platform->fullScreen || window->platform->filled) {
    window->platform->placementPending = true;
    ZVSemaphoreSignal(&request->done, 1);
    return;
  }
  unsigned long serial = Place(window, request->placement, window->platform->frameExtents);
  if (!serial) {
    ZVSemaphoreSignal(&request->done, 1);
    return;
  }
  RectWaiter waiter = {window, ++gNative.lastRectWaiterId, serial, &request->done};
  ZVExpect(ZVAnyArrayInsert(&gNative.rectWaiters, sizeof waiter, &gZVMemGPA,
                            gNative.rectWaiters.len, &waiter, 1));
  MainQueueAfter(kSetRectTimeoutNs, RectTimeoutBlock, (void*)(uintptr_t)waiter.id);
}

bool ManagerAnswersFrameExtents() {
  Display* display = UIDisplay();
  if (!HasEWMHManager()) return false;
  long supported[kMaxSupportedAtoms];
  int n = XPropertyRead32(display, DefaultRootWindow(display), AtomOf(Atom_NET_SUPPORTED), XA_ATOM,
                          supported, kMaxSupportedAtoms);
  for (int i = 0; i < n; i++)
    if ((Atom)supported[i] == AtomOf(Atom_NET_REQUEST_FRAME_EXTENTS)) return true;
  return false;
}

// A manager frames a window only once it is shown, and the window may be placed before: asked
// at once, the manager may tell the extents its frame will have.
void AskFrameExtents(SysWindow* window) {
  if (ManagerAnswersFrameExtents()) MessageManager(window, Atom_NET_REQUEST_FRAME_EXTENTS, {});
}

// ---- Size limits and style. ----

// A limit of the outer frame as one of the content, in what X can hold.
int ContentLimit(f32 outer, i32 frame) {
  return (int)fminf(fmaxf(outer - (f32)frame, 1), (f32)kContentSizeMax);
}

// The manager keeps the content within the stored limits less its frame; the other hints stay.
void ApplySizeLimits(SysWindow* window) {
  ZVMutexRLock(&window->object.mutex);
  ZVSize min = window->minSize, max = window->maxSize;
  ZVMutexRUnlock(&window->object.mutex);
  Display* display = UIDisplay();
  Window xwindow = window->platform->xwindow;
  XSizeHints hints = {};
  long supplied;
  if (!XGetWMNormalHints(display, xwindow, &hints, &supplied)) hints = {};
  const i32* e = window->platform->frameExtents;
  hints.flags |= PMinSize | PMaxSize;
  hints.min_width = ContentLimit(min.width, e[0] + e[1]);
  hints.min_height = ContentLimit(min.height, e[2] + e[3]);
  hints.max_width = ContentLimit(max.width, e[0] + e[1]);
  hints.max_height = ContentLimit(max.height, e[2] + e[3]);
  XSetWMNormalHints(display, xwindow, &hints);
}

void SizeLimitsBlock(SysWindow* window, u64, u64) {
  if (!window->platform->xwindow) return;
  window->platform->sizeLimitsSet = true;
  ApplySizeLimits(window);
}

// Decorations are the manager's, so of the style only the appearance reaches X: as the theme
// variant that GTK-based managers and toolkits read.
void StyleBlock(SysWindow* window, u64, u64) {
  Window xwindow = window->platform->xwindow;
  if (!xwindow) return;
  ZVMutexRLock(&window->object.mutex);
  u64 style = window->style;
  ZVMutexRUnlock(&window->object.mutex);
  const char* variant = style & ZVSysWindowStyle_LIGHT  ? "light"
                        : style & ZVSysWindowStyle_DARK ? "dark"
                                                        : nullptr;
  Atom property = AtomOf(Atom_GTK_THEME_VARIANT);
  if (variant)
    XChangeProperty(UIDisplay(), xwindow, property, AtomOf(Atom_UTF8_STRING), 8, PropModeReplace,
                    (const unsigned char*)variant, (int)strlen(variant));
  else
    XDeleteProperty(UIDisplay(), xwindow, property);
}

// ---- Full screen. ----

// The window has come to show full screen or stopped: first what it shows (bit 0 of the bits a
// guest reads back), then the signal, then the application's presentation, which includes it.
// Hiding a window changes what it shows, never what it was asked to be.
void ShowFullScreen(SysWindow* window, bool on) {
  window->platform->fullScreen = on;
  {
    ZVMutexGuard lock(&window->object.mutex);
    window->fullScreenShown = on;
  }
  if (on)
    SysObjectUpdateState(&window->object, 0, ZVSysWindowSignal_FULL_SCREEN, 0);
  else
    SysObjectUpdateState(&window->object, ZVSysWindowSignal_FULL_SCREEN, 0, 0);
  SysGuiPresentationChangedPlatform();
}

constexpr int kMaxWMStates = 32;

// The atoms of the window's _NET_WM_STATE, at most kMaxWMStates; the count read.
int ReadWMState(SysWindow* window, Atom* atoms) {
  long items[kMaxWMStates];
  int n = XPropertyRead32(UIDisplay(), window->platform->xwindow, AtomOf(Atom_NET_WM_STATE),
                          XA_ATOM, items, kMaxWMStates);
  for (int i = 0; i < n; i++)
    atoms[i] = (Atom)items[i];
  return n;
}

bool WMStateHasFullScreen(SysWindow* window) {
  Atom atoms[kMaxWMStates];
  int n = ReadWMState(window, atoms);
  for (int i = 0; i < n; i++)
    if (atoms[i] == AtomOf(Atom_NET_WM_STATE_FULLSCREEN)) return true;
  return false;
}

// A window the manager does not manage yet takes its state from the property when mapped.
void WriteWMState(SysWindow* window, bool fullScreen) {
  Atom atoms[kMaxWMStates + 1];
  int n = ReadWMState(window, atoms), kept = 0;
  for (int i = 0; i < n; i++)
    if (atoms[i] != AtomOf(Atom_NET_WM_STATE_FULLSCREEN)) atoms[kept++] = atoms[i];
  if (fullScreen) atoms[kept++] = AtomOf(Atom_NET_WM_STATE_FULLSCREEN);
  XChangeProperty(UIDisplay(), window->platform->xwindow, AtomOf(Atom_NET_WM_STATE), XA_ATOM, 32,
                  PropModeReplace, (const unsigned char*)atoms, kept);
}

// Without a manager the window is full screen while it covers its monitor and is mapped.
void ShowFilled(SysWindow* window) {
  bool on = window->platform->filled && window->platform->mapped;
  if (on != window->platform->fullScreen) ShowFullScreen(window, on);
}

// The manager is asked for the state itself, never a toggle, so that a change the user made
// meanwhile is never turned back.
void AskManagerFullScreen(SysWindow* window, bool on) {
  MessageManager(window, Atom_NET_WM_STATE,
                 {on ? kNetWMStateAdd : kNetWMStateRemove,
                  (long)AtomOf(Atom_NET_WM_STATE_FULLSCREEN), 0, kActivateSourceApplication});
}

// Where the content goes as it leaves full screen: where it was before, changed as the guest
// asked meanwhile, with the frame it had then.
SysWindowContentBox RestoredBox(SysWindow* window) {
  SysWindowPlatform* p = window->platform;
  if (!p->placementPending) return p->restoreBox;
  p->placementPending = false;
  return TargetContent(p->normalExtents, p->placement, p->restoreBox);
}

// The window covers its monitor itself where no manager shows it full screen: without a manager,
// and after one that did has gone. Going back, a manager that took it on full screen meanwhile
// lets it go first, or its own restoring would undo the move; without one, the state a manager
// left in its property goes too, so that the next one does not read it as a request.
void FillMonitor(SysWindow* window, bool on) {
  SysWindowPlatform* p = window->platform;
  if (on == p->filled) return;
  Display* display = UIDisplay();
  Window xwindow = p->xwindow;
  SysWindowContentBox box;
  if (on) {
    if (!ReadContentBox(window, &box)) return;
    p->restoreBox = box;
    ScreenRect s = ScreenHolding(box.x + box.width / 2, box.y + box.height / 2);
    XMoveResizeWindow(display, xwindow, s.x, s.y, (unsigned)s.width, (unsigned)s.height);
    XRaiseWindow(display, xwindow);
  } else {
    if (HasEWMHManager())
      AskManagerFullScreen(window, false);
    else if (WMStateHasFullScreen(window))
      WriteWMState(window, false);
    box = RestoredBox(window);
    XMoveResizeWindow(display, xwindow, box.x, box.y, (unsigned)box.width, (unsigned)box.height);
  }
  p->filled = on;
  ShowFilled(window);
}

// A manager reads the property only as it takes the window on, which may be under way before it
// marks the window managed: once the map is asked for, only a request counts.
void FullScreenBlock(SysWindow* window, u64 on, u64) {
  if (!window->platform->xwindow) return;
  if (!HasEWMHManager() || (!on && window->platform->filled)) return FillMonitor(window, on != 0);
  if (!window->platform->mapAsked) return WriteWMState(window, on != 0);
  AskManagerFullScreen(window, on != 0);
}

// The manager has let the window leave full screen: it goes where it was, with the frame change
// the guest asked for meanwhile, which waited for the frame the window has out of full screen. A
// manager may tell that frame only after its state, or not at all when it is the one before.
void LeftManagerFullScreen(SysWindow* window) {
  SysWindowPlatform* p = window->platform;
  if (p->filled) return FillMonitor(window, false);
  if (!p->placementPending) return;
  p->placementPending = false;
  Place(window, p->placement, p->normalExtents);
}

// The manager's state counts only while the window is mapped: before, the property may be the
// window's own request, written for the manager to read as it takes the window on. A change of
// it seen while mapped (the user's, through the manager, or the answer to ours) is what the
// window is asked to be from then on.
void FollowManagerState(SysWindow* window, bool listed) {
  SysWindowPlatform* p = window->platform;
  bool left = p->mapped && p->managerFullScreen && !listed;
  if (p->mapped && listed != p->managerFullScreen) {
    p->managerFullScreen = listed;
    ZVMutexGuard lock(&window->object.mutex);
    if (listed)
      window->fullScreen |= ZVSysWindowFullScreen_ON;
    else
      window->fullScreen &= ~(u64)ZVSysWindowFullScreen_ON;
  }
  bool on = p->mapped && listed;
  if (on && !p->fullScreen && !p->filled) p->restoreBox = p->normalBox;
  if (on != p->fullScreen) ShowFullScreen(window, on);
  if (left) LeftManagerFullScreen(window);
}

void OnWMStateChange(SysWindow* window) {
  FollowManagerState(window, WMStateHasFullScreen(window));
}

// Full screen is shown only by a mapped window.
void OnMapChange(SysWindow* window) {
  if (HasEWMHManager())
    OnWMStateChange(window);
  else
    ShowFilled(window);
}

// A manager that ends leaves its doings on the windows behind, and one that replaces it takes
// them on as it finds them. The window that shows full screen and covers its monitor is then the
// runtime's to bring back; one that the manager put back in its place, leaving its state behind,
// is full screen no longer.
void TakeOverFullScreen(SysWindow* window) {
  SysWindowPlatform* p = window->platform;
  if (!p->fullScreen || p->filled) return;
  SysWindowContentBox box;
  if (!ReadContentBox(window, &box) || !CoversItsMonitor(box)) {
    WriteWMState(window, false);
    return FollowManagerState(window, false);
  }
  p->filled = true;
  // A request to leave that went to the manager as it ended went nowhere.
  ZVMutexRLock(&window->object.mutex);
  bool asked = window->fullScreen & ZVSysWindowFullScreen_ON;
  ZVMutexRUnlock(&window->object.mutex);
  if (!asked) FillMonitor(window, false);
}

// The manager takes the keyboard focus it gave with it, as it unmaps the windows it framed: the
// window that had it takes it back, unless another client's window holds it now.
void TakeBackFocus() {
  SysWindow* window = gNative.focusHolder;
  if (!window || !window->platform->mapped) return;
  Window focus;
  int revert;
  XGetInputFocus(UIDisplay(), &focus, &revert);
  if (NobodysFocus(focus)) TakeFocus(window);
}

// After notices that the manager may have changed, it is looked for once, whatever their number.
void FollowManager(void*) {
  gNative.followQueued = false;
  HasEWMHManager();
  if (gNative.manager == gNative.followedManager) return;
  for (u64 i = 0; i < gNative.windows.len; i++) {
    SysWindow* window = Listed()[i];
    TakeOverFullScreen(window);
    if (gNative.manager != None) continue;
    // A manager that framed the window without reparenting it leaves no other sign.
    ForgetFrame(window);
    OnResize(window);
  }
  if (gNative.manager != None) return;
  gNative.managerEndedAt = SysClockMonotonic();
  TakeBackFocus();
}

void RevealBlock(SysWindow* window, u64, u64) {
  gNative.revealedAny = true;
  Window xwindow = window->platform->xwindow;
  if (!xwindow || window->platform->userClosed) return;
  gNative.lastRevealed = window;
  XMapRaised(UIDisplay(), xwindow);
  window->platform->mapAsked = true;
  if (!HasEWMHManager()) {
    // Only a viewable window can take the focus.
    window->platform->focusOnMap = true;
    return;
  }
  MessageManager(window, Atom_NET_ACTIVE_WINDOW, {kActivateSourceApplication, CurrentTime});
}

void DestroyBlock(SysWindow* window, u64, u64) {
  if (!window->platform->xwindow) return;
  XDestroyWindow(UIDisplay(), window->platform->xwindow);
  window->platform->xwindow = 0;
  SysWindowInputEnd(window);
  ReleaseRectWaiters(window, ~0ul);
  // Its blank cursor went with it; nothing else hid the pointer.
  window->platform->cursor.hidden = false;
  bool wasFullScreen = window->platform->fullScreen;
  window->platform->fullScreen = false;
  Unlist(window);
  if (wasFullScreen) SysGuiPresentationChangedPlatform();
  TerminateIfNoneOpen();
}

void TitleBlock(SysWindow* window, u64, u64) {
  if (window->platform->xwindow) SetNativeTitle(window);
}

void CreateBlock(SysWindow* window, u64 packedPosition, u64) {
  Display* display = UIDisplay();
  ZVPoint at;
  memcpy(&at, &packedPosition, sizeof at);
  u32 width = (u32)lrintf(window->contentRect.width);
  u32 height = (u32)lrintf(window->contentRect.height);
  width = width < kMinNativeWidth ? kMinNativeWidth : width;
  height = height < kMinNativeHeight ? kMinNativeHeight : height;
  ScreenRect screen = ScreenPrimary();
  f32 x, y;
  if (at.x < 0 || at.y < 0) {
    x = (f32)(screen.x + HalfRoundedDown(screen.width - (i32)width));
    y = (f32)(screen.y + HalfRoundedDown(screen.height - (i32)height));
  } else {
    x = (f32)screen.x + at.x;
    y = (f32)screen.y + at.y;
  }
  int left = (int)lrintf(fminf(fmaxf(x, kPositionMin), kPositionMax));
  int top = (int)lrintf(fminf(fmaxf(y, kPositionMin), kPositionMax));

  Window root = DefaultRootWindow(display);
  XSetWindowAttributes attributes = {};
  attributes.background_pixel = BackgroundPixel(window);
  // Property changes are watched once the window's own are set: they would come back as events.
  attributes.event_mask = kEventMask & ~PropertyChangeMask;
  Window xwindow =
      XCreateWindow(display, root, left, top, width, height, 0, CopyFromParent, InputOutput,
                    CopyFromParent, CWBackPixel | CWEventMask, &attributes);
  window->platform->xwindow = xwindow;
  window->platform->parent = root;
  Atom deleteWindow = AtomOf(Atom_WM_DELETE_WINDOW);
  XSetWMProtocols(display, xwindow, &deleteWindow, 1);
  SetNativeTitle(window);
  // The position is the content's corner: a manager leaves the window where it is and puts its
  // frame around it.
  XSizeHints hints = {};
  hints.flags = USPosition | PWinGravity;
  hints.x = left;
  hints.y = top;
  hints.win_gravity = StaticGravity;
  XSetWMNormalHints(display, xwindow, &hints);
  XSelectInput(display, xwindow, kEventMask);
  List(window);
  // Centred on the content for now, the frame is centred once its extents are known.
  if (at.x < 0 || at.y < 0)
    Remember(window, {ZVSysWindowSetRectFlag_CENTER | ZVSysWindowSetRectFlag_KEEP_SIZE});
  AskFrameExtents(window);

  // The read-back's round trip also tells whether the server made the window.
  if (ReadBack(window) < 0) RT_PANIC("Expect assertion failed: %s", "xwindow != None");
  window->platform->lastOrigin = window->origin;
  // Sized before the opener goes on: its renderer's set-up has then begun, and a texture made at
  // once waits for it rather than finding a renderer that has not started.
  SizeSurface(window);
  window->nativeReady.store(true, std::memory_order_release);
  ZVSemaphoreSignal(&window->nativeOpened, 1);
  SysWindowInputStart(window);
}

// A configured size: the default unless above 0, at most what X can hold.
f32 ContentLength(f32 configured, f32 fallback) {
  return configured > 0 ? fminf(configured, kSizeMax) : fallback;
}

// A guest's title was found to be UTF-8 before; the process's name may be any bytes, and is made
// UTF-8 as the title must be.
bool SetInitialTitle(SysWindow* window, const ZVSysWindowConfig* config) {
  const ZVMemAllocator* ma = window->owner->ma;
  if (config->titleLen != 0)
    return ZVStrAssignFromSlice(&window->title, ma, GuestPtr<const char>(config->title),
                                config->titleLen);
  const char* name = ProcessInvocationName();
  if (!name || !*name) name = "Untitled";
  const u8* bytes = (const u8*)name;
  u64 length = strlen(name), repaired = Utf8Repair(bytes, length, nullptr);
  if (repaired == length) return ZVStrAssignFromSlice(&window->title, ma, name, length);
  u8* text = (u8*)ZVMemAlloc(&gZVMemGPA, repaired, 0);
  if (!text) return false;
  Utf8Repair(bytes, length, text);
  bool assigned = ZVStrAssignFromSlice(&window->title, ma, text, repaired);
  ZVMemFree(&gZVMemGPA, text);
  return assigned;
}

} // namespace

i32 SysWindowOpenPlatform(SysWindow* window, const ZVSysWindowConfig* config) {
  window->platform = (SysWindowPlatform*)ZVMemAllocz(&gZVMemGPA, sizeof(SysWindowPlatform));
  if (!window->platform) return ZVSysErr_NO_MEM;
  window->platform->window = window;
  window->contentRect.width = ContentLength(config->width, kSysWindowDefaultWidth);
  window->contentRect.height = ContentLength(config->height, kSysWindowDefaultHeight);
  if (!SetInitialTitle(window, config)) return ZVSysErr_NO_MEM;
  // Last of what can fail: a window given up after this would keep its GPU instance.
  window->renderLock = {};
  RendererHost host = SysWindowRendererHost(window);
  if (i32 r = RendererOpen(&window->renderer, &gZVMemGPA, &host); r < 0)
    RT_PANIC("Failed to initialize renderer: %s", ZVSysErrStr(r));
  // Negative positions keep their sign, which asks for centring.
  ZVPoint at = {fminf(config->x, kPositionMax), fminf(config->y, kPositionMax)};
  u64 packed;
  memcpy(&packed, &at, sizeof packed);
  SysWindowQueueUIBlock(window, CreateBlock, packed, 0);
  SysWindowAwaitNative(window);
  return 0;
}

bool SysWindowHandleManagerXEvent(XEvent* event) {
  if (!gNative.managerWatched) return false;
  Window window = event->xany.window;
  bool root = window == DefaultRootWindow(UIDisplay());
  bool check = gNative.checkWindow && window == gNative.checkWindow;
  if (!root && !check) return false;
  if ((event->type == PropertyNotify &&
       event->xproperty.atom == AtomOf(Atom_NET_SUPPORTING_WM_CHECK)) ||
      (check && event->type == DestroyNotify)) {
    if (!gNative.followQueued) {
      gNative.followedManager = gNative.manager;
      MainQueueAsync(FollowManager, nullptr);
    }
    gNative.followQueued = true;
    gNative.managerKnown = false;
  }
  return true;
}

SysWindow* SysWindowFindByXID(unsigned long xwindow) {
  for (u64 i = 0; i < gNative.windows.len; i++)
    if (Listed()[i]->platform->xwindow == xwindow) return Listed()[i];
  return nullptr;
}

void SysWindowHandleXEvent(SysWindow* window, XEvent* event) {
  switch (event->type) {
  case ConfigureNotify:
    OnResize(window);
    ReleaseRectWaiters(window, event->xany.serial);
    break;
  case ReparentNotify:
    window->platform->parent = event->xreparent.parent;
    // Back on the root, the window has lost its manager's frame, whose extents stay written on it.
    if (window->platform->parent == DefaultRootWindow(UIDisplay())) ForgetFrame(window);
    OnResize(window);
    break;
  case PropertyNotify:
    if (event->xproperty.atom == AtomOf(Atom_NET_WM_STATE)) {
      OnWMStateChange(window);
    } else if (event->xproperty.atom == AtomOf(Atom_NET_FRAME_EXTENTS)) {
      ReadFrameExtents(window);
      NoteNormalExtents(window);
      // The limits the manager enforces are the content's: they move with its frame.
      if (window->platform->sizeLimitsSet) ApplySizeLimits(window);
      OnResize(window);
      if (window->platform->extentsKnown) OnExtentsKnown(window);
    }
    break;
  case FocusIn:
  case FocusOut:
    OnFocus(window, event->xfocus);
    break;
  case Expose:
    OnExpose(window, event->xexpose);
    break;
  case MapNotify:
    window->platform->mapped = true;
    OnMapChange(window);
    SysWindowInputShown(window);
    if (!window->platform->focusOnMap) break;
    window->platform->focusOnMap = false;
    TakeFocus(window);
    break;
  case UnmapNotify:
    window->platform->mapped = false;
    OnMapChange(window);
    break;
  case ClientMessage:
    if (event->xclient.message_type == AtomOf(Atom_WM_PROTOCOLS) &&
        (Atom)event->xclient.data.l[0] == AtomOf(Atom_WM_DELETE_WINDOW))
      OnUserClose(window);
    break;
  default:
    break;
  }
}

bool SysWindowMiniaturizeFocused(void) {
  for (u64 i = 0; i < gNative.windows.len; i++) {
    SysWindow* window = Listed()[i];
    if (!window->platform->pointer.focused) continue;
    XIconifyWindow(UIDisplay(), window->platform->xwindow, DefaultScreen(UIDisplay()));
    return true;
  }
  return false;
}

u64 SysWindowDialogParent(void) {
  for (u64 i = 0; i < gNative.windows.len; i++) {
    const SysWindowPlatform& platform = *Listed()[i]->platform;
    if (platform.pointer.focused && !platform.userClosed) return platform.xwindow;
  }
  SysWindow* last = gNative.lastRevealed;
  return last && !last->platform->userClosed ? last->platform->xwindow : 0;
}

bool SysWindowAnyFullScreen(void) {
  for (u64 i = 0; i < gNative.windows.len; i++)
    if (Listed()[i]->platform->fullScreen) return true;
  return false;
}

void SysWindowHideAll(void) {
  for (u64 i = 0; i < gNative.windows.len; i++)
    if (!Listed()[i]->platform->userClosed) // withdrawn: nothing shows to hide
      XIconifyWindow(UIDisplay(), Listed()[i]->platform->xwindow, DefaultScreen(UIDisplay()));
}

void SysWindowReveal(SysWindow* window) {
  SysWindowQueueUIBlock(window, RevealBlock, 0, 0);
}

void SysWindowFreePlatform(SysWindow* window) {
  ZVMemFree(&gZVMemGPA, window->platform);
}

void SysWindowClosePlatform(SysWindow* window) {
  SysWindowQueueUIBlock(window, DestroyBlock, 0, 0);
}

WGPUSurface SysWindowWGPUCreateSurface(SysWindow* window, WGPUInstance instance) {
  ZVExpect(ThreadIsUIThread());
  WGPUSurfaceSourceXlibWindow source = {};
  source.display = UIAppSurfaceDisplay();
  source.window = window->platform->xwindow;
  WGPUSurfaceDescriptor descriptor = {};
  descriptor.nextInChain = &source.chain;
  return wgpuInstanceCreateSurface(instance, &descriptor);
}

void SysWindowSetTitleLockedPlatform(SysWindow* window) {
  ZVExpect(ZVMutexIsLocked(&window->object.mutex));
  SysWindowQueueUIBlock(window, TitleBlock, 0, 0);
}

void SysWindowSetBgColorPlatform(SysWindow* window, u64, u64) {
  Window xwindow = window->platform->xwindow;
  if (!xwindow) return; // not yet made (its creation reads the stored colour) or gone
  XSetWindowBackground(UIDisplay(), xwindow, BackgroundPixel(window));
  XClearWindow(UIDisplay(), xwindow);
}

i32 SysWindowSetRectPlatform(SysWindow* window, u64 flags, f32 x, f32 y, f32 width, f32 height) {
  SysWindowAwaitNative(window);
  SetRectRequest request = {{flags, x, y, width, height}, {}};
  SysWindowPerformOnUIThread(window, SetRectBlock, (u64)(uintptr_t)&request, 0);
  ZVSemaphoreWait(&request.done);
  return 0;
}

void SysWindowSizeLimitsSetPlatform(SysWindow* window) {
  SysWindowQueueUIBlock(window, SizeLimitsBlock, 0, 0);
}

void SysWindowSetStylePlatform(SysWindow* window) {
  SysWindowQueueUIBlock(window, StyleBlock, 0, 0);
}

void SysWindowFullScreenSetPlatform(SysWindow* window, u64 oldBits, u64 newBits) {
  if (!((oldBits ^ newBits) & ZVSysWindowFullScreen_ON)) return;
  SysWindowQueueUIBlock(window, FullScreenBlock, newBits & ZVSysWindowFullScreen_ON, 0);
}

} // namespace zv
