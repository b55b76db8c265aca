// The heap under gZVMemGPA: glibc's allocator (a dlmalloc descendant, already thread-safe) under
// the heap's private names, so that the platform's own allocator stays as it is.
#include "zv/mem.h"

#include <errno.h>
#include <malloc.h>
#include <stdlib.h>

namespace {

// Keeps errno as the caller left it: a failed allocation reports through its result only.
struct ErrnoKeeper {
  int saved = errno;
  ~ErrnoKeeper() { errno = saved; }
};

} // namespace

extern "C" {

void* __zv_malloc(size_t n) {
  ErrnoKeeper keep;
  return malloc(n);
}
void __zv_free(void* p) {
  ErrnoKeeper keep;
  free(p);
}
void* __zv_calloc(size_t count, size_t size) {
  ErrnoKeeper keep;
  size_t total;
  if ((count > 0xFFFF || size > 0xFFFF) && ZVCheckOverflowMul(count, size, &total)) return NULL;
  return calloc(count, size);
}
void* __zv_realloc(void* p, size_t n) {
  ErrnoKeeper keep;
  return realloc(p, n);
}
size_t __zv_malloc_usable_size(void* p) {
  return p ? malloc_usable_size(p) : 0;
}

} // extern "C"
