// File panel objects: a guest asks a window for an open or save panel (WindowFilePanelCreate),
// gets a handle at once, hears a file-panel event when the user has finished, and then reads the
// chosen path (FilePanelGetResult). The object and the panel's completion share a small counted
// record, so either may end first.
#pragma once

#include "guest_value.h"
#include "objects/object.h"

#include <atomic>

namespace zv {

struct SysThread;
struct SysHandle;
struct SysWindow;

// Shared by the object and the pending panel.
struct SysFilePanelResult {
  std::atomic<char*> result;   // NUL-terminated, gZVMemGPA; null until the panel completes
  std::atomic<u32> references; // 2 while both the object and the completion hold it
  u32 handle;                  // the panel's handle id in the asking thread's table
};

struct SysFilePanel {
  SysObject object;
  SysFilePanelResult* shared; // null only in a record that never got one
};

// What the completion holds while the panel is up.
struct FilePanelPending {
  SysFilePanelResult* shared; // one reference
  SysThread* thread;          // the asking thread, retained until its event is queued
};

// The record of an object that must be a file panel; any other type stops the process.
SysFilePanel* SysFilePanelOfObject(SysObject* object);

// WindowFilePanelCreate: a handle to a new panel on the window's behalf, for the calling thread;
// NO_MEM.
i32 SysWindowFilePanelCreate(SysThread* th, SysHandle* window, u64 save);
i32 FilePanelCreate(SysThread* th, SysWindow* window, bool save);
// FilePanelGetResult: copies min(capacity, length) bytes of the result, no terminator; 0 while
// there is none. ACCESS_DENIED without READ.
i64 SysFilePanelGetResult(SysThread* th, SysHandle* handle, GuestValue buffer);

// UI thread, once: stores the result for the chosen path (null: cancelled), queues the event to
// the asking thread and lets go of pending.
void FilePanelComplete(FilePanelPending* pending, const u8* path, u64 length);

// Bytes of a result, not terminated.
struct FilePanelPath {
  const char* ptr;
  u64 len;
};

// The result for what the panel answered (null: cancelled): inside home (its trailing slashes
// ignored) the part after home and the slashes that follow it, "." for home itself; any other
// path whole, so that a guest tells it by its leading "/"; "" for a cancel, and for an answer
// that is no absolute path (empty, relative, or holding a zero byte). A view into path or a
// constant.
FilePanelPath FilePanelResultFor(const char* home, const u8* path, u64 length);

// Platform half: shows the panel for the window on the UI thread; the completion runs there once,
// also when the panel cannot be shown (as a cancel).
void FilePanelShowPlatform(SysWindow* window, bool save, FilePanelPending* pending);

} // namespace zv
