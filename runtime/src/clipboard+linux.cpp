// Clipboard text on X11.
#include "clipboard.h"

#include "zv/err.h"

char* SysWindowClipboardReadTextStartPlatform(u64* length) {
  *length = 0;
  return nullptr;
}

void SysWindowClipboardReadTextEndPlatform(char*) {}

i32 SysWindowClipboardWriteTextPlatform(const char*, u64) { return ZVSysErr_NOT_SUPPORTED; }
