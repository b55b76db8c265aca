/* The operations of zv_syscall: one row each, the one list that the dispatcher's table, the guest
   library and every caller take their numbers from. */
#pragma once

/* X(name, number, handle, object type, right, checked by, result bits):
   - handle: NONE (no handle), ANY (a handle of any object type) or TYPED (a handle of the object
     type in the next column; None otherwise);
   - right: the ZVSysRight_ the operation needs (NONE: none, or one its handler chooses);
   - checked by: DISPATCHER (the dispatcher checks the right before the handler runs) or HANDLER
     (the handler checks it itself: the right depends on the arguments, or other checks come
     first);
   - result bits: 32 (a signed 32-bit result, sign-extended) or 64 (passed through).
   Every number below 25, above 152 or missing here names no operation. ThreadEnterMain runs
   before any check; UserSignals, MonotonicTime and ThreadHostControllerConnect are answered inside
   the dispatcher.
   A new operation is one row here and one handler, Op<name> in the dispatcher's source: the
   dispatcher's table and its right check read the row, and the build fails until the handler
   exists. */
#define ZV_SYS_OP_LIST(X)                                                                          \
  X(ClockRead, 25, TYPED, Clock, READ, DISPATCHER, 64)                                             \
  X(StreamWrite, 28, TYPED, Stream, WRITE, DISPATCHER, 64)                                         \
  /* EXIT_PROCESS on the main thread, else MANAGE */                                               \
  X(ThreadExit, 30, TYPED, Thread, NONE, HANDLER, 32)                                              \
  X(ThreadExitProcess, 31, TYPED, Thread, EXIT_PROCESS, DISPATCHER, 32)                            \
  X(ThreadLogWrite, 32, TYPED, Thread, NONE, DISPATCHER, 32)                                       \
  X(ThreadStart, 33, TYPED, Thread, MANAGE_THREAD, DISPATCHER, 32)                                 \
  X(WindowTextplanCreate, 36, TYPED, Window, NONE, DISPATCHER, 32)                                 \
  X(TextplanGetSize, 38, TYPED, Textplan, READ, DISPATCHER, 64)                                    \
  X(TextplanLayout, 40, TYPED, Textplan, WRITE, DISPATCHER, 64)                                    \
  X(ThreadWindowCreate, 41, TYPED, Thread, WRITE, DISPATCHER, 32)                                  \
  X(ThreadNetConnect, 42, TYPED, Thread, NET_CONNECT, DISPATCHER, 32)                              \
  X(StreamRead, 46, TYPED, Stream, READ, DISPATCHER, 64)                                           \
  X(ThreadExitStatus, 47, TYPED, Thread, MANAGE_THREAD, DISPATCHER, 32)                            \
  X(UserSignals, 55, ANY, None, NONE, DISPATCHER, 64)                                              \
  X(MonotonicTime, 56, NONE, None, NONE, DISPATCHER, 64)                                           \
  X(ObjectObserve, 57, ANY, None, OBSERVE, DISPATCHER, 32)                                         \
  X(EventPoll, 58, NONE, None, NONE, DISPATCHER, 32)                                               \
  X(ThreadEnterMain, 59, NONE, None, NONE, DISPATCHER, 64)                                         \
  X(ClockReadInfo, 60, TYPED, Clock, READ, DISPATCHER, 32)                                         \
  X(WindowFrameSyncEnable, 63, TYPED, Window, WRITE, DISPATCHER, 32)                               \
  X(WindowInfoGet, 64, TYPED, Window, READ, DISPATCHER, 32)                                        \
  X(ChannelCreate, 65, NONE, None, NONE, DISPATCHER, 32)                                           \
  X(ChannelRead, 66, TYPED, Channel, READ, DISPATCHER, 32)                                         \
  X(ChannelWrite, 67, TYPED, Channel, WRITE, DISPATCHER, 32)                                       \
  X(ChannelDisableWrite, 68, TYPED, Channel, WRITE, DISPATCHER, 32)                                \
  X(HandleClose, 70, ANY, None, NONE, DISPATCHER, 32)                                              \
  X(HandleDuplicate, 71, ANY, None, DUPLICATE, DISPATCHER, 32)                                     \
  X(ThreadWrite, 75, TYPED, Thread, WRITE, DISPATCHER, 32)                                         \
  X(ThreadRead, 76, NONE, None, NONE, DISPATCHER, 32)                                              \
  X(HandleList, 77, NONE, None, NONE, DISPATCHER, 32)                                              \
  X(WindowRendererPackageWrite, 78, TYPED, Window, WRITE, DISPATCHER, 32)                          \
  X(ThreadHostControllerConnect, 79, TYPED, Thread, NONE, DISPATCHER, 64)                          \
  X(WindowSetTitle, 80, TYPED, Window, WRITE, DISPATCHER, 32)                                      \
  X(TextplanGetCaretBounds, 81, TYPED, Textplan, READ, DISPATCHER, 64)                             \
  X(TextplanHitTest, 82, TYPED, Textplan, READ, DISPATCHER, 64)                                    \
  X(TextplanGetSelectionRects, 83, TYPED, Textplan, READ, DISPATCHER, 64)                          \
  X(TextplanMoveSelectionToPoint, 84, TYPED, Textplan, READ, DISPATCHER, 32)                       \
  X(TextplanMoveSelection, 85, TYPED, Textplan, READ, DISPATCHER, 32)                              \
  X(WindowSetRect, 87, TYPED, Window, WRITE, DISPATCHER, 32)                                       \
  X(TextplanMoveSelectionVertical, 88, TYPED, Textplan, READ, DISPATCHER, 32)                      \
  X(NetSessionOpen, 90, TYPED, Net, NONE, DISPATCHER, 32)                                          \
  X(NetSessionOpenStream, 91, TYPED, NetSession, WRITE, DISPATCHER, 32)                            \
  X(StreamOpenPipePair, 92, NONE, None, NONE, DISPATCHER, 32)                                      \
  X(NetSessionId, 93, TYPED, NetSession, READ, DISPATCHER, 32)                                     \
  X(StreamStatsRead, 94, TYPED, Stream, NONE, DISPATCHER, 32)                                      \
  X(FileListOpen, 98, TYPED, File, READ, DISPATCHER, 32)                                           \
  X(FileListNext, 102, TYPED, FileList, READ, DISPATCHER, 32)                                      \
  /* READ and/or WRITE, as the open flags ask */                                                   \
  X(FileOpen, 103, TYPED, File, NONE, HANDLER, 32)                                                 \
  X(FileRead, 104, TYPED, File, READ, DISPATCHER, 64)                                              \
  X(FileWrite, 105, TYPED, File, WRITE, DISPATCHER, 64)                                            \
  X(TextureWrite, 106, TYPED, Texture, WRITE, DISPATCHER, 32)                                      \
  X(WindowClipboardReadText, 107, TYPED, Window, READ, DISPATCHER, 64)                             \
  X(WindowClipboardWriteText, 108, TYPED, Window, WRITE, DISPATCHER, 32)                           \
  X(WindowCreateTexture, 109, TYPED, Window, NONE, DISPATCHER, 32)                                 \
  X(WindowCreateTextureFromData, 110, TYPED, Window, NONE, DISPATCHER, 32)                         \
  X(AudioBufferCreate, 117, TYPED, Audio, WRITE, DISPATCHER, 64)                                   \
  X(AudioBufferDestroy, 118, TYPED, Audio, WRITE, DISPATCHER, 32)                                  \
  X(AudioBufferPlay, 119, TYPED, Audio, WRITE, DISPATCHER, 64)                                     \
  X(AudioSetVolume, 120, TYPED, Audio, WRITE, DISPATCHER, 32)                                      \
  X(AudioBufferCreateFromFile, 121, TYPED, Audio, WRITE, DISPATCHER, 64)                           \
  X(AudioOutputInit, 122, TYPED, Audio, WRITE, DISPATCHER, 32)                                     \
  X(WindowCopyTitle, 126, TYPED, Window, READ, DISPATCHER, 32)                                     \
  X(WindowSetStyle, 127, TYPED, Window, WRITE, DISPATCHER, 32)                                     \
  X(WindowSizeLimitsSet, 128, TYPED, Window, WRITE, DISPATCHER, 32)                                \
  X(NetEncrypt, 130, TYPED, Net, NONE, DISPATCHER, 32)                                             \
  X(NetDecrypt, 131, TYPED, Net, NONE, DISPATCHER, 32)                                             \
  X(NetTransportOpen, 132, TYPED, Net, NONE, DISPATCHER, 32)                                       \
  X(NetTransportOpenStream, 133, TYPED, NetTransport, WRITE, DISPATCHER, 32)                       \
  X(NetTransportSetKeepAlive, 134, TYPED, NetTransport, WRITE, DISPATCHER, 32)                     \
  X(GuiPresentationGet, 135, TYPED, Gui, READ, DISPATCHER, 64)                                     \
  X(GuiPresentationSet, 136, TYPED, Gui, WRITE, DISPATCHER, 64)                                    \
  X(WindowFullScreenGet, 137, TYPED, Window, READ, DISPATCHER, 64)                                 \
  X(WindowFullScreenSet, 138, TYPED, Window, WRITE, DISPATCHER, 32)                                \
  X(ThreadReadRandom, 139, TYPED, Thread, NONE, DISPATCHER, 32)                                    \
  X(NetDecryptAsymmetric, 141, TYPED, Net, NONE, DISPATCHER, 32)                                   \
  X(NetEncryptAsymmetric, 142, TYPED, Net, NONE, DISPATCHER, 32)                                   \
  X(FilePanelGetResult, 143, TYPED, FilePanel, READ, DISPATCHER, 64)                               \
  X(WindowFilePanelCreate, 144, TYPED, Window, NONE, DISPATCHER, 32)                               \
  X(TextureGetHeight, 145, TYPED, Texture, READ, DISPATCHER, 32)                                   \
  X(TextureGetWidth, 146, TYPED, Texture, READ, DISPATCHER, 32)                                    \
  X(HidDeviceSetPlayerIndex, 148, TYPED, Hid, WRITE, DISPATCHER, 32)                               \
  X(HidDeviceName, 149, TYPED, Hid, READ, DISPATCHER, 32)                                          \
  X(HidDeviceInfoGet, 150, TYPED, Hid, READ, DISPATCHER, 32)                                       \
  X(WindowSetCursor, 151, TYPED, Window, WRITE, DISPATCHER, 32)                                    \
  X(WindowSetRenderFlags, 152, TYPED, Window, WRITE, DISPATCHER, 32)

#define ZV_SYS_OP_ENUM(name, number, ...) ZVSysOp_##name = number,
enum { ZV_SYS_OP_LIST(ZV_SYS_OP_ENUM) };
#undef ZV_SYS_OP_ENUM

/* One past the highest operation number. */
#define ZVSysOp_COUNT 153

/* How an operation names its handle. */
enum {
  ZVSysOpHandle_NONE = 0,
  ZVSysOpHandle_ANY = 1,
  ZVSysOpHandle_TYPED = 2,
};

/* Who checks an operation's right. */
enum {
  ZVSysOpCheck_DISPATCHER = 0,
  ZVSysOpCheck_HANDLER = 1,
};
