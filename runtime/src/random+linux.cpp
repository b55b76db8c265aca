// Random bytes for guests (ThreadReadRandom), from the kernel's entropy source.
#include "thread.h"

#include "zv/err.h"

#include <errno.h>
#include <sys/random.h>
#include <unistd.h>

namespace zv {

i32 SysThreadReadRandom(SysThread*, SysHandle*, GuestValue buffer) {
  u64 count = GuestValueCount(buffer);
  if (count > 256) return ZVSysErr_TOO_LARGE;
  if (getentropy(GuestValuePtr<void>(buffer), count) == 0) return 0;
  return errno == ENOSYS ? ZVSysErr_NOT_SUPPORTED : ZVSysErr_INVALID;
}

} // namespace zv
