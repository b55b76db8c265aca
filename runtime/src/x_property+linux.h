// Reading X window properties of 32-bit items (CARDINAL, WINDOW, ATOM, ...), which the window
// manager and the screens publish, also of windows that may be gone.
#pragma once

#include "zv/base.h"

#include <X11/Xlib.h>

namespace zv {

// Up to max items of the window's property when it holds 32-bit items of the type
// (AnyPropertyType: of any type); the number read, 0 when it has none or holds another form.
// Xlib hands 32-bit items over as longs. One round trip.
int XPropertyRead32(Display* display, Window window, Atom property, Atom type, long* items,
                    int max);
// The same of another client's window, which may be gone: one that is reads as having no such
// property, and its error reaches no handler.
int XPropertyRead32OfAnyWindow(Display* display, Window window, Atom property, Atom type,
                               long* items, int max);
// Selects events of another client's window, as XSelectInput does; the error of a window that is
// gone is dropped. No round trip.
void XSelectInputOfAnyWindow(Display* display, Window window, long mask);

} // namespace zv
