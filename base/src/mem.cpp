// The general-purpose allocator over the heap's private names: the base library's size classes,
// zero-fill rules and growth policy.
#include "zv/mem.h"

#include <string.h>

namespace {

// multiple must be a power of two. For example, 100 rounded to 64 gives 128, and a sum past 64
// bits saturates to U64_MAX.
u64 RoundUp(u64 n, u64 multiple) {
  u64 r;
  if (ZVCheckOverflowAdd(n, multiple - 1, &r)) return U64_MAX;
  return r & ~(multiple - 1);
}

// The heap takes size_t; a u64 request must never be truncated on its way there.
static_assert(sizeof(size_t) == sizeof(u64));

} // namespace

extern "C" {

// The steps widen with size: 65 becomes 128, 300 becomes 512, 5000 becomes 16384 and 1048577
// becomes 1114112.
u64 ZVMemGPASizeClass(u64 n) {
  if (n <= 64) return RoundUp(n, 16);
  if (n <= 256) return RoundUp(n, 64);
  if (n <= 4096) return RoundUp(n, 256);
  if (n <= 1048576) return RoundUp(n, 16384);
  if (n <= 4194304) return RoundUp(n, 65536);
  return RoundUp(n, 1048576);
}

// Reports the heap's usable size through *size, which can exceed the request; a failed allocation
// sets it to 0. A null block with size 0, or with no size pointer, returns NULL without touching
// *size.
void* ZVMemGPAImpl(const ZVMemAllocator*, void* block, u64* size, u32 flags) {
  u64 n = size ? *size : 0;
  if (!block) {
    if (n == 0) return NULL;
    n = (flags & ZVMemFlag_ROUND_UP) ? ZVMemGPASizeClass(n) : RoundUp(n, 16);
    *size = n;
    // calloc skips clearing memory the kernel hands out fresh, which is zero already.
    void* p = (flags & ZVMemFlag_ZERO) ? __zv_calloc(1, n) : __zv_malloc(n);
    *size = p ? __zv_malloc_usable_size(p) : 0;
    return p;
  }
  if (n == 0) {
    __zv_free(block);
    return NULL;
  }
  // Without ROUND_UP, a resize passes n to the heap unrounded.
  if (flags & ZVMemFlag_ROUND_UP) *size = n = ZVMemGPASizeClass(n);
  // For ZERO, the old usable size is measured first, so that only the bytes between the old and
  // new usable sizes are cleared after realloc.
  u64 oldUsable = (flags & ZVMemFlag_ZERO) ? __zv_malloc_usable_size(block) : 0;
  void* p = __zv_realloc(block, n);
  // A failed realloc leaves block allocated and unchanged for the caller.
  if (!p) return NULL;
  u64 usable = __zv_malloc_usable_size(p);
  *size = usable;
  if ((flags & ZVMemFlag_ZERO) && usable > oldUsable)
    memset((char*)p + oldUsable, 0, usable - oldUsable);
  return p;
}

const ZVMemAllocator gZVMemGPA = {ZVMemGPAImpl};

void* ZVMemAllocz(const ZVMemAllocator* ma, u64 size) {
  return ma->impl(ma, NULL, &size, ZVMemFlag_ZERO);
}

bool ZVMemResize(const ZVMemAllocator* ma, u64 elemSize, void** ptr, u64* cap, u64 count,
                 u32 flags) {
  if (count == *cap) return true;
  u64 bytes;
  if (ZVCheckOverflowMul(elemSize, count, &bytes)) return false;
  u64 size = bytes;
  void* block = ma->impl(ma, *ptr, &size, flags);
  if (block) {
    *ptr = block;
    *cap = size / elemSize;
    return true;
  }
  if (bytes == 0) {
    *ptr = NULL;
    *cap = 0;
    return true;
  }
  return false;
}

static u64 SaturatingMul(u64 a, u64 b) {
  u64 r;
  return ZVCheckOverflowMul(a, b, &r) ? U64_MAX : r;
}

bool ZVMemGrow(const ZVMemAllocator* ma, u64 elemSize, void** ptr, u64* cap, u64 minAdd,
               u32 flags) {
  if (elemSize == 0) return false;
  u64 need, candidate;
  // need is cap plus at least one, and the candidate grows by half and is raised to need. Overflow
  // in either saturates at the largest count whose bytes fit in 64 bits.
  if (ZVCheckOverflowAdd(*cap, minAdd > 1 ? minAdd : 1, &need)) need = U64_MAX / elemSize;
  if (ZVCheckOverflowAdd(*cap, *cap / 2, &candidate))
    candidate = U64_MAX / elemSize;
  else if (candidate < need)
    candidate = need;
  auto round = [ma](u64 x) { return ma == &gZVMemGPA ? ZVMemGPASizeClass(x) : RoundUp(x, 16); };
  // Example: 24-byte elements with cap 10 and minAdd 1 give need 11 and candidate 15; 360 bytes
  // round to the size class 512, so count is 21.
  u64 count = round(SaturatingMul(elemSize, candidate)) / elemSize;
  // If rounding the saturated candidate left fewer than need, need itself is rounded, and the
  // count never falls below need.
  if (count < need) {
    u64 c = round(SaturatingMul(elemSize, need)) / elemSize;
    count = c > need ? c : need;
  }
  u64 bytes;
  if (ZVCheckOverflowMul(elemSize, count, &bytes)) return false;
  u64 size = bytes;
  // ROUND_UP is cleared because count is already rounded to the allocator's classes.
  void* block = ma->impl(ma, *ptr, &size, flags & ~(u32)ZVMemFlag_ROUND_UP);
  if (!block) return false;
  ((char*)block)[size - 1] = 0;
  *ptr = block;
  *cap = size / elemSize;
  return true;
}

} // extern "C"
