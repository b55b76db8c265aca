// One system call as the fuzzer makes it, logs it and replays it: the operation, the handle, and
// each argument as a value or the address of one of the call's buffers. The buffers are described
// by their contents, and the addresses inside them (of other buffers, or of the child routine) by
// fixups, so that a replay in another process (other addresses) makes the same call.
#pragma once

#include "zv/base.h"

#include <string>
#include <vector>

enum FuzzFill : u8 {
  FuzzFill_ZERO,    // zero bytes
  FuzzFill_PATTERN, // bytes of a generator seeded with seed
  FuzzFill_BYTES,   // the bytes given
};

struct FuzzBuffer {
  u64 len;
  bool align8; // records: the end padded to 8 bytes, with fence bytes in the padding
  FuzzFill fill;
  u64 seed;
  std::string bytes;
};

// A u64 inside a buffer that holds the address of another buffer (or the child routine).
struct FuzzFixup {
  u32 buffer;
  u32 offset;
  i32 target; // a buffer index, or -1 for the child routine
  u32 targetOffset;
};

// A u32 handle id inside a buffer: moved by the call (type 0), or naming an object of the type.
struct FuzzIdRef {
  u32 buffer;
  u32 offset;
  u16 type;
};

enum FuzzArgKind : u8 {
  FuzzArg_VALUE,
  FuzzArg_BUFFER, // the address of buffers[index] + offset
};

struct FuzzArg {
  FuzzArgKind kind;
  u64 value; // the value, or the buffer index
  u64 offset;
};

struct FuzzCall {
  u32 op;
  u32 handle;
  FuzzArg args[6];
  std::vector<FuzzBuffer> buffers;
  std::vector<FuzzFixup> fixups;
  std::vector<FuzzIdRef> ids;
};

// The call's text form: one line, without its newline.
std::string FuzzCallFormat(const FuzzCall& call);
// Parses one line of that form; false when it is malformed.
bool FuzzCallParse(const std::string& line, FuzzCall* call);
// The bytes of a buffer as its fill describes them.
void FuzzBufferFill(const FuzzBuffer& buffer, u8* dst);
