// Clipboard text, one for the whole application. Every window's clipboard calls come here from
// their guest threads, which wait while the UI loop, the only place that can talk to the other
// clients of the clipboard, does the work.
#pragma once

#include "zv/base.h"

namespace zv {

// The clipboard's text as UTF-8 and its length in bytes through length; null with length 0 when
// there is none. The caller hands the text back to the end call, whatever it was.
char* SysWindowClipboardReadTextStartPlatform(u64* length);
void SysWindowClipboardReadTextEndPlatform(char* text);
// Makes a copy of the bytes (well-formed UTF-8 without NUL) the clipboard's text: 0 once the
// application owns the clipboard, NO_MEM when the copy cannot be made.
i32 SysWindowClipboardWriteTextPlatform(const char* text, u64 length);

} // namespace zv
