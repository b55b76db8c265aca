// Repairing ill-formed UTF-8 the way the Unicode standard recommends: one U+FFFD per maximal
// subpart of an ill-formed sequence.
#include "utf8_repair.h"

#include "zv/str.h"

#include <string.h>

namespace zv {

namespace {

// The length of the ill-formed sequence at the start of the bytes that one U+FFFD replaces: the
// longest start of some well-formed sequence, at least one byte.
u32 IllFormedLength(const u8* bytes, u64 n) {
  u32 full = bytes[0] >= 0xf0 ? 4 : bytes[0] >= 0xe0 ? 3 : bytes[0] >= 0xc0 ? 2 : 1;
  u32 k = 1;
  for (; k < full && k < n; k++) {
    u8 probe[4] = {0x80, 0x80, 0x80, 0x80};
    memcpy(probe, bytes, k + 1);
    if (ZVUtf8SequenceLength(probe, full) != full) break;
  }
  return k;
}

} // namespace

u64 Utf8Repair(const u8* in, u64 n, u8* out) {
  u64 at = 0;
  for (u64 i = 0; i < n;) {
    u64 valid = ZVUtf8ValidPrefix(in + i, n - i);
    if (out) memcpy(out + at, in + i, valid);
    at += valid;
    i += valid;
    if (i == n) break;
    if (out) memcpy(out + at, "\xef\xbf\xbd", 3);
    at += 3;
    i += IllFormedLength(in + i, n - i);
  }
  return at;
}

} // namespace zv
