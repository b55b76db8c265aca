// The system-call dispatcher: finds the calling thread, resolves and type-checks the handle, makes
// the dispatcher's own checks and calls the operation's handler.
#pragma once

#include "zv/syscall.h"

struct SysThread;
struct SysHandle;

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
  u16 type;   // for SysCallKind_TYPED
  u32 right;  // the right the operation needs (checked here only while its handler is missing)
  SysCallFn fn;
};

constexpr u32 kSysCallCount = 153;
const SysCallEntry* SysCallTable(void);
