// The error codes each operation may return, so the fuzzer can flag a negative result that no
// path of the operation produces. A row names the codes of its handler, of the functions it
// passes errors on from, and of the system calls whose errno it maps; kFuzzAnyError marks an
// operation whose negative results are not all error codes or whose error set is open-ended.
// ZVSysErr_UNKNOWN (an unmapped errno) is always allowed, so no row names it. The runtime's own
// choices stand where they differ on purpose: a poll whose buffer cannot hold the oldest record
// gives BUFFER_TOO_SMALL, a message to a thread that has exited END, and INVALID refuses a window
// information record too small for its 72 bytes, a rectangle that is not finite, clipboard text
// or a window title that is not UTF-8 and a directory entry record too small for its 16 bytes. A
// new operation of the list fails the build until it has a row here.
#pragma once

#include "zv/err.h"
#include "zv/syscall.h"

#define FUZZ_ERR(name) (1ull << -ZVSysErr_##name)

constexpr u64 kFuzzAnyError = ~0ull;

#define FUZZ_ERRORS(X)                                                                             \
  X(ClockRead, FUZZ_ERR(ACCESS_DENIED) | FUZZ_ERR(INVALID) | FUZZ_ERR(BAD_ADDRESS))                \
  X(StreamWrite, kFuzzAnyError)                                                                    \
  X(ThreadExit, FUZZ_ERR(ACCESS_DENIED) | FUZZ_ERR(ALREADY))                                       \
  X(ThreadExitProcess, FUZZ_ERR(ACCESS_DENIED) | FUZZ_ERR(ALREADY))                                \
  X(ThreadLogWrite, FUZZ_ERR(AGAIN) | FUZZ_ERR(BAD_HANDLE) | FUZZ_ERR(BAD_ADDRESS) |               \
                        FUZZ_ERR(TOO_LARGE) | FUZZ_ERR(INVALID) | FUZZ_ERR(IO_ERR) |               \
                        FUZZ_ERR(BUFFER_TOO_SMALL) | FUZZ_ERR(NO_MEM))                             \
  X(ThreadStart, FUZZ_ERR(ACCESS_DENIED) | FUZZ_ERR(INVALID) | FUZZ_ERR(NO_MEM) | FUZZ_ERR(AGAIN)) \
  X(WindowTextplanCreate, FUZZ_ERR(NO_MEM))                                                        \
  X(TextplanGetSize, FUZZ_ERR(ACCESS_DENIED))                                                      \
  X(TextplanLayout, FUZZ_ERR(ACCESS_DENIED))                                                       \
  X(ThreadWindowCreate,                                                                            \
    FUZZ_ERR(ACCESS_DENIED) | FUZZ_ERR(INVALID) | FUZZ_ERR(NO_MEM) | FUZZ_ERR(NOT_SUPPORTED))      \
  X(ThreadNetConnect, FUZZ_ERR(ACCESS_DENIED) | FUZZ_ERR(NOT_SUPPORTED) | FUZZ_ERR(INVALID) |      \
                          FUZZ_ERR(NO_MEM) | FUZZ_ERR(AGAIN) | FUZZ_ERR(BAD_HANDLE))               \
  X(StreamRead, FUZZ_ERR(ACCESS_DENIED) | FUZZ_ERR(NOT_SUPPORTED) | FUZZ_ERR(AGAIN) |              \
                    FUZZ_ERR(CANCELED) | FUZZ_ERR(IO_ERR) | FUZZ_ERR(NO_MEM) |                     \
                    FUZZ_ERR(BUFFER_TOO_SMALL))                                                    \
  X(ThreadExitStatus, kFuzzAnyError)                                                               \
  X(UserSignals, FUZZ_ERR(INVALID))                                                                \
  X(MonotonicTime, 0)                                                                              \
  X(ObjectObserve, FUZZ_ERR(ACCESS_DENIED) | FUZZ_ERR(INVALID) | FUZZ_ERR(NOT_FOUND) |             \
                       FUZZ_ERR(NOT_SUPPORTED) | FUZZ_ERR(NO_MEM))                                 \
  X(EventPoll, FUZZ_ERR(END) | FUZZ_ERR(NO_MEM) | FUZZ_ERR(BUFFER_TOO_SMALL))                      \
  X(ThreadEnterMain, 0)                                                                            \
  X(ClockReadInfo, FUZZ_ERR(ACCESS_DENIED))                                                        \
  X(WindowFrameSyncEnable, FUZZ_ERR(ACCESS_DENIED))                                                \
  X(WindowInfoGet, FUZZ_ERR(INVALID) | FUZZ_ERR(ACCESS_DENIED))                                    \
  X(ChannelCreate, FUZZ_ERR(NO_MEM) | FUZZ_ERR(INVALID))                                           \
  X(ChannelRead, FUZZ_ERR(ACCESS_DENIED) | FUZZ_ERR(END))                                          \
  X(ChannelWrite, FUZZ_ERR(ACCESS_DENIED) | FUZZ_ERR(END) | FUZZ_ERR(NO_MEM))                      \
  X(ChannelDisableWrite, FUZZ_ERR(ACCESS_DENIED))                                                  \
  X(HandleClose, FUZZ_ERR(ACCESS_DENIED))                                                          \
  X(HandleDuplicate, FUZZ_ERR(ACCESS_DENIED) | FUZZ_ERR(INVALID) | FUZZ_ERR(NO_MEM))               \
  X(ThreadWrite, FUZZ_ERR(ACCESS_DENIED) | FUZZ_ERR(INVALID) | FUZZ_ERR(NO_MEM) |                  \
                     FUZZ_ERR(AGAIN) | FUZZ_ERR(END))                                              \
  X(ThreadRead, FUZZ_ERR(AGAIN) | FUZZ_ERR(BUFFER_TOO_SMALL) | FUZZ_ERR(NO_MEM))                   \
  X(HandleList, FUZZ_ERR(INVALID))                                                                 \
  X(WindowRendererPackageWrite, FUZZ_ERR(ACCESS_DENIED) | FUZZ_ERR(NO_MEM) | FUZZ_ERR(INVALID))    \
  X(ThreadHostControllerConnect, FUZZ_ERR(NOT_SUPPORTED))                                          \
  X(WindowSetTitle, FUZZ_ERR(ACCESS_DENIED) | FUZZ_ERR(NO_MEM) | FUZZ_ERR(INVALID))               \
  X(TextplanGetCaretBounds, kFuzzAnyError)                                                         \
  X(TextplanHitTest, FUZZ_ERR(ACCESS_DENIED))                                                      \
  X(TextplanGetSelectionRects, FUZZ_ERR(ACCESS_DENIED))                                            \
  X(TextplanMoveSelectionToPoint, FUZZ_ERR(ACCESS_DENIED))                                         \
  X(TextplanMoveSelection, FUZZ_ERR(ACCESS_DENIED))                                                \
  X(WindowSetRect, FUZZ_ERR(INVALID) | FUZZ_ERR(ACCESS_DENIED))                                    \
  X(TextplanMoveSelectionVertical, FUZZ_ERR(ACCESS_DENIED))                                        \
  X(NetSessionOpen, kFuzzAnyError)                                                                 \
  X(NetSessionOpenStream, kFuzzAnyError)                                                           \
  X(StreamOpenPipePair, FUZZ_ERR(INVALID) | FUZZ_ERR(NOT_SUPPORTED) | FUZZ_ERR(NO_MEM))            \
  X(NetSessionId, FUZZ_ERR(ACCESS_DENIED) | FUZZ_ERR(BUFFER_TOO_SMALL) | FUZZ_ERR(INVALID))        \
  X(StreamStatsRead, FUZZ_ERR(NOT_SUPPORTED) | FUZZ_ERR(INVALID))                                  \
  X(FileListOpen, FUZZ_ERR(ACCESS_DENIED) | FUZZ_ERR(INVALID) | FUZZ_ERR(NO_MEM) |                 \
                      FUZZ_ERR(NOT_FOUND) | FUZZ_ERR(BAD_HANDLE) | FUZZ_ERR(IO_ERR))               \
  X(FileListNext, FUZZ_ERR(INVALID) | FUZZ_ERR(ACCESS_DENIED) | FUZZ_ERR(END) |                    \
                      FUZZ_ERR(BUFFER_TOO_SMALL) | FUZZ_ERR(BAD_HANDLE) | FUZZ_ERR(NOT_FOUND) |    \
                      FUZZ_ERR(IO_ERR))                                                            \
  X(FileOpen, FUZZ_ERR(INVALID) | FUZZ_ERR(ACCESS_DENIED) | FUZZ_ERR(NO_MEM) |                     \
                  FUZZ_ERR(NOT_FOUND) | FUZZ_ERR(EXISTS) | FUZZ_ERR(BAD_MODE) |                    \
                  FUZZ_ERR(TOO_LARGE) | FUZZ_ERR(BUFFER_TOO_SMALL) | FUZZ_ERR(IO_ERR))             \
  X(FileRead, FUZZ_ERR(ACCESS_DENIED) | FUZZ_ERR(NOT_SUPPORTED) | FUZZ_ERR(BUFFER_TOO_SMALL) |     \
                  FUZZ_ERR(AGAIN) | FUZZ_ERR(CANCELED) | FUZZ_ERR(IO_ERR))                         \
  X(FileWrite, FUZZ_ERR(ACCESS_DENIED) | FUZZ_ERR(NOT_SUPPORTED) | FUZZ_ERR(AGAIN) |               \
                   FUZZ_ERR(CANCELED) | FUZZ_ERR(IO_ERR))                                          \
  X(TextureWrite,                                                                                  \
    FUZZ_ERR(ACCESS_DENIED) | FUZZ_ERR(INVALID) | FUZZ_ERR(BAD_ADDRESS) | FUZZ_ERR(AGAIN))         \
  X(WindowClipboardReadText, FUZZ_ERR(ACCESS_DENIED))                                              \
  X(WindowClipboardWriteText, FUZZ_ERR(INVALID) | FUZZ_ERR(ACCESS_DENIED) | FUZZ_ERR(NO_MEM))      \
  X(WindowCreateTexture, FUZZ_ERR(AGAIN) | FUZZ_ERR(INVALID) | FUZZ_ERR(NO_MEM))                   \
  X(WindowCreateTextureFromData, FUZZ_ERR(AGAIN) | FUZZ_ERR(INVALID) | FUZZ_ERR(NO_MEM))           \
  X(AudioBufferCreate, FUZZ_ERR(ACCESS_DENIED) | FUZZ_ERR(INVALID))                                \
  X(AudioBufferDestroy, FUZZ_ERR(ACCESS_DENIED) | FUZZ_ERR(INVALID))                               \
  X(AudioBufferPlay, FUZZ_ERR(ACCESS_DENIED))                                                      \
  X(AudioSetVolume, FUZZ_ERR(ACCESS_DENIED))                                                       \
  X(AudioBufferCreateFromFile, FUZZ_ERR(ACCESS_DENIED) | FUZZ_ERR(INVALID))                        \
  X(AudioOutputInit, FUZZ_ERR(ACCESS_DENIED) | FUZZ_ERR(ALREADY) | FUZZ_ERR(NO_MEM))               \
  X(WindowCopyTitle, FUZZ_ERR(ACCESS_DENIED))                                                      \
  X(WindowSetStyle, FUZZ_ERR(ACCESS_DENIED))                                                       \
  X(WindowSizeLimitsSet, FUZZ_ERR(ACCESS_DENIED) | FUZZ_ERR(INVALID))                              \
  X(NetEncrypt,                                                                                    \
    FUZZ_ERR(INVALID) | FUZZ_ERR(TOO_LARGE) | FUZZ_ERR(NOT_SUPPORTED) | FUZZ_ERR(NO_MEM))          \
  X(NetDecrypt, FUZZ_ERR(INVALID) | FUZZ_ERR(NOT_SUPPORTED) | FUZZ_ERR(NO_MEM))                    \
  X(NetTransportOpen,                                                                              \
    FUZZ_ERR(INVALID) | FUZZ_ERR(NO_MEM) | FUZZ_ERR(NOT_SUPPORTED) | FUZZ_ERR(TOO_LARGE))          \
  X(NetTransportOpenStream, FUZZ_ERR(ACCESS_DENIED) | FUZZ_ERR(INVALID) |                          \
                                FUZZ_ERR(NOT_SUPPORTED) | FUZZ_ERR(CANCELED) | FUZZ_ERR(NO_MEM) |  \
                                FUZZ_ERR(IO_ERR) | FUZZ_ERR(BAD_HANDLE) | FUZZ_ERR(TOO_LARGE))     \
  X(NetTransportSetKeepAlive, FUZZ_ERR(ACCESS_DENIED) | FUZZ_ERR(NOT_SUPPORTED))                   \
  X(GuiPresentationGet, FUZZ_ERR(ACCESS_DENIED))                                                   \
  X(GuiPresentationSet, FUZZ_ERR(ACCESS_DENIED))                                                   \
  X(WindowFullScreenGet, kFuzzAnyError)                                                            \
  X(WindowFullScreenSet, FUZZ_ERR(ACCESS_DENIED))                                                  \
  X(ThreadReadRandom, FUZZ_ERR(TOO_LARGE) | FUZZ_ERR(NOT_SUPPORTED) | FUZZ_ERR(INVALID))           \
  X(NetDecryptAsymmetric, FUZZ_ERR(INVALID))                                                       \
  X(NetEncryptAsymmetric, FUZZ_ERR(INVALID))                                                       \
  X(FilePanelGetResult, FUZZ_ERR(ACCESS_DENIED))                                                   \
  X(WindowFilePanelCreate, FUZZ_ERR(NO_MEM))                                                       \
  X(TextureGetHeight, FUZZ_ERR(ACCESS_DENIED))                                                     \
  X(TextureGetWidth, FUZZ_ERR(ACCESS_DENIED))                                                      \
  X(HidDeviceSetPlayerIndex, FUZZ_ERR(ACCESS_DENIED) | FUZZ_ERR(INVALID) | FUZZ_ERR(AGAIN) |       \
                                 FUZZ_ERR(NOT_FOUND) | FUZZ_ERR(NOT_SUPPORTED))                    \
  X(HidDeviceName, FUZZ_ERR(ACCESS_DENIED) | FUZZ_ERR(INVALID) | FUZZ_ERR(BAD_ADDRESS) |           \
                       FUZZ_ERR(NO_MEM) | FUZZ_ERR(AGAIN) | FUZZ_ERR(NOT_FOUND) |                  \
                       FUZZ_ERR(TOO_LARGE))                                                        \
  X(HidDeviceInfoGet,                                                                              \
    FUZZ_ERR(ACCESS_DENIED) | FUZZ_ERR(INVALID) | FUZZ_ERR(AGAIN) | FUZZ_ERR(NOT_FOUND))           \
  X(WindowSetCursor, FUZZ_ERR(ACCESS_DENIED) | FUZZ_ERR(NOT_SUPPORTED))                            \
  X(WindowSetRenderFlags, FUZZ_ERR(ACCESS_DENIED) | FUZZ_ERR(INVALID))

// The codes op may return as a bit set (bit n: code -n); 0 for an operation without a row.
constexpr u64 FuzzErrorsOf(u32 op) {
#define FUZZ_ERRORS_CASE(name, codes)                                                              \
  if (op == ZVSysOp_##name) return codes;
  FUZZ_ERRORS(FUZZ_ERRORS_CASE)
#undef FUZZ_ERRORS_CASE
  return 0;
}

// Every operation of the list has its row.
constexpr bool FuzzEveryOperationHasErrors() {
#define FUZZ_HAS_ERRORS(name, codes) || op == ZVSysOp_##name
#define FUZZ_OP_HAS_ERRORS(name, ...)                                                              \
  {                                                                                                \
    u32 op = ZVSysOp_##name;                                                                       \
    if (!(false FUZZ_ERRORS(FUZZ_HAS_ERRORS))) return false;                                       \
  }
  ZV_SYS_OP_LIST(FUZZ_OP_HAS_ERRORS)
#undef FUZZ_OP_HAS_ERRORS
#undef FUZZ_HAS_ERRORS
  return true;
}
static_assert(FuzzEveryOperationHasErrors(), "an operation of the list has no error row");
