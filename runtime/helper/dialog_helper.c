/* The dialog helper (stand-in until the toolkit's dialogs are in): reads its request and answers
   that it was cancelled. */
#include <stdio.h>

int main(void) {
  char buffer[4096];
  while (fread(buffer, 1, sizeof buffer, stdin) > 0) {
  }
  const unsigned char cancelled[5] = {1, 0, 0, 0, 0};
  fwrite(cancelled, 1, sizeof cancelled, stdout);
  return 0;
}
