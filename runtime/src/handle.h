// Per-thread handle tables: ids with generations, entries, and the guest handle operations.
#pragma once

#include "objects/object.h"
#include "zv/syscall.h"

#include <atomic>

namespace zv {

// A handle-table entry; a detached "system handle" has the same form with handle id 0.
struct SysHandle {
  u32 handleId;
  u32 rights;
  std::atomic<u16> observerIdx;
  u16 tag;
  SysObject* object;
};
static_assert(sizeof(SysHandle) == 24);

inline u16 SysHandleGetObserverIdx(const SysHandle* handle) {
  return handle->observerIdx.load();
}

constexpr u32 kSysHandleIndexMask = 0x0FFFFFFF;
constexpr u32 kSysHandleGenShift = 28;
constexpr u32 kSysHandleGenMask = 0x70000000;
constexpr u16 kSysHandleTagStdout = ZVSysHandleTag_STDOUT;

bool SysThreadHandleIsValid(SysThread* th, u32 handleId);
SysHandle* SysThreadHandleAdd(SysThread* th, u32 rights, SysObject* object);
SysHandle* SysThreadHandleAddObject1(SysThread* th, u16 type, u64 size, u32 initialState);
void SysThreadHandleUndoAdd(SysThread* th, SysHandle* handle);
SysHandle* SysThreadHandleGet(SysThread* th, u32 handleId);
// The entry of a handle id, or null when it does not resolve (no panic).
SysHandle* SysThreadHandleLookup(SysThread* th, u32 handleId);
i64 SysThreadHandleClose(SysThread* th, SysHandle* handle);
void SysThreadHandleRemove(SysThread* th, u32 handleId);

i32 SysHandleClose(SysThread* th, SysHandle* handle);
i32 SysHandleDuplicate(SysThread* th, SysHandle* handle, u32 rights, u16 tag);
i32 SysHandleList(SysThread* th, u64 records, u64 countAndSize, u32 kind, u64 value);
i32 SysRightsDerive(u32 rights, i32 requested, u32* out);

i32 SysHandleTransfer(SysThread* src, SysHandle* srcHandle, SysThread* dst);
i32 SysHandleTransferToSystemBegin(SysHandle* srcHandle, SysThread* src,
                                   SysHandle* dstSystemHandle);
void SysHandleTransferToSystemCommit(SysHandle* srcHandle, SysThread* src);
void SysHandleTransferToSystemAbort(SysHandle* dstSystemHandle);
i32 SysHandleTransferFromSystem(SysHandle* systemHandle, SysThread* dst);
// Points a system handle at the closed marker and drops its handle count (closing the object at
// 0) and its reference.
void SysHandleSystemDrop(SysHandle* systemHandle);

} // namespace zv
