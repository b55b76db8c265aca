// Files: the root file system object, path checks, opening, reading and writing.
#include "objects/file.h"

#include "handle.h"
#include "homedir+posix.h"
#include "io+posix.h"
#include "rt_panic.h"
#include "thread.h"
#include "zv/err.h"
#include "zv/mem.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

constinit SysFile gDefaultFile = {
    .object = {.type = SysObjectType_SysFile, .mutex = {}, .id = 2},
    .fd = -1,
};

SysFile* SysFileOf(SysObject* object) {
  ZVExpect(object->type == SysObjectType_SysFile);
  return (SysFile*)object;
}

SysObject* SysFileOpenDefault(void) {
  ZVExpectMsg(gDefaultFile.object.refCount == 0, "opened more than once");
  int fd = openat(AT_FDCWD, HomeDir(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    static const char kWarning[] = "warning: no file system available\n";
    RTPrint(kWarning, sizeof kWarning - 1);
    return nullptr;
  }
  gDefaultFile.fd = fd;
  gDefaultFile.object.refCount.store(1);
  return &gDefaultFile.object;
}

i32 SysFilePathCopy(SysThread* thread, const char* path, u64 length, char** out) {
  if (length > 0 && (path[0] == '/' || memchr(path, 0, length))) return ZVSysErr_INVALID;
  char* copy = (char*)ZVMemAlloc(thread->ma, length + 1, 0);
  if (!copy) return ZVSysErr_NO_MEM;
  if (length > 0) memcpy(copy, path, length);
  copy[length] = 0;
  *out = copy;
  return 0;
}

i32 SysOpenAt(SysThread* thread, int dirfd, const char* path, u64 length, int flags, u32 mode) {
  if (length == 0) return ZVSysErr_INVALID;
  char* cpath;
  if (i32 r = SysFilePathCopy(thread, path, length, &cpath)) return r;
  int fd = openat(dirfd, cpath, flags | O_CLOEXEC, (mode_t)mode);
  int err = errno;
  ZVMemFree(thread->ma, cpath);
  return fd >= 0 ? fd : ZVSysErrOfErrno(err);
}

i64 SysFileOpen(SysThread* thread, SysHandle* dir, GuestValue path, u32 flags) {
  SysFile* directory = SysFileOf(dir->object);
  u32 access = flags & (ZVSysFileOpenFlag_READ | ZVSysFileOpenFlag_WRITE);
  bool canWrite = access & ZVSysFileOpenFlag_WRITE;
  if (access == 0 ||
      ((flags & ZVSysFileOpenFlag_EXCLUSIVE) && !(flags & ZVSysFileOpenFlag_CREATE)) ||
      ((flags & ZVSysFileOpenFlag_TRUNCATE) && !canWrite))
    return ZVSysErr_INVALID;
  u32 rights = ((access & ZVSysFileOpenFlag_READ) ? (u32)ZVSysRight_READ : 0u) |
               (canWrite ? (u32)ZVSysRight_WRITE : 0u);
  if ((dir->rights & rights) != rights) return ZVSysErr_ACCESS_DENIED;

  int platform = access == ZVSysFileOpenFlag_READ    ? O_RDONLY
                 : access == ZVSysFileOpenFlag_WRITE ? O_WRONLY
                                                     : O_RDWR;
  if ((flags & ZVSysFileOpenFlag_APPEND) && canWrite) platform |= O_APPEND;
  if (flags & ZVSysFileOpenFlag_TRUNCATE) platform |= O_TRUNC;
  if (flags & ZVSysFileOpenFlag_EXCLUSIVE) platform |= O_EXCL;
  u32 mode = 0;
  if (flags & ZVSysFileOpenFlag_CREATE) {
    platform |= O_CREAT;
    mode = (flags >> ZVSysFileOpenFlag_MODE_SHIFT) & 0xFFFF;
  }
  i32 fd = SysOpenAt(thread, directory->fd, GuestValuePtr<const char>(path), GuestValueCount(path),
                     platform, mode);
  if (fd < 0) return fd;

  SysFile* file = (SysFile*)SysObjectAlloc1(SysObjectType_SysFile, sizeof(SysFile));
  if (!file) {
    close(fd);
    return ZVSysErr_NO_MEM;
  }
  file->fd = fd;
  // Exactly the access asked for: no TRANSFER, DUPLICATE or OBSERVE.
  SysHandle* handle = SysThreadHandleAdd(thread, rights, &file->object);
  if (!handle) close(fd);
  SysObjectRelease(&file->object);
  return handle ? (i64)handle->handleId : (i64)ZVSysErr_NO_MEM;
}

i64 SysFileReadPlatform(SysThread* thread, SysFile* file, GuestValue iovecs) {
  return IoPosixReadv(thread, file->fd, GuestValuePtr<const ZVSysIoVec>(iovecs),
                      (i64)GuestValueCount(iovecs));
}

i64 SysFileWritePlatform(SysThread* thread, SysFile* file, GuestValue iovecs) {
  return IoPosixWritev(thread, file->fd, GuestValuePtr<const ZVSysIoVec>(iovecs),
                       (i64)GuestValueCount(iovecs));
}

i64 SysFileRead(SysThread* thread, SysHandle* file, GuestValue iovecs, u64 flags) {
  if (!(file->rights & ZVSysRight_READ)) return ZVSysErr_ACCESS_DENIED;
  if (!(flags & ZVSysFileFlag_BLOCKING)) return ZVSysErr_NOT_SUPPORTED;
  return SysFileReadPlatform(thread, SysFileOf(file->object), iovecs);
}

i64 SysFileWrite(SysThread* thread, SysHandle* file, GuestValue iovecs, u64 flags) {
  if (!(file->rights & ZVSysRight_WRITE)) return ZVSysErr_ACCESS_DENIED;
  if (!(flags & ZVSysFileFlag_BLOCKING)) return ZVSysErr_NOT_SUPPORTED;
  return SysFileWritePlatform(thread, SysFileOf(file->object), iovecs);
}

i32 SysFileClose(SysFile* file) {
  int fd = file->fd;
  file->fd = -1;
  return close(fd) == 0 ? 0 : ZVSysErrOfErrno(errno);
}

bool SysFileFree(SysFile* file) {
  return file != &gDefaultFile;
}
