// Driving a window from outside on X (see x_session+linux.h).
#include "x_session+linux.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

namespace {

// Monotonic clock, so deadlines do not shift when the wall clock is changed.
u64 NowMs() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (u64)t.tv_sec * 1000 + (u64)t.tv_nsec / 1000000;
}

// Polls every 10 ms until cond holds or timeoutMs has passed.
template <typename Cond> bool PollFor(u32 timeoutMs, Cond cond) {
  u64 deadline = NowMs() + timeoutMs;
  for (;;) {
    // The condition is checked before the deadline, so it is evaluated at least once, even with a
    // timeout of 0.
    if (cond()) return true;
    if (NowMs() >= deadline) return false;
    usleep(10000);
  }
}

// Compares _NET_WM_NAME first, then WM_NAME, with title byte for byte. The property must be 8-bit
// STRING or UTF8_STRING, and its length must equal strlen(title), so a title that is only a prefix
// of the name does not match.
bool HasName(Display* display, Window window, const char* title) {
  Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  for (Atom property : {XInternAtom(display, "_NET_WM_NAME", False), (Atom)XA_WM_NAME}) {
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    bool same = XGetWindowProperty(display, window, property, 0, 1024, False, AnyPropertyType,
                                   &type, &format, &count, &after, &data) == Success &&
                (type == utf8 || type == XA_STRING) && format == 8 && count == strlen(title) &&
                !memcmp(data, title, count);
    // The property data is freed whether or not it matched.
    if (data) XFree(data);
    if (same) return true;
  }
  return false;
}

// A window of the root or, under a manager, inside one of its frames.
Window FindNamed(Display* display, Window parent, const char* title, int depth) {
  Window root, parentOut, *children = nullptr;
  unsigned count = 0;
  // The query fails, for example, when the window was destroyed meanwhile; that branch of the
  // search then yields 0.
  if (!XQueryTree(display, parent, &root, &parentOut, &children, &count)) return 0;
  Window found = 0;
  // Every direct child is checked before any recursion, so a match nearer the parent wins over a
  // deeper one.
  for (unsigned i = 0; i < count && !found; i++)
    if (HasName(display, children[i], title)) found = children[i];
  // depth bounds the descent: with the 2 passed by XSessionFindWindow, the search covers the
  // root's children plus two further levels below them.
  for (unsigned i = 0; i < count && !found && depth > 0; i++)
    found = FindNamed(display, children[i], title, depth - 1);
  if (children) XFree(children);
  return found;
}

// Ignores the errors of asking after a window that went away meanwhile.
int QuietErrors(Display*, XErrorEvent*) {
  return 0;
}

} // namespace

Window XSessionFindWindow(Display* display, const char* title, u32 timeoutMs) {
  // A window can vanish between XQueryTree and the property read, so errors are silenced for the
  // whole search.
  XErrorHandler previous = XSetErrorHandler(QuietErrors);
  Window found = 0;
  PollFor(timeoutMs, [&] {
    found = FindNamed(display, DefaultRootWindow(display), title, 2);
    return found != 0;
  });
  // XSync before restoring the handler, so errors from requests still queued are delivered while
  // QuietErrors is in place.
  XSync(display, False);
  XSetErrorHandler(previous);
  return found;
}

bool XSessionAwaitViewable(Display* display, Window window, u32 timeoutMs) {
  return PollFor(timeoutMs, [&] {
    XWindowAttributes attributes;
    // IsViewable requires the window and all its ancestors to be mapped, so this also waits for a
    // manager's frame.
    return XGetWindowAttributes(display, window, &attributes) && attributes.map_state == IsViewable;
  });
}

bool XSessionFocus(Display* display, Window window) {
  // XSync sends the focus request before polling, so the 2 s poll measures the server's answer.
  XSetInputFocus(display, window, RevertToParent, CurrentTime);
  XSync(display, False);
  return PollFor(2000, [&] {
    Window focus;
    int revert;
    XGetInputFocus(display, &focus, &revert);
    return focus == window;
  });
}

bool XSessionPointerTo(Display* display, Window window, int x, int y) {
  int rootX, rootY;
  Window child;
  // XTest motion is in screen coordinates, so the window point is translated to root coordinates
  // first.
  if (!XTranslateCoordinates(display, window, DefaultRootWindow(display), x, y, &rootX, &rootY,
                             &child))
    return false;
  XTestFakeMotionEvent(display, DefaultScreen(display), rootX, rootY, CurrentTime);
  // The flush makes the fake event reach the server before the caller's next step.
  XSync(display, False);
  return true;
}

void XSessionKeyTap(Display* display, KeySym key) {
  KeyCode code = XKeysymToKeycode(display, key);
  XTestFakeKeyEvent(display, code, True, CurrentTime);
  XTestFakeKeyEvent(display, code, False, CurrentTime);
  XSync(display, False);
}

void XSessionButtonClick(Display* display, u32 button) {
  XTestFakeButtonEvent(display, button, True, CurrentTime);
  XTestFakeButtonEvent(display, button, False, CurrentTime);
  XSync(display, False);
}

bool XSessionCapture(Display* display, Window window, XCapture* capture) {
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(display, window, &attributes)) return false;
  XImage* image = XGetImage(display, window, 0, 0, (u32)attributes.width, (u32)attributes.height,
                            AllPlanes, ZPixmap);
  if (!image) return false;
  capture->width = (u32)attributes.width;
  capture->height = (u32)attributes.height;
  capture->bgra.resize((u64)capture->width * capture->height * 4);
  // Scales a masked channel to 0..255 with rounding. For a 5-bit mask 0xF800: the shift is 11 and
  // max is 31, so a value of 16 gives (16·255 + 15) / 31 = 132. A zero mask returns 0 before
  // __builtin_ctzl, which is undefined for 0.
  auto channel = [](unsigned long pixel, unsigned long mask) -> u8 {
    if (!mask) return 0;
    unsigned long value = (pixel & mask) >> __builtin_ctzl(mask);
    unsigned long max = mask >> __builtin_ctzl(mask);
    return (u8)((value * 255 + max / 2) / max);
  };
  for (u32 y = 0; y < capture->height; y++)
    for (u32 x = 0; x < capture->width; x++) {
      unsigned long pixel = XGetPixel(image, (int)x, (int)y);
      u8* p = &capture->bgra[((u64)y * capture->width + x) * 4];
      p[0] = channel(pixel, image->blue_mask);
      p[1] = channel(pixel, image->green_mask);
      p[2] = channel(pixel, image->red_mask);
      p[3] = 255;
    }
  XDestroyImage(image);
  return true;
}

bool XSessionWritePng(const char* path, const XCapture& capture) {
  // Reorders B, G, R, A into R, G, B and drops the alpha; each row is width × 3 bytes long.
  std::vector<u8> rgb((u64)capture.width * capture.height * 3);
  for (u64 i = 0; i < (u64)capture.width * capture.height; i++) {
    rgb[i * 3 + 0] = capture.bgra[i * 4 + 2];
    rgb[i * 3 + 1] = capture.bgra[i * 4 + 1];
    rgb[i * 3 + 2] = capture.bgra[i * 4 + 0];
  }
  return stbi_write_png(path, (int)capture.width, (int)capture.height, 3, rgb.data(),
                        (int)capture.width * 3) != 0;
}

void XSessionRequestClose(Display* display, Window window) {
  // Zero-initialised, so the unused data slots are 0.
  XEvent event = {};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = (long)XInternAtom(display, "WM_DELETE_WINDOW", False);
  event.xclient.data.l[1] = CurrentTime;
  // An empty event mask sends the message to the client that created the window, as a window
  // manager's WM_DELETE_WINDOW reaches it.
  XSendEvent(display, window, False, NoEventMask, &event);
  XSync(display, False);
}
