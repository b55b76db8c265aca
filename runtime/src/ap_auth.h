// The login prompt: asks the user for the e-mail address or the login code an access-point
// connection needs, away from the connection's thread (an alert through the dialog helper on the
// UI thread, or a line from the terminal on a queue of its own), and hands the answer back to the
// connection's owner thread.
#pragma once

#include "zv/array.h"
#include "zv/str.h"

namespace zv {

struct SysThread;

enum : i32 {
  RTApAuthKind_EMAIL = 0,
  RTApAuthKind_LOGIN_CODE = 1, // any other kind asks generically
};

// The answer: bytes from gZVMemGPA in a record from gZVMemGPA, both the receiver's.
struct RTApAuthResult {
  ZVStr text;
};

// Runs on the owner thread: result with error 0, or no result with CANCELED, NOT_SUPPORTED,
// NO_MEM or a system error's code.
typedef void (*RTApAuthResultFn)(SysThread* owner, void* context, RTApAuthResult* result, i32 error,
                                 i32 kind);

// Asked, away from the owner, when the prompt's turn comes to show: false drops it unseen, and fn
// then gets CANCELED.
typedef bool (*RTApAuthWantedFn)(void* context);

// Asks the user; fn runs exactly once, later, on owner. wanted (may be null: always) is asked
// before the prompt shows. The label names what the login is for, the e-mail is the one known
// already; either may be empty and both are copied. INVALID for a null owner or fn, NO_MEM
// (nothing left behind); else 0.
i32 RTApAuthRequestPrompt(i32 kind, SysThread* owner, RTApAuthResultFn fn, RTApAuthWantedFn wanted,
                          void* context, const u8* label, u64 labelLen, const u8* email,
                          u64 emailLen);
// Frees the record and its text; null is allowed.
void RTApAuthResultFree(RTApAuthResult* result);

// ---- Between the prompt's halves, and for tests and benchmarks. ----

// One request, from RTApAuthRequestPrompt to its delivery; it holds a reference to owner.
struct AuthPromptRequest {
  SysThread* owner;
  RTApAuthResultFn fn;
  RTApAuthWantedFn wanted;
  void* context;
  i32 kind;
  ZVStr label;
  ZVStr email;
};

// What the alert shows, each a byte buffer (u8) of well-formed UTF-8.
struct AuthPromptTexts {
  ZVAnyArray title;
  ZVAnyArray text;
  ZVAnyArray placeholder;
  ZVAnyArray prefill;
};

constexpr char kAuthPromptEmailPlaceholder[] = "name@example.com";

// Composes the alert's texts for a kind, label and known e-mail; false when memory runs out
// (texts is freed then). Guest-supplied bytes that are not UTF-8 show as U+FFFD.
bool AuthPromptComposeTexts(i32 kind, const u8* label, u64 labelLen, const u8* email, u64 emailLen,
                            AuthPromptTexts* texts);
void AuthPromptTextsFree(AuthPromptTexts* texts);

// The bytes left once Unicode White_Space is taken from both ends: [*start, *start + length).
u64 AuthPromptTrimWhiteSpace(const u8* bytes, u64 length, u64* start);

// The terminal's prompt for a kind, without a newline.
const char* AuthPromptTerminalPrompt(i32 kind);

// Reads one line from fd a byte at a time (nothing past its newline is taken): carriage returns
// dropped, interruptions retried, the newline and trailing spaces and tabs removed. Appends to
// line (u8); 0 (an empty line at the end of input too), NO_MEM, or the read error's code.
i32 AuthPromptReadLineFD(int fd, ZVAnyArray* line);

// Delivers the answer or error to the owner: directly when called there, else as a task posted
// to it; when the owner has exited the result is freed and nothing runs. Releases the request.
void AuthPromptDeliverResult(AuthPromptRequest* request, RTApAuthResult* result, i32 error);
// Delivers a copy of the bytes with 0, or NO_MEM when it cannot be made.
void AuthPromptDeliverText(AuthPromptRequest* request, const u8* bytes, u64 length);
// When the request is no longer wanted, delivers CANCELED (releasing it) and answers true.
bool AuthPromptDropUnwanted(AuthPromptRequest* request);

// The halves; each takes over the request. The terminal one runs on a serial queue of its own,
// one prompt and its line at a time, the graphical one is a main-queue block.
void AuthPromptRunTerminal(void* request);
void AuthPromptRunGUI(void* request);

} // namespace zv
