// Owned strings, slice equality and hexadecimal text.
#include "zv/str.h"

#include <string.h>

namespace {

// A shrink by at most this many bytes keeps the block rather than paying for a resize.
constexpr u64 kStrShrinkSlack = 64;

} // namespace

extern "C" {

bool ZVMemEq(const void* a, u64 aLen, const void* b, u64 bLen) {
  if (aLen != bLen) return false;
  // Equal lengths of zero, or the same pointer, are equal without reading memory. So a null
  // pointer with length 0 is accepted.
  if (aLen == 0 || a == b) return true;
  return memcmp(a, b, aLen) == 0;
}

// The copy is NUL-terminated in len + 1 bytes. On overflow or allocation failure the result is
// {NULL, 0}.
ZVStr ZVStrFromSlice(const ZVMemAllocator* ma, const void* bytes, u64 len) {
  ZVStr s = {NULL, 0};
  u64 size;
  if (ZVCheckOverflowAdd(len, 1, &size)) return s;
  char* block = (char*)ZVMemAlloc(ma, size, 0);
  if (!block) return s;
  if (len) memcpy(block, bytes, len);
  block[len] = '\0';
  s.ptr = block;
  s.len = len;
  return s;
}

bool ZVStrAssignFromSlice(ZVStr* s, const ZVMemAllocator* ma, const void* bytes, u64 len) {
  // Keeps the block only when shrinking by 1 to 64 bytes. Going from 100 to 50 keeps it; 100 to
  // 30, or any equal or longer length, resizes.
  bool keep = s->ptr && len < s->len && s->len - len <= kStrShrinkSlack;
  if (!keep) {
    u64 size;
    if (ZVCheckOverflowAdd(len, 1, &size)) return false;
    char* block = (char*)ma->impl(ma, s->ptr, &size, 0);
    // On failure *s is left unchanged.
    if (!block) return false;
    s->ptr = block;
  }
  // memmove, since bytes may lie inside the string's own block.
  if (len) memmove(s->ptr, bytes, len);
  s->ptr[len] = '\0';
  s->len = len;
  return true;
}

// Appends two lowercase digits per byte, high nibble first: 0xA5 becomes "a5". No terminator is
// written.
bool ZVBufAppendHex(ZVAnyArray* buf, const ZVMemAllocator* ma, const void* data, u64 n) {
  static const char kDigits[] = "0123456789abcdef";
  if (n == 0) return true;
  u64 digits;
  if (ZVCheckOverflowMul(n, 2, &digits)) return false;
  // Grows only when the spare capacity is smaller than the digits needed.
  if (buf->cap - buf->len < digits && !ZVAnyArrayGrow(buf, 1, ma, digits)) return false;
  const u8* in = (const u8*)data;
  char* out = (char*)buf->ptr + buf->len;
  for (u64 i = 0; i < n; i++) {
    out[2 * i] = kDigits[in[i] >> 4];
    out[2 * i + 1] = kDigits[in[i] & 15];
  }
  buf->len += digits;
  return true;
}

// Returns the byte count of one valid sequence at the start, or 0 when it is empty, malformed or
// cut short. For example, E2 82 AC decodes to 0x20AC and gives 3.
u32 ZVUtf8SequenceLength(const void* bytes, u64 len) {
  const u8* p = (const u8*)bytes;
  if (len == 0) return 0;
  u32 c = p[0], extra, min;
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0)
    extra = 1, min = 0x80, c &= 0x1F;
  else if ((c & 0xF0) == 0xE0)
    extra = 2, min = 0x800, c &= 0x0F;
  else if ((c & 0xF8) == 0xF0)
    extra = 3, min = 0x10000, c &= 0x07;
  else
    return 0;
  if (len <= extra) return 0;
  for (u32 i = 1; i <= extra; i++) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    c = (c << 6) | (p[i] & 0x3F);
  }
  // Rejects overlong forms, values above U+10FFFF and surrogates.
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
  return extra + 1;
}

u64 ZVUtf8ValidPrefix(const void* bytes, u64 len) {
  const u8* p = (const u8*)bytes;
  u64 at = 0;
  while (at < len) {
    // Most text is ASCII, and a megabyte of it is nothing unusual: eight bytes at a time.
    u64 eight;
    // memcpy reads the eight bytes at any alignment. Any high bit sends the chunk to the sequence
    // check.
    if (at + 8 <= len && (memcpy(&eight, p + at, 8), !(eight & 0x8080808080808080ull))) {
      at += 8;
      continue;
    }
    u32 n = ZVUtf8SequenceLength(p + at, len - at);
    // Stops at the first invalid sequence. The result is the length of the valid prefix.
    if (n == 0) break;
    at += n;
  }
  return at;
}

bool ZVUtf8IsValid(const void* bytes, u64 len) {
  return ZVUtf8ValidPrefix(bytes, len) == len;
}

} // extern "C"
