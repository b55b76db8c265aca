// The shared HID object and its type's record, and the controller system calls, which ask the
// game-controller manager one at a time under the object's mutex.
#include "objects/hid.h"

#include "game_controller.h"
#include "rt_panic.h"
#include "syscall_table.h"
#include "zv/err.h"
#include "zv/mem.h"

#include <string.h>

namespace zv {

namespace {

constinit SysObject gSharedHid = SysObjectStatic(SysObjectType_SysHid);

// Names up to this long are read into the stack.
constexpr u32 kNameOnStack = 256;

} // namespace

extern const SysObjectTypeInfo kSysHidType = {
    .defaultRights =
        ZVSysRight_TRANSFER | ZVSysRight_DUPLICATE | ZVSysRight_READ | ZVSysRight_WRITE,
};

SysObject* SysHidGetDefault(void) {
  return &gSharedHid;
}

SysObject* SysHidOfObject(SysObject* object) {
  if (object->type != SysObjectType_SysHid)
    RT_PANIC("Expect assertion failed: %s", "object->type == SysObjectType_SysHid");
  return object;
}

i32 SysHidDeviceSetPlayerIndex(SysThread*, SysHandle* handle, u32 deviceId, u32 index,
                               u64 reserved) {
  if (index > 4 || reserved != 0) return ZVSysErr_INVALID;
  SysObject* hid = SysHidOfObject(handle->object);
  ZVMutexGuard lock(&hid->mutex);
  return SysGameControllerSetPlayerIndex(deviceId, index);
}

i32 SysHidDeviceName(SysThread*, SysHandle* handle, u32 deviceId, GuestValue buffer, u64 reserved) {
  if (reserved != 0) return ZVSysErr_INVALID;
  u32 capacity = (u32)GuestValueCount(buffer);
  if (capacity > 0 && GuestValueIsNull(buffer)) return ZVSysErr_BAD_ADDRESS;
  SysObject* hid = SysHidOfObject(handle->object);
  // The manager fills a buffer of ours on the UI thread; only this thread touches the guest's.
  u8 onStack[kNameOnStack];
  u8* name = onStack;
  if (capacity > kNameOnStack) {
    name = (u8*)ZVMemAlloc(&gZVMemGPA, capacity, 0);
    if (!name) return ZVSysErr_NO_MEM;
  }
  i32 result;
  {
    ZVMutexGuard lock(&hid->mutex);
    result = SysGameControllerDeviceName(deviceId, name, capacity);
  }
  if (capacity > 0 && result > 0)
    memcpy(GuestValuePtr<u8>(buffer), name, (u32)result < capacity ? (u32)result : capacity);
  if (name != onStack) ZVMemFree(&gZVMemGPA, name);
  return result;
}

i32 SysHidDeviceInfoGet(SysThread*, SysHandle* handle, u32 deviceId, GuestValue record,
                        u64 reserved) {
  if (reserved != 0 || GuestValueIsNull(record) ||
      GuestValueSize(record) < sizeof(ZVSysHidDeviceInfo))
    return ZVSysErr_INVALID;
  SysObject* hid = SysHidOfObject(handle->object);
  ZVSysHidDeviceInfo info = {};
  i32 result;
  {
    ZVMutexGuard lock(&hid->mutex);
    result = SysGameControllerDeviceInfoGet(deviceId, &info);
  }
  // Larger records are accepted; only the known bytes are written.
  if (result == 0) memcpy(GuestValuePtr<void>(record), &info, sizeof info);
  return result;
}

} // namespace zv
