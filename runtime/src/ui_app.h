// The application on the UI thread in GUI mode: the X display connection, the UI loop over it
// and the main queue, the will-terminate hooks, and the actions of the application menu.
#pragma once

#include "zv/base.h"

struct _XDisplay; // Xlib's Display

namespace zv {

typedef void (*UIAppHook)(void* context);
// events: SysIOEvent_READ and SysIOEvent_WRITE (runloop.h); an error or hang-up reports both.
typedef void (*UIAppFdFn)(void* context, u32 events);

// On the process main thread before any other X call: makes it the UI thread and opens the
// display that DISPLAY names. A display that cannot be opened stops the process.
void UIAppInit(void);
_XDisplay* UIAppDisplay(void);
// On the UI thread: a second connection to the same display for the GPU library's surfaces, so
// that its presents never contend with the UI loop's reads; opened on first use.
_XDisplay* UIAppSurfaceDisplay(void);
// Delivers the system time-zone change notice on the UI loop.
i32 UIAppWatchTimeZone(void);
// UI thread: runs fn(context, ready) on the UI loop while fd is ready for any of events
// (level-triggered), until UIAppUnwatchFd. 0, or INVALID when the descriptor cannot be watched.
i32 UIAppWatchFd(int fd, u32 events, UIAppFdFn fn, void* context);
// UI thread: stops watching fd before the caller closes it; from a callback too, after which no
// callback of fd's runs. Nothing when fd is not watched.
void UIAppUnwatchFd(int fd);
// Runs X events, main-queue blocks and the zone notice until the application terminates.
ZV_NORETURN void UIAppRun(void);

// Hooks run by terminate, in the order they were added; from any thread.
void UIAppAddWillTerminateHook(UIAppHook hook, void* context);
// On the UI thread: runs the will-terminate hooks and ends the process with status 0; when another
// thread's exit already runs, returns at once, and the loop goes on serving that end.
void UIAppTerminate(void);
// From any other thread: queues terminate on the main queue and returns.
void UIAppTerminateLater(void);

// Sends a menu action ("terminate:") to what handles it; false when nothing does.
bool UIAppSendAction(const char* action);
// Sends the action of the menu item that a key press matches (see AppMenuFindKeyEquivalent);
// false when no item matches or nothing handles its action, so the key goes on to the window.
bool UIAppHandleKeyEquivalent(const char* key, u32 keyModifiers);

} // namespace zv
