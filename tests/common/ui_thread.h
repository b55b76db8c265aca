// The UI loop on a thread of its own, for tests and benchmarks that drive windows in-process: a
// private Xvfb, then UIAppInit and UIAppRun on a detached thread that lives until the process
// ends. Once per process.
#pragma once

#include "main_queue.h"
#include "ui_app.h"
#include "xvfb.h"
#include "zv/mutex.h"

#include <stdlib.h>

#include <thread>

using namespace zv;

inline XvfbServer gUIThreadServer;

// At exit the UI thread is parked in a block of its own before the server goes, so that it never
// sees the connection drop (which would stop the process).
inline void UIThreadStopServer() {
  static ZVSemaphore parked;
  MainQueueAsync(
      [](void*) {
        ZVSemaphoreSignal(&parked, 1);
        for (;;)
          pause();
      },
      nullptr);
  ZVSemaphoreWait(&parked);
  XvfbStop(&gUIThreadServer);
}

// Starts the server and the UI loop; false when Xvfb did not start.
inline bool UIThreadStart(const char* screen = "1440x900x24") {
  gUIThreadServer = XvfbStart(screen);
  if (gUIThreadServer.display.empty()) return false;
  setenv("DISPLAY", gUIThreadServer.display.c_str(), 1);
  static ZVSemaphore ready;
  std::thread([] {
    UIAppInit();
    ZVSemaphoreSignal(&ready, 1);
    UIAppRun();
  }).detach();
  ZVSemaphoreWait(&ready);
  atexit(UIThreadStopServer);
  return true;
}
