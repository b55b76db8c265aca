// The access-point login on the control stream, the first QUIC stream of a connection: the HELLO
// with a stored token, else a REGISTER with the e-mail address and, once the server has mailed a
// login code, a REGISTER with the code and a certificate request for the instance key. The user
// is asked through the login prompt; a server on this machine may take its input from the
// environment. Once logged in, session streams open (the first on the control stream itself) and
// their bytes go to QUIC.
#include "ap_conn+posix.h"

#include "ap_auth.h"
#include "apclient/apmsg.h"
#include "env.h"
#include "objects/clock.h"
#include "objects/net_transport.h"
#include "objects/stream.h"
#include "zv/err.h"

#include <string.h>

namespace zv {

namespace {

constexpr u32 kStreamEndedBits = ZVSysStreamSignal_WRITE_CLOSED | ZVSysStreamSignal_READ_CLOSED;
// How long the server has to answer a login request: twice the connection's time-out, so that a
// server that is gone shows first as the loss of the connection (its idle time-out, after a
// keep-alive at most half of it), which reconnects; only one that keeps the connection up
// without answering fails the login.
constexpr u64 kLoginAnswerTimeout = 2 * kAPConnTimeout;

void Drop(ZVStr* s) {
  ZVMemFree(&gZVMemGPA, s->ptr);
  *s = {};
}

bool Assign(ZVStr* s, const void* bytes, u64 length) {
  return ZVStrAssignFromSlice(s, &gZVMemGPA, bytes, length);
}

void DropChallengeLocked(APConn* conn) {
  Drop(&conn->challenge);
  conn->challengeOffered = 0;
}

void SetStateLocked(APConn* conn, APConnState state) {
  conn->state = state;
  // Only a request sent in these states waits for the server's answer.
  if (state != APConnState_GREETING && state != APConnState_REGISTERING) conn->loginDeadline = 0;
  APConnSignalSessionsLocked(conn);
}

// Queues a built request on the control stream, which the server must answer within
// kLoginAnswerTimeout; NONE or the failure.
i32 SendControlLocked(APConn* conn, RTApMsg* msg) {
  i32 r = RTQuicConnAddToStream(conn->platform.cnx, (u64)conn->controlStreamId,
                                (const u8*)msg->buf.ptr, msg->buf.len, 0);
  RTApMsgFree(msg, &gZVMemGPA);
  if (r) return APConnFailfLocked(conn, ZVSysErr_IO_ERR, "RTQuicConnAddToStream(control): %d", r);
  conn->loginDeadline = SysClockMonotonic() + kLoginAnswerTimeout;
  return 0;
}

i32 SendHelloLocked(APConn* conn) {
  const ZVStr* token = &conn->authState.authToken;
  RTApMsg msg;
  RTApMsgInit(&msg);
  // A token too long for one message: the login has no way on, for every try would be the same.
  if (i32 r = RTApMsgBuild(&msg, &gZVMemGPA, RTApMsgType_HELLO, 0, nullptr, 0, nullptr, 0,
                           (const u8*)token->ptr, token->len)) {
    RTApMsgFree(&msg, &gZVMemGPA);
    return APConnFailfLocked(conn, r, "HELLO not built");
  }
  if (i32 r = SendControlLocked(conn, &msg)) return r;
  conn->helloSent = 1;
  SetStateLocked(conn, APConnState_GREETING);
  return 0;
}

// A REGISTER with the stored e-mail and instance name; with code and request it completes the
// registration, else it asks the server to mail a code.
i32 SendRegisterLocked(APConn* conn, const ZVStr* code, const ZVAnyArray* csr) {
  const ConnAuthState* id = &conn->authState;
  RTApMsg msg;
  RTApMsgInit(&msg);
  // A field too long for one message (an address, instance name or code): sending it again
  // would fail the same way, so the login ends here.
  if (i32 r = RTApRegisterReqBuild(&msg, &gZVMemGPA, (const u8*)id->email.ptr, id->email.len,
                                   (const u8*)id->instanceName.ptr, id->instanceName.len,
                                   code ? (const u8*)code->ptr : nullptr, code ? code->len : 0,
                                   csr ? (const u8*)csr->ptr : nullptr, csr ? csr->len : 0)) {
    RTApMsgFree(&msg, &gZVMemGPA);
    return APConnFailfLocked(conn, r, "REGISTER not built");
  }
  return SendControlLocked(conn, &msg);
}

i32 APConnSendRegisterStartLocked(APConn* conn) {
  if (i32 r = SendRegisterLocked(conn, nullptr, nullptr)) return r;
  conn->codeNeeded = 0;
  SetStateLocked(conn, APConnState_REGISTERING);
  return 0;
}

i32 SendRegisterCompleteLocked(APConn* conn) {
  ZVAnyArray csr = {};
  i32 r = APConnCreateCSR(&conn->authState.instanceKeyPem, &csr);
  if (r) {
    ZVAnyArrayFree(&csr, 1, &gZVMemGPA);
    return APConnFailfLocked(conn, r == ZVSysErr_NO_MEM ? r : ZVSysErr_INVALID, "CreateCSR");
  }
  r = SendRegisterLocked(conn, &conn->enteredCode, &csr);
  ZVAnyArrayFree(&csr, 1, &gZVMemGPA);
  if (r) return r;
  Drop(&conn->enteredCode);
  conn->codeNeeded = conn->inputAvailable = 0;
  SetStateLocked(conn, APConnState_REGISTERING);
  return 0;
}

// The server has to be told who the user is: the user (or the environment) must say it first.
bool NeedsInputLocked(const APConn* conn) {
  return conn->codeNeeded || conn->challenge.len || conn->authState.email.len == 0;
}

// The first message on a new connection's control stream.
i32 GreetLocked(APConn* conn) {
  conn->controlStreamId = conn->nextStreamId;
  conn->nextStreamId += 4;
  if (conn->authState.authToken.len) return SendHelloLocked(conn);
  conn->auth = APConnAuth_NO_TOKEN;
  APConnSignalSessionsLocked(conn);
  if (NeedsInputLocked(conn)) {
    SetStateLocked(conn, APConnState_AWAITING_INPUT);
    return 0;
  }
  return APConnSendRegisterStartLocked(conn);
}

// Input from ZV_AP_EMAIL for a server on this machine: the address when none is stored, else the
// held challenge as the code, offered once (a local server may put the code there). NOT_FOUND
// when it has nothing to give: the user is asked.
i32 APConnQueueAutomatedAuthInputLocked(APConn* conn) {
  const char* email = RTEnvGet("ZV_AP_EMAIL");
  if (!email) return ZVSysErr_NOT_FOUND;
  if (conn->authState.email.len == 0) {
    if (!Assign(&conn->enteredEmail, email, strlen(email))) return ZVSysErr_NO_MEM;
  } else {
    // After a wrong code the same challenge would be refused again, for ever.
    if (conn->challenge.len == 0 || conn->challengeOffered) return ZVSysErr_NOT_FOUND;
    if (!Assign(&conn->enteredCode, conn->challenge.ptr, conn->challenge.len))
      return ZVSysErr_NO_MEM;
    conn->challengeOffered = 1;
  }
  conn->inputAvailable = 1;
  return 0;
}

// The prompt's answer, on the owner.
void APConnAuthPromptResultTask(SysThread*, void* context, RTApAuthResult* result, i32 error,
                                i32 kind) {
  APConn* conn = (APConn*)context;
  {
    ZVMutexGuard lock(&conn->mutex);
    conn->promptPending = 0;
    // An answer that comes when nothing waits for it any more is dropped.
    if (conn->state == APConnState_AWAITING_INPUT) {
      // With no session left the prompt was dropped unseen, or its cancel concerns nobody: the
      // next session asks again.
      if (error) {
        if (APConnHasUsersLocked(conn)) APConnFailfLocked(conn, error, "authentication canceled");
      } else if (result) {
        ZVStr* input = kind == RTApAuthKind_EMAIL ? &conn->enteredEmail : &conn->enteredCode;
        // Without memory the answer is lost and the prompt asks again.
        if (Assign(input, result->text.ptr, result->text.len)) conn->inputAvailable = 1;
      }
    }
  }
  RTApAuthResultFree(result);
  APConnRequestPump(conn);
}

// Asked on the prompt's side when its turn comes: a failed connection, or one whose sessions
// have all gone, waits for no answer.
bool APConnWantsPrompt(void* context) {
  APConn* conn = (APConn*)context;
  ZVMutexGuard lock(&conn->mutex);
  return conn->state != APConnState_FAILED && APConnHasUsersLocked(conn);
}

i32 APConnRequestRuntimeAuthPromptLocked(APConn* conn) {
  if (conn->promptPending) return 0;
  i32 kind = RTApAuthKind_EMAIL;
  const ZVStr* email = &conn->authState.email;
  if (email->len) {
    if (!conn->codeNeeded && conn->challenge.len == 0) return ZVSysErr_NOT_FOUND;
    kind = RTApAuthKind_LOGIN_CODE;
  }
  if (i32 r = RTApAuthRequestPrompt(kind, conn->ownerThread, APConnAuthPromptResultTask,
                                    APConnWantsPrompt, conn, (const u8*)conn->address.ptr,
                                    conn->address.len, (const u8*)email->ptr, email->len))
    return r;
  conn->promptPending = 1;
  return 0;
}

// A new e-mail address is a new identity: what the server gave the old one goes.
bool TakeEnteredEmailLocked(APConn* conn) {
  ConnAuthState* id = &conn->authState;
  const ZVStr* entered = &conn->enteredEmail;
  if (entered->len == 0 || ZVMemEq(entered->ptr, entered->len, id->email.ptr, id->email.len))
    return true;
  if (!Assign(&id->email, entered->ptr, entered->len)) return false;
  for (ZVStr* s : {&id->instanceId, &id->authToken, &id->caCertPem, &id->instanceCertPem})
    Drop(s);
  DropChallengeLocked(conn);
  Drop(&conn->enteredCode);
  conn->codeNeeded = 0;
  conn->dirty = 1;
  return true;
}

i32 ProcessInputLocked(APConn* conn) {
  if (!TakeEnteredEmailLocked(conn)) return ZVSysErr_NO_MEM;
  // A failed save is tried again on the next pump: the input stays available.
  if (conn->statePath.len && conn->dirty) {
    if (i32 r = APConnSaveStateLocked(conn)) return r;
  }
  if (conn->codeNeeded || conn->challenge.len)
    return conn->enteredCode.len ? SendRegisterCompleteLocked(conn) : 0;
  conn->inputAvailable = 0;
  if (conn->authState.email.len && conn->auth <= APConnAuth_HELLO_3) {
    Drop(&conn->enteredCode);
    return APConnSendRegisterStartLocked(conn);
  }
  return 0;
}

bool IsAnswer(i32 r) {
  return r == 0 || r == ZVSysErr_NOT_FOUND;
}

// In AWAITING_INPUT: input at hand is processed, else it is asked for.
i32 TakeInputLocked(APConn* conn) {
  if (!conn->inputAvailable) {
    if (conn->promptPending) return 0;
    if (APConnIsLoopbackHost(&conn->host) && RTEnvGet("ZV_AP_EMAIL")) {
      i32 r = APConnQueueAutomatedAuthInputLocked(conn);
      if (!IsAnswer(r)) return r;
    }
    if (!conn->inputAvailable) {
      i32 r = APConnRequestRuntimeAuthPromptLocked(conn);
      return IsAnswer(r) ? 0 : r;
    }
  }
  return ProcessInputLocked(conn);
}

i32 HandleHelloReplyLocked(APConn* conn, const RTApMsg* msg) {
  u8 status = RTApMsgFlags(msg);
  if (status == RTApReplyStatus_HELLO_ACCEPTED) {
    u64 bodyLen;
    const u8* body = RTApMsgBody(msg, &bodyLen);
    i32 saved = 0;
    if (bodyLen) {
      if (!Assign(&conn->authState.authToken, body, bodyLen))
        return APConnFailfLocked(conn, ZVSysErr_NO_MEM, "auth token OOM");
      conn->dirty = 1;
      saved = APConnSaveStateLocked(conn);
    }
    // The token works whether or not it could be saved: the login goes on.
    conn->auth = APConnAuth_TOKEN;
    SetStateLocked(conn, APConnState_READY);
    return saved;
  }
  if (status <= RTApReplyStatus_HELLO_REFUSED_LAST) {
    // Statuses 1, 2 and 3 are told apart by the authentication value.
    conn->auth = status - RTApReplyStatus_HELLO_REFUSED_FIRST + APConnAuth_NO_TOKEN;
    APConnSignalSessionsLocked(conn);
    if (!NeedsInputLocked(conn)) return APConnSendRegisterStartLocked(conn);
    SetStateLocked(conn, APConnState_AWAITING_INPUT);
    return 0;
  }
  return APConnFailfLocked(conn, ZVSysErr_INVALID, "unexpected HELLO status 0x%02x", status);
}

// The token, the instance id and the two certificates of a successful registration.
i32 StoreRegistrationLocked(APConn* conn, const RTApRegisterRes* res) {
  ConnAuthState* id = &conn->authState;
  if (!Assign(&id->authToken, res->authToken, res->authTokenLen) ||
      !Assign(&id->instanceId, res->instanceIdOrChallenge, res->instanceIdOrChallengeLen))
    return ZVSysErr_NO_MEM;
  if (i32 r = EncodeCertPem(&id->caCertPem, res->caCert, res->caCertLen)) return r;
  return EncodeCertPem(&id->instanceCertPem, res->instanceCert, res->instanceCertLen);
}

i32 CompleteRegistrationLocked(APConn* conn, const RTApMsg* msg) {
  RTApRegisterRes res;
  if (RTApRegisterResParse(msg, &res) != 0)
    return APConnFailfLocked(conn, ZVSysErr_INVALID, "invalid REGISTER success body");
  if (i32 r = StoreRegistrationLocked(conn, &res))
    return APConnFailfLocked(conn, r, "failed to persist registration state");
  conn->dirty = 1;
  if (i32 r = APConnSaveStateLocked(conn)) return APConnFailfLocked(conn, r, "state save failed");
  DropChallengeLocked(conn);
  conn->codeNeeded = 0;
  conn->auth = APConnAuth_TOKEN;
  SetStateLocked(conn, APConnState_READY);
  return 0;
}

i32 HandleRegisterReplyLocked(APConn* conn, const RTApMsg* msg) {
  u8 status = RTApMsgFlags(msg);
  switch (status) {
  case RTApReplyStatus_REGISTER_CHALLENGE: {
    RTApRegisterRes res;
    if (RTApRegisterResParse(msg, &res) != 0)
      return APConnFailfLocked(conn, ZVSysErr_INVALID, "invalid REGISTER response");
    DropChallengeLocked(conn);
    if (res.instanceIdOrChallengeLen &&
        !Assign(&conn->challenge, res.instanceIdOrChallenge, res.instanceIdOrChallengeLen))
      return APConnFailfLocked(conn, ZVSysErr_NO_MEM, "challenge OOM");
    conn->codeNeeded = 1;
    SetStateLocked(conn, APConnState_AWAITING_INPUT);
    return 0;
  }
  case RTApReplyStatus_REGISTER_SUCCESS:
    return CompleteRegistrationLocked(conn, msg);
  case RTApReplyStatus_REGISTER_WRONG_CODE:
    conn->auth = APConnAuth_WRONG_CODE;
    APConnSignalSessionsLocked(conn);
    conn->codeNeeded = 1;
    SetStateLocked(conn, APConnState_AWAITING_INPUT);
    return 0;
  case RTApReplyStatus_REGISTER_DISABLED:
    conn->auth = APConnAuth_DISABLED;
    APConnSignalSessionsLocked(conn);
    return APConnFailfLocked(conn, ZVSysErr_ACCESS_DENIED, "account disabled");
  default:
    return APConnFailfLocked(conn, ZVSysErr_INVALID, "expected REGISTER success, got 0x%02x",
                             status);
  }
}

i32 HandleFrameLocked(APConn* conn, const RTApMsg* msg) {
  u32 type = RTApMsgTypeOf(msg);
  const char* name = RTApMsgTypeName(type);
  if (RTApMsgIsError(msg)) {
    u64 bodyLen;
    const u8* body = RTApMsgBody(msg, &bodyLen);
    return APConnFailfLocked(conn, ZVSysErr_IO_ERR, "server error %s: %.*s", name, (int)bodyLen,
                             (const char*)body);
  }
  switch (conn->state) {
  case APConnState_REGISTERING:
    if (type == RTApMsgType_REGISTER) return HandleRegisterReplyLocked(conn, msg);
    return APConnFailfLocked(conn, ZVSysErr_INVALID, "expected REGISTER, got %s", name);
  case APConnState_GREETING:
    if (type == RTApMsgType_HELLO) return HandleHelloReplyLocked(conn, msg);
    return APConnFailfLocked(conn, ZVSysErr_INVALID, "expected HELLO, got %s", name);
  default:
    return APConnFailfLocked(conn, ZVSysErr_INVALID, "unexpected AP control frame %s in state %d",
                             name, conn->state);
  }
}

// Every whole message the control stream holds, in order; a part waits for the rest.
i32 ReadControlFramesLocked(APConn* conn) {
  while (conn->controlRecv.len >= RTApMsgHeaderSize) {
    const u8* bytes = (const u8*)conn->controlRecv.ptr;
    u64 total = 0;
    if (RTApMsgValidateHeader(bytes, conn->controlRecv.len, &total) != 0)
      return APConnFailfLocked(conn, ZVSysErr_INVALID, "invalid AP control header");
    if (conn->controlRecv.len < total) return 0;
    RTApMsg msg;
    RTApMsgInit(&msg);
    if (RTApMsgCopy(&msg, &gZVMemGPA, bytes, total) != 0) {
      RTApMsgFree(&msg, &gZVMemGPA);
      return APConnFailfLocked(conn, ZVSysErr_NO_MEM, "AP control copy OOM");
    }
    ZVAnyArrayRemove(&conn->controlRecv, 1, 0, total);
    i32 r = HandleFrameLocked(conn, &msg);
    RTApMsgFree(&msg, &gZVMemGPA);
    if (r) return r;
  }
  return 0;
}

// Logged in: every stream without a QUIC stream gets one, the first the control stream's.
void OpenSessionStreamsLocked(APConn* conn) {
  for (u64 i = 0; i < conn->streams.len; i++) {
    SysStream* stream = ((SysStream**)conn->streams.ptr)[i];
    {
      ZVMutexGuard lock(&stream->object.mutex);
      if (stream->open) continue;
      if (!conn->controlHandedOver) {
        stream->quicStreamId = conn->controlStreamId;
        conn->controlHandedOver = 1;
      } else {
        stream->quicStreamId = conn->nextStreamId;
        conn->nextStreamId += 4;
      }
      stream->failed = 0;
      stream->readEnded = 0;
      stream->open = 1;
      // What is still unread came on an earlier QUIC stream, whose credit went with it.
      NetTransportStreamTakeCreditLocked(stream);
    }
    SysObjectUpdateState(&stream->object, kStreamEndedBits, ZVSysStreamSignal_WRITABLE, 0);
  }
}

// What the open streams' holders wrote goes to their QUIC streams, and the server may send again
// what they read.
i32 SendStreamDataLocked(APConn* conn) {
  for (u64 i = 0; i < conn->streams.len; i++) {
    SysStream* stream = ((SysStream**)conn->streams.ptr)[i];
    i32 r;
    {
      ZVMutexGuard lock(&stream->object.mutex);
      ZVByteQueue* buf = &stream->sendBuffer;
      if (!stream->open) continue;
      RTQuicConnExtendCredit(conn->platform.cnx, (u64)stream->quicStreamId, stream->creditOwed);
      stream->creditOwed = 0;
      if (ZVByteQueueLen(buf) == 0) continue;
      r = RTQuicConnAddToStream(conn->platform.cnx, (u64)stream->quicStreamId,
                                ZVByteQueueFront(buf), ZVByteQueueLen(buf), 0);
      if (r == 0) ZVByteQueueClear(buf);
    }
    if (r) return APConnFailfLocked(conn, ZVSysErr_IO_ERR, "RTQuicConnAddToStream: %d", r);
  }
  return 0;
}

} // namespace

i32 APConnDriveStateLocked(APConn* conn) {
  if (!conn->platform.engine || !conn->platform.cnx) return 0;
  if (conn->connected && conn->controlStreamId < 0) {
    if (i32 r = GreetLocked(conn)) return r;
  }
  if (conn->state == APConnState_AWAITING_INPUT) {
    if (i32 r = TakeInputLocked(conn)) return r;
  }
  if (i32 r = ReadControlFramesLocked(conn)) return r;
  if (conn->state != APConnState_READY || !conn->platform.cnx) return 0;
  OpenSessionStreamsLocked(conn);
  return SendStreamDataLocked(conn);
}

} // namespace zv
