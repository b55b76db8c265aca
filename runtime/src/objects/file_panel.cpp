// File panel objects and their system calls (WindowFilePanelCreate, FilePanelGetResult), the
// completion that turns the chosen path into the guest's result, and the shared record's counting.
// The panel itself is the platform's.
#include "objects/file_panel.h"

#include "event_queue.h"
#include "handle.h"
#include "homedir+posix.h"
#include "objects/window.h"
#include "rt_panic.h"
#include "syscall_table.h"
#include "thread.h"
#include "zv/err.h"
#include "zv/str.h"

#include <string.h>

namespace zv {

namespace {

// Whichever of the object and the completion lets go last frees the record and its result.
void ResultRelease(SysFilePanelResult* shared) {
  if (shared->references.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  if (char* result = shared->result.load(std::memory_order_acquire)) ZVMemFree(&gZVMemGPA, result);
  ZVMemFree(&gZVMemGPA, shared);
}

// Closing has nothing to undo: a pending panel finishes on its own and then lets go.
bool SysFilePanelFree(SysObject* object) {
  SysFilePanel* panel = SysFilePanelOfObject(object);
  if (panel->shared) ResultRelease(panel->shared);
  return true;
}

} // namespace

extern const SysObjectTypeInfo kSysFilePanelType = {
    .free = SysFilePanelFree,
    .defaultRights = ZVSysRight_TRANSFER | ZVSysRight_DUPLICATE | ZVSysRight_READ,
};

SysFilePanel* SysFilePanelOfObject(SysObject* object) {
  if (object->type != SysObjectType_SysFilePanel)
    RT_PANIC("Expect assertion failed: %s", "object->type == SysObjectType_SysFilePanel");
  return (SysFilePanel*)object;
}

i32 SysWindowFilePanelCreate(SysThread* th, SysHandle* window, u64 save) {
  return FilePanelCreate(th, SysWindowOfObject(window->object), save != 0);
}

i32 FilePanelCreate(SysThread* th, SysWindow* window, bool save) {
  SysFilePanelResult* shared =
      (SysFilePanelResult*)ZVMemAllocz(&gZVMemGPA, sizeof(SysFilePanelResult));
  if (!shared) return ZVSysErr_NO_MEM;
  SysHandle* handle =
      SysThreadHandleAddObject1(th, SysObjectType_SysFilePanel, sizeof(SysFilePanel), 0);
  if (!handle) {
    ZVMemFree(&gZVMemGPA, shared);
    return ZVSysErr_NO_MEM;
  }
  shared->references.store(1);
  shared->handle = handle->handleId;
  SysFilePanelOfObject(handle->object)->shared = shared;
  FilePanelPending* pending = (FilePanelPending*)ZVMemAlloc(&gZVMemGPA, sizeof *pending, 0);
  if (!pending) {
    SysThreadHandleUndoAdd(th, handle); // its free hook drops the record
    return ZVSysErr_NO_MEM;
  }
  shared->references.store(2);
  SysObjectRetain(&th->object);
  *pending = {shared, th};
  FilePanelShowPlatform(window, save, pending);
  return (i32)shared->handle;
}

i64 SysFilePanelGetResult(SysThread*, SysHandle* handle, GuestValue buffer) {
  const SysFilePanelResult* shared = SysFilePanelOfObject(handle->object)->shared;
  const char* result = shared ? shared->result.load(std::memory_order_acquire) : nullptr;
  if (!result) return 0;
  u64 length = strlen(result);
  u64 n = GuestValueCount(buffer) < length ? GuestValueCount(buffer) : length;
  if (n > 0) {
    ZVExpect(!GuestValueIsNull(buffer));
    memcpy(GuestValuePtr<void>(buffer), result, n);
  }
  return (i64)n;
}

FilePanelPath FilePanelResultFor(const char* home, const u8* path, u64 length) {
  const char* bytes = (const char*)path;
  // The panel answers absolute paths; anything else would pass for one relative to home.
  if (!path || length == 0 || bytes[0] != '/' || memchr(path, 0, length)) return {"", 0};
  u64 homeLength = strlen(home);
  while (homeLength > 0 && home[homeLength - 1] == '/')
    homeLength--; // so that "/home/a/" and "/" (now "") compare by what they name
  bool inside = length >= homeLength && memcmp(bytes, home, homeLength) == 0 &&
                (length == homeLength || bytes[homeLength] == '/');
  if (!inside) return {bytes, length};
  u64 at = homeLength;
  while (at < length && bytes[at] == '/')
    at++; // a remainder beginning with "/" would read as absolute
  if (at == length) return {".", 1};
  return {bytes + at, length - at};
}

void FilePanelComplete(FilePanelPending* pending, const u8* path, u64 length) {
  SysFilePanelResult* shared = pending->shared;
  FilePanelPath result = FilePanelResultFor(HomeDir(), path, length);
  ZVStr copy = ZVStrFromSlice(&gZVMemGPA, result.ptr, result.len);
  // Without memory the guest reads no result, as after a cancel; the event still comes.
  if (!copy.ptr) RTPrintf("error: file panel result dropped (in %s)\n", __func__);
  shared->result.store(copy.ptr, std::memory_order_release);
  ZVSysFilePanelEvent event = {sizeof event, ZVSysEventType_FILE_PANEL, 0, shared->handle, 0};
  SysThreadEventQueuePush(pending->thread, (const ZVSysEvent*)&event);
  SysObjectRelease(&pending->thread->object);
  ResultRelease(shared);
  ZVMemFree(&gZVMemGPA, pending);
}

} // namespace zv
