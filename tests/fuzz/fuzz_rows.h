// The argument grammar: for every operation, what each of a2..a7 is, as the arguments column of
// the operation list (zv/sysop.h) names it in these roles, and the list's own columns.
#pragma once

#include "zv/syscall.h"

#include <array>

enum FuzzRole : u8 {
  Val,         // any u64 from the boundary values
  Flags,       // a bit set: low bits, reserved bits, all ones
  Bool,        // 0, 1 or any value
  Status,      // an exit status
  F32,         // an f32 bit pattern in the low 32 bits
  Rights,      // -1, a subset of the rights, or reserved bits
  Tag,         // a handle tag
  Deadline,    // an event-poll deadline: no wait, or a short one
  Position,    // a text position or coordinate: small, negative or huge
  In,          // bytes the runtime reads; the next argument is their length
  Out,         // bytes the runtime writes; the next argument is their length
  Text,        // a text the runtime reads (titles, names, paths, ids); the next is its length
  Path,        // a file path inside the scratch folder; the next is its length
  Address,     // a network address text; the next is its length
  Len,         // the length of the previous argument's bytes or record
  IoVecsIn,    // I/O vectors over real buffers the runtime reads; the next is their count
  IoVecsOut,   // the same, for the runtime to fill
  Count,       // the count of the previous argument's records
  Elems,       // channel entries: element size and count follow
  Records,     // handle records: count and element size follow
  ElemSize,    // the element size of the previous argument
  HandleIds,   // handle ids to move; the next argument is their count
  SoundId,     // an audio buffer id, made earlier or not
  DeviceId,    // a controller id
  IPv4,        // a loopback IPv4 address, or none
  Port,        // a port of a loopback peer, or any
  TextureKind, // a texture kind: mostly one there is, or any
  Side,        // a texture side: mostly small (large ones cost the software GPU seconds), or any
  // Records: their address; for the sized ones the next argument is their size.
  ClockInfo,
  WindowInfo,
  StreamStats,
  FileListEntry,
  HidInfo,
  Selection,
  SessionOptions,
  TransportOptions,
  RendererPackage,
  ThreadConfig,   // unsized
  WindowConfig,   // unsized
  OutU32,         // unsized: a u32 the runtime writes
  OutU64,         // unsized: a u64 the runtime writes
  InOutU32,       // unsized: a u32 byte capacity the runtime reads and rewrites
  InOutIds,       // unsized: the same, counting the u32 ids of the buffer before
  OutIds,         // u32 ids the runtime writes, aligned; the next argument is their count cell
  SelectionRects, // textplan rectangles: count and element size follow
  Pixels,         // texture pixels; the next argument is their length
  Samples,        // interleaved float samples; the next argument is their length in bytes
  Wave,           // a WAV image; the next argument is its length
  Image,          // an encoded image; the next argument is its length
  PemKey,         // a PEM key; the next argument is its length
};

struct FuzzRow {
  u32 op;
  FuzzRole args[6];
};

// A column of the list that is a parenthesised list, without its parentheses.
#define FUZZ_UNPAREN(...) __VA_ARGS__

// In the order of the list.
#define FUZZ_ROW(name, number, handle, type, right, checkedBy, bits, args, errors)                 \
  FuzzRow{ZVSysOp_##name, {FUZZ_UNPAREN args}},
constexpr FuzzRow kFuzzRows[] = {ZV_SYS_OP_LIST(FUZZ_ROW)};
#undef FUZZ_ROW

// The operation list's own columns, indexed by operation number.
struct FuzzOpInfo {
  const char* name; // null: no such operation
  u32 handle;       // ZVSysOpHandle_
  u16 type;
  u32 right;
  u32 bits; // of the result
};
constexpr std::array<FuzzOpInfo, ZVSysOp_COUNT> kFuzzOps = [] {
  std::array<FuzzOpInfo, ZVSysOp_COUNT> ops{};
#define FUZZ_OP_INFO(name, number, handle, type, right, checkedBy, bits, ...)                      \
  ops[number] =                                                                                    \
      FuzzOpInfo{#name, ZVSysOpHandle_##handle, ZVSysObjectType_##type, ZVSysRight_##right, bits};
  ZV_SYS_OP_LIST(FUZZ_OP_INFO)
#undef FUZZ_OP_INFO
  return ops;
}();
