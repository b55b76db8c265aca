/* The handles a thread starts with, and how to find one by its object type. */
#include <stdio.h>

#include "zv/err.h"
#include "zv/guest.h"

int main(void) {
  ZVSysHandleInfo handles[32];
  /* The result is the number of handles, which may be more than the buffer holds. */
  i64 count = ZVHandleList(handles, 32);
  u32 network = 0, root = 0;
  for (i64 i = 0; i < count && i < 32; i++) {
    ZVSysHandleInfo* h = &handles[i];
    printf("%u %s%s\n", h->handleId, ZVSysObjectTypeStr(h->objectType),
           h->tag == ZVSysHandleTag_STDOUT ? " (standard output)" : "");
    if (h->objectType == ZVSysObjectType_Net) network = h->handleId;
    if (h->objectType == ZVSysObjectType_File && h->objectId == ZVSysObjectId_ROOT_FILE_SYSTEM)
      root = h->handleId;
  }
  /* The guest library keeps the clock and the first window for you. */
  printf("clock %u, window %u, network %u, home folder %u\n", ZVSystemClock(), ZVWindowMain(),
         network, root);
  return 0;
}
