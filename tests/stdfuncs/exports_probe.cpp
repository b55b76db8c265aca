// Takes the address of each of the base library's own standard functions, so that the executable
// links them in; the check that runs on it looks at what the executable exports.
#include "zv/stdfuncs.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

extern "C" void __stack_chk_fail(void);

int main() {
  void* volatile used[] = {(void*)strlen, (void*)memcmp, (void*)roundf,   (void*)floorf,
                           (void*)ceilf,  (void*)atan2f, (void*)ZVAbsF32, (void*)__stack_chk_fail};
  printf("%zu functions linked\n", sizeof used / sizeof used[0]);
  return 0;
}
