// Vectored I/O on descriptors and descriptor set-up, shared by streams, files, thread logging and
// network transports. Vectors are guest records; a count above I32_MAX is treated as I32_MAX.
#pragma once

#include "zv/syscall.h"

namespace zv {

struct SysThread;

// readv, retried on EINTR: the count (0 at end of data); BUFFER_TOO_SMALL when there is no vector
// or every vector is empty; AGAIN, CANCELED (broken pipe, reset, aborted) or IO_ERR.
i64 IoPosixReadv(SysThread* thread, int fd, const ZVSysIoVec* iovecs, i64 count);
// writev, retried on EINTR: the count written, or a failure mapped as for IoPosixReadv.
i64 IoPosixWritev(SysThread* thread, int fd, const ZVSysIoVec* iovecs, i64 count);
// Writes every byte, blocking; the total, or the errno's code of the first failure. The guest's
// vectors are never modified: a write that stops inside a vector continues on a copy from the
// thread's allocator.
i64 IoPosixWritevAll(SysThread* thread, int fd, const ZVSysIoVec* iovecs, i64 count);

i32 IoPosixFdSetNonBlocking(int fd);
i32 IoPosixFdSetCloseOnExec(int fd);
// SIGPIPE is ignored for the whole process at start-up, so there is nothing to do per socket.
i32 IoPosixDisableSigPipe(int socket);
// At start-up: a write to a socket whose peer is gone reports an error instead of ending the
// process.
void IoPosixIgnoreSigPipe(void);

// The sum of the lengths, U64_MAX when it does not fit; 0 for a count of 0 or less.
u64 IoPosixIovecTotalSize(const ZVSysIoVec* iovecs, i64 count);

} // namespace zv
