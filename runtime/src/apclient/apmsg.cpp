// The access-point control messages: building, header validation and the REGISTER bodies.
#include "apclient/apmsg.h"

#include "zv/err.h"
#include "zv/panic.h"

#include <string.h>

namespace zv {

namespace {

constexpr u64 kFieldMax = 255;
constexpr u64 kEmailMax = 65535;
// The three lengths in front of a REGISTER request's parts, and the four of a reply's.
constexpr u64 kRegisterReqLengthsSize = 4;
constexpr u64 kRegisterResLengthsSize = 4;

// 8 + A + B rounded up to 16: the fields are padded so that every body starts aligned.
u64 BodyOffset(u64 field1Len, u64 field2Len) {
  return (field1Len + field2Len + 23) & ~(u64)15;
}

u8* Put(u8* at, const void* bytes, u64 length) {
  if (length) memcpy(at, bytes, length);
  return at + length;
}

// The header of a message that must hold one.
const u8* HeaderOf(const RTApMsg* msg) {
  ZVExpect(msg != NULL);
  ZVExpect(msg->buf.len >= RTApMsgHeaderSize);
  return (const u8*)msg->buf.ptr;
}

} // namespace

void RTApMsgInit(RTApMsg* msg) {
  ZVExpect(msg != NULL);
  msg->buf = ZVAnyArray{};
}

void RTApMsgFree(RTApMsg* msg, const ZVMemAllocator* ma) {
  if (msg) ZVAnyArrayFree(&msg->buf, 1, ma);
}

i32 RTApMsgCopy(RTApMsg* dst, const ZVMemAllocator* ma, const u8* bytes, u64 length) {
  ZVExpect(dst != NULL);
  dst->buf.len = 0;
  if (length == 0) return ZVSysErr_NONE;
  u8* at = (u8*)ZVAnyArrayAlloc(&dst->buf, 1, ma, length);
  if (!at) return ZVSysErr_NO_MEM;
  memcpy(at, bytes, length);
  return ZVSysErr_NONE;
}

u8 RTApMsgTypeOf(const RTApMsg* msg) {
  return HeaderOf(msg)[4];
}

bool RTApMsgIsError(const RTApMsg* msg) {
  return HeaderOf(msg)[4] >= RTApMsgType_ERROR;
}

u8 RTApMsgFlags(const RTApMsg* msg) {
  return HeaderOf(msg)[5];
}

const u8* RTApMsgBody(const RTApMsg* msg, u64* lengthOut) {
  const u8* bytes = HeaderOf(msg);
  u64 off = BodyOffset(bytes[6], bytes[7]);
  ZVExpect(off <= msg->buf.len);
  *lengthOut = msg->buf.len - off;
  return bytes + off;
}

const char* RTApMsgTypeName(u32 type) {
  static const char* const kRequestNames[] = {"HELLO",   "REGISTER",  "DIRECT",
                                              "PUBLISH", "SUBSCRIBE", "UNSUBSCRIBE"};
  static const char* const kErrorNames[] = {"ERROR", "ERROR_NO_CHANNEL", "ERROR_SUBSCRIPTION",
                                            "ERROR_NO_PEER", "ERROR_DIRECT"};
  if (type < ZV_COUNTOF(kRequestNames)) return kRequestNames[type];
  if (type >= RTApMsgType_ERROR && type - RTApMsgType_ERROR < ZV_COUNTOF(kErrorNames))
    return kErrorNames[type - RTApMsgType_ERROR];
  return "<unknown>";
}

i32 RTApMsgBuild(RTApMsg* msg, const ZVMemAllocator* ma, u8 type, u8 flags, const u8* field1,
                 u64 field1Len, const u8* field2, u64 field2Len, const u8* body, u64 bodyLen) {
  ZVExpect(msg != NULL);
  if (field1Len > kFieldMax || field2Len > kFieldMax) return ZVSysErr_INVALID;
  u64 off = BodyOffset(field1Len, field2Len);
  // Compared against the room left, so that no body length can wrap the total.
  if (bodyLen > RTApMsgTotalMax - off) return ZVSysErr_INVALID;
  u64 total = off + bodyLen;
  msg->buf.len = 0;
  if (!ZVAnyArrayResize(&msg->buf, 1, ma, total, 0)) {
    ZVAnyArrayFree(&msg->buf, 1, ma);
    return ZVSysErr_NO_MEM;
  }
  msg->buf.len = total;
  u8* out = (u8*)msg->buf.ptr;
  out[0] = (u8)total;
  out[1] = (u8)(total >> 8);
  out[2] = (u8)(total >> 16);
  out[3] = 0;
  out[4] = type;
  out[5] = flags;
  out[6] = (u8)field1Len;
  out[7] = (u8)field2Len;
  u8* at = Put(out + RTApMsgHeaderSize, field1, field1Len);
  at = Put(at, field2, field2Len);
  memset(at, 0, (u64)(out + off - at));
  Put(out + off, body, bodyLen);
  return ZVSysErr_NONE;
}

i32 RTApMsgValidateHeader(const u8* bytes, u64 available, u64* totalOut) {
  if (available < RTApMsgHeaderSize) return ZVSysErr_END;
  // Byte 3 counts too: a non-zero byte there makes a total above the limit.
  u64 total = (u64)bytes[0] | (u64)bytes[1] << 8 | (u64)bytes[2] << 16 | (u64)bytes[3] << 24;
  if (total < RTApMsgHeaderSize || total > RTApMsgTotalMax) return ZVSysErr_INVALID;
  u8 type = bytes[4];
  u64 field2Len = bytes[7];
  // The body offset lies past both fields, so this also keeps the fields inside the total.
  if (total < BodyOffset(bytes[6], field2Len)) return ZVSysErr_INVALID;
  bool addressed = type >= RTApMsgType_DIRECT && type <= RTApMsgType_UNSUBSCRIBE;
  if (addressed && field2Len == 0) return ZVSysErr_INVALID;
  if (type > RTApMsgType_UNSUBSCRIBE && type < RTApMsgType_ERROR) return ZVSysErr_INVALID;
  if (totalOut) *totalOut = total;
  return ZVSysErr_NONE;
}

i32 RTApRegisterReqBuild(RTApMsg* msg, const ZVMemAllocator* ma, const u8* email, u64 emailLen,
                         const u8* name, u64 nameLen, const u8* code, u64 codeLen, const u8* csr,
                         u64 csrLen) {
  if (emailLen > kEmailMax || nameLen > kFieldMax || codeLen > kFieldMax)
    return ZVSysErr_NAME_TOO_LONG;
  // A body that no message can carry is refused before its copy is made; this also keeps a
  // certificate request's length from wrapping the body's size.
  u64 lengthsAndNames = kRegisterReqLengthsSize + emailLen + nameLen + codeLen;
  if (csrLen > RTApMsgTotalMax - BodyOffset(0, 0) - lengthsAndNames) return ZVSysErr_INVALID;
  u64 bodyLen = lengthsAndNames + csrLen;
  u8* body = (u8*)ZVMemAlloc(&gZVMemGPA, bodyLen, 0);
  if (!body) return ZVSysErr_NO_MEM;
  body[0] = (u8)emailLen;
  body[1] = (u8)(emailLen >> 8);
  body[2] = (u8)nameLen;
  body[3] = (u8)codeLen;
  u8* at = Put(body + kRegisterReqLengthsSize, email, emailLen);
  at = Put(at, name, nameLen);
  at = Put(at, code, codeLen);
  Put(at, csr, csrLen);
  i32 err = RTApMsgBuild(msg, ma, RTApMsgType_REGISTER, 0, NULL, 0, NULL, 0, body, bodyLen);
  ZVMemFree(&gZVMemGPA, body);
  return err;
}

i32 RTApRegisterResParse(const RTApMsg* msg, RTApRegisterRes* bodyOut) {
  ZVExpect(msg != NULL);
  ZVExpect(bodyOut != NULL);
  if (RTApMsgTypeOf(msg) != RTApMsgType_REGISTER) return ZVSysErr_INVALID;
  u64 bodyLen;
  const u8* body = RTApMsgBody(msg, &bodyLen);
  if (bodyLen < kRegisterResLengthsSize) return ZVSysErr_INVALID;
  u64 len1 = body[0], len2 = body[1], len3 = (u64)body[2] | (u64)body[3] << 8;
  if (kRegisterResLengthsSize + len1 + len2 + len3 > bodyLen) return ZVSysErr_INVALID;
  bodyOut->authToken = body + kRegisterResLengthsSize;
  bodyOut->authTokenLen = len1;
  bodyOut->instanceIdOrChallenge = bodyOut->authToken + len1;
  bodyOut->instanceIdOrChallengeLen = len2;
  bodyOut->caCert = bodyOut->instanceIdOrChallenge + len2;
  bodyOut->caCertLen = len3;
  bodyOut->instanceCert = bodyOut->caCert + len3;
  bodyOut->instanceCertLen = bodyLen - kRegisterResLengthsSize - len1 - len2 - len3;
  return ZVSysErr_NONE;
}

} // namespace zv
