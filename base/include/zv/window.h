/* Windows from the guest's side: one inline wrapper per call under its guest name, for the calls
   the guest library does not wrap itself (it has ZVWindowMain, ZVWindowScaleFactor and
   ZVObserve). Negative results are ZVSysErr_ codes. */
#pragma once

#include "zv/syscall.h"

ZV_BEGIN_C

/* 1 asks for the window's frame signal on every display frame, 0 stops asking. */
static inline i64 ZVSysWindowFrameSyncEnable(u32 window, u32 enable) {
  return zv_syscall(window, ZVSysOp_WindowFrameSyncEnable, enable, 0, 0, 0, 0, 0);
}
/* What the window draws next; size is sizeof(ZVSysRendererPackage). */
static inline i64 ZVSysWindowRendererPackageWrite(u32 window, const ZVSysRendererPackage* package,
                                                  u64 size) {
  return zv_syscall(window, ZVSysOp_WindowRendererPackageWrite, (u64)(uintptr_t)package, size, 0, 0,
                    0, 0);
}
/* ZVSysWindowRenderFlag_ bits. */
static inline i64 ZVSysWindowSetRenderFlags(u32 window, u64 flags) {
  return zv_syscall(window, ZVSysOp_WindowSetRenderFlags, flags, 0, 0, 0, 0, 0);
}
/* Closes a handle of any object type. */
static inline i64 ZVSysHandleClose(u32 handle) {
  return zv_syscall(handle, ZVSysOp_HandleClose, 0, 0, 0, 0, 0, 0);
}

ZV_END_C
