// Driving a program's window on an X display from outside, as a user would: find the window by
// its title, give it the focus, move the pointer, press keys and buttons through XTest, read its
// pixels back and save them as a PNG, and ask it to close as a window manager does.
#pragma once

#include "zv/base.h"

#include <X11/Xlib.h>

#include <vector>

// A window's pixels: B, G, R, A bytes row after row (alpha 255), as the surfaces store them.
struct XCapture {
  u32 width = 0, height = 0;
  std::vector<u8> bgra;
};

// The top-level window whose name (_NET_WM_NAME or WM_NAME) is title, waiting up to timeoutMs for
// it to be made; 0 when none appears.
Window XSessionFindWindow(Display* display, const char* title, u32 timeoutMs);
// Waits up to timeoutMs for the window to be shown.
bool XSessionAwaitViewable(Display* display, Window window, u32 timeoutMs);
// Gives the window the keyboard focus and waits until the server says it has it.
bool XSessionFocus(Display* display, Window window);
// Moves the pointer to (x, y) in the window's own coordinates.
bool XSessionPointerTo(Display* display, Window window, int x, int y);
// Presses and releases a key.
void XSessionKeyTap(Display* display, KeySym key);
// Presses and releases a pointer button: 1 left, 3 right, 4 and 5 the wheel up and down.
void XSessionButtonClick(Display* display, u32 button);
// The window's whole content as the server holds it.
bool XSessionCapture(Display* display, Window window, XCapture* capture);
// Writes the capture as an RGB PNG.
bool XSessionWritePng(const char* path, const XCapture& capture);
// Sends WM_DELETE_WINDOW, as a window manager does when the user closes the window.
void XSessionRequestClose(Display* display, Window window);
