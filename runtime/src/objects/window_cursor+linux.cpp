// Window cursors on X11.
#include "objects/window.h"

void SysWindowSetCursorPlatform(SysWindow*, u16, bool) {}
