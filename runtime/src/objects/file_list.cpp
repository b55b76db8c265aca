// Directory lists: walking a directory's entries through a directory-list handle.
#include "objects/file_list.h"

#include "objects/file.h"
#include "rt_panic.h"
#include "syscall_table.h"
#include "zv/err.h"
#include "zv/panic.h"

namespace zv {

// A list has only a close hook, which closes its directory stream, and its handles get READ alone
// by default.
extern const SysObjectTypeInfo kSysFileListType = {
    .close = [](SysObject* object) -> i64 { return SysFileListClose((SysFileList*)object); },
    .defaultRights = ZVSysRight_READ,
};

SysFileList* SysFileListOf(SysObject* object) {
  ZVExpect(object->type == SysObjectType_SysFileList);
  return (SysFileList*)object;
}

i64 SysFileListOpen(SysThread* thread, SysHandle* dir, GuestValue path) {
  // A handle whose object is not a file stops at SysFileOf's check, so a list opens only relative
  // to a file or directory.
  return SysFileListOpenPlatform(thread, SysFileOf(dir->object), path);
}

i64 SysFileListNext(SysThread*, SysHandle* list, GuestValue nameGV, GuestValue entryGV) {
  // The thread is not needed, because the walk's position lives in the list's stream.
  return SysFileListNextPlatform(SysFileListOf(list->object), nameGV, entryGV);
}

} // namespace zv
