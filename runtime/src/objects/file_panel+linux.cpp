// File panels on Linux: the dialog helper shows the toolkit's open or save panel, transient for
// the window, starting in the home directory, and answers with the chosen path.
#include "objects/file_panel.h"

#include "dialog_helper+linux.h"
#include "homedir+posix.h"
#include "objects/window+linux.h"

#include <string.h>

namespace zv {

namespace {

void HelperDone(void* context, bool ok, const u8* answer, u64 length) {
  FilePanelComplete((FilePanelPending*)context, ok ? answer : nullptr, length);
}

// UI block: the window reference it holds keeps the X window's record until the helper has it.
void ShowBlock(SysWindow* window, u64 save, u64 pendingAddress) {
  FilePanelPending* pending = (FilePanelPending*)(uintptr_t)pendingAddress;
  u64 parent = window->platform->xwindow; // 0 once the native window is gone: no parent
  const char* home = HomeDir();
  ZVStr folder = {(char*)home, strlen(home)};
  DialogHelperKind kind = save ? DialogHelperKind_SAVE : DialogHelperKind_OPEN;
  // A helper that cannot start has said why; the guest hears of it as a cancel.
  if (DialogHelperStart(kind, parent, &folder, 1, HelperDone, pending) != 0)
    FilePanelComplete(pending, nullptr, 0);
}

} // namespace

void FilePanelShowPlatform(SysWindow* window, bool save, FilePanelPending* pending) {
  SysWindowQueueUIBlock(window, ShowBlock, save, (u64)(uintptr_t)pending);
}

} // namespace zv
