// The thread's TCP connect (ThreadNetConnect): an IPv4 stream socket wrapped in a watched stream.
#pragma once

#include "zv/base.h"

namespace zv {

struct SysThread;
struct SysHandle;

// The new stream's handle id: connected (writable) or connecting (the stream signals when the
// connection completes or fails). NOT_SUPPORTED on another thread's handle; a refused or failed
// connection returns its error and leaves no handle behind.
i32 SysThreadNetConnect(SysThread* th, SysHandle* handle, u32 address, u16 port);

} // namespace zv
