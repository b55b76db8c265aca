// The game-controller manager: one per process, on the UI thread in GUI mode. It gives each
// controller a stable id, tells the main guest thread when one connects or disconnects and sends
// it every change of a button or axis. Guest threads reach it only through the calls below.
#pragma once

#include "zv/syscall.h"

namespace zv {

// GUI start-up: the first call queues the manager's creation on the main queue; later calls do
// nothing. A process that never calls it (headless) has no manager.
void SysGameControllerInit(void);

// From any thread; each waits for the UI thread. AGAIN when there is no manager (headless, not
// yet created, or the controller library failed), NOT_FOUND for an id no controller has.
// Fills the whole record; 0 or an error.
i32 SysGameControllerDeviceInfoGet(u32 deviceId, ZVSysHidDeviceInfo* info);
// Copies the first min(length, capacity) bytes of the name and returns its full length (0 when it
// has none), TOO_LARGE for a name of 2^31 bytes or more.
i32 SysGameControllerDeviceName(u32 deviceId, u8* buffer, u32 capacity);
// index 0 clears the player index, 1-4 set players 1-4; NOT_SUPPORTED for a controller without a
// known layout. The caller has refused indices above 4.
i32 SysGameControllerSetPlayerIndex(u32 deviceId, u32 index);

// UI thread: one pass of the pump now, as its timer makes: new and removed controllers, then
// every input change since the last pass. For tests that change controllers and for benchmarks.
void GamepadInputPump(void);

// A raw integer reading v of a control whose logical range is min to max, in -1 to 1: a range
// around 0 is divided by its larger half, any other is mapped end to end.
f32 GamepadNormalizedHIDValue(i64 v, i64 min, i64 max);

} // namespace zv
