/* The one entry from guest code into the runtime, and the records that cross it. */
#pragma once

#include "zv/base.h"
#include "zv/sysop.h"

ZV_BEGIN_C

/* handle, operation number, six arguments; negative results are ZVSysErr_ codes. */
i64 zv_syscall(u32 handle, u32 op, u64 a2, u64 a3, u64 a4, u64 a5, u64 a6, u64 a7);

enum {
  ZVSysHandle_INVALID = 0,
  ZVSysHandle_SELF_THREAD = 1,
};

/* The tag of every thread's standard-output stream handle. */
enum { ZVSysHandleTag_STDOUT = 0x8000 };

/* The object id of the root file system (type File) that the main thread starts with. */
enum { ZVSysObjectId_ROOT_FILE_SYSTEM = 2 };

/* Rights of a handle, one bit each. */
enum {
  ZVSysRight_NONE = 0,
  ZVSysRight_TRANSFER = 0x001, /* move the handle to another thread */
  ZVSysRight_DUPLICATE = 0x002,
  ZVSysRight_READ = 0x010,
  ZVSysRight_WRITE = 0x020,
  ZVSysRight_EXIT_PROCESS = 0x040,  /* exit the process; also exit the main thread */
  ZVSysRight_MANAGE_THREAD = 0x080, /* exit another thread, read its status, start a child */
  ZVSysRight_NET_CONNECT = 0x100,
  ZVSysRight_OBSERVE = 0x200,
  ZVSysRight_RESERVED = 0x400, /* part of most default masks; no operation tests it */
};

/* The object types: X(name, number). Numbers 5, 11, 13, 17 and 18 name no type. */
#define ZV_SYS_OBJECT_TYPE_LIST(X)                                                                 \
  X(Clock, 1)                                                                                      \
  X(Stream, 2)                                                                                     \
  X(Textplan, 3)                                                                                   \
  X(Thread, 4)                                                                                     \
  X(Window, 6)                                                                                     \
  X(Channel, 7)                                                                                    \
  X(Gui, 8)                                                                                        \
  X(Net, 9)                                                                                        \
  X(NetSession, 10)                                                                                \
  X(File, 12)                                                                                      \
  X(FileList, 14)                                                                                  \
  X(Texture, 15)                                                                                   \
  X(Audio, 16)                                                                                     \
  X(NetTransport, 19)                                                                              \
  X(FilePanel, 20)                                                                                 \
  X(Hid, 21)

#define ZV_SYS_OBJECT_TYPE_ENUM(name, number) ZVSysObjectType_##name = number,
enum { ZVSysObjectType_None = 0, ZV_SYS_OBJECT_TYPE_LIST(ZV_SYS_OBJECT_TYPE_ENUM) };
#undef ZV_SYS_OBJECT_TYPE_ENUM

/* A guest buffer of I/O: {address, length}. */
typedef struct ZVSysIoVec {
  u64 ptr;
  u64 len;
} ZVSysIoVec;
ZV_STATIC_ASSERT(sizeof(ZVSysIoVec) == 16, "ZVSysIoVec layout");

/* One record of the handle list (HandleList). */
typedef struct ZVSysHandleInfo {
  u32 handleId;
  u32 rights;
  u16 tag;
  u16 objectType;
  u32 objectId;
} ZVSysHandleInfo;
ZV_STATIC_ASSERT(sizeof(ZVSysHandleInfo) == 16, "ZVSysHandleInfo layout");
ZV_STATIC_ASSERT(offsetof(ZVSysHandleInfo, objectType) == 10, "ZVSysHandleInfo layout");
ZV_STATIC_ASSERT(offsetof(ZVSysHandleInfo, objectId) == 12, "ZVSysHandleInfo layout");

/* Configuration of a child thread (ThreadStart). */
typedef struct ZVSysThreadConfig {
  u64 entry; /* u64 entry(u64 first, u64 second) */
  u64 first;
  u64 second;
  u8 reserved[12];
  i32 rights;          /* -1: the rights of the handle the call is made on, else a subset of them */
  u64 transferHandles; /* address of u32 handle ids to move into the new thread */
  u32 transferCount;
  u32 pad;
} ZVSysThreadConfig;
ZV_STATIC_ASSERT(offsetof(ZVSysThreadConfig, rights) == 36, "ZVSysThreadConfig layout");
ZV_STATIC_ASSERT(offsetof(ZVSysThreadConfig, transferHandles) == 40, "ZVSysThreadConfig layout");
ZV_STATIC_ASSERT(offsetof(ZVSysThreadConfig, transferCount) == 48, "ZVSysThreadConfig layout");

/* ClockReadInfo: the clock information. */
typedef struct ZVSysClockInfo {
  char timeZoneName[63]; /* the system zone's name, zero-terminated when shorter than 63 bytes */
  u8 timeZoneNameLen;
} ZVSysClockInfo;
ZV_STATIC_ASSERT(sizeof(ZVSysClockInfo) == 64, "ZVSysClockInfo layout");
ZV_STATIC_ASSERT(offsetof(ZVSysClockInfo, timeZoneName) == 0, "ZVSysClockInfo layout");
ZV_STATIC_ASSERT(offsetof(ZVSysClockInfo, timeZoneNameLen) == 63, "ZVSysClockInfo layout");

/* The first routine of every guest thread: learns the thread's handles, then runs entry. */
u64 zv_thread(u64 (*entry)(u64, u64), u64 reserved1, u64 reserved2, u64 first, u64 second);

/* Where the runtime takes over the process from the guest's process entry. */
void ZVSysNativeMain(u64 (*mainThreadEntry)(u64, u64), int (*guestMain)(void), u64 argument,
                     void (*preRunHook)(u64 flags));
/* The guest's exit enters here first, so that the process ends once: returns on the thread that
   ends it, claiming the end if no thread holds it; on any other thread waits for the end. */
void ZVSysProcessEndEnter(void);

#define ZVSysEventSize_MAX 16384

/* Header of every event record. */
typedef struct ZVSysEvent {
  u16 size;
  u16 type;
  u32 source;
} ZVSysEvent;
ZV_STATIC_ASSERT(sizeof(ZVSysEvent) == 8, "ZVSysEvent layout");

enum { ZVSysEventType_SIGNAL = 1 };

/* Event type 1: signals of an observed object. */
typedef struct ZVSysSignalEvent {
  u16 size;
  u16 type;
  u32 source;
  u32 handleId;
  u32 signals;
  u32 pulse;
  u16 objectType;
  u16 zero;
} ZVSysSignalEvent;
ZV_STATIC_ASSERT(sizeof(ZVSysSignalEvent) == 24, "ZVSysSignalEvent layout");
ZV_STATIC_ASSERT(offsetof(ZVSysSignalEvent, handleId) == 8, "ZVSysSignalEvent layout");
ZV_STATIC_ASSERT(offsetof(ZVSysSignalEvent, signals) == 12, "ZVSysSignalEvent layout");
ZV_STATIC_ASSERT(offsetof(ZVSysSignalEvent, pulse) == 16, "ZVSysSignalEvent layout");
ZV_STATIC_ASSERT(offsetof(ZVSysSignalEvent, objectType) == 20, "ZVSysSignalEvent layout");

/* Stream signal bits. */
enum {
  ZVSysStreamSignal_READABLE = 1,
  ZVSysStreamSignal_WRITABLE = 2,
  ZVSysStreamSignal_WRITE_CLOSED = 4, /* the peer is gone */
  ZVSysStreamSignal_READ_CLOSED = 8,  /* no more data will arrive */
  ZVSysStreamSignal_CLOSED = 16,      /* closed at this end */
};

/* Stream read and write flag: synchronous (descriptor streams) or all-or-nothing (pipes). */
enum { ZVSysStreamFlag_SYNC = 1 };

/* StreamStatsRead: a stream's counters. */
typedef struct ZVSysStreamStats {
  u64 now; /* monotonic nanoseconds */
  u64 received;
  u64 read;
} ZVSysStreamStats;
ZV_STATIC_ASSERT(sizeof(ZVSysStreamStats) == 24, "ZVSysStreamStats layout");
ZV_STATIC_ASSERT(offsetof(ZVSysStreamStats, received) == 8, "ZVSysStreamStats layout");
ZV_STATIC_ASSERT(offsetof(ZVSysStreamStats, read) == 16, "ZVSysStreamStats layout");

/* NetTransportOpen: how a network transport connects. Pointers are guest addresses; a text of
   length 0 is absent whatever its pointer. */
typedef struct ZVSysNetTransportOptions {
  u32 timeoutMs; /* QUIC handshake and idle time-out; 0: 5000 */
  u32 flags;     /* ZVSysNetTransportOption_; any other bit is refused */
  u64 alpn;      /* application protocol name, one only */
  u32 alpnLen;
  u32 unused0;
  u64 serverName; /* sent as SNI and checked against the certificate; default: the host */
  u32 serverNameLen;
  u32 unused1;
  u64 rootCerts; /* PEM text, one or more certificates */
  u32 rootCertsLen;
  u32 unused2;
} ZVSysNetTransportOptions;
ZV_STATIC_ASSERT(sizeof(ZVSysNetTransportOptions) == 56, "ZVSysNetTransportOptions layout");
ZV_STATIC_ASSERT(offsetof(ZVSysNetTransportOptions, alpn) == 8, "ZVSysNetTransportOptions layout");
ZV_STATIC_ASSERT(offsetof(ZVSysNetTransportOptions, alpnLen) == 16,
                 "ZVSysNetTransportOptions layout");
ZV_STATIC_ASSERT(offsetof(ZVSysNetTransportOptions, serverName) == 24,
                 "ZVSysNetTransportOptions layout");
ZV_STATIC_ASSERT(offsetof(ZVSysNetTransportOptions, serverNameLen) == 32,
                 "ZVSysNetTransportOptions layout");
ZV_STATIC_ASSERT(offsetof(ZVSysNetTransportOptions, rootCerts) == 40,
                 "ZVSysNetTransportOptions layout");
ZV_STATIC_ASSERT(offsetof(ZVSysNetTransportOptions, rootCertsLen) == 48,
                 "ZVSysNetTransportOptions layout");

/* Transport option flags: TLS on "tcp:", DTLS on "udp:"; "quic:" is always encrypted. */
enum { ZVSysNetTransportOption_SECURE = 1 };

/* Transport signal bits, each kept as state: ready for data, or closed (failed included). */
enum {
  ZVSysNetTransportSignal_READY = 1,
  ZVSysNetTransportSignal_CLOSED = 2,
};

/* NetTransportOpenStream's flags: the directions, and one message per read and write. */
enum {
  ZVSysNetTransportStreamFlag_READ = 1,
  ZVSysNetTransportStreamFlag_WRITE = 2,
  ZVSysNetTransportStreamFlag_DATAGRAM = 4,
};

/* NetSessionOpen's options: which shared access-point connection a session uses. Pointers are
   guest addresses; the record is 28 bytes, its 8-byte fields on 4-byte boundaries. */
#pragma pack(push, 4)
typedef struct ZVSysNetSessionOptions {
  u64 unused;
  u64 namespaceKey; /* selects the connection and its state file */
  u64 address;      /* "host:port", an IPv6 host in brackets (UTF-8) */
  u32 addressLen;   /* 0: the default access point */
} ZVSysNetSessionOptions;
#pragma pack(pop)
ZV_STATIC_ASSERT(sizeof(ZVSysNetSessionOptions) == 28, "ZVSysNetSessionOptions layout");
ZV_STATIC_ASSERT(offsetof(ZVSysNetSessionOptions, namespaceKey) == 8,
                 "ZVSysNetSessionOptions layout");
ZV_STATIC_ASSERT(offsetof(ZVSysNetSessionOptions, address) == 16, "ZVSysNetSessionOptions layout");
ZV_STATIC_ASSERT(offsetof(ZVSysNetSessionOptions, addressLen) == 24,
                 "ZVSysNetSessionOptions layout");

/* Session signal bits, both kept as state and always rewritten together: logged in (streams
   carry data), and the server reachable (connected and logging in or logged in). */
enum {
  ZVSysNetSessionSignal_READY = 1,
  ZVSysNetSessionSignal_REACHABLE = 16,
};

/* FileOpen's flags; bits 8-23 hold the permission bits of a created file. */
enum {
  ZVSysFileOpenFlag_READ = 1,
  ZVSysFileOpenFlag_WRITE = 2,
  ZVSysFileOpenFlag_APPEND = 4,
  ZVSysFileOpenFlag_TRUNCATE = 8,
  ZVSysFileOpenFlag_EXCLUSIVE = 0x40,
  ZVSysFileOpenFlag_CREATE = 0x80,
};
#define ZVSysFileOpenFlag_MODE_SHIFT 8

/* File reads and writes (FileRead, FileWrite) require this flag. */
enum { ZVSysFileFlag_BLOCKING = 1 };

/* Kinds of a directory entry. */
enum {
  ZVSysFileKind_UNKNOWN = 0,
  ZVSysFileKind_DIRECTORY = 1,
  ZVSysFileKind_REGULAR = 2,
  ZVSysFileKind_SYMLINK = 3,
  ZVSysFileKind_SOCKET = 4,
  ZVSysFileKind_OTHER = 100,
};

/* FileListNext: one directory entry beside its name. */
typedef struct ZVSysFileListEntry {
  u64 inode;
  u8 kind;
  u8 zero[7];
} ZVSysFileListEntry;
ZV_STATIC_ASSERT(sizeof(ZVSysFileListEntry) == 16, "ZVSysFileListEntry layout");
ZV_STATIC_ASSERT(offsetof(ZVSysFileListEntry, kind) == 8, "ZVSysFileListEntry layout");

/* ThreadWindowCreate: where and how a new window opens. */
typedef struct ZVSysWindowConfig {
  f32 x;        /* content's left edge, points from the screen's left; x or y < 0 centres */
  f32 y;        /* content's top edge, points down from the screen's top */
  f32 width;    /* content width; 0, negative or NaN: 1024 */
  f32 height;   /* content height; 0, negative or NaN: 768 */
  u64 title;    /* address of UTF-8 bytes */
  u32 titleLen; /* 0: the process name, or "Untitled" */
  u8 unused[36];
} ZVSysWindowConfig;
ZV_STATIC_ASSERT(sizeof(ZVSysWindowConfig) == 64, "ZVSysWindowConfig layout");
ZV_STATIC_ASSERT(offsetof(ZVSysWindowConfig, title) == 16, "ZVSysWindowConfig layout");
ZV_STATIC_ASSERT(offsetof(ZVSysWindowConfig, titleLen) == 24, "ZVSysWindowConfig layout");

/* WindowInfoGet: a window's geometry in points, as the window system last reported it. */
typedef struct ZVSysWindowInfo {
  f32 x; /* the outer frame's left edge, global */
  f32 y; /* the outer frame's top edge, down from the top of the window's screen */
  f32 width;
  f32 height;
  f32 minWidth;
  f32 minHeight;
  f32 maxWidth;
  f32 maxHeight;
  f32 contentX; /* from the frame's left edge */
  f32 contentY; /* from the frame's top edge */
  f32 contentWidth;
  f32 contentHeight;
  f32 scale; /* pixels per point */
  u32 zero;
  u64 style;
  u64 frameTime; /* target presentation time of the next frame, monotonic ns */
} ZVSysWindowInfo;
ZV_STATIC_ASSERT(sizeof(ZVSysWindowInfo) == 72, "ZVSysWindowInfo layout");
ZV_STATIC_ASSERT(offsetof(ZVSysWindowInfo, contentX) == 32, "ZVSysWindowInfo layout");
ZV_STATIC_ASSERT(offsetof(ZVSysWindowInfo, scale) == 48, "ZVSysWindowInfo layout");
ZV_STATIC_ASSERT(offsetof(ZVSysWindowInfo, style) == 56, "ZVSysWindowInfo layout");
ZV_STATIC_ASSERT(offsetof(ZVSysWindowInfo, frameTime) == 64, "ZVSysWindowInfo layout");

/* Window signal bits; resized, moved and frame are pulsed. */
enum {
  ZVSysWindowSignal_RESIZED = 1,
  ZVSysWindowSignal_MOVED = 2,
  ZVSysWindowSignal_FRAME = 4, /* time to draw */
  ZVSysWindowSignal_FOCUSED = 16,
  ZVSysWindowSignal_FULL_SCREEN = 32,
};

/* WindowSetRect's flags. */
enum {
  ZVSysWindowSetRectFlag_OUTER = 1,       /* width and height are the outer frame's */
  ZVSysWindowSetRectFlag_KEEP_SIZE = 2,   /* width and height are ignored */
  ZVSysWindowSetRectFlag_KEEP_ORIGIN = 4, /* x and y are ignored: the top-left edge stays */
  ZVSysWindowSetRectFlag_ANIMATE = 8,
  ZVSysWindowSetRectFlag_CENTER = 16, /* centred in the screen's visible area */
};

/* Window style bits (WindowSetStyle and WindowInfoGet). */
enum {
  ZVSysWindowStyle_TITLED = 1,
  ZVSysWindowStyle_CLOSABLE = 2,
  ZVSysWindowStyle_MINIATURIZABLE = 4,
  ZVSysWindowStyle_RESIZABLE = 8,
  ZVSysWindowStyle_TRANSPARENT_TITLE_BAR = 16, /* implies FULL_SIZE_CONTENT */
  ZVSysWindowStyle_TITLE_HIDDEN = 32,
  ZVSysWindowStyle_FULL_SIZE_CONTENT = 64,
  ZVSysWindowStyle_LIGHT = 128,
  ZVSysWindowStyle_DARK = 256, /* when LIGHT is clear */
};

/* WindowFullScreenGet and WindowFullScreenSet: bit 0 is full screen; the other bits are only
   kept. */
enum { ZVSysWindowFullScreen_ON = 1 };

/* Cursor kinds of WindowSetCursor (the low 16 bits of its argument). */
typedef u16 ZVSysCursor;
enum {
  ZVSysCursor_ARROW = 1, /* 0 too */
  ZVSysCursor_IBEAM = 2,
  ZVSysCursor_IBEAM_VERTICAL = 3,
  ZVSysCursor_POINTING_HAND = 4,
  ZVSysCursor_CLOSED_HAND = 5,
  ZVSysCursor_OPEN_HAND = 6,
  ZVSysCursor_RESIZE_LEFT = 7,
  ZVSysCursor_RESIZE_RIGHT = 8,
  ZVSysCursor_RESIZE_LEFT_RIGHT = 9,
  ZVSysCursor_RESIZE_UP = 10,
  ZVSysCursor_RESIZE_DOWN = 11,
  ZVSysCursor_RESIZE_UP_DOWN = 12,
  ZVSysCursor_CROSSHAIR = 13,
  ZVSysCursor_DISAPPEARING_ITEM = 14,
  ZVSysCursor_OPERATION_NOT_ALLOWED = 15,
  ZVSysCursor_DRAG_LINK = 16,
  ZVSysCursor_DRAG_COPY = 17,
  ZVSysCursor_CONTEXTUAL_MENU = 18,
  ZVSysCursor_UNSUPPORTED = 19, /* NOT_SUPPORTED */
  ZVSysCursor_NONE = 20,        /* and above: the window has no cursor of its own */
};

/* GUI presentation bits (GuiPresentationGet and GuiPresentationSet); FULL_SCREEN is only
   reported. */
typedef u64 ZVSysGuiPresentation;
enum {
  ZVSysGuiPresentation_HIDE_DOCK = 2,
  ZVSysGuiPresentation_AUTO_HIDE_MENU_BAR = 4,
  ZVSysGuiPresentation_HIDE_MENU_BAR = 8,
  ZVSysGuiPresentation_DISABLE_PROCESS_SWITCHING = 16,
  ZVSysGuiPresentation_DISABLE_FORCE_QUIT = 32,
  ZVSysGuiPresentation_DISABLE_SESSION_TERMINATION = 64,
  ZVSysGuiPresentation_DISABLE_CURSOR_LOCATION_ASSISTANCE = 128,
  ZVSysGuiPresentation_FULL_SCREEN = 256,
};

/* The GUI object's signal: pulsed when the presentation changes. */
enum { ZVSysGuiSignal_PRESENTATION_CHANGED = 1 };

/* Input records of a window (the source), queued to the thread that owns it. */
enum {
  ZVSysEventType_POINTER_ENTERED = 2,
  ZVSysEventType_POINTER_EXITED = 3,
  ZVSysEventType_POINTER_DOWN = 4,
  ZVSysEventType_POINTER_UP = 5,
  ZVSysEventType_POINTER_MOVED = 6,
  ZVSysEventType_SCROLL = 8,
  ZVSysEventType_PAN = 9,
  ZVSysEventType_MAGNIFY = 10,
  ZVSysEventType_ROTATE = 11,
  ZVSysEventType_KEY_DOWN = 12,
  ZVSysEventType_KEY_UP = 13,
};

/* Sent to the thread that asked for a file panel when the panel has a result
   (FilePanelGetResult). */
enum { ZVSysEventType_FILE_PANEL = 14 };

typedef struct ZVSysFilePanelEvent {
  u16 size;     /* 16 */
  u16 type;     /* ZVSysEventType_FILE_PANEL */
  u32 source;   /* 0 */
  u32 handleId; /* the file panel's handle in the asking thread's table */
  u32 zero;
} ZVSysFilePanelEvent;
ZV_STATIC_ASSERT(sizeof(ZVSysFilePanelEvent) == 16, "ZVSysFilePanelEvent layout");
ZV_STATIC_ASSERT(offsetof(ZVSysFilePanelEvent, handleId) == 8, "ZVSysFilePanelEvent layout");

/* Modifier bits of input records. */
typedef u16 ZVSysModifiers;
enum {
  ZVSysModifier_SHIFT = 1,
  ZVSysModifier_CONTROL = 2,
  ZVSysModifier_OPTION = 4,
  ZVSysModifier_COMMAND = 8,
  ZVSysModifier_CAPS_LOCK = 16,
  ZVSysModifier_FUNCTION = 32,
};

/* The first 32 bytes of every input record. */
typedef struct ZVSysInputHeader {
  u16 size;
  u16 type;
  u32 source;
  u64 timestamp; /* monotonic ns, on the clock of ZVSysOp_MonotonicTime */
  u8 zero0[8];
  ZVSysModifiers modifiers;
  u8 zero1[6];
} ZVSysInputHeader;
ZV_STATIC_ASSERT(sizeof(ZVSysInputHeader) == 32, "ZVSysInputHeader layout");
ZV_STATIC_ASSERT(offsetof(ZVSysInputHeader, timestamp) == 8, "ZVSysInputHeader layout");
ZV_STATIC_ASSERT(offsetof(ZVSysInputHeader, modifiers) == 24, "ZVSysInputHeader layout");

/* Positions are content points from the top-left corner, y growing downwards. */
enum { ZVSysPointerKind_MOUSE = 1 };
typedef struct ZVSysPointerEvent {
  ZVSysInputHeader header;
  u32 pointerKind;
  u16 pointerId; /* 1 */
  u16 buttons;   /* bit n: button n is down */
  u8 button;     /* of a down or up: 0 left, 1 right, 2 and up the others */
  u8 primary;    /* 1 */
  u8 clickCount; /* of a down or up */
  u8 zero2;
  f32 x, y;
  f32 dx, dy; /* from the previous position; 0 when there is none */
  u8 zero3[4];
} ZVSysPointerEvent;
ZV_STATIC_ASSERT(sizeof(ZVSysPointerEvent) == 64, "ZVSysPointerEvent layout");
ZV_STATIC_ASSERT(offsetof(ZVSysPointerEvent, pointerKind) == 32, "ZVSysPointerEvent layout");
ZV_STATIC_ASSERT(offsetof(ZVSysPointerEvent, buttons) == 38, "ZVSysPointerEvent layout");
ZV_STATIC_ASSERT(offsetof(ZVSysPointerEvent, button) == 40, "ZVSysPointerEvent layout");
ZV_STATIC_ASSERT(offsetof(ZVSysPointerEvent, clickCount) == 42, "ZVSysPointerEvent layout");
ZV_STATIC_ASSERT(offsetof(ZVSysPointerEvent, x) == 44, "ZVSysPointerEvent layout");
ZV_STATIC_ASSERT(offsetof(ZVSysPointerEvent, dy) == 56, "ZVSysPointerEvent layout");

enum { ZVSysScrollDevice_WHEEL = 1, ZVSysScrollDevice_TRACKPAD = 3 };
enum { ZVSysScrollUnit_POINTS = 1, ZVSysScrollUnit_LINES = 4 };
enum {
  ZVSysScrollPhase_NONE = 0,
  ZVSysScrollPhase_BEGAN = 1,
  ZVSysScrollPhase_ENDED = 2,
  ZVSysScrollPhase_MOMENTUM = 3,
};
/* dy grows as the content should move up (the wheel turned towards the user); dx as it should
   move left. */
typedef struct ZVSysScrollEvent {
  ZVSysInputHeader header;
  u8 device;
  u8 phase;
  u16 unit;
  f32 x, y;
  f32 dx, dy;
  u8 zero2[4];
} ZVSysScrollEvent;
ZV_STATIC_ASSERT(sizeof(ZVSysScrollEvent) == 56, "ZVSysScrollEvent layout");
ZV_STATIC_ASSERT(offsetof(ZVSysScrollEvent, unit) == 34, "ZVSysScrollEvent layout");
ZV_STATIC_ASSERT(offsetof(ZVSysScrollEvent, x) == 36, "ZVSysScrollEvent layout");
ZV_STATIC_ASSERT(offsetof(ZVSysScrollEvent, dy) == 48, "ZVSysScrollEvent layout");

/* Pan, magnify and rotate. */
typedef struct ZVSysGestureEvent {
  ZVSysInputHeader header;
  u8 zero2[4];
  f32 x, y;
  f32 dx, dy;   /* pan only */
  f32 scale;    /* magnify: the factor since the previous record; else 1 */
  f32 rotation; /* rotate only: radians, counter-clockwise */
  u8 zero3[4];
} ZVSysGestureEvent;
ZV_STATIC_ASSERT(sizeof(ZVSysGestureEvent) == 64, "ZVSysGestureEvent layout");
ZV_STATIC_ASSERT(offsetof(ZVSysGestureEvent, x) == 36, "ZVSysGestureEvent layout");
ZV_STATIC_ASSERT(offsetof(ZVSysGestureEvent, scale) == 52, "ZVSysGestureEvent layout");
ZV_STATIC_ASSERT(offsetof(ZVSysGestureEvent, rotation) == 56, "ZVSysGestureEvent layout");

/* Key codes name keys by their place on the keyboard. Letters are their upper-case ASCII, digits
   and the punctuation keys their ASCII; the others: */
typedef u16 ZVSysKeyCode;
enum {
  ZVSysKeyCode_RETURN = 0x23CE,
  ZVSysKeyCode_TAB = 0x21E5,
  ZVSysKeyCode_DELETE = 0x232B, /* backspace */
  ZVSysKeyCode_ESCAPE = 0x238B,
  ZVSysKeyCode_HELP = 0x2380,
  ZVSysKeyCode_HOME = 0x21F1,
  ZVSysKeyCode_PAGE_UP = 0x21DE,
  ZVSysKeyCode_FORWARD_DELETE = 0x2326,
  ZVSysKeyCode_END = 0x21F2,
  ZVSysKeyCode_PAGE_DOWN = 0x21DF,
  ZVSysKeyCode_LEFT = 0x2190,
  ZVSysKeyCode_RIGHT = 0x2192,
  ZVSysKeyCode_DOWN = 0x2193,
  ZVSysKeyCode_UP = 0x2191,
  ZVSysKeyCode_COMMAND = 0x2318,
  ZVSysKeyCode_SHIFT = 0x21E7,
  ZVSysKeyCode_CAPS_LOCK = 0x21EA,
  ZVSysKeyCode_OPTION = 0x2325,
  ZVSysKeyCode_CONTROL = 0x2303,
  ZVSysKeyCode_RIGHT_SHIFT = 0xE300,
  ZVSysKeyCode_RIGHT_CONTROL = 0xE301,
  ZVSysKeyCode_RIGHT_OPTION = 0xE302,
  ZVSysKeyCode_RIGHT_COMMAND = 0xE303,
  ZVSysKeyCode_F1 = 0xE100,       /* F1 + n - 1 is Fn, up to F20 */
  ZVSysKeyCode_KEYPAD_0 = 0xE200, /* KEYPAD_0 + n is keypad digit n */
  ZVSysKeyCode_KEYPAD_DECIMAL = 0xE20A,
  ZVSysKeyCode_KEYPAD_DIVIDE = 0xE20B,
  ZVSysKeyCode_KEYPAD_MULTIPLY = 0xE20C,
  ZVSysKeyCode_KEYPAD_MINUS = 0xE20D,
  ZVSysKeyCode_KEYPAD_PLUS = 0xE20E,
  ZVSysKeyCode_KEYPAD_ENTER = 0xE20F,
  ZVSysKeyCode_KEYPAD_EQUALS = 0xE210,
  ZVSysKeyCode_KEYPAD_CLEAR = 0xE211,
  ZVSysKeyCode_VOLUME_UP = 0xE320,
  ZVSysKeyCode_VOLUME_DOWN = 0xE321,
  ZVSysKeyCode_MUTE = 0xE322,
};

typedef struct ZVSysKeyEvent {
  ZVSysInputHeader header;
  ZVSysKeyCode keyCode; /* 0 when the key has none */
  u16 nativeKeyCode;    /* the window system's own code of the key */
  u32 text[8];          /* a key down's text: its first 8 code points */
  u8 textLength;        /* code points in text; 0 for every key up */
  u8 zero2;
  u16 autoRepeat; /* 1 for a down the system repeats */
} ZVSysKeyEvent;
ZV_STATIC_ASSERT(sizeof(ZVSysKeyEvent) == 72, "ZVSysKeyEvent layout");
ZV_STATIC_ASSERT(offsetof(ZVSysKeyEvent, nativeKeyCode) == 34, "ZVSysKeyEvent layout");
ZV_STATIC_ASSERT(offsetof(ZVSysKeyEvent, text) == 36, "ZVSysKeyEvent layout");
ZV_STATIC_ASSERT(offsetof(ZVSysKeyEvent, textLength) == 68, "ZVSysKeyEvent layout");
ZV_STATIC_ASSERT(offsetof(ZVSysKeyEvent, autoRepeat) == 70, "ZVSysKeyEvent layout");

/* Game controllers: always sent to the main guest thread. Buttons 0-12 are A, B, X, Y, left and
   right shoulder, left and right trigger, left and right stick, menu, options, home; axes 0-7 are
   left stick x and y, right stick x and y, d-pad x and y, left and right trigger. Axis values run
   from -1 to 1 with up and right positive; triggers from 0 to 1. */
enum {
  ZVSysEventType_GAMEPAD_CONNECTED = 15,
  ZVSysEventType_GAMEPAD_DISCONNECTED = 16,
  ZVSysEventType_GAMEPAD_BUTTON_DOWN = 17,
  ZVSysEventType_GAMEPAD_BUTTON_UP = 18,
  ZVSysEventType_GAMEPAD_AXIS = 19,
};

typedef struct ZVSysGamepadEvent {
  u16 size; /* 48 */
  u16 type;
  u32 source;    /* 0 */
  u64 timestamp; /* monotonic ns, on the clock of ZVSysOp_MonotonicTime */
  u32 zero0;
  u32 deviceId; /* the controller's id: never 0, the same across reconnections and restarts */
  u64 zero1;
  u16 control; /* the button of a down or up, the axis of an axis record, else 0 */
  u16 zero2;
  f32 value; /* a button's value (1 down, 0 up, a trigger's travel) or the axis value */
  f32 x, y;  /* the pair of a stick or d-pad the axis belongs to; 0 for the others */
} ZVSysGamepadEvent;
ZV_STATIC_ASSERT(sizeof(ZVSysGamepadEvent) == 48, "ZVSysGamepadEvent layout");
ZV_STATIC_ASSERT(offsetof(ZVSysGamepadEvent, timestamp) == 8, "ZVSysGamepadEvent layout");
ZV_STATIC_ASSERT(offsetof(ZVSysGamepadEvent, deviceId) == 20, "ZVSysGamepadEvent layout");
ZV_STATIC_ASSERT(offsetof(ZVSysGamepadEvent, control) == 32, "ZVSysGamepadEvent layout");
ZV_STATIC_ASSERT(offsetof(ZVSysGamepadEvent, value) == 36, "ZVSysGamepadEvent layout");
ZV_STATIC_ASSERT(offsetof(ZVSysGamepadEvent, y) == 44, "ZVSysGamepadEvent layout");

/* HidDeviceInfoGet: what a controller reports. */
enum { ZVSysHidDeviceKind_GAMEPAD = 1 };
enum {
  ZVSysHidDeviceFlag_MAPPED = 1,  /* a known controller layout drives it */
  ZVSysHidDeviceFlag_HAPTICS = 2, /* hapticsLocalityMask is valid */
};
enum {
  ZVSysHapticsLocality_DEFAULT = 1,
  ZVSysHapticsLocality_ALL = 2,
  ZVSysHapticsLocality_HANDLES = 4,
  ZVSysHapticsLocality_LEFT_HANDLE = 8,
  ZVSysHapticsLocality_RIGHT_HANDLE = 16,
  ZVSysHapticsLocality_TRIGGERS = 32,
  ZVSysHapticsLocality_LEFT_TRIGGER = 64,
  ZVSysHapticsLocality_RIGHT_TRIGGER = 128,
};
typedef struct ZVSysHidDeviceInfo {
  u16 kind; /* ZVSysHidDeviceKind_GAMEPAD */
  u16 zero;
  u32 flags;
  u32 axisMask;   /* bit a: the device reports axis a */
  u32 buttonMask; /* bit b: the device reports button b */
  u32 hapticsLocalityMask;
} ZVSysHidDeviceInfo;
ZV_STATIC_ASSERT(sizeof(ZVSysHidDeviceInfo) == 20, "ZVSysHidDeviceInfo layout");
ZV_STATIC_ASSERT(offsetof(ZVSysHidDeviceInfo, flags) == 4, "ZVSysHidDeviceInfo layout");
ZV_STATIC_ASSERT(offsetof(ZVSysHidDeviceInfo, hapticsLocalityMask) == 16,
                 "ZVSysHidDeviceInfo layout");

/* WindowSetRenderFlags: bit 0 presents immediately instead of through a mailbox. */
enum { ZVSysWindowRenderFlag_IMMEDIATE = 1 };

/* A colour with 16 bits per channel, not premultiplied: alpha in bits 48-63, red 32-47, green
   16-31, blue 0-15; each channel / 65535 is its value in 0..1. */
typedef u64 ZVArgb16;

static inline u16 ZVArgb16Red(ZVArgb16 c) {
  return (u16)(c >> 32);
}
static inline u16 ZVArgb16Green(ZVArgb16 c) {
  return (u16)(c >> 16);
}
static inline u16 ZVArgb16Blue(ZVArgb16 c) {
  return (u16)c;
}

/* WindowRendererPackageWrite: what a window draws next. The arrays are read during the call only;
   each names its element size, which must be that of its record. */
typedef struct ZVSysRendererPackage {
  ZVArgb16 bgColor; /* the clear colour; its alpha is ignored */
  u64 shapes;       /* address of ZVSysRenderNode records */
  u32 shapesCount;
  u32 shapesElemSize; /* 112 */
  u64 texts;          /* address of ZVSysRenderTextItem records */
  u32 textsCount;
  u32 textsElemSize; /* 40 */
  u64 commands;      /* address of ZVSysRenderCommand records, run in order */
  u32 commandsCount;
  u32 commandsElemSize; /* 8 */
  u64 clips;            /* address of ZVSysRenderClip records */
  u32 clipsCount;
  u32 clipsElemSize; /* 16 */
} ZVSysRendererPackage;
ZV_STATIC_ASSERT(sizeof(ZVSysRendererPackage) == 72, "ZVSysRendererPackage layout");
ZV_STATIC_ASSERT(offsetof(ZVSysRendererPackage, shapes) == 8, "ZVSysRendererPackage layout");
ZV_STATIC_ASSERT(offsetof(ZVSysRendererPackage, shapesElemSize) == 20,
                 "ZVSysRendererPackage layout");
ZV_STATIC_ASSERT(offsetof(ZVSysRendererPackage, texts) == 24, "ZVSysRendererPackage layout");
ZV_STATIC_ASSERT(offsetof(ZVSysRendererPackage, textsElemSize) == 36,
                 "ZVSysRendererPackage layout");
ZV_STATIC_ASSERT(offsetof(ZVSysRendererPackage, commands) == 40, "ZVSysRendererPackage layout");
ZV_STATIC_ASSERT(offsetof(ZVSysRendererPackage, commandsElemSize) == 52,
                 "ZVSysRendererPackage layout");
ZV_STATIC_ASSERT(offsetof(ZVSysRendererPackage, clips) == 56, "ZVSysRendererPackage layout");
ZV_STATIC_ASSERT(offsetof(ZVSysRendererPackage, clipsCount) == 64, "ZVSysRendererPackage layout");
ZV_STATIC_ASSERT(offsetof(ZVSysRendererPackage, clipsElemSize) == 68,
                 "ZVSysRendererPackage layout");

/* One shape, in surface pixels (origin top-left, y down). The renderer uploads these bytes as
   they are, so the field names are the shader's. */
typedef struct ZVSysRenderNode {
  f32 bounds[4];                /* x0, y0, x1, y1 */
  u64 radii;                    /* u16 corner radii from bit 0 up: top-left, top-right,
                                   bottom-right, bottom-left */
  ZVArgb16 fill_argb;           /* used when all four fill_argb_colors are 0 */
  ZVArgb16 fill_argb_colors[4]; /* top-left, top-right, bottom-left, bottom-right */
  ZVArgb16 stroke_argb;
  f32 stroke_width; /* 0 or less: no stroke */
  u32 flags;        /* bits 0-1, the stroke: 0 centred on the edge, 1 inside,
                       2 outside */
  f32 blur_px;      /* edge blur radius */
  f32 opacity;      /* multiplies the final alpha */
  f32 uv_min[2];    /* texture coordinate at the drawn quad's top-left */
  f32 uv_max[2];    /* and at its bottom-right */
  u8 pad[8];
} ZVSysRenderNode;
ZV_STATIC_ASSERT(sizeof(ZVSysRenderNode) == 112, "ZVSysRenderNode layout");
ZV_STATIC_ASSERT(offsetof(ZVSysRenderNode, radii) == 16, "ZVSysRenderNode layout");
ZV_STATIC_ASSERT(offsetof(ZVSysRenderNode, fill_argb) == 24, "ZVSysRenderNode layout");
ZV_STATIC_ASSERT(offsetof(ZVSysRenderNode, fill_argb_colors) == 32, "ZVSysRenderNode layout");
ZV_STATIC_ASSERT(offsetof(ZVSysRenderNode, stroke_argb) == 64, "ZVSysRenderNode layout");
ZV_STATIC_ASSERT(offsetof(ZVSysRenderNode, stroke_width) == 72, "ZVSysRenderNode layout");
ZV_STATIC_ASSERT(offsetof(ZVSysRenderNode, flags) == 76, "ZVSysRenderNode layout");
ZV_STATIC_ASSERT(offsetof(ZVSysRenderNode, blur_px) == 80, "ZVSysRenderNode layout");
ZV_STATIC_ASSERT(offsetof(ZVSysRenderNode, opacity) == 84, "ZVSysRenderNode layout");
ZV_STATIC_ASSERT(offsetof(ZVSysRenderNode, uv_min) == 88, "ZVSysRenderNode layout");
ZV_STATIC_ASSERT(offsetof(ZVSysRenderNode, uv_max) == 96, "ZVSysRenderNode layout");
ZV_STATIC_ASSERT(offsetof(ZVSysRenderNode, pad) == 104, "ZVSysRenderNode layout");

/* One text plan placed in the surface. */
typedef struct ZVSysRenderTextItem {
  f32 x0, y0;   /* where the plan's origin is drawn, each truncated toward zero */
  f32 x1, y1;   /* carried, not used */
  u32 textplan; /* a handle of the writing thread to a text plan */
  u32 pad0;
  ZVArgb16 color;
  u32 flags; /* bit 0: the whole plan in this colour instead of its own */
  u32 pad1;
} ZVSysRenderTextItem;
ZV_STATIC_ASSERT(sizeof(ZVSysRenderTextItem) == 40, "ZVSysRenderTextItem layout");
ZV_STATIC_ASSERT(offsetof(ZVSysRenderTextItem, textplan) == 16, "ZVSysRenderTextItem layout");
ZV_STATIC_ASSERT(offsetof(ZVSysRenderTextItem, color) == 24, "ZVSysRenderTextItem layout");
ZV_STATIC_ASSERT(offsetof(ZVSysRenderTextItem, flags) == 32, "ZVSysRenderTextItem layout");

/* Render command kinds; other kinds are kept and skipped when drawn. */
enum {
  ZVSysRenderCommand_DRAW_SHAPES = 0, /* value: how many of the next shapes */
  ZVSysRenderCommand_DRAW_TEXTS = 1,  /* value: how many of the next text items */
  ZVSysRenderCommand_PUSH_CLIP = 2,   /* the next clip rectangle */
  ZVSysRenderCommand_POP_CLIP = 3,
  ZVSysRenderCommand_BIND_TEXTURE = 4, /* value: a texture handle, 0 the built-in white one */
};

typedef struct ZVSysRenderCommand {
  u32 kind; /* ZVSysRenderCommand_ */
  u32 value;
} ZVSysRenderCommand;
ZV_STATIC_ASSERT(sizeof(ZVSysRenderCommand) == 8, "ZVSysRenderCommand layout");
ZV_STATIC_ASSERT(offsetof(ZVSysRenderCommand, value) == 4, "ZVSysRenderCommand layout");

/* A clip rectangle in surface pixels. */
typedef struct ZVSysRenderClip {
  f32 x0, y0, x1, y1;
} ZVSysRenderClip;
ZV_STATIC_ASSERT(sizeof(ZVSysRenderClip) == 16, "ZVSysRenderClip layout");
ZV_STATIC_ASSERT(offsetof(ZVSysRenderClip, x1) == 8, "ZVSysRenderClip layout");

ZV_END_C
