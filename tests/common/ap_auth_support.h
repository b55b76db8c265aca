// Receiving the login prompt's answers in tests: what the result function saw and where it ran,
// and owner threads that wait for it on their own loops.
#pragma once

#include "scripted_dialog_helper.h"
#include "ap_auth.h"
#include "runloop.h"
#include "thread.h"
#include "thread_current.h"
#include "zv/err.h"

#include <atomic>
#include <string>

using namespace zv;

struct AuthDelivery {
  std::atomic<int> calls{0};
  SysThread* ranOn = nullptr;
  SysThread* owner = nullptr;
  bool hadResult = false;
  i32 error = 1;
  i32 kind = -100;
  std::string text;
  std::atomic<int> wantedTurns{0}; // how many more times AuthWanted answers yes
};

inline void AuthDeliver(SysThread* owner, void* context, RTApAuthResult* result, i32 error,
                        i32 kind) {
  AuthDelivery* d = (AuthDelivery*)context;
  d->ranOn = SysThreadCurrent();
  d->owner = owner;
  d->hadResult = result != nullptr;
  d->error = error;
  d->kind = kind;
  if (result) d->text.assign(result->text.ptr, result->text.len);
  RTApAuthResultFree(result);
  d->calls.fetch_add(1);
}

// Wanted while the delivery's turns last, each ask taking one.
inline bool AuthWanted(void* context) {
  return ((AuthDelivery*)context)->wantedTurns.fetch_sub(1) > 0;
}

inline i32 AuthRequest(i32 kind, SysThread* owner, AuthDelivery* d, const std::string& label = "",
                       const std::string& email = "", RTApAuthWantedFn wanted = nullptr) {
  return RTApAuthRequestPrompt(kind, owner, AuthDeliver, wanted, d, (const u8*)label.data(),
                               label.size(), (const u8*)email.data(), email.size());
}

// A thread record with the given flags (kSysThreadFlagHeadless or none), current nowhere yet;
// RuntimeThreadAttach and RuntimeThreadEnd (runtime_thread.h) take it from there.
inline SysThread* AuthOwnerNew(u64 flags) {
  SysThread* th = (SysThread*)SysObjectAlloc1(SysObjectType_SysThread, sizeof(SysThread));
  if (SysThreadInit(th, kSysThreadDefaultRights, flags) != 0) return nullptr;
  return th;
}

// On the owner: turns its loop, where the answer arrives, until it has come (at most 30 s).
inline bool AuthWaitDelivered(const AuthDelivery& d) {
  for (int i = 0; i < 3000 && d.calls.load() == 0; i++)
    SysThreadRunLoopRunOnce(SysThreadCurrent(), 10000000);
  return d.calls.load() > 0;
}

// What arrived, in one line to compare: the error, the answer (escaped) or "none", and whether
// it ran on owner and was given owner.
inline std::string AuthSummary(const AuthDelivery& d, SysThread* owner) {
  std::string s = "calls " + std::to_string(d.calls.load()) + " error " + std::to_string(d.error) +
                  " text " + (d.hadResult ? "\"" + ScriptedHelperEscape(d.text) + "\"" : "none");
  return s + (d.ranOn == owner && d.owner == owner ? " on owner" : " elsewhere");
}

inline std::string AuthExpected(i32 error, const char* text) {
  return "calls 1 error " + std::to_string(error) + " text " +
         (text ? "\"" + ScriptedHelperEscape(text) + "\"" : "none") + " on owner";
}
