/* Writes one log line. */
#include <string.h>

#include "zv/guest.h"

/* Logs one fixed line through the guest library's log call. */
int main(void) {
  const char* text = "log line from the guest";
  ZVSysIoVec v = {(u64)(uintptr_t)text, strlen(text)};
  /* Exit status is 0 only when ZVLogWrite returns 0; otherwise 1. */
  return ZVLogWrite(&v, 1) == 0 ? 0 : 1;
}
