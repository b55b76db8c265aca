// Files on POSIX descriptors: the home directory opened as the root file system, the path check
// and openat relative to a directory, vectored reads and writes, closing.
#include "objects/file.h"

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

namespace zv {

// Opens the home directory as the root file system, handing the caller one reference, or prints a
// warning and returns null when it cannot be opened.
SysObject* SysFileOpenDefault(void) {
  // Stops the process when the default file already holds a reference.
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

namespace {

// Checks a guest path (not beginning with "/", no zero byte within its length) and copies it
// into a zero-terminated block from the thread's allocator, which the caller frees.
i32 PathCopy(SysThread* thread, const char* path, u64 length, char** out) {
  // A zero byte within the length would cut the path short for openat, and a leading slash would
  // escape dirfd, so both are refused; length 0 skips these checks.
  if (length > 0 && (path[0] == '/' || memchr(path, 0, length))) return ZVSysErr_INVALID;
  // One byte more than the length for the zero terminator.
  char* copy = (char*)ZVMemAlloc(thread->ma, length + 1, 0);
  if (!copy) return ZVSysErr_NO_MEM;
  if (length > 0) memcpy(copy, path, length);
  copy[length] = 0;
  *out = copy;
  return 0;
}

} // namespace

i32 SysOpenAt(SysThread* thread, int dirfd, const char* path, u64 length, int flags, u32 mode) {
  // An empty path is refused before any allocation.
  if (length == 0) return ZVSysErr_INVALID;
  char* cpath;
  if (i32 r = PathCopy(thread, path, length, &cpath)) return r;
  // The descriptor is always opened close-on-exec, whatever flags the caller passes.
  int fd = openat(dirfd, cpath, flags | O_CLOEXEC, (mode_t)mode);
  // errno is saved before ZVMemFree so the free cannot overwrite it.
  int err = errno;
  ZVMemFree(thread->ma, cpath);
  return fd >= 0 ? fd : ZVSysErrOfErrno(err);
}

i32 SysFileOpenPlatform(SysThread* thread, SysFile* directory, GuestValue path, u32 flags) {
  u32 access = flags & (ZVSysFileOpenFlag_READ | ZVSysFileOpenFlag_WRITE);
  bool canWrite = access & ZVSysFileOpenFlag_WRITE;
  // Only exactly READ or exactly WRITE picks a one-way mode: READ|WRITE, and also neither bit,
  // gives O_RDWR.
  int platform = access == ZVSysFileOpenFlag_READ    ? O_RDONLY
                 : access == ZVSysFileOpenFlag_WRITE ? O_WRONLY
                                                     : O_RDWR;
  // Append is set only when write access is asked for.
  if ((flags & ZVSysFileOpenFlag_APPEND) && canWrite) platform |= O_APPEND;
  if (flags & ZVSysFileOpenFlag_TRUNCATE) platform |= O_TRUNC;
  if (flags & ZVSysFileOpenFlag_EXCLUSIVE) platform |= O_EXCL;
  u32 mode = 0;
  if (flags & ZVSysFileOpenFlag_CREATE) {
    platform |= O_CREAT;
    // The permission bits sit above MODE_SHIFT in flags and are passed only with CREATE; otherwise
    // mode stays 0.
    mode = (flags >> ZVSysFileOpenFlag_MODE_SHIFT) & 0xFFFF;
  }
  return SysOpenAt(thread, directory->fd, GuestValuePtr<const char>(path), GuestValueCount(path),
                   platform, mode);
}

void SysFileCloseDescriptor(i32 fd) {
  close(fd);
}

i64 SysFileReadPlatform(SysThread* thread, SysFile* file, GuestValue iovecs) {
  return IoPosixReadv(thread, file->fd, GuestValuePtr<const ZVSysIoVec>(iovecs),
                      (i64)GuestValueCount(iovecs));
}

i64 SysFileWritePlatform(SysThread* thread, SysFile* file, GuestValue iovecs) {
  return IoPosixWritev(thread, file->fd, GuestValuePtr<const ZVSysIoVec>(iovecs),
                       (i64)GuestValueCount(iovecs));
}

i32 SysFileClose(SysFile* file) {
  int fd = file->fd;
  // The file gives up its descriptor before the close, even when close then fails.
  file->fd = -1;
  return close(fd) == 0 ? 0 : ZVSysErrOfErrno(errno);
}

} // namespace zv
