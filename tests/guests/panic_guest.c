/* Panics through the guest library: on the main thread (ZV_TEST_PANIC=main), or on an OS thread of
   the guest's own that the runtime does not run (=native). */
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include "zv/guest.h"
#include "zv/panic.h"

static void* PanicOnNativeThread(void* unused) {
  (void)unused;
  ZVPanic("boom on a native thread");
}

int main(void) {
  const char* mode = getenv("ZV_TEST_PANIC");
  if (mode && strcmp(mode, "native") == 0) {
    pthread_t thread;
    if (pthread_create(&thread, NULL, PanicOnNativeThread, NULL) != 0) return 1;
    pthread_join(thread, NULL);
    return 1;
  }
  ZVPanic("boom %d", 7);
}
