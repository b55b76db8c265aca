// Vectored reads and writes with the runtime's error mapping, and descriptor flags.
#include "io+posix.h"

#include "thread.h"
#include "zv/err.h"
#include "zv/mem.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/uio.h>

namespace zv {

// The guest's vector record is passed to the platform as it is.
static_assert(sizeof(ZVSysIoVec) == sizeof(iovec));
// These offsets let AsIovecs reinterpret the guest's array in place, without copying it.
static_assert(offsetof(ZVSysIoVec, ptr) == offsetof(iovec, iov_base));
static_assert(offsetof(ZVSysIoVec, len) == offsetof(iovec, iov_len));

namespace {

// Keeps the (int) casts of a count from wrapping; counts at or below I32_MAX pass unchanged.
i64 ClampCount(i64 count) {
  return count > I32_MAX ? I32_MAX : count;
}

const iovec* AsIovecs(const ZVSysIoVec* iovecs) {
  return (const iovec*)(const void*)iovecs;
}

// Would-block becomes AGAIN, and a vanished peer becomes CANCELED; any other errno is IO_ERR.
i32 ErrOfIoErrno(int err) {
  switch (err) {
  case EAGAIN:
    return ZVSysErr_AGAIN;
  case EPIPE:
  case ECONNRESET:
  case ECONNABORTED:
    return ZVSysErr_CANCELED;
  default:
    return ZVSysErr_IO_ERR;
  }
}

} // namespace

// Returns U64_MAX when the sum overflows: two vectors of 2^63 bytes each give U64_MAX.
u64 IoPosixIovecTotalSize(const ZVSysIoVec* iovecs, i64 count) {
  u64 total = 0;
  for (i64 i = 0; i < count; i++) {
    if (ZVCheckOverflowAdd(total, iovecs[i].len, &total)) return U64_MAX;
  }
  return total;
}

i64 IoPosixReadv(SysThread*, int fd, const ZVSysIoVec* iovecs, i64 count) {
  count = ClampCount(count);
  i64 firstFull = 0;
  while (firstFull < count && iovecs[firstFull].len == 0)
    firstFull++;
  // All-empty vectors, or a count of 0 or less, would make readv return 0, which reads as end of
  // file.
  if (firstFull >= count) return ZVSysErr_BUFFER_TOO_SMALL; // nowhere to put a byte
  ssize_t n;
  do {
    n = readv(fd, AsIovecs(iovecs), (int)count);
  } while (n < 0 && errno == EINTR);
  return n >= 0 ? (i64)n : ErrOfIoErrno(errno);
}

i64 IoPosixWritev(SysThread*, int fd, const ZVSysIoVec* iovecs, i64 count) {
  count = ClampCount(count);
  ssize_t n;
  do {
    // A negative count is passed as 0.
    n = writev(fd, AsIovecs(iovecs), count > 0 ? (int)count : 0);
  } while (n < 0 && errno == EINTR);
  return n >= 0 ? (i64)n : ErrOfIoErrno(errno);
}

// Repeats writev until every byte is out, writev returns 0, or it fails. A failure after a partial
// write returns the mapped errno, not the bytes already written.
i64 IoPosixWritevAll(SysThread* thread, int fd, const ZVSysIoVec* iovecs, i64 count) {
  count = ClampCount(count);
  if (count <= 0) return 0;
  const ZVSysIoVec* rest = iovecs; // the vectors not yet written whole
  i64 left = count;
  ZVSysIoVec* copy = nullptr;
  i64 total = 0, result;
  for (;;) {
    ssize_t n;
    do {
      errno = 0;
      n = writev(fd, AsIovecs(rest), (int)left);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      result = ZVSysErrOfErrno(errno);
      break;
    }
    total += n;
    if (n == 0) {
      result = total;
      break;
    }
    u64 written = (u64)n;
    // Skips vectors written whole: for lengths 10, 20, 30 and n=25, the first is skipped and
    // written becomes 15. The 20-byte vector is then trimmed to its last 5 bytes.
    while (left > 0 && rest->len <= written) {
      written -= rest->len;
      rest++;
      left--;
    }
    if (left == 0) {
      result = total;
      break;
    }
    if (written == 0) continue;
    // The first partial vector triggers a copy of the remaining vectors, so the caller's array is
    // never modified. left only shrinks, so rest stays inside this single allocation.
    if (!copy) {
      copy = (ZVSysIoVec*)ZVMemAlloc(thread->ma, (u64)left * sizeof(ZVSysIoVec), 0);
      if (!copy) {
        result = ZVSysErr_NO_MEM;
        break;
      }
      memcpy(copy, rest, (u64)left * sizeof(ZVSysIoVec));
      rest = copy;
    }
    ZVSysIoVec* first = copy + (rest - copy);
    first->ptr += written;
    first->len -= written;
  }
  ZVMemFree(thread->ma, copy);
  return result;
}

i32 IoPosixFdSetNonBlocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return ZVSysErrOfErrno(errno);
  return 0;
}

i32 IoPosixFdSetCloseOnExec(int fd) {
  int flags = fcntl(fd, F_GETFD);
  if (flags < 0 || fcntl(fd, F_SETFD, flags | FD_CLOEXEC) < 0) return ZVSysErrOfErrno(errno);
  return 0;
}

// Does nothing and returns 0 for any descriptor.
i32 IoPosixDisableSigPipe(int) {
  return 0;
}

void IoPosixIgnoreSigPipe(void) {
  // With SIGPIPE ignored, writing to a closed pipe fails with EPIPE, which ErrOfIoErrno maps to
  // CANCELED, instead of ending the process.
  signal(SIGPIPE, SIG_IGN);
}

} // namespace zv
