/* The operations of zv_syscall: one row each, the one list that the dispatcher's table, the guest
   library and every caller take their numbers from. */
#pragma once

/* X(name, number, handle, object type, right, checked by, result bits, arguments, errors):
   - handle: NONE (no handle), ANY (a handle of any object type) or TYPED (a handle of the object
     type in the next column; None otherwise);
   - right: the ZVSysRight_ the operation needs (NONE: none, or one its handler chooses);
   - checked by: DISPATCHER (the dispatcher checks the right before the handler runs) or HANDLER
     (the handler checks it itself: the right depends on the arguments, or other checks come
     first);
   - result bits: 32 (a signed 32-bit result, sign-extended) or 64 (passed through);
   - arguments: what a2, a3, ... are, in the roles the fuzzer's grammar generates (a length, count
     or element size follows the buffer it measures);
   - errors: the ZVSysErr_ codes the operation may return, from its handler, the functions it
     passes errors on from and the system calls whose errno it maps (UNKNOWN, an unmapped errno,
     is always possible and never named); ANY where its negative results are not all error codes
     or the set is open-ended. The runtime's own choices stand: a poll whose buffer cannot hold
     the oldest record gives BUFFER_TOO_SMALL, a message to a thread that has exited END, and
     INVALID refuses a window information record too small for its 72 bytes, a rectangle that is
     not finite, clipboard text or a window title that is not UTF-8 and a directory entry record
     too small for its 16 bytes.
   Every number below 25, above 152 or missing here names no operation. ThreadEnterMain runs
   before any check; UserSignals, MonotonicTime and ThreadHostControllerConnect are answered inside
   the dispatcher.
   A new operation is one row here and one handler, Op<name> in the dispatcher's source: the
   dispatcher's table, its right check and the fuzzer all read the row, and the build fails until
   the handler exists. */
#define ZV_SYS_OP_LIST(X)                                                                          \
  X(ClockRead, 25, TYPED, Clock, READ, DISPATCHER, 64, (), (ACCESS_DENIED, INVALID, BAD_ADDRESS))  \
  X(StreamWrite, 28, TYPED, Stream, WRITE, DISPATCHER, 64, (IoVecsIn, Count, Flags), (ANY))        \
  /* EXIT_PROCESS on the main thread, else MANAGE */                                               \
  X(ThreadExit, 30, TYPED, Thread, NONE, HANDLER, 32, (Status), (ACCESS_DENIED, ALREADY))          \
  X(ThreadExitProcess, 31, TYPED, Thread, EXIT_PROCESS, DISPATCHER, 32, (Status),                  \
    (ACCESS_DENIED, ALREADY))                                                                      \
  X(ThreadLogWrite, 32, TYPED, Thread, NONE, DISPATCHER, 32, (IoVecsIn, Count, Flags),             \
    (AGAIN, BAD_HANDLE, BAD_ADDRESS, TOO_LARGE, INVALID, IO_ERR, BUFFER_TOO_SMALL, NO_MEM))        \
  X(ThreadStart, 33, TYPED, Thread, MANAGE_THREAD, DISPATCHER, 32, (Flags, ThreadConfig),          \
    (ACCESS_DENIED, INVALID, NO_MEM, AGAIN))                                                       \
  X(WindowTextplanCreate, 36, TYPED, Window, NONE, DISPATCHER, 32,                                 \
    (Text, Len, Val, Val, Val, Val), (NO_MEM))                                                     \
  X(TextplanGetSize, 38, TYPED, Textplan, READ, DISPATCHER, 64, (), (ACCESS_DENIED))               \
  X(TextplanLayout, 40, TYPED, Textplan, WRITE, DISPATCHER, 64, (Flags, Position, Position),       \
    (ACCESS_DENIED))                                                                               \
  X(ThreadWindowCreate, 41, TYPED, Thread, WRITE, DISPATCHER, 32, (WindowConfig),                  \
    (ACCESS_DENIED, INVALID, NO_MEM, NOT_SUPPORTED))                                               \
  X(ThreadNetConnect, 42, TYPED, Thread, NET_CONNECT, DISPATCHER, 32, (IPv4, Port),                \
    (ACCESS_DENIED, NOT_SUPPORTED, INVALID, NO_MEM, AGAIN, BAD_HANDLE))                            \
  X(StreamRead, 46, TYPED, Stream, READ, DISPATCHER, 64, (IoVecsOut, Count, Flags),                \
    (ACCESS_DENIED, NOT_SUPPORTED, AGAIN, CANCELED, IO_ERR, NO_MEM, BUFFER_TOO_SMALL))             \
  X(ThreadExitStatus, 47, TYPED, Thread, MANAGE_THREAD, DISPATCHER, 32, (), (ANY))                 \
  X(UserSignals, 55, ANY, None, NONE, DISPATCHER, 64, (Flags, Flags, Flags), (INVALID))            \
  X(MonotonicTime, 56, NONE, None, NONE, DISPATCHER, 64, (), ())                                   \
  X(ObjectObserve, 57, ANY, None, OBSERVE, DISPATCHER, 32, (Flags, Flags),                         \
    (ACCESS_DENIED, INVALID, NOT_FOUND, NOT_SUPPORTED, NO_MEM))                                    \
  X(EventPoll, 58, NONE, None, NONE, DISPATCHER, 32, (Out, Len, Deadline),                         \
    (END, NO_MEM, BUFFER_TOO_SMALL))                                                               \
  X(ThreadEnterMain, 59, NONE, None, NONE, DISPATCHER, 64, (Flags), ())                            \
  X(ClockReadInfo, 60, TYPED, Clock, READ, DISPATCHER, 32, (ClockInfo, Len), (ACCESS_DENIED))      \
  X(WindowFrameSyncEnable, 63, TYPED, Window, WRITE, DISPATCHER, 32, (Bool), (ACCESS_DENIED))      \
  X(WindowInfoGet, 64, TYPED, Window, READ, DISPATCHER, 32, (WindowInfo, Len),                     \
    (INVALID, ACCESS_DENIED))                                                                      \
  X(ChannelCreate, 65, NONE, None, NONE, DISPATCHER, 32, (Val, Val, Val, OutU32, Flags),           \
    (NO_MEM, INVALID))                                                                             \
  X(ChannelRead, 66, TYPED, Channel, READ, DISPATCHER, 32, (Elems, ElemSize, Count, Flags),        \
    (ACCESS_DENIED, END))                                                                          \
  X(ChannelWrite, 67, TYPED, Channel, WRITE, DISPATCHER, 32, (Elems, ElemSize, Count, Flags),      \
    (ACCESS_DENIED, END, NO_MEM))                                                                  \
  X(ChannelDisableWrite, 68, TYPED, Channel, WRITE, DISPATCHER, 32, (), (ACCESS_DENIED))           \
  X(HandleClose, 70, ANY, None, NONE, DISPATCHER, 32, (), (ACCESS_DENIED))                         \
  X(HandleDuplicate, 71, ANY, None, DUPLICATE, DISPATCHER, 32, (Rights, Tag),                      \
    (ACCESS_DENIED, INVALID, NO_MEM))                                                              \
  X(ThreadWrite, 75, TYPED, Thread, WRITE, DISPATCHER, 32, (In, Len, HandleIds, Count, Val),       \
    (ACCESS_DENIED, INVALID, NO_MEM, AGAIN, END))                                                  \
  X(ThreadRead, 76, NONE, None, NONE, DISPATCHER, 32, (Out, InOutU32, OutIds, InOutIds, Val),      \
    (AGAIN, BUFFER_TOO_SMALL, NO_MEM))                                                             \
  X(HandleList, 77, NONE, None, NONE, DISPATCHER, 32, (Records, Count, ElemSize, Val, Val),        \
    (INVALID))                                                                                     \
  X(WindowRendererPackageWrite, 78, TYPED, Window, WRITE, DISPATCHER, 32, (RendererPackage, Len),  \
    (ACCESS_DENIED, NO_MEM, INVALID))                                                              \
  X(ThreadHostControllerConnect, 79, TYPED, Thread, NONE, DISPATCHER, 64, (), (NOT_SUPPORTED))     \
  X(WindowSetTitle, 80, TYPED, Window, WRITE, DISPATCHER, 32, (Text, Len),                         \
    (ACCESS_DENIED, NO_MEM, INVALID))                                                              \
  X(TextplanGetCaretBounds, 81, TYPED, Textplan, READ, DISPATCHER, 64, (Position), (ANY))          \
  X(TextplanHitTest, 82, TYPED, Textplan, READ, DISPATCHER, 64, (Position, Position),              \
    (ACCESS_DENIED))                                                                               \
  X(TextplanGetSelectionRects, 83, TYPED, Textplan, READ, DISPATCHER, 64,                          \
    (Position, Position, SelectionRects, Count, ElemSize), (ACCESS_DENIED))                        \
  X(TextplanMoveSelectionToPoint, 84, TYPED, Textplan, READ, DISPATCHER, 32,                       \
    (Flags, Position, Position, Selection, Len), (ACCESS_DENIED))                                  \
  X(TextplanMoveSelection, 85, TYPED, Textplan, READ, DISPATCHER, 32, (Flags, Selection, Len),     \
    (ACCESS_DENIED))                                                                               \
  X(WindowSetRect, 87, TYPED, Window, WRITE, DISPATCHER, 32, (F32, F32, F32, F32, Flags),          \
    (INVALID, ACCESS_DENIED))                                                                      \
  X(TextplanMoveSelectionVertical, 88, TYPED, Textplan, READ, DISPATCHER, 32,                      \
    (Position, Bool, Bool, Selection, Len), (ACCESS_DENIED))                                       \
  X(NetSessionOpen, 90, TYPED, Net, NONE, DISPATCHER, 32, (Text, Len, SessionOptions, Len), (ANY)) \
  X(NetSessionOpenStream, 91, TYPED, NetSession, WRITE, DISPATCHER, 32, (Text, Len, Flags), (ANY)) \
  X(StreamOpenPipePair, 92, NONE, None, NONE, DISPATCHER, 32, (OutU64, Val, Flags),                \
    (INVALID, NOT_SUPPORTED, NO_MEM))                                                              \
  X(NetSessionId, 93, TYPED, NetSession, READ, DISPATCHER, 32, (Out, Len),                         \
    (ACCESS_DENIED, BUFFER_TOO_SMALL, INVALID))                                                    \
  X(StreamStatsRead, 94, TYPED, Stream, NONE, DISPATCHER, 32, (StreamStats, Len, Flags),           \
    (NOT_SUPPORTED, INVALID))                                                                      \
  X(FileListOpen, 98, TYPED, File, READ, DISPATCHER, 32, (Path, Len, Val),                         \
    (ACCESS_DENIED, INVALID, NO_MEM, NOT_FOUND, BAD_HANDLE, IO_ERR))                               \
  X(FileListNext, 102, TYPED, FileList, READ, DISPATCHER, 32, (Out, Len, FileListEntry, Len, Val), \
    (INVALID, ACCESS_DENIED, END, BUFFER_TOO_SMALL, BAD_HANDLE, NOT_FOUND, IO_ERR))                \
  /* READ and/or WRITE, as the open flags ask */                                                   \
  X(FileOpen, 103, TYPED, File, NONE, HANDLER, 32, (Path, Len, Flags),                             \
    (INVALID, ACCESS_DENIED, NO_MEM, NOT_FOUND, EXISTS, BAD_MODE, TOO_LARGE, BUFFER_TOO_SMALL,     \
     IO_ERR))                                                                                      \
  X(FileRead, 104, TYPED, File, READ, DISPATCHER, 64, (IoVecsOut, Count, Flags),                   \
    (ACCESS_DENIED, NOT_SUPPORTED, BUFFER_TOO_SMALL, AGAIN, CANCELED, IO_ERR))                     \
  X(FileWrite, 105, TYPED, File, WRITE, DISPATCHER, 64, (IoVecsIn, Count, Flags),                  \
    (ACCESS_DENIED, NOT_SUPPORTED, AGAIN, CANCELED, IO_ERR))                                       \
  X(TextureWrite, 106, TYPED, Texture, WRITE, DISPATCHER, 32,                                      \
    (Position, Position, Pixels, Len, Side, Side), (ACCESS_DENIED, INVALID, BAD_ADDRESS, AGAIN))   \
  X(WindowClipboardReadText, 107, TYPED, Window, READ, DISPATCHER, 64, (Out, Len),                 \
    (ACCESS_DENIED))                                                                               \
  X(WindowClipboardWriteText, 108, TYPED, Window, WRITE, DISPATCHER, 32, (Text, Len),              \
    (INVALID, ACCESS_DENIED, NO_MEM))                                                              \
  X(WindowCreateTexture, 109, TYPED, Window, NONE, DISPATCHER, 32,                                 \
    (TextureKind, Side, Side, Flags), (AGAIN, INVALID, NO_MEM))                                    \
  X(WindowCreateTextureFromData, 110, TYPED, Window, NONE, DISPATCHER, 32,                         \
    (TextureKind, Image, Len, Flags), (AGAIN, INVALID, NO_MEM))                                    \
  X(AudioBufferCreate, 117, TYPED, Audio, WRITE, DISPATCHER, 64, (Samples, Len, Val, Val, Val),    \
    (ACCESS_DENIED, INVALID))                                                                      \
  X(AudioBufferDestroy, 118, TYPED, Audio, WRITE, DISPATCHER, 32, (SoundId),                       \
    (ACCESS_DENIED, INVALID))                                                                      \
  X(AudioBufferPlay, 119, TYPED, Audio, WRITE, DISPATCHER, 64, (SoundId), (ACCESS_DENIED))         \
  X(AudioSetVolume, 120, TYPED, Audio, WRITE, DISPATCHER, 32, (F32), (ACCESS_DENIED))              \
  X(AudioBufferCreateFromFile, 121, TYPED, Audio, WRITE, DISPATCHER, 64, (Wave, Len),              \
    (ACCESS_DENIED, INVALID))                                                                      \
  X(AudioOutputInit, 122, TYPED, Audio, WRITE, DISPATCHER, 32, (),                                 \
    (ACCESS_DENIED, ALREADY, NO_MEM))                                                              \
  X(WindowCopyTitle, 126, TYPED, Window, READ, DISPATCHER, 32, (Out, Len, Val), (ACCESS_DENIED))   \
  X(WindowSetStyle, 127, TYPED, Window, WRITE, DISPATCHER, 32, (Flags, Val), (ACCESS_DENIED))      \
  X(WindowSizeLimitsSet, 128, TYPED, Window, WRITE, DISPATCHER, 32, (F32, F32, F32, F32, Flags),   \
    (ACCESS_DENIED, INVALID))                                                                      \
  X(NetEncrypt, 130, TYPED, Net, NONE, DISPATCHER, 32, (In, Len, In, Len, Out, Len),               \
    (INVALID, TOO_LARGE, NOT_SUPPORTED, NO_MEM))                                                   \
  X(NetDecrypt, 131, TYPED, Net, NONE, DISPATCHER, 32, (In, Len, In, Len, Out, Len),               \
    (INVALID, NOT_SUPPORTED, NO_MEM))                                                              \
  X(NetTransportOpen, 132, TYPED, Net, NONE, DISPATCHER, 32,                                       \
    (Address, Len, TransportOptions, Len), (INVALID, NO_MEM, NOT_SUPPORTED, TOO_LARGE))            \
  X(NetTransportOpenStream, 133, TYPED, NetTransport, WRITE, DISPATCHER, 32, (Flags),              \
    (ACCESS_DENIED, INVALID, NOT_SUPPORTED, CANCELED, NO_MEM, IO_ERR, BAD_HANDLE, TOO_LARGE))      \
  X(NetTransportSetKeepAlive, 134, TYPED, NetTransport, WRITE, DISPATCHER, 32, (Val),              \
    (ACCESS_DENIED, NOT_SUPPORTED))                                                                \
  X(GuiPresentationGet, 135, TYPED, Gui, READ, DISPATCHER, 64, (), (ACCESS_DENIED))                \
  X(GuiPresentationSet, 136, TYPED, Gui, WRITE, DISPATCHER, 64, (Flags), (ACCESS_DENIED))          \
  X(WindowFullScreenGet, 137, TYPED, Window, READ, DISPATCHER, 64, (), (ANY))                      \
  X(WindowFullScreenSet, 138, TYPED, Window, WRITE, DISPATCHER, 32, (Flags), (ACCESS_DENIED))      \
  X(ThreadReadRandom, 139, TYPED, Thread, NONE, DISPATCHER, 32, (Out, Len),                        \
    (TOO_LARGE, NOT_SUPPORTED, INVALID))                                                           \
  X(NetDecryptAsymmetric, 141, TYPED, Net, NONE, DISPATCHER, 32, (In, Len, PemKey, Len, Out, Len), \
    (INVALID))                                                                                     \
  X(NetEncryptAsymmetric, 142, TYPED, Net, NONE, DISPATCHER, 32, (In, Len, PemKey, Len, Out, Len), \
    (INVALID))                                                                                     \
  X(FilePanelGetResult, 143, TYPED, FilePanel, READ, DISPATCHER, 64, (Out, Len), (ACCESS_DENIED))  \
  X(WindowFilePanelCreate, 144, TYPED, Window, NONE, DISPATCHER, 32, (Bool), (NO_MEM))             \
  X(TextureGetHeight, 145, TYPED, Texture, READ, DISPATCHER, 32, (), (ACCESS_DENIED))              \
  X(TextureGetWidth, 146, TYPED, Texture, READ, DISPATCHER, 32, (), (ACCESS_DENIED))               \
  X(HidDeviceSetPlayerIndex, 148, TYPED, Hid, WRITE, DISPATCHER, 32, (DeviceId, Val, Val),         \
    (ACCESS_DENIED, INVALID, AGAIN, NOT_FOUND, NOT_SUPPORTED))                                     \
  X(HidDeviceName, 149, TYPED, Hid, READ, DISPATCHER, 32, (DeviceId, Out, Len, Val),               \
    (ACCESS_DENIED, INVALID, BAD_ADDRESS, NO_MEM, AGAIN, NOT_FOUND, TOO_LARGE))                    \
  X(HidDeviceInfoGet, 150, TYPED, Hid, READ, DISPATCHER, 32, (DeviceId, HidInfo, Len, Val),        \
    (ACCESS_DENIED, INVALID, AGAIN, NOT_FOUND))                                                    \
  X(WindowSetCursor, 151, TYPED, Window, WRITE, DISPATCHER, 32, (Val, Val, Bool),                  \
    (ACCESS_DENIED, NOT_SUPPORTED))                                                                \
  X(WindowSetRenderFlags, 152, TYPED, Window, WRITE, DISPATCHER, 32, (Flags),                      \
    (ACCESS_DENIED, INVALID))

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
