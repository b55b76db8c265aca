// The dispatcher's table: one row per operation, made from the operation list (zv/sysop.h), each
// with its handle kind, object type, the right the dispatcher checks, its result width and the
// handler the dispatcher calls.
#pragma once

#include "handle.h"
#include "zv/syscall.h"

#include <array>

namespace zv {

struct SysThread;

struct SysCallArgs {
  u64 a2, a3, a4, a5, a6, a7;
};

typedef i64 (*SysCallFn)(SysThread* th, SysHandle* handle, const SysCallArgs& args);

enum SysCallKind : u8 {
  SysCallKind_NONE,      // no such operation: NOT_SUPPORTED, the handle is not looked at
  SysCallKind_NO_HANDLE, // takes no handle
  SysCallKind_ANY,       // a handle of any object type
  SysCallKind_TYPED,     // a handle of one object type
};

struct SysCallEntry {
  SysCallKind kind;
  u8 resultBits; // 32: sign-extended from the low 32 bits; 64: passed through
  u16 type;      // for SysCallKind_TYPED
  u32 right;     // the right the dispatcher checks; none where the handler checks its own
  SysCallFn fn;
};

constexpr u32 kSysCallCount = ZVSysOp_COUNT;

constexpr SysCallKind SysCallKindOfHandle(u32 handle) {
  return handle == ZVSysOpHandle_NONE  ? SysCallKind_NO_HANDLE
         : handle == ZVSysOpHandle_ANY ? SysCallKind_ANY
                                       : SysCallKind_TYPED;
}

constexpr u32 DispatcherRight(u32 checkedBy, u32 right) {
  return checkedBy == ZVSysOpCheck_DISPATCHER ? right : (u32)ZVSysRight_NONE;
}

// The rows of the list, without handlers, for constant expressions.
constexpr std::array<SysCallEntry, kSysCallCount> kSysCallRows = [] {
  std::array<SysCallEntry, kSysCallCount> rows{};
#define SYS_CALL_ROW(name, number, handle, objectType, right, checkedBy, bits, ...)                \
  rows[number] = SysCallEntry{                                                                     \
      SysCallKindOfHandle(ZVSysOpHandle_##handle), bits, ZVSysObjectType_##objectType,             \
      DispatcherRight(ZVSysOpCheck_##checkedBy, ZVSysRight_##right), nullptr};
  ZV_SYS_OP_LIST(SYS_CALL_ROW)
#undef SYS_CALL_ROW
  return rows;
}();

// The rows with their handlers, indexed by operation number.
const SysCallEntry* SysCallTable(void);

} // namespace zv
