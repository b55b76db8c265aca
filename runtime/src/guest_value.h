// A guest buffer as a handler receives it: the address and a packed count (bits 32-63) and
// element size (bits 0-31). Guest memory is read and written in place.
#pragma once

#include "zv/base.h"

namespace zv {

struct GuestValue {
  u64 ptr;
  u64 countAndSize;
};

inline GuestValue GuestValueMake(u64 ptr, u64 count, u64 elemSize) {
  return GuestValue{ptr, (count << 32) | (elemSize & 0xFFFFFFFF)};
}
inline u64 GuestValueCount(GuestValue v) {
  return v.countAndSize >> 32;
}
inline u64 GuestValueElemSize(GuestValue v) {
  return v.countAndSize & 0xFFFFFFFF;
}
inline u64 GuestValueSize(GuestValue v) {
  return GuestValueCount(v) * GuestValueElemSize(v);
}
inline bool GuestValueIsNull(GuestValue v) {
  return v.ptr == 0;
}
template <typename T> T* GuestValuePtr(GuestValue v) {
  return (T*)(uintptr_t)v.ptr;
}
template <typename T> T* GuestPtr(u64 address) {
  return (T*)(uintptr_t)address;
}
inline bool GuestPtrIsNull(u64 address) {
  return address == 0;
}

} // namespace zv
