// The login prompt as an alert: the dialog helper shows it, made transient for the application's
// window, on the UI thread.
#include "ap_auth.h"

#include "dialog_helper+linux.h"
#include "main_queue.h"
#include "objects/window+linux.h"
#include "ui_app.h"
#include "zv/err.h"

#include <X11/Xlib.h>

namespace zv {

namespace {

ZVStr View(const ZVAnyArray& bytes) {
  return {(char*)bytes.ptr, bytes.len};
}

void AlertDone(void* context, bool ok, const u8* answer, u64 length) {
  AuthPromptRequest* request = (AuthPromptRequest*)context;
  if (!ok) {
    AuthPromptDeliverResult(request, nullptr, ZVSysErr_CANCELED);
    return;
  }
  u64 start;
  u64 trimmed = AuthPromptTrimWhiteSpace(answer, length, &start);
  if (trimmed == 0) {
    // Nothing typed: the same question again, with a beep for the empty answer.
    XBell(UIAppDisplay(), 0);
    MainQueueAsync(AuthPromptRunGUI, request);
    return;
  }
  AuthPromptDeliverText(request, answer + start, trimmed);
}

} // namespace

void AuthPromptRunGUI(void* context) {
  AuthPromptRequest* request = (AuthPromptRequest*)context;
  if (AuthPromptDropUnwanted(request)) return;
  AuthPromptTexts texts;
  if (!AuthPromptComposeTexts(request->kind, (const u8*)request->label.ptr, request->label.len,
                              (const u8*)request->email.ptr, request->email.len, &texts)) {
    AuthPromptDeliverResult(request, nullptr, ZVSysErr_NO_MEM);
    return;
  }
  ZVStr strings[] = {View(texts.title), View(texts.text), View(texts.placeholder),
                     View(texts.prefill)};
  i32 r = DialogHelperStart(DialogHelperKind_LOGIN, SysWindowDialogParent(), strings, 4, AlertDone,
                            request);
  AuthPromptTextsFree(&texts);
  if (r != 0) AuthPromptDeliverResult(request, nullptr, r);
}

} // namespace zv
