// A thread's timers: one-shot, started, changed and cancelled only on their own thread, and fired
// by its event poll. Ids pair the pool slot (bits 0-31) with its generation (bits 32-63), so a
// stale id is recognised.
#pragma once

#include "zv/base.h"

namespace zv {

struct SysThread;

typedef void (*SysThreadTimerFn)(SysThread* th, void* data);

// The timer's id, or 0 when memory runs out. A deadline earlier than every other wakes the thread,
// so that a wait in progress is shortened.
u64 SysThreadTimerStart(SysThread* th, u64 deadline, u64 secondValue, SysThreadTimerFn callback,
                        void* data);
// 0, or NOT_FOUND for an id that names no armed timer.
i32 SysThreadTimerUpdate(SysThread* th, u64 id, u64 deadline, u64 secondValue);
// 1 when the timer was armed, 0 otherwise.
i32 SysThreadTimerCancel(SysThread* th, u64 id);
// Fires the due timers; returns the earliest remaining deadline (U64_MAX when none). *fired, when
// given, tells whether any timer fired.
u64 SysThreadTimersFire(SysThread* th, bool* fired = nullptr);
u64 SysThreadTimersNextDeadline(SysThread* th);
void SysThreadTimersFree(SysThread* th);

} // namespace zv
