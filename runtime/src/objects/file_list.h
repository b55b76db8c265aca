// Directory lists: walking a directory's entries through a directory handle.
#pragma once

#include "guest_value.h"
#include "objects/object.h"

namespace zv {

struct SysThread;
struct SysHandle;
struct SysFile;

struct SysFileList {
  SysObject object;
  void* dir; // the platform's directory stream
};

SysFileList* SysFileListOf(SysObject* object);

// FileListOpen: a list of the directory at path relative to the handle's directory, or of that
// directory itself when the path is empty.
i64 SysFileListOpen(SysThread* thread, SysHandle* dir, GuestValue path);
// FileListNext: the next entry's name into the name buffer, and its record when entry is not empty.
i64 SysFileListNext(SysThread* thread, SysHandle* list, GuestValue nameGV, GuestValue entryGV);

// The platform half: the list's directory stream, the next entry, and the close hook.
i64 SysFileListOpenPlatform(SysThread* thread, SysFile* directory, GuestValue path);
i64 SysFileListNextPlatform(SysFileList* list, GuestValue nameGV, GuestValue entryGV);
i32 SysFileListClose(SysFileList* list);

} // namespace zv
