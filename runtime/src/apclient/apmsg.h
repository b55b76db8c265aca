// The access-point control messages: one framed message per record, the header check a receiver
// applies before it takes a frame off the control stream, and the HELLO and REGISTER bodies the
// client builds and reads. Pure: allocation only through the allocator given, no state, no lock.
//
// Wire layout (integers little-endian): u24 total (header included), a zero byte, type, flags
// (the status in a reply), A and B (the two field lengths); field 1 and field 2 from byte 8,
// zero padding up to the body offset ((A + B + 23) with the low four bits cleared, so 16 at
// least), then the body up to the total. The total is at most 1 MiB, so byte 3 is always zero.
//
// Broken caller contracts stop the process with "Expect assertion failed: %s" and the condition.
#pragma once

#include "zv/array.h"

namespace zv {

// Exactly one whole message, header included: bytes (u8) from the allocator passed to each call.
// An empty record is all zero.
struct RTApMsg {
  ZVAnyArray buf;
};

constexpr u64 RTApMsgHeaderSize = 8;
constexpr u64 RTApMsgTotalMax = 0x100000;

enum RTApMsgType : u8 {
  RTApMsgType_HELLO = 0,
  RTApMsgType_REGISTER = 1,
  // Received only as protocol errors; they need a non-empty field 2.
  RTApMsgType_DIRECT = 2,
  RTApMsgType_PUBLISH = 3,
  RTApMsgType_SUBSCRIBE = 4,
  RTApMsgType_UNSUBSCRIBE = 5,
  // Every type from here up is an error whose body is UTF-8 text without terminator.
  RTApMsgType_ERROR = 200,
  RTApMsgType_ERROR_NO_CHANNEL = 201,
  RTApMsgType_ERROR_SUBSCRIPTION = 202,
  RTApMsgType_ERROR_NO_PEER = 203,
  RTApMsgType_ERROR_DIRECT = 204,
};

// The flags byte of a reply. Requests carry 0; a status above RTApReplyStatus_MAX is a protocol
// error for either reply.
enum RTApReplyStatus : u8 {
  RTApReplyStatus_HELLO_ACCEPTED = 0,      // a non-empty body is a replacement auth token
  RTApReplyStatus_HELLO_REFUSED_FIRST = 1, // 1 to 3: the token is refused, a login is needed
  RTApReplyStatus_HELLO_REFUSED_LAST = 3,
  RTApReplyStatus_REGISTER_CHALLENGE = 0, // a login code was mailed; part 2 is the challenge
  RTApReplyStatus_REGISTER_SUCCESS = 1,   // the parts are the identity
  RTApReplyStatus_REGISTER_WRONG_CODE = 2,
  RTApReplyStatus_REGISTER_DISABLED = 3,
  RTApReplyStatus_MAX = 3,
};

// A REGISTER reply's body taken apart: pointers into the message's own buffer, valid while the
// message is neither changed nor freed. The certificates are X.509 DER; after a challenge only the
// challenge counts.
struct RTApRegisterRes {
  const u8* authToken;
  u64 authTokenLen;
  const u8* instanceIdOrChallenge;
  u64 instanceIdOrChallengeLen;
  const u8* caCert;
  u64 caCertLen;
  const u8* instanceCert; // whatever follows the CA certificate, possibly empty
  u64 instanceCertLen;
};

// Empties the record without freeing anything.
void RTApMsgInit(RTApMsg* msg);
// Frees the buffer and empties the record; null does nothing.
void RTApMsgFree(RTApMsg* msg, const ZVMemAllocator* ma);
// Replaces the content with a copy of the bytes, unchecked. NO_MEM when the buffer cannot grow
// (the record then holds nothing), else NONE.
i32 RTApMsgCopy(RTApMsg* dst, const ZVMemAllocator* ma, const u8* bytes, u64 length);

// The header's bytes; the message must hold at least the header.
u8 RTApMsgTypeOf(const RTApMsg* msg);
bool RTApMsgIsError(const RTApMsg* msg);
u8 RTApMsgFlags(const RTApMsg* msg);
// The body: from the body offset to the end of the buffer (length 0 when nothing follows). A body
// offset beyond the buffer stops the process.
const u8* RTApMsgBody(const RTApMsg* msg, u64* lengthOut);

// The type's name, "<unknown>" for a number the protocol does not name.
const char* RTApMsgTypeName(u32 type);

// Replaces the content with a whole message. INVALID when a field is longer than 255 bytes or the
// total would exceed RTApMsgTotalMax; NO_MEM (the record then holds nothing); else NONE.
i32 RTApMsgBuild(RTApMsg* msg, const ZVMemAllocator* ma, u8 type, u8 flags, const u8* field1,
                 u64 field1Len, const u8* field2, u64 field2Len, const u8* body, u64 bodyLen);

// Checks the header at the front of received bytes: END when fewer than RTApMsgHeaderSize are
// available; INVALID for a total outside 8..RTApMsgTotalMax, fields or padding that do not fit in
// the total, types 2-5 without field 2, and types 6-199; else NONE with the total at totalOut
// (optional). Whether the whole message has arrived is the caller's question.
i32 RTApMsgValidateHeader(const u8* bytes, u64 available, u64* totalOut);

// A REGISTER request: e-mail, instance name, login code and certificate request (PKCS#10 DER);
// a start request has no code and no certificate request. NAME_TOO_LONG for an e-mail over 65535
// bytes or a name or code over 255; INVALID when the message would exceed RTApMsgTotalMax; NO_MEM.
i32 RTApRegisterReqBuild(RTApMsg* msg, const ZVMemAllocator* ma, const u8* email, u64 emailLen,
                         const u8* name, u64 nameLen, const u8* code, u64 codeLen, const u8* csr,
                         u64 csrLen);
// Takes a REGISTER reply's body apart into bodyOut (written only on success). INVALID for another
// type, a body shorter than its four lengths, or lengths that overrun the body.
i32 RTApRegisterResParse(const RTApMsg* msg, RTApRegisterRes* bodyOut);

} // namespace zv
