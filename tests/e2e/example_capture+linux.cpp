// Saves a screenshot of a program's window: finds it by title on DISPLAY, moves the pointer to its
// centre, waits, and writes its pixels as a PNG. scripts/run.sh uses it on a private Xvfb.
//   zv_example_capture TITLE PNG-PATH DELAY-MS
#include "x_session+linux.h"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: %s TITLE PNG-PATH DELAY-MS\n", argv[0]);
    return 2;
  }
  const char* title = argv[1];
  const char* path = argv[2];
  u32 delayMs = (u32)strtoul(argv[3], nullptr, 10);
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    fprintf(stderr, "cannot open the X display\n");
    return 1;
  }
  // Start-up includes the GPU set-up on a software driver: allow for a slow machine.
  Window window = XSessionFindWindow(display, title, 60000);
  if (!window || !XSessionAwaitViewable(display, window, 60000)) {
    fprintf(stderr, "no window \"%s\" was shown\n", title);
    return 1;
  }
  XWindowAttributes attributes;
  XGetWindowAttributes(display, window, &attributes);
  XSessionPointerTo(display, window, attributes.width / 2, attributes.height / 2);
  usleep(delayMs * 1000);
  XCapture capture;
  if (!XSessionCapture(display, window, &capture) || !XSessionWritePng(path, capture)) {
    fprintf(stderr, "cannot save the window's pixels to %s\n", path);
    return 1;
  }
  XCloseDisplay(display);
  return 0;
}
