// The shared GUI object and its type's record, and the presentation system calls.
#include "objects/gui.h"

#include "rt_panic.h"
#include "syscall_table.h"
#include "zv/err.h"

namespace zv {

namespace {

constinit SysGui gSharedGui = {SysObjectStatic(SysObjectType_SysGui), 0};

// The full-screen bit only reports; a set never asks for it.
constexpr u64 kReportedOnly = ZVSysGuiPresentation_FULL_SCREEN;

} // namespace

extern const SysObjectTypeInfo kSysGuiType = {
    .defaultRights = kSysObjectRightsCommon,
    .observable = true,
};

SysObject* SysGuiGetDefault(void) {
  return &gSharedGui.object;
}

SysGui* SysGuiOfObject(SysObject* object) {
  if (object->type != SysObjectType_SysGui)
    RT_PANIC("Expect assertion failed: %s", "object->type == SysObjectType_SysGui");
  return (SysGui*)object;
}

// Guest bits 1-3 are platform bits 1-3, guest bits 4-6 platform bits 5-7, guest bit 7 platform
// bit 12 and guest bit 8 platform bit 10.
u64 SysGuiPresentationFromPlatform(u64 p) {
  return (p & 0xE) | ((p >> 1) & 0x70) | ((p >> 5) & 0x80) | ((p >> 2) & 0x100);
}

u64 SysGuiPresentationToPlatform(u64 g) {
  return (g & 0xE) | (((g >> 4) & 7) << 5) | (((g >> 7) & 1) << 12);
}

i64 SysGuiPresentationGet(SysThread*, SysHandle* handle) {
  SysGui* gui = SysGuiOfObject(handle->object);
  ZVMutexRLock(&gui->object.mutex);
  u64 bits = SysGuiPresentationFromPlatform(SysGuiPresentationGetPlatformLocked());
  ZVMutexRUnlock(&gui->object.mutex);
  return (i64)bits;
}

i64 SysGuiPresentationSet(SysThread*, SysHandle* handle, u64 bits) {
  SysGui* gui = SysGuiOfObject(handle->object);
  ZVMutexGuard lock(&gui->object.mutex);
  u64 current = SysGuiPresentationFromPlatform(SysGuiPresentationGetPlatformLocked());
  // In full screen the current bits hold the reported-only bit, so every set goes ahead.
  if ((bits & ~kReportedOnly) == current) return (i64)current;
  SysGuiPresentationSetPlatformLocked(SysGuiPresentationToPlatform(bits));
  return (i64)current;
}

} // namespace zv
