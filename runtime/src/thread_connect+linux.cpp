// The thread's TCP connect (ThreadNetConnect): a non-blocking IPv4 stream socket wrapped in a
// stream.
#include "thread_connect.h"

#include "handle.h"
#include "objects/stream.h"
#include "syscall_table.h"
#include "thread.h"
#include "zv/err.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zv {

i32 SysThreadNetConnect(SysThread* th, SysHandle* handle, u32 address, u16 port) {
  if (handle->object != &th->object) return ZVSysErr_NOT_SUPPORTED;
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return ZVSysErrOfErrno(errno);
  SysHandle* stream;
  if (i32 r = SysStreamCreate(th, &stream, fd)) {
    close(fd);
    return r;
  }
  sockaddr_in to = {};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(address);
  if (connect(fd, (sockaddr*)&to, sizeof to) == 0) {
    SysObjectUpdateState(stream->object, 0, 2, 0);
  } else if (errno != EINPROGRESS) {
    i32 r = ZVSysErrOfErrno(errno);
    SysThreadHandleUndoAdd(th, stream); // closes the stream and its socket
    return r;
  }
  return (i32)stream->handleId;
}

} // namespace zv
