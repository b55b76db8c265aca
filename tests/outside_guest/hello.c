/*
 * Prints a greeting with the clock handle ZVSystemClock returns, then exits 0.
 */
#include <stdio.h>
#include "zv/guest.h"

int main(void) {
  printf("hello from a guest; clock handle %u\n", ZVSystemClock());
  return 0;
}
