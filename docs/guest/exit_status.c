/* How the process ends. The value main returns is not the exit status: returning from main
   ends the process with status 0. ThreadExitProcess gives a status, but only without a window:
   there it ends the process at once. With a window it asks the application to end and returns
   0; the process then ends with status 0 at any moment, so nothing after it is sure to run. */
#include <stdio.h>

#include "zv/guest.h"

int main(void) {
  printf("ending with status 3\n");
  zv_syscall(ZVSysHandle_SELF_THREAD, ZVSysOp_ThreadExitProcess, 3, 0, 0, 0, 0, 0);
  return 7;
}
