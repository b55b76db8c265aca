// The dialog helper: a separate GTK program (zv-dialog-helper) that shows one open or save panel
// or one login alert and answers on its standard output, so that no toolkit lives in the runtime's
// own process. Started and watched on the UI thread.
//
// Protocol, little-endian. Request on the helper's standard input: u32 parent X window (0: none),
// then each string as u32 length and its bytes: the panels the start folder; the login alert its
// title, informative text, placeholder and prefilled text. Answer on its standard output: u8
// status (0 OK, 1 cancelled), u32 length and the bytes; a short or missing answer is a cancel.
#pragma once

#include "zv/str.h"

namespace zv {

enum DialogHelperKind : u32 {
  DialogHelperKind_OPEN,
  DialogHelperKind_SAVE,
  DialogHelperKind_LOGIN,
};

constexpr u32 kDialogHelperMaxStrings = 4;

// Runs on the UI thread once the helper has ended: ok with its answer (answer is valid only
// during the call), or !ok for a cancel, a short answer or a helper that died.
typedef void (*DialogHelperDoneFn)(void* context, bool ok, const u8* answer, u64 length);

// UI thread: starts the helper for kind with the request (at most kDialogHelperMaxStrings
// strings) and watches it; done runs exactly once, later, on the UI loop. NOT_SUPPORTED when the
// helper cannot start (after an "error: dialog helper" line), NO_MEM; done never runs then.
i32 DialogHelperStart(DialogHelperKind kind, u64 parentXID, const ZVStr* strings, u32 count,
                      DialogHelperDoneFn done, void* context);

// Where the helper is: next to the running executable, else the build tree's copy. Tests put a
// scripted stand-in there; null goes back to the lookup. Before the first start.
void DialogHelperSetPathForTest(const char* path);

} // namespace zv
