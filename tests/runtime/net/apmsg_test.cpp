// The access-point control messages: built layouts byte by byte, header validation, REGISTER
// requests and replies, allocation failure, the panics of broken calls, and 10^5 random and
// mutated frames through validation, copy and parsing.
#include "panic_report.h"
#include "apclient/apmsg.h"

#include "zv/err.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

using namespace zv;

namespace {

using Bytes = std::vector<u8>;

// The most a whole message may hold, header included: builds and header checks below accept a
// total of exactly this and refuse one byte more.
constexpr u64 kMiB = 1048576;
// Preset into every output a call may write, so a call that must leave its output alone is seen to
// have left it.
constexpr u64 kUntouched = 0xDEADBEEF;

// 1 MiB of bytes that differ from their neighbours, so a part copied from the wrong place shows.
const u8* Pattern(u64 salt) {
  // Built once on first use. The salt picks one of the four patterns, so only 0 to 3 may be
  // passed. The i >> 8 term keeps the sequence from repeating every 256 bytes: byte 0 of pattern 0
  // is 1, byte 256 is (1792 + 1 + 1) mod 256 = 2, and byte 0 of pattern 1 is 62.
  static const std::vector<Bytes> patterns = [] {
    std::vector<Bytes> all(4, Bytes(kMiB));
    for (u64 p = 0; p < all.size(); p++)
      for (u64 i = 0; i < kMiB; i++)
        all[p][i] = (u8)(i * 7 + p * 61 + 1 + (i >> 8));
    return all;
  }();
  return patterns[salt].data();
}

// Joins the parts in the order given.
Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts)
    out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The bytes of the string without its terminating zero, so a string of 7 characters gives 7 bytes.
Bytes Text(const char* s) {
  return Bytes(s, s + strlen(s));
}

// The state Init and Free leave, and also a failed build or copy: no buffer, no length, no
// capacity.
bool IsEmpty(const RTApMsg& msg) {
  return msg.buf.ptr == nullptr && msg.buf.len == 0 && msg.buf.cap == 0;
}

// A block of exactly the bytes, so that a read past them shows under ASan.
std::unique_ptr<u8[]> ExactCopy(const Bytes& bytes) {
  // Sized to the bytes exactly. For an empty input this is a zero-length array, and nothing may be
  // read through its pointer.
  std::unique_ptr<u8[]> block(new u8[bytes.size()]);
  // The copy is skipped on empty input, whose data() may be null.
  if (!bytes.empty()) memcpy(block.get(), bytes.data(), bytes.size());
  return block;
}

// Only the first len bytes count; capacity beyond them is not part of the message.
Bytes Of(const RTApMsg& msg) {
  const u8* p = (const u8*)msg.buf.ptr;
  return Bytes(p, p + msg.buf.len);
}

// A REGISTER reply body: the four lengths, then l1 + l2 + l3 + rest bytes of a pattern.
Bytes ReplyBody(u64 l1, u64 l2, u64 l3, u64 rest) {
  // Parts 1 and 2 have one length byte each, and part 3 has two, low byte first. Part 4 has no
  // length of its own; it is whatever follows. ReplyBody(3, 5, 7, 0) gives 4 + 15 = 19 bytes.
  // Lengths l1 and l2 above 255 would be cut to their low byte.
  Bytes body = {(u8)l1, (u8)l2, (u8)l3, (u8)(l3 >> 8)};
  const u8* p = Pattern(2);
  body.insert(body.end(), p, p + l1 + l2 + l3 + rest);
  return body;
}

// The general-purpose allocator, watched: the byte count of every allocation or resize asked
// for, and failure on demand.
struct WatchedAllocator {
  // The codec is handed &base, and Impl turns that pointer back into the whole watcher to reach
  // its list and switch.
  ZVMemAllocator base = {Impl};
  bool fail = false;
  std::vector<u64> requests;

  static void* Impl(const ZVMemAllocator* ma, void* block, u64* size, u32 flags) {
    auto* self = reinterpret_cast<WatchedAllocator*>(const_cast<ZVMemAllocator*>(ma));
    // Frees are neither recorded nor failed, so a record can still be released while fail is set.
    bool freeing = size == nullptr || *size == 0;
    if (!freeing) {
      self->requests.push_back(*size);
      if (self->fail) return nullptr;
    }
    // Every request not refused goes unchanged to the general-purpose allocator, which does the
    // real work.
    return gZVMemGPA.impl(&gZVMemGPA, block, size, flags);
  }
};

// ---- Building ----

TEST(ApMsgBuild, LayoutsAndLimits) {
  // The expected total and body offset are read only on rows whose result is ZVSysErr_NONE.
  struct Row {
    const char* name;
    u8 type, flags;
    u64 field1Len, field2Len, bodyLen;
    i32 result;
    u64 total, bodyOffset;
  };
  // The body starts at 8 + field1 + field2 rounded up to a multiple of 16, and never before 16.
  // Fields 8 and 1 give 17, so the body starts at 32, and 32 + 5 = 37. Fields 255 and 255 give
  // 518, so it starts at 528 and the total is 528 + 3 = 531.
  const Row rows[] = {
      {"no fields, no body: header and 8 zero bytes", 0, 0, 0, 0, 0, ZVSysErr_NONE, 16, 16},
      {"HELLO with a 32-byte token", 0, 0, 0, 0, 32, ZVSysErr_NONE, 48, 16},
      {"fields 8 and 0 fit before 16", 0, 0, 8, 0, 0, ZVSysErr_NONE, 16, 16},
      {"fields 8 and 1 pad to 32", 3, 0, 8, 1, 5, ZVSysErr_NONE, 37, 32},
      {"fields 255 and 255", 4, 7, 255, 255, 3, ZVSysErr_NONE, 531, 528},
      {"a reply's status in the flags", 1, 3, 0, 0, 4, ZVSysErr_NONE, 20, 16},
      {"exactly 1 MiB", 0, 0, 0, 0, kMiB - 16, ZVSysErr_NONE, kMiB, 16},
      {"exactly 1 MiB behind fields", 200, 0, 9, 0, kMiB - 32, ZVSysErr_NONE, kMiB, 32},
      {"field 1 of 256", 0, 0, 256, 0, 0, ZVSysErr_INVALID, 0, 0},
      {"field 2 of 256", 0, 0, 0, 256, 0, ZVSysErr_INVALID, 0, 0},
      {"1 MiB + 1", 0, 0, 0, 0, kMiB - 15, ZVSysErr_INVALID, 0, 0},
      {"1 MiB + 1 behind fields", 0, 0, 9, 0, kMiB - 31, ZVSysErr_INVALID, 0, 0},
      {"a body length that wraps the total", 0, 0, 0, 0, U64_MAX - 15, ZVSysErr_INVALID, 0, 0},
  };
  // One record for every row: each build must replace what the last one left.
  RTApMsg msg;
  // Set up once; every row then builds into the same record.
  RTApMsgInit(&msg);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const u8 *field1 = Pattern(0), *field2 = Pattern(1), *body = Pattern(2);
    // Failing rows pass real pattern pointers too, so only the lengths decide the outcome.
    i32 result = RTApMsgBuild(&msg, &gZVMemGPA, r.type, r.flags, field1, r.field1Len, field2,
                              r.field2Len, body, r.bodyLen);
    ASSERT_EQ(result, r.result);
    if (result != ZVSysErr_NONE) continue;
    ASSERT_EQ(msg.buf.len, r.total);
    const u8* b = (const u8*)msg.buf.ptr;
    // The total takes three bytes, low first, and byte 3 stays zero. For 531 the header begins
    // 0x13, 0x02, 0, 0, then type, flags and the two field lengths.
    EXPECT_EQ(Bytes(b, b + 8), (Bytes{(u8)r.total, (u8)(r.total >> 8), (u8)(r.total >> 16), 0,
                                      r.type, r.flags, (u8)r.field1Len, (u8)r.field2Len}));
    EXPECT_EQ(memcmp(b + 8, field1, r.field1Len), 0);
    EXPECT_EQ(memcmp(b + 8 + r.field1Len, field2, r.field2Len), 0);
    u64 padStart = 8 + r.field1Len + r.field2Len;
    // The gap between the fields and the body must be zeros. With fields 8 and 0 the gap starts at
    // 16, which is the body offset, so it is empty.
    EXPECT_EQ(Bytes(b + padStart, b + r.bodyOffset), Bytes(r.bodyOffset - padStart, 0));
    EXPECT_EQ(memcmp(b + r.bodyOffset, body, r.bodyLen), 0);
    // What the sender builds, the receiver takes whole, body included.
    u64 total = kUntouched;
    EXPECT_EQ(RTApMsgValidateHeader(b, msg.buf.len, &total), ZVSysErr_NONE);
    EXPECT_EQ(total, r.total);
    u64 bodyLen = kUntouched;
    // The body is a pointer into the record's own buffer at the body offset, not a copy.
    EXPECT_EQ(RTApMsgBody(&msg, &bodyLen), b + r.bodyOffset);
    EXPECT_EQ(bodyLen, r.bodyLen);
    EXPECT_EQ(RTApMsgTypeOf(&msg), r.type);
    EXPECT_EQ(RTApMsgFlags(&msg), r.flags);
  }
  // Freeing must return the record to the empty state after the last row.
  RTApMsgFree(&msg, &gZVMemGPA);
  EXPECT_TRUE(IsEmpty(msg));
}

TEST(ApMsgBuild, RegisterRequestLayout) {
  // The REGISTER body is a two-byte e-mail length, low byte first, then one byte each for the name
  // and code lengths, then the e-mail, name, code and CSR. There are no fields, so the body starts
  // at 16.
  const Bytes email = Text("me@x.io"), name = Text("desk"), code = Text("42");
  const Bytes csr = {0x30, 0x00};
  const Bytes header16 = {0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  Bytes completing = Concat({header16, {7, 0, 4, 2}, email, name, code, csr});
  // 16 + 4 + 7 + 4 + 2 + 2 = 35, small enough that only byte 0 of the total is set.
  completing[0] = 35;
  Bytes start = Concat({header16, {7, 0, 4, 0}, email, name});
  // Without a code or a CSR: 16 + 4 + 7 + 4 = 31.
  start[0] = 31;

  RTApMsg msg = {};
  ASSERT_EQ(RTApRegisterReqBuild(&msg, &gZVMemGPA, email.data(), email.size(), name.data(),
                                 name.size(), code.data(), code.size(), csr.data(), csr.size()),
            ZVSysErr_NONE);
  EXPECT_EQ(Of(msg), completing);
  // Building again into the same record replaces the longer message. Null pointers with zero
  // lengths leave the code and the CSR out.
  ASSERT_EQ(RTApRegisterReqBuild(&msg, &gZVMemGPA, email.data(), email.size(), name.data(),
                                 name.size(), nullptr, 0, nullptr, 0),
            ZVSysErr_NONE);
  EXPECT_EQ(Of(msg), start);
  RTApMsgFree(&msg, &gZVMemGPA);
}

TEST(ApMsgBuild, RegisterRequestLimits) {
  struct Row {
    const char* name;
    u64 emailLen, nameLen, codeLen, csrLen;
    i32 result;
  };
  // 1048576 - 16 - 4 = 1048556 bytes of CSR fill the limit once the header and the four length
  // bytes are counted.
  const u64 csrToFill = kMiB - 16 - 4; // the largest request without names
  // An e-mail length needs two bytes, so 65535 fits and 65536 gives NAME_TOO_LONG, as do a name or
  // code over 255. Only then is the total checked against 1 MiB. In the last row, 4 + 5 + (2^64 -
  // 9) wraps to 0, so a check that used the sum unchecked would see a small request.
  const Row rows[] = {
      {"e-mail of 65535 bytes", 65535, 0, 0, 0, ZVSysErr_NONE},
      {"e-mail length in two bytes, low first", 0x1234, 3, 2, 1, ZVSysErr_NONE},
      {"name and code of 255", 1, 255, 255, 100, ZVSysErr_NONE},
      {"exactly 1 MiB", 0, 0, 0, csrToFill, ZVSysErr_NONE},
      {"exactly 1 MiB with every part", 65535, 255, 255, csrToFill - 65535 - 510, ZVSysErr_NONE},
      {"e-mail of 65536 bytes", 65536, 0, 0, 0, ZVSysErr_NAME_TOO_LONG},
      {"name of 256", 1, 256, 0, 0, ZVSysErr_NAME_TOO_LONG},
      {"code of 256", 1, 1, 256, 0, ZVSysErr_NAME_TOO_LONG},
      {"1 MiB + 1", 0, 0, 0, csrToFill + 1, ZVSysErr_INVALID},
      {"a request length that wraps the body's size", 5, 0, 0, U64_MAX - 8, ZVSysErr_INVALID},
  };
  RTApMsg msg = {};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const u8 *email = Pattern(0), *name = Pattern(1), *code = Pattern(2), *csr = Pattern(3);
    ASSERT_EQ(RTApRegisterReqBuild(&msg, &gZVMemGPA, email, r.emailLen, name, r.nameLen, code,
                                   r.codeLen, csr, r.csrLen),
              r.result);
    if (r.result != ZVSysErr_NONE) continue;
    // The expected body is rebuilt here from the same sources the build was given.
    Bytes body = Concat({{(u8)r.emailLen, (u8)(r.emailLen >> 8), (u8)r.nameLen, (u8)r.codeLen},
                         Bytes(email, email + r.emailLen),
                         Bytes(name, name + r.nameLen),
                         Bytes(code, code + r.codeLen),
                         Bytes(csr, csr + r.csrLen)});
    // No fields, so the body follows the 16-byte header directly.
    ASSERT_EQ(msg.buf.len, 16 + body.size());
    EXPECT_EQ(RTApMsgTypeOf(&msg), RTApMsgType_REGISTER);
    EXPECT_EQ(RTApMsgFlags(&msg), 0);
    u64 bodyLen;
    const u8* built = RTApMsgBody(&msg, &bodyLen);
    EXPECT_TRUE(Bytes(built, built + bodyLen) == body);
  }
  RTApMsgFree(&msg, &gZVMemGPA);
}

// A failed allocation leaves an empty record, also where a message was before, and nothing
// allocated behind (the leak checker of the ASan build sees the rest).
TEST(ApMsgBuild, OutOfMemoryLeavesTheRecordEmpty) {
  // Counts every byte size asked for, so the exact capacity of each build can be checked.
  WatchedAllocator watched;
  const ZVMemAllocator* ma = &watched.base;
  const u8 token[40] = {1, 2, 3};
  RTApMsg msg = {};
  ASSERT_EQ(RTApMsgBuild(&msg, ma, 0, 0, nullptr, 0, nullptr, 0, token, 8), ZVSysErr_NONE);
  // The capacity asked for is exactly the total, for a fresh record and for a used one.
  EXPECT_EQ(watched.requests, (std::vector<u64>{24}));
  ASSERT_EQ(RTApMsgBuild(&msg, ma, 0, 0, token, 3, nullptr, 0, token, 40), ZVSysErr_NONE);
  // Field 1 of 3 gives 8 + 3 = 11, rounded up to 16, and the body adds 40, so 56 is asked for.
  EXPECT_EQ(watched.requests, (std::vector<u64>{24, 56}));

  watched.fail = true;
  // The 56-byte message already in the record does not survive the failed build: the record comes
  // out empty.
  EXPECT_EQ(RTApMsgBuild(&msg, ma, 0, 0, nullptr, 0, nullptr, 0, token, 100), ZVSysErr_NO_MEM);
  EXPECT_TRUE(IsEmpty(msg));
  // Even a bare 16-byte message, built into an empty record, asks for memory and fails.
  EXPECT_EQ(RTApMsgBuild(&msg, ma, 0, 0, nullptr, 0, nullptr, 0, token, 0), ZVSysErr_NO_MEM);
  EXPECT_TRUE(IsEmpty(msg));
  EXPECT_EQ(RTApRegisterReqBuild(&msg, ma, token, 5, token, 2, nullptr, 0, nullptr, 0),
            ZVSysErr_NO_MEM);
  EXPECT_TRUE(IsEmpty(msg));
  // Copy follows the same rule as the builders.
  EXPECT_EQ(RTApMsgCopy(&msg, ma, token, sizeof token), ZVSysErr_NO_MEM);
  EXPECT_TRUE(IsEmpty(msg));
  // Freeing a record that is already empty is allowed.
  RTApMsgFree(&msg, ma);
}

// ---- The record and its accessors ----

TEST(ApMsg, CopyReplacesTheContentUnchecked) {
  RTApMsg msg;
  // Garbage first, so the check shows Init sets all three fields whatever they held.
  memset(&msg, 0xA5, sizeof msg);
  RTApMsgInit(&msg);
  EXPECT_TRUE(IsEmpty(msg));

  // Total 22 = 16 + 6, type 203, flags 9, no fields, and the six text bytes as the body.
  const Bytes errorFrame = Concat({{22, 0, 0, 0, 203, 9, 0, 0}, Bytes(8, 0), Text("no_pe!")});
  // Copy takes the bytes as given; the accessors below then read the header.
  ASSERT_EQ(RTApMsgCopy(&msg, &gZVMemGPA, errorFrame.data(), errorFrame.size()), ZVSysErr_NONE);
  EXPECT_EQ(Of(msg), errorFrame);
  EXPECT_EQ(RTApMsgTypeOf(&msg), 203);
  EXPECT_TRUE(RTApMsgIsError(&msg));
  EXPECT_EQ(RTApMsgFlags(&msg), 9);
  u64 bodyLen;
  const u8* body = RTApMsgBody(&msg, &bodyLen);
  EXPECT_EQ(std::string((const char*)body, bodyLen), "no_pe!");

  // Shorter content over longer, then nothing, then bytes that are no message at all.
  const Bytes bare = Bytes(16, 0);
  // Sixteen zero bytes read as type 0 with no body, so the body pointer is offset 16 and its
  // length 0.
  ASSERT_EQ(RTApMsgCopy(&msg, &gZVMemGPA, bare.data(), bare.size()), ZVSysErr_NONE);
  EXPECT_EQ(Of(msg), bare);
  body = RTApMsgBody(&msg, &bodyLen);
  EXPECT_EQ(body, (const u8*)msg.buf.ptr + 16);
  EXPECT_EQ(bodyLen, 0u);
  // Copying zero bytes succeeds and leaves a length of 0.
  ASSERT_EQ(RTApMsgCopy(&msg, &gZVMemGPA, bare.data(), 0), ZVSysErr_NONE);
  EXPECT_EQ(msg.buf.len, 0u);
  // Three bytes, less than a header, are still taken as they are; Copy does not check them.
  ASSERT_EQ(RTApMsgCopy(&msg, &gZVMemGPA, errorFrame.data(), 3), ZVSysErr_NONE);
  EXPECT_EQ(Of(msg), Bytes(errorFrame.begin(), errorFrame.begin() + 3));

  RTApMsgFree(&msg, &gZVMemGPA);
  EXPECT_TRUE(IsEmpty(msg));
  // A null record is accepted by Free.
  RTApMsgFree(nullptr, &gZVMemGPA);
}

// Types 0 to 5 and 200 to 204 have names; every other number, including any that does not fit in a
// byte, gives "<unknown>".
TEST(ApMsg, TypeNamesAndErrors) {
  const struct {
    u32 type;
    const char* name;
  } rows[] = {
      {0, "HELLO"},
      {1, "REGISTER"},
      {2, "DIRECT"},
      {3, "PUBLISH"},
      {4, "SUBSCRIBE"},
      {5, "UNSUBSCRIBE"},
      {6, "<unknown>"},
      {199, "<unknown>"},
      {200, "ERROR"},
      {201, "ERROR_NO_CHANNEL"},
      {202, "ERROR_SUBSCRIPTION"},
      {203, "ERROR_NO_PEER"},
      {204, "ERROR_DIRECT"},
      {205, "<unknown>"},
      {255, "<unknown>"},
      // Numbers beyond a byte name nothing, whatever their low byte.
      {256, "<unknown>"},
      {256 + 200, "<unknown>"},
      {U32_MAX, "<unknown>"},
  };
  RTApMsg msg = {};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.type);
    EXPECT_STREQ(RTApMsgTypeName(r.type), r.name);
    // The header holds the type in one byte, so only numbers up to 255 can be built.
    if (r.type > 255) continue;
    ASSERT_EQ(RTApMsgBuild(&msg, &gZVMemGPA, (u8)r.type, 0, nullptr, 0, nullptr, 0, nullptr, 0),
              ZVSysErr_NONE);
    // Every type from 200 up counts as an error, named or not, so 205 and 255 do too.
    EXPECT_EQ(RTApMsgIsError(&msg), r.type >= 200);
  }
  RTApMsgFree(&msg, &gZVMemGPA);
}

// ---- Receiving ----

// A header: total (as a u32, byte 3 included), type, flags and the field lengths.
Bytes Header(u32 total, u8 type, u8 field1Len, u8 field2Len, u8 flags = 0) {
  // Byte 3 is taken from the top of the total here, so a row can set it and expect a refusal.
  return {(u8)total, (u8)(total >> 8), (u8)(total >> 16), (u8)(total >> 24), type,
          flags,     field1Len,        field2Len};
}

TEST(ApMsgValidate, HeaderRules) {
  struct Row {
    const char* name;
    Bytes bytes;
    i32 result;
    u64 total;
  };
  // One byte short of a header: END means not enough has arrived yet, not that the bytes are
  // wrong.
  const Bytes seven = {16, 0, 0, 0, 0, 0, 0};
  // A total must lie between 16 and 1 MiB with byte 3 zero. Fields plus their padding must fit:
  // fields 9 and 0 round 17 up to 32, so a total of 31 fails. Types 6 to 199 are refused, types 2
  // to 5 need a field 2 of at least one byte, and types 200 to 255 pass with any fields and flags.
  const Row rows[] = {
      {"nothing yet", {}, ZVSysErr_END, 0},
      {"7 bytes", seven, ZVSysErr_END, 0},
      {"a bare message", Header(16, 0, 0, 0), ZVSysErr_NONE, 16},
      {"the header alone decides: more is announced than has arrived", Header(5000, 1, 0, 0),
       ZVSysErr_NONE, 5000},
      {"more bytes than the total", Concat({Header(16, 0, 0, 0), Bytes(40, 1)}), ZVSysErr_NONE, 16},
      {"total of exactly 1 MiB", Header(0x100000, 0, 0, 0), ZVSysErr_NONE, kMiB},
      {"total 0x100001", Header(0x100001, 0, 0, 0), ZVSysErr_INVALID, 0},
      {"byte 3 set", Header(0x01000010, 0, 0, 0), ZVSysErr_INVALID, 0},
      {"total 0", Header(0, 0, 0, 0), ZVSysErr_INVALID, 0},
      {"total 7", Header(7, 0, 0, 0), ZVSysErr_INVALID, 0},
      {"total 8: no room for the padding", Header(8, 0, 0, 0), ZVSysErr_INVALID, 0},
      {"total 15", Header(15, 0, 0, 0), ZVSysErr_INVALID, 0},
      {"field 1 past the total", Header(16, 0, 9, 0), ZVSysErr_INVALID, 0},
      {"fields together past the total", Header(16, 3, 4, 5), ZVSysErr_INVALID, 0},
      {"fields fit but their padding does not", Header(31, 0, 9, 0), ZVSysErr_INVALID, 0},
      {"fields and padding fit", Header(32, 0, 9, 0), ZVSysErr_NONE, 32},
      {"fields of 255 and 255", Header(528, 0, 255, 255), ZVSysErr_NONE, 528},
      {"fields of 255 and 255, one byte short", Header(527, 0, 255, 255), ZVSysErr_INVALID, 0},
      {"REGISTER with fields", Header(48, 1, 20, 3), ZVSysErr_NONE, 48},
      {"DIRECT without field 2", Header(32, 2, 5, 0), ZVSysErr_INVALID, 0},
      {"PUBLISH without field 2", Header(16, 3, 0, 0), ZVSysErr_INVALID, 0},
      {"PUBLISH with a field 2 of 1", Header(16, 3, 0, 1), ZVSysErr_NONE, 16},
      {"SUBSCRIBE without field 2", Header(16, 4, 0, 0), ZVSysErr_INVALID, 0},
      {"UNSUBSCRIBE without field 2", Header(16, 5, 1, 0), ZVSysErr_INVALID, 0},
      {"UNSUBSCRIBE with field 2", Header(16, 5, 0, 2), ZVSysErr_NONE, 16},
      {"type 6", Header(16, 6, 0, 1), ZVSysErr_INVALID, 0},
      {"type 150", Header(16, 150, 0, 0), ZVSysErr_INVALID, 0},
      {"type 199", Header(16, 199, 0, 1), ZVSysErr_INVALID, 0},
      {"ERROR", Header(16, 200, 0, 0), ZVSysErr_NONE, 16},
      {"type 250", Header(16, 250, 0, 0), ZVSysErr_NONE, 16},
      {"type 255 with fields", Header(32, 255, 1, 2, 77), ZVSysErr_NONE, 32},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Each row is checked in a block of its exact size, so a read past the header shows.
    std::unique_ptr<u8[]> bytes = ExactCopy(r.bytes);
    u64 total = kUntouched;
    EXPECT_EQ(RTApMsgValidateHeader(bytes.get(), r.bytes.size(), &total), r.result);
    // The total is written only on success; on END or INVALID the sentinel must remain.
    EXPECT_EQ(total, r.result == ZVSysErr_NONE ? r.total : kUntouched);
    // A null pointer for the total is accepted and gives the same result.
    EXPECT_EQ(RTApMsgValidateHeader(bytes.get(), r.bytes.size(), nullptr), r.result);
  }
}

TEST(ApMsgParse, RegisterReplies) {
  // A REGISTER reply with status 1 and no fields unless a row says otherwise.
  struct Row {
    const char* name;
    Bytes body;
    i32 result;
    u64 lengths[4];
    // Trailing members with defaults, so a row may stop after the lengths and still be a REGISTER
    // reply with status 1.
    u8 type = RTApMsgType_REGISTER, flags = 1, field1Len = 0, field2Len = 0;
  };
  // 19 bytes reduced to 18, so the declared 4 + 3 + 5 + 7 = 19 is one byte more than the body
  // holds.
  Bytes overrun = ReplyBody(3, 5, 7, 0);
  overrun.pop_back();
  const Bytes three = {0, 0, 0};
  // The widest row is 4 + 255 + 255 + 65535 + 1 = 66050 bytes. The flags are the status and any
  // value parses. A body under 4 bytes, or a type other than REGISTER, is refused.
  const Row rows[] = {
      {"four zero lengths: four empty parts", ReplyBody(0, 0, 0, 0), 0, {0, 0, 0, 0}},
      {"the identity", ReplyBody(32, 36, 300, 280), 0, {32, 36, 300, 280}},
      {"part 3's length, low byte first", ReplyBody(0, 0, 0x0102, 0), 0, {0, 0, 258, 0}},
      {"the widest lengths", ReplyBody(255, 255, 65535, 1), 0, {255, 255, 65535, 1}},
      {"a challenge", ReplyBody(0, 6, 0, 0), 0, {0, 6, 0, 0}, 1, 0},
      {"any status parses", ReplyBody(1, 1, 1, 1), 0, {1, 1, 1, 1}, 1, 200},
      {"fields move the body to 48", ReplyBody(1, 2, 3, 4), 0, {1, 2, 3, 4}, 1, 1, 20, 5},
      {"lengths overrun the body by one", overrun, ZVSysErr_INVALID, {}},
      {"a body of 3 bytes", three, ZVSysErr_INVALID, {}},
      {"no body", {}, ZVSysErr_INVALID, {}},
      {"a body of 3 bytes behind fields", three, ZVSysErr_INVALID, {}, 1, 1, 20, 5},
      {"a HELLO", ReplyBody(0, 0, 0, 0), ZVSysErr_INVALID, {}, RTApMsgType_HELLO, 0},
      {"an error", ReplyBody(0, 0, 0, 0), ZVSysErr_INVALID, {}, RTApMsgType_ERROR, 0},
  };
  RTApMsg msg = {};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ASSERT_EQ(RTApMsgBuild(&msg, &gZVMemGPA, r.type, r.flags, Pattern(0), r.field1Len, Pattern(1),
                           r.field2Len, r.body.data(), r.body.size()),
              ZVSysErr_NONE);
    RTApRegisterRes res = {};
    ASSERT_EQ(RTApRegisterResParse(&msg, &res), r.result);
    if (r.result != ZVSysErr_NONE) continue;
    // The parts follow each other in the message's own buffer, part 4 up to its end.
    const u8* body = (const u8*)msg.buf.ptr + msg.buf.len - r.body.size();
    const u8* parts[] = {res.authToken, res.instanceIdOrChallenge, res.caCert, res.instanceCert};
    const u64 lengths[] = {res.authTokenLen, res.instanceIdOrChallengeLen, res.caCertLen,
                           res.instanceCertLen};
    // The parts start after the four length bytes and follow each other with no gap.
    u64 at = 4;
    for (int i = 0; i < 4; i++) {
      EXPECT_EQ(lengths[i], r.lengths[i]) << "part " << i + 1;
      EXPECT_EQ(parts[i], body + at) << "part " << i + 1;
      at += r.lengths[i];
    }
    // After the four parts the whole body is used, which shows that part 4 runs to the end.
    EXPECT_EQ(at, r.body.size());
  }
  RTApMsgFree(&msg, &gZVMemGPA);
}

// ---- Broken calls ----

// The report of a failed condition, raised in the codec's own source.
std::string CodecPanic(const std::string& condition) {
  // The fixed report text is escaped so it matches literally. After it come a function name, the
  // codec's source path and a line number.
  return RegexEscape("Runtime panic: Expect assertion failed: " + condition + " (in ") +
         "[A-Za-z]+ at [^ ]*runtime/src/apclient/apmsg\\.cpp:[0-9]+\\)\n";
}

TEST(ApMsgDeathTest, BrokenCallsStopTheProcess) {
  // Filled through Copy, which does not check, so they can hold headers no build would make.
  RTApMsg shortMsg = {}, farBody = {}, farReply = {};
  const Bytes seven(7, 0);
  // Field 1 of 9 puts the body at 32, past these 8 bytes.
  const Bytes far = Header(8, 0, 9, 0), farRegister = Header(8, 1, 9, 0);
  ASSERT_EQ(RTApMsgCopy(&shortMsg, &gZVMemGPA, seven.data(), seven.size()), 0);
  ASSERT_EQ(RTApMsgCopy(&farBody, &gZVMemGPA, far.data(), far.size()), 0);
  ASSERT_EQ(RTApMsgCopy(&farReply, &gZVMemGPA, farRegister.data(), farRegister.size()), 0);
  RTApRegisterRes res;
  u64 length;
  // The two conditions most cases share: a missing record, and a record shorter than the 8-byte
  // header.
  const std::string noMsg = "msg != NULL", noHeader = "msg->buf.len >= RTApMsgHeaderSize";
  const struct {
    const char* name;
    std::function<void()> call;
    std::string condition;
  } cases[] = {
      {"init", [] { RTApMsgInit(nullptr); }, noMsg},
      {"copy", [&] { RTApMsgCopy(nullptr, &gZVMemGPA, seven.data(), 7); }, "dst != NULL"},
      {"build", [] { RTApMsgBuild(nullptr, &gZVMemGPA, 0, 0, nullptr, 0, nullptr, 0, nullptr, 0); },
       noMsg},
      {"register request",
       [] {
         RTApRegisterReqBuild(nullptr, &gZVMemGPA, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0);
       },
       noMsg},
      {"type", [] { RTApMsgTypeOf(nullptr); }, noMsg},
      {"is error", [] { RTApMsgIsError(nullptr); }, noMsg},
      {"flags", [] { RTApMsgFlags(nullptr); }, noMsg},
      {"body", [&] { RTApMsgBody(nullptr, &length); }, noMsg},
      {"type, 7 bytes", [&] { RTApMsgTypeOf(&shortMsg); }, noHeader},
      {"is error, 7 bytes", [&] { RTApMsgIsError(&shortMsg); }, noHeader},
      {"flags, 7 bytes", [&] { RTApMsgFlags(&shortMsg); }, noHeader},
      {"body, 7 bytes", [&] { RTApMsgBody(&shortMsg, &length); }, noHeader},
      {"body, offset past the end", [&] { RTApMsgBody(&farBody, &length); }, "off <= msg->buf.len"},
      {"parse", [&] { RTApRegisterResParse(nullptr, &res); }, noMsg},
      {"parse without output", [&] { RTApRegisterResParse(&farReply, nullptr); },
       "bodyOut != NULL"},
      {"parse, 7 bytes", [&] { RTApRegisterResParse(&shortMsg, &res); }, noHeader},
      {"parse, body offset past the end", [&] { RTApRegisterResParse(&farReply, &res); },
       "off <= msg->buf.len"},
  };
  // Each case runs in a child process, and the child's report must match the expected condition
  // from the codec's source.
  for (const auto& c : cases)
    EXPECT_DEATH(c.call(), CodecPanic(c.condition)) << c.name;
  // The parent still owns the three records the children panicked on.
  for (RTApMsg* m : {&shortMsg, &farBody, &farReply})
    RTApMsgFree(m, &gZVMemGPA);
}

// ---- Random and mutated frames ----

// What the random frames reached, so that the test shows it covered every path.
struct Tally {
  // end: under 8 bytes. invalid: header refused. partial: header accepted but bytes still missing.
  // whole: complete frames. parsed and refused: outcome of the REGISTER reply parse on whole
  // frames.
  u64 end = 0, invalid = 0, partial = 0, whole = 0, parsed = 0, refused = 0;
};

struct FrameSource {
  // A fixed seed, so the frame number in a failure report picks out the same frame on every run.
  std::mt19937_64 rng{0x5eed26a};
  std::vector<Bytes> seeds;

  // Below(0) returns 0 so an empty range never divides by zero.
  u64 Below(u64 n) { return n ? rng() % n : 0; }
  Bytes Random(u64 n) {
    Bytes out(n);
    for (u8& b : out)
      b = (u8)rng();
    return out;
  }

  // Returns the built bytes as a plain copy and frees the record before returning.
  Bytes Built(u8 type, u8 flags, u64 field1Len, u64 field2Len, const Bytes& body) {
    RTApMsg msg = {};
    Bytes f1 = Random(field1Len), f2 = Random(field2Len);
    EXPECT_EQ(RTApMsgBuild(&msg, &gZVMemGPA, type, flags, f1.data(), f1.size(), f2.data(),
                           f2.size(), body.data(), body.size()),
              ZVSysErr_NONE);
    Bytes out = Of(msg);
    RTApMsgFree(&msg, &gZVMemGPA);
    return out;
  }

  // Valid frames of every kind the client meets or sends.
  void MakeSeeds() {
    // 200 seeds, 40 of each kind chosen by i % 5.
    for (int i = 0; i < 200; i++) {
      switch (i % 5) {
      case 0: // HELLO with a token
        seeds.push_back(Built(0, (u8)Below(5), 0, 0, Random(Below(80))));
        break;
      case 1: { // REGISTER request
        RTApMsg msg = {};
        Bytes e = Random(Below(40)), n = Random(Below(20)), c = Random(Below(8)),
              csr = Random(Below(3) ? 0 : 120);
        EXPECT_EQ(RTApRegisterReqBuild(&msg, &gZVMemGPA, e.data(), e.size(), n.data(), n.size(),
                                       c.data(), c.size(), csr.data(), csr.size()),
                  ZVSysErr_NONE);
        seeds.push_back(Of(msg));
        RTApMsgFree(&msg, &gZVMemGPA);
        break;
      }
      case 2: // REGISTER reply, sometimes behind fields
        // Each field is present about a third of the time, and part 3 is allowed up to 699 bytes
        // in a quarter of cases so its second length byte gets used.
        seeds.push_back(
            Built(1, (u8)Below(5), Below(3) ? 0 : Below(40), Below(3) ? 0 : Below(40),
                  ReplyBody(Below(40), Below(40), Below(4) ? Below(60) : Below(700), Below(50))));
        break;
      case 3: // error with a text
        // Types 200 to 255, named or not, all of which validation accepts.
        seeds.push_back(Built((u8)(200 + Below(56)), 0, 0, 0, Random(Below(60))));
        break;
      default: // addressed frames, protocol errors to the client
        // Types 2 to 5 with a field 2 of at least one byte, so the seed passes validation before
        // any mutation.
        seeds.push_back(Built((u8)(2 + Below(4)), 0, Below(30), 1 + Below(30), Random(Below(30))));
      }
    }
  }

  void SetTotal(Bytes& f, u64 total) {
    // Frames shorter than 4 bytes are left as they are.
    if (f.size() < 4) return;
    for (int i = 0; i < 4; i++)
      f[i] = (u8)(total >> (8 * i));
  }

  void Mutate(Bytes& f) {
    // Nine kinds of damage, chosen at random.
    switch (Below(9)) {
    case 0: // flip bytes
      for (u64 n = 1 + Below(4); n && !f.empty(); n--)
        f[Below(f.size())] ^= (u8)(1 + Below(255));
      break;
    case 1: // cut short
      // The frame is cut to any length from 0 up to its full size.
      f.resize(Below(f.size() + 1));
      break;
    case 2: { // more bytes behind, random
      Bytes more = Random(1 + Below(64));
      f.insert(f.end(), more.begin(), more.end());
      break;
    }
    case 3: { // another frame behind it, as coalesced reads bring
      const Bytes& next = seeds[Below(seeds.size())];
      f.insert(f.end(), next.begin(), next.end());
      break;
    }
    case 4: // a total near the real one
      // Totals from size + 8 down to size - 23. For frames under 23 bytes the u64 wraps, so its
      // low 32 bytes set byte 3 and make a header that must be refused.
      SetTotal(f, f.size() + 8 - Below(32));
      break;
    case 5: // a total anywhere up to just past the limit, or a wild one
      // Three in four stay below RTApMsgTotalMax + 16, which includes the 15 values just past the
      // limit. The rest are any 32-bit number.
      SetTotal(f, Below(4) ? Below(RTApMsgTotalMax + 16) : (u32)rng());
      break;
    case 6: // field lengths
      // Overwrites one of the two field lengths, bytes 6 and 7.
      if (f.size() >= 8) f[6 + Below(2)] = (u8)rng();
      break;
    case 7: // type
      if (f.size() >= 8) f[4] = (u8)rng();
      break;
    default: // a REGISTER reply's lengths, where the body of a bare message starts
      // Bytes 16 to 19 hold a REGISTER reply's length bytes when the reply has no fields.
      for (u64 i = 16 + Below(4); i < f.size() && i < 20; i += 1 + Below(3))
        f[i] = (u8)rng();
    }
  }

  Bytes Next() {
    // One frame in ten is random bytes, 0 to 47 long and from no seed, which often gives fewer
    // than 8 bytes.
    if (Below(10) == 0) return Random(Below(48));
    Bytes f = seeds[Below(seeds.size())];
    // A quarter stay valid, so that whole frames are plentiful too.
    for (u64 n = Below(4); n; n--)
      Mutate(f);
    return f;
  }
};

// The first broken invariant for one frame, or "".
std::string CheckFrame(const u8* bytes, u64 size, RTApMsg* msg, Tally* tally) {
  u64 total = kUntouched;
  i32 result = RTApMsgValidateHeader(bytes, size, &total);
  // Under 8 bytes, END is required whatever the bytes hold.
  if (size < RTApMsgHeaderSize) {
    tally->end++;
    return result == ZVSysErr_END ? "" : "fewer than 8 bytes not END";
  }
  if (result == ZVSysErr_INVALID) {
    tally->invalid++;
    // A refused header must leave the total unwritten.
    return total == kUntouched ? "" : "total written for an invalid header";
  }
  if (result != ZVSysErr_NONE) return "result " + std::to_string(result);
  if (total < 16 || total > RTApMsgTotalMax) return "total out of range";
  // The total is recomputed from bytes 0 to 2, and byte 3 must be zero.
  if (total != (u64)(bytes[0] | bytes[1] << 8 | bytes[2] << 16) || bytes[3] != 0)
    return "total is not the header's";
  u64 a = bytes[6], b = bytes[7];
  // Only the raw field sum is checked here, not the padding the codec also needs. This is a weaker
  // bound, so a frame the codec accepts always passes it.
  if (8 + a + b > total) return "fields past the total";
  u8 type = bytes[4];
  if (type >= 6 && type < 200) return "type 6-199 passed";
  if (type >= 2 && type <= 5 && b == 0) return "addressed type without field 2 passed";
  // The header is valid but not all of the frame has arrived. Nothing is copied, just as a reader
  // would wait for more.
  if (total > size) {
    tally->partial++;
    return "";
  }
  tally->whole++;
  // Exactly total bytes are copied, which leaves out any frame that follows in the same read.
  if (RTApMsgCopy(msg, &gZVMemGPA, bytes, total) != ZVSysErr_NONE) return "copy failed";
  const u8* start = (const u8*)msg->buf.ptr;
  if (msg->buf.len != total || memcmp(start, bytes, total) != 0) return "copy differs";
  u64 bodyLen;
  const u8* body = RTApMsgBody(msg, &bodyLen);
  // The body starts after the header and ends exactly at the total.
  if (body < start + 16 || body + bodyLen != start + total) return "body outside the message";
  RTApRegisterRes res;
  result = RTApRegisterResParse(msg, &res);
  // A reply is well formed when the body holds the four length bytes and parts 1 to 3 fit. Part 4
  // may be empty, so the body {0, 0, 0, 0} fits.
  bool fits = bodyLen >= 4 && 4 + (u64)body[0] + body[1] + (u64)(body[2] | body[3] << 8) <= bodyLen;
  if (result == ZVSysErr_INVALID) {
    tally->refused++;
    // A refusal is allowed unless the frame is a REGISTER message with a well-formed body.
    return type == 1 && fits ? "a well-formed reply refused" : "";
  }
  if (result != ZVSysErr_NONE) return "parse result " + std::to_string(result);
  // Success is allowed only for type 1 with a well-formed body.
  if (type != 1 || !fits) return "a malformed reply parsed";
  tally->parsed++;
  if (res.authToken != body + 4 || res.authTokenLen != body[0]) return "part 1";
  if (res.instanceIdOrChallenge != res.authToken + res.authTokenLen ||
      res.instanceIdOrChallengeLen != body[1])
    return "part 2";
  if (res.caCert != res.instanceIdOrChallenge + res.instanceIdOrChallengeLen ||
      res.caCertLen != (u64)(body[2] | body[3] << 8))
    return "part 3";
  // Part 4 must start where part 3 ends and run to the end of the message.
  if (res.instanceCert != res.caCert + res.caCertLen ||
      res.instanceCert + res.instanceCertLen != start + total)
    return "part 4 is not the rest of the message";
  return "";
}

// Used for failure reports: the first 96 bytes in hex, and "..." when there are more.
std::string Hex(const Bytes& bytes) {
  std::string out;
  char two[4];
  for (u64 i = 0; i < bytes.size() && i < 96; i++) {
    // Two hex digits and the terminating zero fit in the 4-byte buffer.
    snprintf(two, sizeof two, "%02x", bytes[i]);
    out += two;
  }
  return out + (bytes.size() > 96 ? "..." : "");
}

TEST(ApMsgRobustness, RandomAndMutatedFrames) {
  FrameSource source;
  source.MakeSeeds();
  RTApMsg msg = {};
  Tally tally;
  // One record takes every whole frame in turn, so each Copy must replace the frame before it.
  for (int i = 0; i < 100000; i++) {
    Bytes frame = source.Next();
    // An exact-size block, so a read past the frame's bytes shows under ASan.
    std::unique_ptr<u8[]> bytes = ExactCopy(frame);
    ASSERT_EQ(CheckFrame(bytes.get(), frame.size(), &msg, &tally), "")
        << "frame " << i << ", " << frame.size() << " bytes: " << Hex(frame);
  }
  RTApMsgFree(&msg, &gZVMemGPA);
  // With the fixed seed the counts are the same on every run. These floors show that each path,
  // from short input to parsed reply, was reached many times.
  EXPECT_GT(tally.end, 1000u);
  EXPECT_GT(tally.invalid, 10000u);
  EXPECT_GT(tally.partial, 1000u);
  EXPECT_GT(tally.whole, 20000u);
  EXPECT_GT(tally.parsed, 5000u);
  EXPECT_GT(tally.refused, 10000u);
}

} // namespace
