// The login prompt's neutral half: taking a request, the alert's texts, trimming, and delivering
// the answer to the owner thread.
#include "ap_auth.h"

#include "main_queue.h"
#include "runloop.h"
#include "thread.h"
#include "ui_app.h"
#include "worker_pool.h"
#include "zv/err.h"

#include <string.h>

namespace zv {

namespace {

constexpr u8 kReplacementCharacter[] = {0xEF, 0xBF, 0xBD};

// A prompt may wait for its line as long as the user takes: on the shared pool a few of them
// would hold every thread that resolves names. One thread, since two prompts reading the
// terminal at once would split a line between them.
WorkerQueue gTerminalPrompts = {.threads = 1};

bool Append(ZVAnyArray* buffer, const void* bytes, u64 length) {
  return length == 0 || ZVAnyArrayInsert(buffer, 1, &gZVMemGPA, buffer->len, bytes, length);
}

bool AppendText(ZVAnyArray* buffer, const char* text) {
  return Append(buffer, text, strlen(text));
}

// The alert hands its texts to a toolkit that takes only UTF-8, so stray bytes become U+FFFD.
bool AppendUtf8(ZVAnyArray* buffer, const u8* bytes, u64 length) {
  while (length) {
    u64 valid = ZVUtf8ValidPrefix(bytes, length);
    if (!Append(buffer, bytes, valid)) return false;
    bytes += valid;
    length -= valid;
    if (!length) break;
    if (!Append(buffer, kReplacementCharacter, sizeof kReplacementCharacter)) return false;
    bytes++;
    length--;
  }
  return true;
}

bool ComposeTexts(i32 kind, const u8* label, u64 labelLen, const u8* email, u64 emailLen,
                  AuthPromptTexts* t) {
  // A label that is not UTF-8 names nothing readable; an e-mail address counts with any byte.
  bool hasLabel = labelLen > 0 && ZVUtf8IsValid(label, labelLen);
  bool hasEmail = emailLen > 0;
  if (kind == RTApAuthKind_EMAIL) {
    if (!AppendText(&t->title, "Sign In")) return false;
    bool ok = hasLabel ? AppendText(&t->text, "Enter the email address for ") &&
                             Append(&t->text, label, labelLen) && AppendText(&t->text, ".")
                       : AppendText(&t->text, "Enter the email address to sign in.");
    return ok && AppendText(&t->placeholder, kAuthPromptEmailPlaceholder) &&
           AppendUtf8(&t->prefill, email, emailLen);
  }
  if (kind == RTApAuthKind_LOGIN_CODE) {
    if (!AppendText(&t->title, "Enter Login Code") || !AppendText(&t->placeholder, "123456"))
      return false;
    if (!AppendText(&t->text, "Enter the login code")) return false;
    if (hasEmail && (!AppendText(&t->text, " sent to ") || !AppendUtf8(&t->text, email, emailLen)))
      return false;
    if (hasLabel && (!AppendText(&t->text, " for ") || !Append(&t->text, label, labelLen)))
      return false;
    return AppendText(&t->text, ".");
  }
  return AppendText(&t->title, "Authentication") && AppendText(&t->text, "Authentication");
}

// The code point the bytes begin with and its length; 0 when no well-formed one begins there.
u32 Decode(const u8* bytes, u64 length, u32* codePoint) {
  u32 n = ZVUtf8SequenceLength(bytes, length);
  if (n == 0) return 0;
  static const u8 kLeadMask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  u32 c = bytes[0] & kLeadMask[n];
  for (u32 i = 1; i < n; i++)
    c = c << 6 | (bytes[i] & 0x3F);
  *codePoint = c;
  return n;
}

// Unicode's White_Space property.
bool IsWhiteSpace(u32 c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The length of the white space the bytes end with, if the last sequence is one.
u32 TrailingWhiteSpace(const u8* bytes, u64 length) {
  for (u32 back = 1; back <= 4 && back <= length; back++) {
    u8 byte = bytes[length - back];
    if ((byte & 0xC0) == 0x80) continue; // a continuation byte: the sequence begins further back
    u32 c;
    return Decode(bytes + length - back, back, &c) == back && IsWhiteSpace(c) ? back : 0;
  }
  return 0;
}

void RequestFree(AuthPromptRequest* request) {
  ZVMemFree(&gZVMemGPA, request->label.ptr);
  ZVMemFree(&gZVMemGPA, request->email.ptr);
  if (request->owner) SysObjectRelease(&request->owner->object);
  ZVMemFree(&gZVMemGPA, request);
}

void DeliverTask(SysThread* owner, u64 fn, u64 context, u64 result, u64 errorAndKind) {
  ((RTApAuthResultFn)(uintptr_t)fn)(owner, (void*)(uintptr_t)context,
                                    (RTApAuthResult*)(uintptr_t)result, (i32)(u32)errorAndKind,
                                    (i32)(u32)(errorAndKind >> 32));
}

} // namespace

i32 RTApAuthRequestPrompt(i32 kind, SysThread* owner, RTApAuthResultFn fn, RTApAuthWantedFn wanted,
                          void* context, const u8* label, u64 labelLen, const u8* email,
                          u64 emailLen) {
  if (!owner || !fn || (!label && labelLen) || (!email && emailLen)) return ZVSysErr_INVALID;
  AuthPromptRequest* request = (AuthPromptRequest*)ZVMemAllocz(&gZVMemGPA, sizeof *request);
  if (!request) return ZVSysErr_NO_MEM;
  request->label = ZVStrFromSlice(&gZVMemGPA, label, labelLen);
  request->email = ZVStrFromSlice(&gZVMemGPA, email, emailLen);
  if (!request->label.ptr || !request->email.ptr) {
    RequestFree(request);
    return ZVSysErr_NO_MEM;
  }
  SysObjectRetain(&owner->object);
  request->owner = owner;
  request->fn = fn;
  request->wanted = wanted;
  request->context = context;
  request->kind = kind;
  // Without a UI loop nothing would ever run an alert's block, whatever the thread's flag says.
  if ((owner->flags & kSysThreadFlagHeadless) || !UIAppDisplay())
    WorkerQueueSubmit(&gTerminalPrompts, AuthPromptRunTerminal, request);
  else
    MainQueueAsync(AuthPromptRunGUI, request);
  return 0;
}

void RTApAuthResultFree(RTApAuthResult* result) {
  if (!result) return;
  ZVMemFree(&gZVMemGPA, result->text.ptr);
  ZVMemFree(&gZVMemGPA, result);
}

bool AuthPromptComposeTexts(i32 kind, const u8* label, u64 labelLen, const u8* email, u64 emailLen,
                            AuthPromptTexts* texts) {
  *texts = {};
  if (ComposeTexts(kind, label, labelLen, email, emailLen, texts)) return true;
  AuthPromptTextsFree(texts);
  return false;
}

void AuthPromptTextsFree(AuthPromptTexts* texts) {
  for (ZVAnyArray* text : {&texts->title, &texts->text, &texts->placeholder, &texts->prefill})
    ZVAnyArrayFree(text, 1, &gZVMemGPA);
}

u64 AuthPromptTrimWhiteSpace(const u8* bytes, u64 length, u64* start) {
  u64 at = 0;
  u32 c, n;
  while (at < length && (n = Decode(bytes + at, length - at, &c)) && IsWhiteSpace(c))
    at += n;
  u64 end = length;
  while (end > at && (n = TrailingWhiteSpace(bytes + at, end - at)))
    end -= n;
  *start = at;
  return end - at;
}

const char* AuthPromptTerminalPrompt(i32 kind) {
  return kind == RTApAuthKind_EMAIL ? "Email address: " : "Login code: ";
}

void AuthPromptDeliverResult(AuthPromptRequest* request, RTApAuthResult* result, i32 error) {
  SysThread* owner = request->owner;
  if (owner == SysThreadCurrent()) {
    request->fn(owner, request->context, result, error, request->kind);
  } else if (!SysThreadPostTask(owner, DeliverTask, (u64)(uintptr_t)request->fn,
                                (u64)(uintptr_t)request->context, (u64)(uintptr_t)result,
                                (u64)(u32)error | (u64)(u32)request->kind << 32)) {
    // The owner has exited: nobody is left to take the answer.
    RTApAuthResultFree(result);
  }
  RequestFree(request);
}

bool AuthPromptDropUnwanted(AuthPromptRequest* request) {
  if (!request->wanted || request->wanted(request->context)) return false;
  AuthPromptDeliverResult(request, nullptr, ZVSysErr_CANCELED);
  return true;
}

void AuthPromptDeliverText(AuthPromptRequest* request, const u8* bytes, u64 length) {
  RTApAuthResult* result = (RTApAuthResult*)ZVMemAllocz(&gZVMemGPA, sizeof *result);
  if (result) result->text = ZVStrFromSlice(&gZVMemGPA, bytes, length);
  if (!result || !result->text.ptr) {
    RTApAuthResultFree(result);
    AuthPromptDeliverResult(request, nullptr, ZVSysErr_NO_MEM);
    return;
  }
  AuthPromptDeliverResult(request, result, 0);
}

} // namespace zv
