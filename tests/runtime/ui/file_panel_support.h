// File panels in tests: asking for one, reading its result, waiting for its event, a home
// folder of the test's own, and closing the windows before the application exits.
#pragma once

#include "kernel_support.h"
#include "application_support.h"
#include "zv/err.h"

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

using namespace zv;

// Closes every window handle of the calling thread, so that the windows' renderers are closed
// before the application exits: the exit does not wait for the main thread's teardown, and a
// renderer closing there while the GPU driver's exit handlers run can hang or crash the child.
inline void CloseWindows() {
  ZVSysHandleInfo handles[64];
  i64 n = ZVHandleList(handles, 64);
  CHILD_CHECK(n >= 0 && n <= 64);
  for (i64 i = 0; i < n; i++)
    if (handles[i].objectType == ZVSysObjectType_Window)
      CHILD_CHECK(Call(handles[i].handleId, ZVSysOp_HandleClose) == 0);
  CHILD_CHECK(SysThreadCurrent()->windows == nullptr);
}

// A fresh home folder, removed with what the child left in it (the GPU driver's cache).
struct TempHome {
  std::string path;
  TempHome() {
    char name[] = "/tmp/zv-file-panel-home-XXXXXX";
    path = mkdtemp(name) ? name : "";
  }
  ~TempHome() {
    std::error_code ignored;
    if (!path.empty()) std::filesystem::remove_all(path, ignored);
  }
};

inline i64 CreatePanel(u32 window, u64 save) {
  return Call(window, ZVSysOp_WindowFilePanelCreate, save);
}

// FilePanelGetResult into a buffer of capacity bytes that starts out as '#': the count, and the
// bytes it wrote followed by the first one it must have left alone.
struct Read {
  i64 count;
  std::string bytes;
};
inline Read ReadResult(u32 panel, u64 capacity) {
  std::string buffer(capacity + 1, '#');
  i64 n = Call(panel, ZVSysOp_FilePanelGetResult, (u64)(uintptr_t)buffer.data(), capacity);
  return {n, buffer.substr(0, n > 0 ? (size_t)n + 1 : 1)};
}

// The handle ids of the file-panel events the calling thread receives, in order, until count
// have come or waitNs has passed; each record is checked whole.
inline std::vector<u32> PanelEvents(size_t count, u64 waitNs = 10000000000) {
  std::vector<u32> handles;
  u64 deadline = (u64)Call(0, ZVSysOp_MonotonicTime) + waitNs;
  alignas(8) u8 buf[4096];
  while (handles.size() < count) {
    i64 n = Call(0, ZVSysOp_EventPoll, (u64)(uintptr_t)buf, sizeof buf, deadline);
    if (n < 0) break;
    // An empty poll before the deadline is a wake-up for something else (a timer, a window).
    if (n == 0 && (u64)Call(0, ZVSysOp_MonotonicTime) >= deadline) break;
    u64 at = 0;
    for (i64 i = 0; i < n; i++) {
      const ZVSysEvent* e = (const ZVSysEvent*)(buf + at);
      at += e->size;
      if (e->type != ZVSysEventType_FILE_PANEL) continue;
      const ZVSysFilePanelEvent* panel = (const ZVSysFilePanelEvent*)e;
      CHILD_CHECK(panel->size == 16 && panel->source == 0 && panel->zero == 0);
      handles.push_back(panel->handleId);
    }
  }
  return handles;
}
