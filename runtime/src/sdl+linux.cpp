// SDL's init and quit under one lock.
#include "sdl+linux.h"

#include "zv/mutex.h"

#include <SDL.h>

namespace zv {

namespace {

constinit ZVMutex gSdlLock = {};

} // namespace

i32 RTSdlInitSubSystem(u32 flags) {
  ZVMutexGuard lock(&gSdlLock);
  // Before anything starts SDL's event subsystem, which would otherwise take SIGINT and SIGTERM;
  // controllers report to a guest whose windows may not have the focus.
  SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
  SDL_SetHint(SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS, "1");
  return SDL_InitSubSystem(flags);
}

void RTSdlQuitSubSystem(u32 flags) {
  ZVMutexGuard lock(&gSdlLock);
  SDL_QuitSubSystem(flags);
}

} // namespace zv
