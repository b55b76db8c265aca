// File objects: the root file system at the home directory, files and directories opened
// relative to a directory handle, and their reads and writes.
#pragma once

#include "guest_value.h"
#include "objects/object.h"

namespace zv {

struct SysThread;
struct SysHandle;

// An open file or directory; the close hook closes the descriptor.
struct SysFile {
  SysObject object;
  i32 fd;
};

// The root file system: object id 2, opened once from the main thread's set-up.
extern SysFile gDefaultFile;

// Opens the home directory into gDefaultFile and returns it with one reference, which the
// caller owns; null, after a warning on standard output, when the directory cannot be opened.
SysObject* SysFileOpenDefault(void);

SysFile* SysFileOf(SysObject* object);

// The path check (an empty path is INVALID too) and openat relative to dirfd, close-on-exec;
// the new descriptor or an error.
i32 SysOpenAt(SysThread* thread, int dirfd, const char* path, u64 length, int flags, u32 mode);

i64 SysFileOpen(SysThread* thread, SysHandle* dir, GuestValue path, u32 flags);
i64 SysFileRead(SysThread* thread, SysHandle* file, GuestValue iovecs, u64 flags);
i64 SysFileWrite(SysThread* thread, SysHandle* file, GuestValue iovecs, u64 flags);

// The platform half: the open of FileOpen with checked flags (the new descriptor or an error), the
// read and write of FileRead and FileWrite without the right check, and closing a descriptor.
i32 SysFileOpenPlatform(SysThread* thread, SysFile* directory, GuestValue path, u32 flags);
i64 SysFileReadPlatform(SysThread* thread, SysFile* file, GuestValue iovecs);
i64 SysFileWritePlatform(SysThread* thread, SysFile* file, GuestValue iovecs);
void SysFileCloseDescriptor(i32 fd);

i32 SysFileClose(SysFile* file);
// Free hook; false for the static root, whose record is never freed.
bool SysFileFree(SysFile* file);

} // namespace zv
