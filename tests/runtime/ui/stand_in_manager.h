// A window manager of the test's own for the kind that tells a window's frame extents only once
// it has mapped the window, as fluxbox does: on a connection and a thread of its own it announces
// itself as EWMH asks, lists _NET_REQUEST_FRAME_EXTENTS yet never answers the request, maps and
// configures windows as asked without framing them, shows a window full screen that asks for it
// in its _NET_WM_STATE when mapped, and sets a window's _NET_FRAME_EXTENTS once it has mapped it.
// Xlib must have been made thread-safe (the UI loop's start does it) first.
#pragma once

#include "x_event_thread.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <array>
#include <thread>

struct StandInManager {
  Display* display = nullptr;
  Window check = 0;
  std::array<long, 4> extents = {}; // left, right, top, bottom
  std::thread thread;
};

namespace stand_in_manager {

inline Atom AtomNamed(Display* d, const char* name) {
  return XInternAtom(d, name, False);
}

inline bool AsksForFullScreen(Display* d, Window w) {
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  bool asks = false;
  if (XGetWindowProperty(d, w, AtomNamed(d, "_NET_WM_STATE"), 0, 32, False, XA_ATOM, &type, &format,
                         &count, &after, &data) == Success &&
      format == 32)
    for (unsigned long i = 0; i < count; i++)
      asks |= ((const Atom*)data)[i] == AtomNamed(d, "_NET_WM_STATE_FULLSCREEN");
  if (data) XFree(data);
  return asks;
}

inline void Loop(StandInManager* m) {
  Display* d = m->display;
  Atom stop = EventThreadStopAtom(d);
  for (;;) {
    XEvent e;
    XNextEvent(d, &e);
    if (e.type == ClientMessage && e.xclient.message_type == stop) return;
    if (e.type == MapRequest) {
      Window w = e.xmaprequest.window;
      if (AsksForFullScreen(d, w))
        XMoveResizeWindow(d, w, 0, 0, (unsigned)DisplayWidth(d, DefaultScreen(d)),
                          (unsigned)DisplayHeight(d, DefaultScreen(d)));
      XMapWindow(d, w);
      XChangeProperty(d, w, AtomNamed(d, "_NET_FRAME_EXTENTS"), XA_CARDINAL, 32, PropModeReplace,
                      (const unsigned char*)m->extents.data(), 4);
    } else if (e.type == ConfigureRequest) {
      const XConfigureRequestEvent& r = e.xconfigurerequest;
      XWindowChanges changes = {r.x, r.y, r.width, r.height, r.border_width, r.above, r.detail};
      XConfigureWindow(d, r.window, (unsigned)r.value_mask, &changes);
    }
    XFlush(d);
  }
}

} // namespace stand_in_manager

// Takes over the display's window management (none must run) and answers from a thread.
inline bool StandInManagerStart(StandInManager* m, std::array<long, 4> extents) {
  using stand_in_manager::AtomNamed;
  m->extents = extents;
  m->display = XOpenDisplay(nullptr);
  if (!m->display) return false;
  Display* d = m->display;
  Window root = DefaultRootWindow(d);
  XSelectInput(d, root, SubstructureRedirectMask);
  m->check = XCreateSimpleWindow(d, root, -1, -1, 1, 1, 0, 0, 0);
  Atom check = AtomNamed(d, "_NET_SUPPORTING_WM_CHECK");
  for (Window on : {m->check, root})
    XChangeProperty(d, on, check, XA_WINDOW, 32, PropModeReplace, (const unsigned char*)&m->check,
                    1);
  Atom supported[] = {AtomNamed(d, "_NET_REQUEST_FRAME_EXTENTS"),
                      AtomNamed(d, "_NET_FRAME_EXTENTS")};
  XChangeProperty(d, root, AtomNamed(d, "_NET_SUPPORTED"), XA_ATOM, 32, PropModeReplace,
                  (const unsigned char*)supported, 2);
  XSync(d, False);
  m->thread = std::thread(stand_in_manager::Loop, m);
  return true;
}

// Stops the thread and closes the connection, which ends the redirection and the check window.
inline void StandInManagerStop(StandInManager* m) {
  if (!m->display) return;
  Display* d = m->display;
  EventThreadStop(d, m->check, &m->thread);
  XCloseDisplay(d);
  m->display = nullptr;
}
