// EventPoll: render pending windows, fire timers, drain the event queue, wait.
#pragma once

#include "zv/base.h"

namespace zv {

struct SysThread;

// deadline: monotonic ns; 0 = do not wait, U64_MAX = no deadline.
i32 SysEventPoll(SysThread* th, u64 buffer, u64 size, u64 deadline);

} // namespace zv
