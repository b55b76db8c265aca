// The argument grammar: for every operation of the list, what each of a2..a7 is, in the roles of
// the dispatcher's table. A new operation of the list fails the build until it has a row here.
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

#define FUZZ_ROWS(X)                                                                               \
  X(ClockRead)                                                                                     \
  X(StreamWrite, IoVecsIn, Count, Flags)                                                           \
  X(ThreadExit, Status)                                                                            \
  X(ThreadExitProcess, Status)                                                                     \
  X(ThreadLogWrite, IoVecsIn, Count, Flags)                                                        \
  X(ThreadStart, Flags, ThreadConfig)                                                              \
  X(WindowTextplanCreate, Text, Len, Val, Val, Val, Val)                                           \
  X(TextplanGetSize)                                                                               \
  X(TextplanLayout, Flags, Position, Position)                                                     \
  X(ThreadWindowCreate, WindowConfig)                                                              \
  X(ThreadNetConnect, IPv4, Port)                                                                  \
  X(StreamRead, IoVecsOut, Count, Flags)                                                           \
  X(ThreadExitStatus)                                                                              \
  X(UserSignals, Flags, Flags, Flags)                                                              \
  X(MonotonicTime)                                                                                 \
  X(ObjectObserve, Flags, Flags)                                                                   \
  X(EventPoll, Out, Len, Deadline)                                                                 \
  X(ThreadEnterMain, Flags)                                                                        \
  X(ClockReadInfo, ClockInfo, Len)                                                                 \
  X(WindowFrameSyncEnable, Bool)                                                                   \
  X(WindowInfoGet, WindowInfo, Len)                                                                \
  X(ChannelCreate, Val, Val, Val, OutU32, Flags)                                                   \
  X(ChannelRead, Elems, ElemSize, Count, Flags)                                                    \
  X(ChannelWrite, Elems, ElemSize, Count, Flags)                                                   \
  X(ChannelDisableWrite)                                                                           \
  X(HandleClose)                                                                                   \
  X(HandleDuplicate, Rights, Tag)                                                                  \
  X(ThreadWrite, In, Len, HandleIds, Count, Val)                                                   \
  X(ThreadRead, Out, InOutU32, OutIds, InOutIds, Val)                                              \
  X(HandleList, Records, Count, ElemSize, Val, Val)                                                \
  X(WindowRendererPackageWrite, RendererPackage, Len)                                              \
  X(ThreadHostControllerConnect)                                                                   \
  X(WindowSetTitle, Text, Len)                                                                     \
  X(TextplanGetCaretBounds, Position)                                                              \
  X(TextplanHitTest, Position, Position)                                                           \
  X(TextplanGetSelectionRects, Position, Position, SelectionRects, Count, ElemSize)                \
  X(TextplanMoveSelectionToPoint, Flags, Position, Position, Selection, Len)                       \
  X(TextplanMoveSelection, Flags, Selection, Len)                                                  \
  X(WindowSetRect, F32, F32, F32, F32, Flags)                                                      \
  X(TextplanMoveSelectionVertical, Position, Bool, Bool, Selection, Len)                           \
  X(NetSessionOpen, Text, Len, SessionOptions, Len)                                                \
  X(NetSessionOpenStream, Text, Len, Flags)                                                        \
  X(StreamOpenPipePair, OutU64, Val, Flags)                                                        \
  X(NetSessionId, Out, Len)                                                                        \
  X(StreamStatsRead, StreamStats, Len, Flags)                                                      \
  X(FileListOpen, Path, Len, Val)                                                                  \
  X(FileListNext, Out, Len, FileListEntry, Len, Val)                                               \
  X(FileOpen, Path, Len, Flags)                                                                    \
  X(FileRead, IoVecsOut, Count, Flags)                                                             \
  X(FileWrite, IoVecsIn, Count, Flags)                                                             \
  X(TextureWrite, Position, Position, Pixels, Len, Side, Side)                                     \
  X(WindowClipboardReadText, Out, Len)                                                             \
  X(WindowClipboardWriteText, Text, Len)                                                           \
  X(WindowCreateTexture, TextureKind, Side, Side, Flags)                                           \
  X(WindowCreateTextureFromData, TextureKind, Image, Len, Flags)                                   \
  X(AudioBufferCreate, Samples, Len, Val, Val, Val)                                                \
  X(AudioBufferDestroy, SoundId)                                                                   \
  X(AudioBufferPlay, SoundId)                                                                      \
  X(AudioSetVolume, F32)                                                                           \
  X(AudioBufferCreateFromFile, Wave, Len)                                                          \
  X(AudioOutputInit)                                                                               \
  X(WindowCopyTitle, Out, Len, Val)                                                                \
  X(WindowSetStyle, Flags, Val)                                                                    \
  X(WindowSizeLimitsSet, F32, F32, F32, F32, Flags)                                                \
  X(NetEncrypt, In, Len, In, Len, Out, Len)                                                        \
  X(NetDecrypt, In, Len, In, Len, Out, Len)                                                        \
  X(NetTransportOpen, Address, Len, TransportOptions, Len)                                         \
  X(NetTransportOpenStream, Flags)                                                                 \
  X(NetTransportSetKeepAlive, Val)                                                                 \
  X(GuiPresentationGet)                                                                            \
  X(GuiPresentationSet, Flags)                                                                     \
  X(WindowFullScreenGet)                                                                           \
  X(WindowFullScreenSet, Flags)                                                                    \
  X(ThreadReadRandom, Out, Len)                                                                    \
  X(NetDecryptAsymmetric, In, Len, PemKey, Len, Out, Len)                                          \
  X(NetEncryptAsymmetric, In, Len, PemKey, Len, Out, Len)                                          \
  X(FilePanelGetResult, Out, Len)                                                                  \
  X(WindowFilePanelCreate, Bool)                                                                   \
  X(TextureGetHeight)                                                                              \
  X(TextureGetWidth)                                                                               \
  X(HidDeviceSetPlayerIndex, DeviceId, Val, Val)                                                   \
  X(HidDeviceName, DeviceId, Out, Len, Val)                                                        \
  X(HidDeviceInfoGet, DeviceId, HidInfo, Len, Val)                                                 \
  X(WindowSetCursor, Val, Val, Bool)                                                               \
  X(WindowSetRenderFlags, Flags)

#define FUZZ_ROW(name, ...) FuzzRow{ZVSysOp_##name, {__VA_ARGS__}},
constexpr FuzzRow kFuzzRows[] = {FUZZ_ROWS(FUZZ_ROW)};
#undef FUZZ_ROW

// The row of op, or null.
constexpr const FuzzRow* FuzzRowOf(u32 op) {
  for (const FuzzRow& row : kFuzzRows)
    if (row.op == op) return &row;
  return nullptr;
}

// Every operation of the list has its row.
constexpr bool FuzzEveryOperationHasARow() {
#define FUZZ_HAS_ROW(name, ...)                                                                    \
  if (!FuzzRowOf(ZVSysOp_##name)) return false;
  ZV_SYS_OP_LIST(FUZZ_HAS_ROW)
#undef FUZZ_HAS_ROW
  return true;
}
static_assert(FuzzEveryOperationHasARow(), "an operation of the list has no fuzzing row");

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
#define FUZZ_OP_INFO(name, number, handle, type, right, checkedBy, bits)                           \
  ops[number] =                                                                                    \
      FuzzOpInfo{#name, ZVSysOpHandle_##handle, ZVSysObjectType_##type, ZVSysRight_##right, bits};
  ZV_SYS_OP_LIST(FUZZ_OP_INFO)
#undef FUZZ_OP_INFO
  return ops;
}();
