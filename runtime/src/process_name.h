// The process's names as the platform knows them, for the application's name.
#pragma once

#include "zv/base.h"

namespace zv {

// The last path component of the program as it was invoked; null when the platform has none.
const char* ProcessInvocationName(void);
// The kernel's name of the process, NUL-terminated in out (cut to capacity - 1 bytes); empty when
// it cannot be read.
void ProcessCommandName(char* out, u64 capacity);

} // namespace zv
