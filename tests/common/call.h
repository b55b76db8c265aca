// The system call as tests and test guests make it: zv_syscall with the arguments an operation
// does not read left out.
#pragma once

#include "zv/syscall.h"

inline i64 Call(u32 handle, u32 op, u64 a2 = 0, u64 a3 = 0, u64 a4 = 0, u64 a5 = 0, u64 a6 = 0,
                u64 a7 = 0) {
  return zv_syscall(handle, op, a2, a3, a4, a5, a6, a7);
}
