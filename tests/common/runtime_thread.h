// Runtime threads made by hand on the caller's OS threads, without the full thread start: the
// set-up shared by tests and benchmarks that drive the kernel directly.
#pragma once

#include "thread.h"

using namespace zv;

// A new thread record, current on no OS thread yet. *initResult, when asked for, receives the
// initialisation's result (0 on success); the record is returned either way.
inline SysThread* RuntimeThreadNew(i32* initResult = nullptr) {
  SysThread* th = (SysThread*)SysObjectAlloc1(SysObjectType_SysThread, sizeof(SysThread));
  i32 r = SysThreadInit(th, kSysThreadDefaultRights, kSysThreadFlagHeadless);
  if (initResult) *initResult = r;
  return th;
}

// Makes th the calling OS thread's current thread with a run loop; false when the run loop could
// not be set up.
inline bool RuntimeThreadAttach(SysThread* th) {
  SysThreadSetCurrent(th);
  return SysThreadSetupOnOSThreadPlatform(th);
}

// Both steps, for callers that check neither.
inline SysThread* RuntimeThreadStart() {
  SysThread* th = RuntimeThreadNew();
  RuntimeThreadAttach(th);
  return th;
}

// Tears the current thread down (closing its handles) and drops the creation's reference; the OS
// thread can host another one afterwards.
inline void RuntimeThreadEnd(SysThread* th) {
  SysThreadTeardownOnOSThread(th);
  SysThreadClearCurrent();
  SysObjectRelease(&th->object);
}
