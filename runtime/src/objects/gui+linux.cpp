// The application's presentation options on X11. No desktop service takes them, so the options
// are kept here as asked and change nothing on screen; full screen is reported from the windows.
#include "objects/gui.h"

#include "main_queue.h"
#include "objects/window+linux.h"
#include "zv/panic.h"

namespace zv {

namespace {

// The option a window showing full screen reports; a set keeps it.
constexpr u64 kFullScreenOption = 1024;

// The options as the application holds them; under the GUI object's lock.
u64 gOptions;

SysGui* Gui() {
  return SysGuiOfObject(SysGuiGetDefault());
}

static_assert(sizeof(void*) == sizeof(u64), "the options travel as the block's context");

void SetBlock(void* context) {
  u64 options = (u64)(uintptr_t)context;
  {
    ZVMutexGuard lock(&Gui()->object.mutex);
    gOptions = (options & ~kFullScreenOption) | (gOptions & kFullScreenOption);
  }
  SysGuiPresentationChangedPlatform();
}

} // namespace

void SysGuiInitPlatform(void) {
  SysGui* gui = Gui();
  ZVMutexGuard lock(&gui->object.mutex);
  gui->cache = SysGuiPresentationFromPlatform(gOptions);
}

void SysGuiPresentationChangedPlatform(void) {
  SysGui* gui = Gui();
  bool changed;
  {
    ZVMutexGuard lock(&gui->object.mutex);
    if (SysWindowAnyFullScreen())
      gOptions |= kFullScreenOption;
    else
      gOptions &= ~kFullScreenOption;
    u64 bits = SysGuiPresentationFromPlatform(gOptions);
    changed = bits != gui->cache;
    gui->cache = bits;
  }
  // Observers are told without the lock: the pulse takes it again.
  if (changed) SysObjectUpdateState(&gui->object, 0, 0, ZVSysGuiSignal_PRESENTATION_CHANGED);
}

u64 SysGuiPresentationGetPlatformLocked(void) {
  return gOptions;
}

void SysGuiPresentationSetPlatformLocked(u64 options) {
  ZVExpect(ZVMutexIsLocked(&Gui()->object.mutex));
  MainQueueAsync(SetBlock, (void*)(uintptr_t)options);
}

} // namespace zv
