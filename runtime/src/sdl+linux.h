// The SDL library's subsystems, which controllers and audio start from different threads: its
// init and quit are not thread-safe, so both go through one process-wide lock here. The first
// init keeps SDL's hands off the process's signals.
#pragma once

#include "zv/base.h"

namespace zv {

// SDL_InitSubSystem(flags): 0, or negative with the reason in SDL_GetError on this thread.
i32 RTSdlInitSubSystem(u32 flags);
void RTSdlQuitSubSystem(u32 flags);

} // namespace zv
