// The handler itself, as sigaction installs it: what the crash-handler tests compare against.
#pragma once

#include "crash_handler.h"

#include <signal.h>

namespace zv {

void CrashHandler(int signal, siginfo_t* info, void* context);

} // namespace zv
