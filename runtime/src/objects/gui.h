// The shared GUI object every main thread gets a handle to: the application's presentation.
#pragma once

#include "handle.h"
#include "objects/object.h"

#include <stddef.h>

namespace zv {

struct SysThread;

// One per process, static. The object lock guards the cache and the platform's options.
struct SysGui {
  SysObject object;
  u64 cache; // guest bits of the options last observed
};
static_assert(offsetof(SysGui, object) == 0, "GUI records begin with their object header");

SysObject* SysGuiGetDefault(void);
// Stops the process when the object is not the GUI object.
SysGui* SysGuiOfObject(SysObject* object);

// The platform's presentation options as guest bits and back. Guest bit 0 and the bits above
// the full-screen bit mean nothing; full screen is only ever reported, never passed on.
u64 SysGuiPresentationFromPlatform(u64 options);
u64 SysGuiPresentationToPlatform(u64 bits);

// System calls: the guest bits of the application's presentation now, and a change of them that
// the UI thread makes later, returning the bits before it.
i64 SysGuiPresentationGet(SysThread* th, SysHandle* handle);
i64 SysGuiPresentationSet(SysThread* th, SysHandle* handle, u64 bits);

// The platform half. On the UI thread before the guest's main thread starts: caches the options.
void SysGuiInitPlatform(void);
// On the UI thread whenever the options may have changed (a set, a window entering or leaving
// full screen): caches them and pulses the change signal when they differ from the cache.
void SysGuiPresentationChangedPlatform(void);
// With the object lock held: the platform's options now, and a change to options that the UI
// thread makes later.
u64 SysGuiPresentationGetPlatformLocked(void);
void SysGuiPresentationSetPlatformLocked(u64 options);

} // namespace zv
