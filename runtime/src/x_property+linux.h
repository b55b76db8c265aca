// Reading X window properties of 32-bit items (CARDINAL, WINDOW, ATOM, ...), which the window
// manager and the screens publish.
#pragma once

#include "zv/base.h"

#include <X11/Xlib.h>

namespace zv {

// Up to max items of the window's property when it holds 32-bit items of the type
// (AnyPropertyType: of any type); the number read, 0 when it has none or holds another form.
// Xlib hands 32-bit items over as longs. One round trip.
int XPropertyRead32(Display* display, Window window, Atom property, Atom type, long* items,
                    int max);

} // namespace zv
