// Directory lists on POSIX directory streams: opening one, walking it without "." and "..".
#include "objects/file_list.h"

#include "handle.h"
#include "objects/file.h"
#include "rt_panic.h"
#include "thread.h"
#include "zv/err.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

namespace zv {

namespace {

bool IsDotOrDotDot(const char* name) {
  return name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0));
}

u8 KindOf(unsigned char type) {
  switch (type) {
  case DT_UNKNOWN:
    return ZVSysFileKind_UNKNOWN;
  case DT_DIR:
    return ZVSysFileKind_DIRECTORY;
  case DT_REG:
    return ZVSysFileKind_REGULAR;
  case DT_LNK:
    return ZVSysFileKind_SYMLINK;
  case DT_SOCK:
    return ZVSysFileKind_SOCKET;
  default:
    return ZVSysFileKind_OTHER;
  }
}

} // namespace

i64 SysFileListOpenPlatform(SysThread* thread, SysFile* directory, GuestValue path) {
  const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  int fd;
  if (GuestValueCount(path) == 0) {
    // Opened again rather than duplicated: a duplicate would share the read position, and a
    // second list of the same directory would find it already walked.
    fd = openat(directory->fd, ".", flags);
    if (fd < 0) return ZVSysErrOfErrno(errno);
  } else {
    fd = SysOpenAt(thread, directory->fd, GuestValuePtr<const char>(path), GuestValueCount(path),
                   flags, 0);
    if (fd < 0) return fd;
  }
  DIR* stream = fdopendir(fd);
  if (!stream) {
    int err = errno;
    close(fd);
    return ZVSysErrOfErrno(err);
  }
  SysHandle* handle =
      SysThreadHandleAddObject1(thread, SysObjectType_SysFileList, sizeof(SysFileList), 0);
  if (!handle) {
    closedir(stream);
    return ZVSysErr_NO_MEM;
  }
  SysFileListOf(handle->object)->dir = stream;
  return handle->handleId;
}

i64 SysFileListNextPlatform(SysFileList* list, GuestValue nameGV, GuestValue entryGV) {
  DIR* stream = (DIR*)list->dir;
  u64 entrySize = GuestValueSize(entryGV);
  // The record is written whole or not at all.
  if (entrySize != 0 && entrySize < sizeof(ZVSysFileListEntry)) return ZVSysErr_INVALID;
  long position;
  dirent* found;
  do {
    position = telldir(stream);
    errno = 0;
    found = readdir(stream);
  } while (found && IsDotOrDotDot(found->d_name));
  if (!found) return errno == 0 ? ZVSysErr_END : ZVSysErrOfErrno(errno);

  u64 length = strlen(found->d_name);
  if (length > GuestValueSize(nameGV)) {
    seekdir(stream, position); // the same entry comes again with a larger buffer
    return ZVSysErr_BUFFER_TOO_SMALL;
  }
  memcpy(GuestValuePtr<char>(nameGV), found->d_name, length);
  if (entrySize != 0) {
    // Checked only now: the end of the list and a name too long are answered without it.
    ZVExpect(!GuestValueIsNull(entryGV));
    ZVSysFileListEntry record = {found->d_ino, KindOf(found->d_type), {}};
    memcpy(GuestValuePtr<ZVSysFileListEntry>(entryGV), &record, sizeof record);
  }
  return (i64)length;
}

i32 SysFileListClose(SysFileList* list) {
  DIR* stream = (DIR*)list->dir;
  list->dir = nullptr;
  return closedir(stream) == 0 ? 0 : ZVSysErrOfErrno(errno);
}

} // namespace zv
