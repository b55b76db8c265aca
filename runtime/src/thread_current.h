// The calling OS thread's runtime thread. A thread-local slot: empty until a thread is made
// current, then that thread, and after the thread's teardown a retired marker that is neither
// empty nor a thread, so no thread becomes current on that OS thread again.
#pragma once

namespace zv {

struct SysThread;

// The current thread; null when the OS thread has none (or its thread has ended).
extern "C" SysThread* SysThreadCurrent(void);
// The slot must be empty or hold th already.
void SysThreadSetCurrent(SysThread* th);
// Empties the slot: the OS thread may host another runtime thread (tests, the UI thread).
void SysThreadClearCurrent(void);
void SysThreadRetireCurrent(void);

} // namespace zv
