// Reading X window properties of 32-bit items.
#include "x_property+linux.h"

#include <string.h>

namespace zv {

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
    n = count < (unsigned long)max ? (int)count : max;
    memcpy(items, data, (size_t)n * sizeof(long));
  }
  if (data) XFree(data);
  return n;
}

} // namespace zv
