// Files: the root file system object, opening files relative to a directory handle with the
// rights the open asks for, reading and writing them.
#include "objects/file.h"

#include "handle.h"
#include "rt_panic.h"
#include "syscall_table.h"
#include "thread.h"
#include "zv/err.h"

namespace zv {

// The static root file system record, with no descriptor (-1) until it is opened; SysFileFree
// recognises it by address.
constinit SysFile gDefaultFile = {
    .object = {.type = SysObjectType_SysFile, .mutex = {}, .id = ZVSysObjectId_ROOT_FILE_SYSTEM},
    .fd = -1,
};

// The close hook closes the descriptor through SysFileClose, and the free hook answers false for
// the static root so that its record is never freed.
extern const SysObjectTypeInfo kSysFileType = {
    .close = [](SysObject* object) -> i64 { return SysFileClose((SysFile*)object); },
    .free = [](SysObject* object) { return SysFileFree((SysFile*)object); },
    .defaultRights = kSysObjectRightsCommon,
    .observable = true,
};

SysFile* SysFileOf(SysObject* object) {
  ZVExpect(object->type == SysObjectType_SysFile);
  return (SysFile*)object;
}

i64 SysFileOpen(SysThread* thread, SysHandle* dir, GuestValue path, u32 flags) {
  SysFile* directory = SysFileOf(dir->object);
  // Only READ and WRITE count as access, so flags with neither, such as CREATE alone, are INVALID.
  u32 access = flags & (ZVSysFileOpenFlag_READ | ZVSysFileOpenFlag_WRITE);
  bool canWrite = access & ZVSysFileOpenFlag_WRITE;
  // For example, READ|TRUNCATE has no WRITE and is INVALID, and so is EXCLUSIVE without CREATE.
  if (access == 0 ||
      ((flags & ZVSysFileOpenFlag_EXCLUSIVE) && !(flags & ZVSysFileOpenFlag_CREATE)) ||
      ((flags & ZVSysFileOpenFlag_TRUNCATE) && !canWrite))
    return ZVSysErr_INVALID;
  // The handle gets exactly the rights that mirror the access, and the directory handle must hold
  // each of them: a WRITE open through a READ-only directory handle gets ACCESS_DENIED.
  u32 rights = ((access & ZVSysFileOpenFlag_READ) ? (u32)ZVSysRight_READ : 0u) |
               (canWrite ? (u32)ZVSysRight_WRITE : 0u);
  if ((dir->rights & rights) != rights) return ZVSysErr_ACCESS_DENIED;

  i32 fd = SysFileOpenPlatform(thread, directory, path, flags);
  // A negative value is already an error code and passes through unchanged.
  if (fd < 0) return fd;
  SysFile* file = (SysFile*)SysObjectAlloc1(SysObjectType_SysFile, sizeof(SysFile));
  if (!file) {
    SysFileCloseDescriptor(fd);
    return ZVSysErr_NO_MEM;
  }
  file->fd = fd;
  // Exactly the access asked for: no TRANSFER, DUPLICATE or OBSERVE.
  SysHandle* handle = SysThreadHandleAdd(thread, rights, &file->object);
  // The descriptor is closed here because the object has no handle to close it through.
  if (!handle) SysFileCloseDescriptor(fd);
  // The allocation's reference is dropped on both paths, and the file is then held only through
  // its handle.
  SysObjectRelease(&file->object);
  return handle ? (i64)handle->handleId : (i64)ZVSysErr_NO_MEM;
}

i64 SysFileRead(SysThread* thread, SysHandle* file, GuestValue iovecs, u64 flags) {
  // A read without BLOCKING is answered NOT_SUPPORTED before the file is touched.
  if (!(flags & ZVSysFileFlag_BLOCKING)) return ZVSysErr_NOT_SUPPORTED;
  return SysFileReadPlatform(thread, SysFileOf(file->object), iovecs);
}

i64 SysFileWrite(SysThread* thread, SysHandle* file, GuestValue iovecs, u64 flags) {
  if (!(flags & ZVSysFileFlag_BLOCKING)) return ZVSysErr_NOT_SUPPORTED;
  return SysFileWritePlatform(thread, SysFileOf(file->object), iovecs);
}

bool SysFileFree(SysFile* file) {
  return file != &gDefaultFile;
}

} // namespace zv
