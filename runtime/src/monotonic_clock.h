// The runtime's monotonic clock, for code outside the objects that needs the time without the
// clock objects (clock.h in objects/ has those and the wall clock). Defined in clock+linux.cpp.
#pragma once

#include "zv/base.h"

namespace zv {

// Nanoseconds since the runtime started.
u64 SysClockMonotonic(void);
inline u64 SysTimeNow(void) {
  return SysClockMonotonic();
}

} // namespace zv
