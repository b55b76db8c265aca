// The shared HID object every main thread gets a handle to, and its system calls: a game
// controller's capabilities, its name, and its player index.
#pragma once

#include "guest_value.h"
#include "objects/object.h"

namespace zv {

struct SysThread;
struct SysHandle;

SysObject* SysHidGetDefault(void);
// Stops the process for an object of another type.
SysObject* SysHidOfObject(SysObject* object);

// Each: ACCESS_DENIED without its right, INVALID for a reserved argument that is not 0, AGAIN
// without a controller manager (headless, or not started yet), NOT_FOUND for an unknown device.
// index: 0 none, 1-4 a player, above 4 INVALID. NOT_SUPPORTED for a raw controller.
i32 SysHidDeviceSetPlayerIndex(SysThread* th, SysHandle* handle, u32 deviceId, u32 index,
                               u64 reserved);
// The name's full length; its first min(length, capacity) bytes copied to the buffer.
// BAD_ADDRESS for a capacity with a null buffer, NO_MEM, TOO_LARGE.
i32 SysHidDeviceName(SysThread* th, SysHandle* handle, u32 deviceId, GuestValue buffer,
                     u64 reserved);
// Writes the 20 bytes of ZVSysHidDeviceInfo; INVALID for a null or smaller record. The record is
// untouched on error.
i32 SysHidDeviceInfoGet(SysThread* th, SysHandle* handle, u32 deviceId, GuestValue record,
                        u64 reserved);

} // namespace zv
