// strlen, memcmp, roundf and friends for a freestanding guest. Built with -fno-builtin (the
// compiler must not turn these loops into calls to themselves) and hidden, so the shared libraries
// the process loads keep the C library's versions. No C library header is included: its
// declarations of these names carry attributes that these definitions do not.
#include "zv/panic.h"

#define ZV_STDFUNC extern "C" __attribute__((visibility("hidden")))

namespace {

typedef u64 __attribute__((may_alias)) AliasedWord;

constexpr u64 kOnes = 0x0101010101010101ull;
constexpr u64 kHighs = 0x8080808080808080ull;

// The largest float below 2^31: beyond it every float is already integral.
constexpr f32 kRoundLimit = 2147483520.0f;

} // namespace

// Reads whole aligned words: an aligned word never crosses a page, so nothing past the word that
// holds the terminator is touched. The sanitizers would flag the bytes after the terminator.
ZV_STDFUNC __attribute__((no_sanitize_address, no_sanitize_thread)) size_t strlen(const char* s) {
  const char* p = s;
  while ((uintptr_t)p & 7) {
    if (*p == '\0') return (size_t)(p - s);
    p++;
  }
  const AliasedWord* w = (const AliasedWord*)p;
  for (;; w++) {
    u64 word = *w;
    if ((word - kOnes) & ~word & kHighs) break;
  }
  p = (const char*)w;
  while (*p)
    p++;
  return (size_t)(p - s);
}

ZV_STDFUNC int memcmp(const void* a, const void* b, size_t n) {
  const u8* x = (const u8*)a;
  const u8* y = (const u8*)b;
  for (size_t i = 0; i < n; i++) {
    if (x[i] != y[i]) return (int)x[i] - (int)y[i];
  }
  return 0;
}

// Halves round away from zero; zero and small negative results come back as +0.0. The fraction is
// compared instead of adding 0.5 first, which would round 0.49999997 up and miss odd integers
// above 2^23.
ZV_STDFUNC f32 roundf(f32 x) {
  if (!(x >= -kRoundLimit && x <= kRoundLimit)) return x; // NaN and large values
  i32 whole = (i32)x;
  f32 fraction = x - (f32)whole;
  if (fraction >= 0.5f)
    whole++;
  else if (fraction <= -0.5f)
    whole--;
  return (f32)whole;
}

ZV_STDFUNC f32 floorf(f32) {
  _ZVPanic(__FILE__, __LINE__, "floorf", "not implemented");
}

ZV_STDFUNC f32 ceilf(f32) {
  _ZVPanic(__FILE__, __LINE__, "ceilf", "not implemented");
}

ZV_STDFUNC f32 atan2f(f32, f32) {
  _ZVPanic(__FILE__, __LINE__, "atan2f", "not implemented");
}

// A smashed stack cannot be trusted for a report: stop at once.
ZV_STDFUNC void __stack_chk_fail(void) {
  for (;;)
    __asm__ volatile("int3");
}

ZV_STDFUNC f32 ZVAbsF32(f32 x) {
  u32 bits;
  __builtin_memcpy(&bits, &x, 4);
  bits &= 0x7fffffffu;
  __builtin_memcpy(&x, &bits, 4);
  return x;
}
