// Window cursors on X11: each kind as a shape of the cursor theme, and hiding as a blank cursor of
// the window's own. The server shows a window's cursor whenever the pointer is inside it, so a
// hidden pointer shows again as soon as it leaves the window.
#include "objects/window+linux.h"

#include "ui_app.h"

#include <X11/Xcursor/Xcursor.h>
#include <X11/Xlib.h>
#include <X11/cursorfont.h>

namespace zv {

namespace {

struct KindShape {
  const char* name;   // in the cursor theme
  const char* legacy; // the core cursor font's name, which older themes use
  unsigned int glyph; // the core cursor font's glyph, when no theme has either name
};

// By kind, up to the first kind that is not supported.
constexpr KindShape kShapes[ZVSysCursor_UNSUPPORTED] = {
    {"default", "left_ptr", XC_left_ptr},
    {"default", "left_ptr", XC_left_ptr},
    {"text", "xterm", XC_xterm},
    {"vertical-text", "xterm", XC_xterm},
    {"pointer", "hand2", XC_hand2},
    {"grabbing", "fleur", XC_fleur},
    {"grab", "hand1", XC_hand1},
    {"w-resize", "left_side", XC_left_side},
    {"e-resize", "right_side", XC_right_side},
    {"ew-resize", "sb_h_double_arrow", XC_sb_h_double_arrow},
    {"n-resize", "top_side", XC_top_side},
    {"s-resize", "bottom_side", XC_bottom_side},
    {"ns-resize", "sb_v_double_arrow", XC_sb_v_double_arrow},
    {"crosshair", "crosshair", XC_crosshair},
    {"default", "left_ptr", XC_left_ptr}, // no theme has a disappearing-item cursor
    {"not-allowed", "circle", XC_circle},
    {"alias", "left_ptr", XC_left_ptr},
    {"copy", "left_ptr", XC_left_ptr},
    {"context-menu", "left_ptr", XC_left_ptr},
};

// UI thread only: each kind's cursor once loaded, and the blank one once made. They live as long
// as the connection.
struct Cursors {
  Cursor byKind[ZVSysCursor_UNSUPPORTED];
  Cursor blank;
};
Cursors gCursors;

// Kinds that show the same shape share one cursor.
u16 ShapeKind(u16 kind) {
  return kind == 0 || kind == ZVSysCursor_DISAPPEARING_ITEM ? (u16)ZVSysCursor_ARROW : kind;
}

Cursor CursorOfKind(Display* display, u16 kind) {
  kind = ShapeKind(kind);
  Cursor* cached = &gCursors.byKind[kind];
  if (*cached) return *cached;
  const KindShape& shape = kShapes[kind];
  Cursor cursor = XcursorLibraryLoadCursor(display, shape.name);
  if (!cursor) cursor = XcursorLibraryLoadCursor(display, shape.legacy);
  if (!cursor) cursor = XCreateFontCursor(display, shape.glyph);
  *cached = cursor;
  return cursor;
}

// A cursor whose one pixel is masked out.
Cursor BlankCursor(Display* display) {
  if (gCursors.blank) return gCursors.blank;
  // A new pixmap's contents are undefined; one made from data is not.
  static const char kZero[1] = {0};
  Pixmap empty = XCreateBitmapFromData(display, DefaultRootWindow(display), kZero, 1, 1);
  XColor black = {};
  gCursors.blank = XCreatePixmapCursor(display, empty, empty, &black, &black, 0, 0);
  XFreePixmap(display, empty);
  return gCursors.blank;
}

void CursorBlock(SysWindow* window, u64, u64) {
  SysWindowCursorRequest request;
  {
    ZVMutexGuard lock(&window->object.mutex);
    request = window->platform->cursorRequest;
    window->platform->cursorRequest.queued = false;
  }
  u64 kind = request.kind;
  bool hidden = request.hidden;
  Window xwindow = window->platform->xwindow;
  if (!xwindow) return; // destroyed since
  Display* display = UIAppDisplay();
  SysWindowCursor* cursor = &window->platform->cursor;
  if (hidden && !cursor->hidden) {
    XDefineCursor(display, xwindow, BlankCursor(display));
    cursor->hidden = true;
  } else if (!hidden && cursor->hidden) {
    cursor->hidden = false; // the window's own cursor replaces the blank one below
  }
  cursor->custom = kind < ZVSysCursor_UNSUPPORTED;
  cursor->kind = cursor->custom ? (u16)kind : 0;
  if (cursor->hidden) return;
  if (cursor->custom)
    XDefineCursor(display, xwindow, CursorOfKind(display, cursor->kind));
  else
    XUndefineCursor(display, xwindow); // the parent's, as the desktop shows it
}

} // namespace

// Requests that come faster than the UI thread applies them share one block, which applies the
// newest: a cursor shown only until the next one replaces it would never be seen.
void SysWindowSetCursorPlatform(SysWindow* window, u16 kind, bool hidden) {
  ZVMutexGuard lock(&window->object.mutex);
  SysWindowCursorRequest* request = &window->platform->cursorRequest;
  bool queued = request->queued;
  *request = {kind, hidden, true};
  if (!queued) SysWindowQueueUIBlock(window, CursorBlock, 0, 0);
}

} // namespace zv
