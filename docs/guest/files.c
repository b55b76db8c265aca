/* Files live under the user's home folder: a path is relative to the root handle. */
#include <stdio.h>
#include <string.h>

#include "zv/err.h"
#include "zv/guest.h"

static u32 HomeFolder(void) {
  ZVSysHandleInfo handles[32];
  i64 count = ZVHandleList(handles, 32);
  for (i64 i = 0; i < count && i < 32; i++)
    if (handles[i].objectType == ZVSysObjectType_File &&
        handles[i].objectId == ZVSysObjectId_ROOT_FILE_SYSTEM)
      return handles[i].handleId;
  return 0; /* "warning: no file system available": the home folder did not open */
}

static i64 Open(u32 folder, const char* path, u32 flags) {
  return zv_syscall(folder, ZVSysOp_FileOpen, (u64)(uintptr_t)path, strlen(path), flags, 0, 0, 0);
}

int main(void) {
  u32 home = HomeFolder();
  u32 create = ZVSysFileOpenFlag_WRITE | ZVSysFileOpenFlag_CREATE | ZVSysFileOpenFlag_TRUNCATE |
               0644 << ZVSysFileOpenFlag_MODE_SHIFT;
  i64 file = Open(home, "note.txt", create);
  const char text[] = "kept in the home folder\n";
  ZVSysIoVec out = {(u64)(uintptr_t)text, sizeof text - 1};
  /* File reads and writes block, and say so with ZVSysFileFlag_BLOCKING. */
  i64 written = zv_syscall((u32)file, ZVSysOp_FileWrite, (u64)(uintptr_t)&out, 1,
                           ZVSysFileFlag_BLOCKING, 0, 0, 0);
  zv_syscall((u32)file, ZVSysOp_HandleClose, 0, 0, 0, 0, 0, 0);
  printf("wrote %lld bytes\n", (long long)written);

  file = Open(home, "note.txt", ZVSysFileOpenFlag_READ);
  char in[64];
  ZVSysIoVec into = {(u64)(uintptr_t)in, sizeof in};
  i64 refused = zv_syscall((u32)file, ZVSysOp_FileRead, (u64)(uintptr_t)&into, 1, 0, 0, 0, 0);
  printf("a read without the flag: %s\n", ZVSysErrStr((i32)refused));
  i64 got = zv_syscall((u32)file, ZVSysOp_FileRead, (u64)(uintptr_t)&into, 1,
                       ZVSysFileFlag_BLOCKING, 0, 0, 0);
  printf("read %lld bytes: %.*s", (long long)got, (int)got, in);

  printf("an absolute path: %s\n",
         ZVSysErrStr((i32)Open(home, "/etc/hostname", ZVSysFileOpenFlag_READ)));
  return 0;
}
