// Reading X window properties of 32-bit items.
#include "x_property+linux.h"

#include <X11/Xlib-xcb.h>
#include <stdlib.h>
#include <string.h>

namespace zv {

// Asks for max 32-bit units from offset 0 without deleting the property. A missing property comes
// back with actualType None, and a property of another type or format is turned away by the checks
// after it. In both cases the result is 0 and items is not written.
int XPropertyRead32(Display* display, Window window, Atom property, Atom type, long* items,
                    int max) {
  Atom actualType = None;
  int format = 0;
  unsigned long count = 0, after;
  unsigned char* data = nullptr;
  int n = 0;
  if (XGetWindowProperty(display, window, property, 0, max, False, type, &actualType, &format,
                         &count, &after, &data) == Success &&
      actualType != None && (type == AnyPropertyType || actualType == type) && format == 32) {
    // Caps the copy at max so that the memcpy never writes past items. Xlib stores format-32 data
    // as longs, which is why the copy is n * sizeof(long) bytes.
    n = count < (unsigned long)max ? (int)count : max;
    memcpy(items, data, (size_t)n * sizeof(long));
  }
  // Xlib may allocate data even when the checks above reject the reply, so it is freed on every
  // path.
  if (data) XFree(data);
  return n;
}

int XPropertyRead32OfAnyWindow(Display* display, Window window, Atom property, Atom type,
                               long* items, int max) {
  // Through XCB, whose checked replies carry their errors back instead of reporting them.
  xcb_connection_t* connection = XGetXCBConnection(display);
  xcb_get_property_cookie_t cookie = xcb_get_property(
      connection, 0, (xcb_window_t)window, (xcb_atom_t)property, (xcb_atom_t)type, 0, (u32)max);
  xcb_generic_error_t* error = nullptr;
  // Because an error pointer is passed, a failure such as a gone window lands in error and reply
  // comes back null. The error is not queued as an event.
  xcb_get_property_reply_t* reply = xcb_get_property_reply(connection, cookie, &error);
  int n = 0;
  if (reply && reply->type != XCB_NONE &&
      (type == AnyPropertyType || reply->type == (xcb_atom_t)type) && reply->format == 32) {
    // The value length is in bytes, so dividing by 4 gives the item count; 12 bytes make 3 items.
    int count = xcb_get_property_value_length(reply) / 4;
    const u32* values = (const u32*)xcb_get_property_value(reply);
    n = count < max ? count : max;
    // Each u32 is widened to a long so that callers get the same layout XPropertyRead32 gives.
    for (int i = 0; i < n; i++)
      items[i] = (long)values[i];
  }
  // Either pointer may be null, and free of null does nothing.
  free(reply);
  free(error);
  return n;
}

void XSelectInputOfAnyWindow(Display* display, Window window, long mask) {
  xcb_connection_t* connection = XGetXCBConnection(display);
  u32 value = (u32)mask;
  // The checked request sends its error to this cookie rather than to the error handler.
  // Discarding the cookie drops that error when it arrives, without waiting for it.
  xcb_void_cookie_t cookie = xcb_change_window_attributes_checked(connection, (xcb_window_t)window,
                                                                  XCB_CW_EVENT_MASK, &value);
  xcb_discard_reply(connection, cookie.sequence);
}

} // namespace zv
