// The shared GUI object every main thread gets a handle to: the application's presentation.
#pragma once

#include "handle.h"
#include "objects/object.h"

struct SysThread;

SysObject* SysGuiGetDefault(void);

// System calls: the guest bits of the application's presentation now, and a change of them that
// the UI thread makes later, returning the bits before it.
i64 SysGuiPresentationGet(SysThread* th, SysHandle* handle);
i64 SysGuiPresentationSet(SysThread* th, SysHandle* handle, u64 bits);
// UI thread: the presentation may have changed (a window went into or out of full screen).
void SysGuiPresentationChangedPlatform(void);
