/* Prints the handles a guest starts with, one per line: type name, id, tag. */
#include <stdio.h>

#include "zv/err.h"
#include "zv/guest.h"

int main(void) {
  ZVSysHandleInfo handles[16];
  i64 n = ZVHandleList(handles, 16);
  for (i64 i = 0; i < n && i < 16; i++)
    printf("%s %u 0x%x\n", ZVSysObjectTypeStr(handles[i].objectType), handles[i].handleId,
           handles[i].tag);
  printf("clock=%u\n", ZVSystemClock());
  return 0;
}
