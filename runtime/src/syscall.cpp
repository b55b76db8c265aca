// zv_syscall: the one entry from guest code into the runtime.
#include "syscall_table.h"

#include "event_poll.h"
#include "guest_value.h"
#include "handle.h"
#include "objects/channel.h"
#include "objects/clock.h"
#include "objects/file.h"
#include "objects/file_list.h"
#include "objects/object.h"
#include "objects/stream.h"
#include "rt_panic.h"
#include "thread.h"
#include "thread_message.h"
#include "zv/err.h"

namespace {

constexpr u16 T_Clock = SysObjectType_SysClock, T_Stream = SysObjectType_SysStream,
              T_Textplan = SysObjectType_SysTextplan, T_Thread = SysObjectType_SysThread,
              T_Window = SysObjectType_SysWindow, T_Channel = SysObjectType_SysChannel,
              T_Gui = SysObjectType_SysGui, T_Net = SysObjectType_SysNet,
              T_NetSession = SysObjectType_SysNetSession, T_File = SysObjectType_SysFile,
              T_FileList = SysObjectType_SysFileList, T_Texture = SysObjectType_SysTexture,
              T_Audio = SysObjectType_SysAudio, T_NetTransport = SysObjectType_SysNetTransport,
              T_FilePanel = SysObjectType_SysFilePanel, T_Hid = SysObjectType_SysHid;
constexpr u32 R_READ = ZVSysRight_READ, R_WRITE = ZVSysRight_WRITE,
              R_EXIT = ZVSysRight_EXIT_PROCESS, R_MANAGE = ZVSysRight_MANAGE_THREAD,
              R_NET = ZVSysRight_NET_CONNECT, R_OBSERVE = ZVSysRight_OBSERVE,
              R_DUP = ZVSysRight_DUPLICATE;

// Handlers as table entries; the arguments are repacked where the handler wants a GuestValue.
i64 OpObserve(SysThread* th, SysHandle* h, const SysCallArgs& a) {
  return SysObjectObserve(th, h, (u32)a.a2, (u32)a.a3);
}
i64 OpEventPoll(SysThread* th, SysHandle*, const SysCallArgs& a) {
  return SysEventPoll(th, a.a2, a.a3, a.a4);
}
i64 OpHandleClose(SysThread* th, SysHandle* h, const SysCallArgs&) { return SysHandleClose(th, h); }
i64 OpHandleDuplicate(SysThread* th, SysHandle* h, const SysCallArgs& a) {
  return SysHandleDuplicate(th, h, (u32)a.a2, (u16)a.a3);
}
i64 OpHandleList(SysThread* th, SysHandle*, const SysCallArgs& a) {
  return SysHandleList(th, a.a2, GuestValueMake(a.a2, a.a3, a.a4).countAndSize, (u32)a.a5, a.a6);
}
i64 OpThreadExit(SysThread* th, SysHandle* h, const SysCallArgs& a) {
  return SysThreadExit(th, h, (i32)a.a2);
}
i64 OpThreadExitProcess(SysThread* th, SysHandle* h, const SysCallArgs& a) {
  return SysThreadExitProcess(th, h, (i32)a.a2);
}
i64 OpThreadLogWrite(SysThread* th, SysHandle* h, const SysCallArgs& a) {
  return SysThreadLogWrite(th, h, GuestValueMake(a.a2, a.a3, 16), a.a4);
}
i64 OpThreadStart(SysThread* th, SysHandle* h, const SysCallArgs& a) {
  return SysThreadStart(th, h, a.a2, GuestPtr<const ZVSysThreadConfig>(a.a3));
}
i64 OpThreadNetConnect(SysThread* th, SysHandle* h, const SysCallArgs& a) {
  return SysThreadNetConnect(th, h, (u32)a.a2, (u16)a.a3);
}
i64 OpThreadExitStatus(SysThread* th, SysHandle* h, const SysCallArgs&) {
  return SysThreadExitStatus(th, h);
}
i64 OpThreadReadRandom(SysThread* th, SysHandle* h, const SysCallArgs& a) {
  return SysThreadReadRandom(th, h, GuestValueMake(a.a2, a.a3, 1));
}
i64 OpClockRead(SysThread* th, SysHandle* h, const SysCallArgs&) { return SysClockRead(th, h); }
i64 OpClockReadInfo(SysThread* th, SysHandle* h, const SysCallArgs& a) {
  return SysClockReadInfo(th, h, GuestValueMake(a.a2, a.a3, 1));
}
// Channel reads and writes treat a count above I32_MAX as I32_MAX.
u64 ClampCount(u64 count) { return count > (u64)I32_MAX ? (u64)I32_MAX : count; }
i64 OpChannelCreate(SysThread* th, SysHandle*, const SysCallArgs& a) {
  return SysChannelCreate(th, (u32)a.a2, (u32)a.a3, (u32)a.a4, GuestPtr<u32>(a.a5), (u32)a.a6);
}
i64 OpChannelRead(SysThread* th, SysHandle* h, const SysCallArgs& a) {
  return SysChannelRead(th, h, GuestValueMake(a.a2, ClampCount(a.a4), a.a3));
}
i64 OpChannelWrite(SysThread* th, SysHandle* h, const SysCallArgs& a) {
  return SysChannelWrite(th, h, GuestValueMake(a.a2, ClampCount(a.a4), a.a3));
}
i64 OpChannelDisableWrite(SysThread* th, SysHandle* h, const SysCallArgs&) {
  return SysChannelDisableWrite(th, h);
}
i64 OpThreadWrite(SysThread* th, SysHandle* h, const SysCallArgs& a) {
  return SysThreadWrite(th, h, a.a2, a.a3, a.a4, a.a5);
}
i64 OpThreadRead(SysThread* th, SysHandle*, const SysCallArgs& a) {
  return SysThreadRead(th, a.a2, a.a3, a.a4, a.a5);
}

// Counts are cut to what the packed count holds, never wrapped: a vector count above I32_MAX is
// treated as I32_MAX.
GuestValue IoVecs(u64 ptr, u64 count) {
  return GuestValueMake(ptr, count > (u64)I32_MAX ? (u64)I32_MAX : count, sizeof(ZVSysIoVec));
}
GuestValue Bytes(u64 ptr, u64 length) {
  return GuestValueMake(ptr, length > U32_MAX ? U32_MAX : length, 1);
}
i64 OpStreamWrite(SysThread* th, SysHandle* h, const SysCallArgs& a) {
  return SysStreamWritePlatform(th, h, IoVecs(a.a2, a.a3), (u8)a.a4);
}
i64 OpStreamRead(SysThread* th, SysHandle* h, const SysCallArgs& a) {
  return SysStreamReadPlatform(th, h, IoVecs(a.a2, a.a3), (u8)a.a4);
}
i64 OpPipePairOpen(SysThread* th, SysHandle*, const SysCallArgs& a) {
  return SysStreamOpenPipePair(th, a.a2, (u32)a.a3, a.a4);
}
i64 OpStreamStats(SysThread* th, SysHandle* h, const SysCallArgs& a) {
  return SysStreamStatsRead(th, h, Bytes(a.a2, a.a3), a.a4);
}
i64 OpFileListOpen(SysThread* th, SysHandle* h, const SysCallArgs& a) {
  return SysFileListOpen(th, h, Bytes(a.a2, a.a3));
}
i64 OpFileListNext(SysThread* th, SysHandle* h, const SysCallArgs& a) {
  return SysFileListNext(th, h, Bytes(a.a2, a.a3), Bytes(a.a4, a.a5));
}
i64 OpFileOpen(SysThread* th, SysHandle* h, const SysCallArgs& a) {
  return SysFileOpen(th, h, Bytes(a.a2, a.a3), (u32)a.a4);
}
i64 OpFileRead(SysThread* th, SysHandle* h, const SysCallArgs& a) {
  return SysFileRead(th, h, IoVecs(a.a2, a.a3), a.a4);
}
i64 OpFileWrite(SysThread* th, SysHandle* h, const SysCallArgs& a) {
  return SysFileWrite(th, h, IoVecs(a.a2, a.a3), a.a4);
}

struct TableBuilder {
  SysCallEntry entries[kSysCallCount] = {};
  constexpr void Op(u32 op, SysCallKind kind, u16 type, u32 right, SysCallFn fn) {
    entries[op] = SysCallEntry{kind, type, right, fn};
  }
};

// Operations whose handler belongs to a subsystem not built yet have a null handler: after the
// dispatcher's checks (and the operation's right) they answer NOT_SUPPORTED.
constexpr TableBuilder BuildTable() {
  TableBuilder t;
  const SysCallKind NO = SysCallKind_NO_HANDLE, ANY = SysCallKind_ANY, TY = SysCallKind_TYPED;
  t.Op(25, TY, T_Clock, R_READ, OpClockRead);
  t.Op(28, TY, T_Stream, R_WRITE, OpStreamWrite);
  t.Op(30, TY, T_Thread, 0, OpThreadExit);
  t.Op(31, TY, T_Thread, R_EXIT, OpThreadExitProcess);
  t.Op(32, TY, T_Thread, 0, OpThreadLogWrite);
  t.Op(33, TY, T_Thread, R_MANAGE, OpThreadStart);
  t.Op(36, TY, T_Window, 0, nullptr);
  t.Op(38, TY, T_Textplan, R_READ, nullptr);
  t.Op(40, TY, T_Textplan, R_WRITE, nullptr);
  t.Op(41, TY, T_Thread, R_WRITE, nullptr);
  t.Op(42, TY, T_Thread, R_NET, OpThreadNetConnect);
  t.Op(46, TY, T_Stream, R_READ, OpStreamRead);
  t.Op(47, TY, T_Thread, R_MANAGE, OpThreadExitStatus);
  t.Op(55, ANY, 0, 0, nullptr);
  t.Op(56, NO, 0, 0, nullptr);
  t.Op(57, ANY, 0, R_OBSERVE, OpObserve);
  t.Op(58, NO, 0, 0, OpEventPoll);
  t.Op(60, TY, T_Clock, R_READ, OpClockReadInfo);
  t.Op(63, TY, T_Window, R_WRITE, nullptr);
  t.Op(64, TY, T_Window, R_READ, nullptr);
  t.Op(65, NO, 0, 0, OpChannelCreate);
  t.Op(66, TY, T_Channel, R_READ, OpChannelRead);
  t.Op(67, TY, T_Channel, R_WRITE, OpChannelWrite);
  t.Op(68, TY, T_Channel, R_WRITE, OpChannelDisableWrite);
  t.Op(70, ANY, 0, 0, OpHandleClose);
  t.Op(71, ANY, 0, R_DUP, OpHandleDuplicate);
  t.Op(75, TY, T_Thread, R_WRITE, OpThreadWrite);
  t.Op(76, NO, 0, 0, OpThreadRead);
  t.Op(77, NO, 0, 0, OpHandleList);
  t.Op(78, TY, T_Window, R_WRITE, nullptr);
  t.Op(79, TY, T_Thread, 0, nullptr);
  t.Op(80, TY, T_Window, R_WRITE, nullptr);
  for (u32 op : {81u, 82u, 83u, 84u, 85u, 88u}) t.Op(op, TY, T_Textplan, R_READ, nullptr);
  t.Op(87, TY, T_Window, R_WRITE, nullptr);
  t.Op(90, TY, T_Net, 0, nullptr);
  t.Op(91, TY, T_NetSession, R_WRITE, nullptr);
  t.Op(92, NO, 0, 0, OpPipePairOpen);
  t.Op(93, TY, T_NetSession, R_READ, nullptr);
  t.Op(94, TY, T_Stream, 0, OpStreamStats);
  t.Op(98, TY, T_File, R_READ, OpFileListOpen);
  t.Op(102, TY, T_FileList, R_READ, OpFileListNext);
  t.Op(103, TY, T_File, 0, OpFileOpen);
  t.Op(104, TY, T_File, R_READ, OpFileRead);
  t.Op(105, TY, T_File, R_WRITE, OpFileWrite);
  t.Op(106, TY, T_Texture, R_WRITE, nullptr);
  t.Op(107, TY, T_Window, R_READ, nullptr);
  t.Op(108, TY, T_Window, R_WRITE, nullptr);
  t.Op(109, TY, T_Window, 0, nullptr);
  t.Op(110, TY, T_Window, 0, nullptr);
  for (u32 op = 117; op <= 122; op++) t.Op(op, TY, T_Audio, R_WRITE, nullptr);
  t.Op(126, TY, T_Window, R_READ, nullptr);
  t.Op(127, TY, T_Window, R_WRITE, nullptr);
  t.Op(128, TY, T_Window, R_WRITE, nullptr);
  for (u32 op : {130u, 131u, 132u, 141u, 142u}) t.Op(op, TY, T_Net, 0, nullptr);
  t.Op(133, TY, T_NetTransport, R_WRITE, nullptr);
  t.Op(134, TY, T_NetTransport, R_WRITE, nullptr);
  t.Op(135, TY, T_Gui, R_READ, nullptr);
  t.Op(136, TY, T_Gui, R_WRITE, nullptr);
  t.Op(137, TY, T_Window, R_READ, nullptr);
  t.Op(138, TY, T_Window, R_WRITE, nullptr);
  t.Op(139, TY, T_Thread, 0, OpThreadReadRandom);
  t.Op(143, TY, T_FilePanel, R_READ, nullptr);
  t.Op(144, TY, T_Window, 0, nullptr);
  t.Op(145, TY, T_Texture, R_READ, nullptr);
  t.Op(146, TY, T_Texture, R_READ, nullptr);
  for (u32 op = 148; op <= 150; op++) t.Op(op, TY, T_Hid, op == 148 ? R_WRITE : R_READ, nullptr);
  t.Op(151, TY, T_Window, R_WRITE, nullptr);
  t.Op(152, TY, T_Window, R_WRITE, nullptr);
  return t;
}

constexpr TableBuilder kTable = BuildTable();

// The dispatcher's own checks, after the handle is resolved.
i64 DispatcherChecks(u32 op, SysHandle* h, const SysCallArgs& a) {
  switch (op) {
  case 28: return (h->rights & ZVSysRight_WRITE) ? 0 : ZVSysErr_ACCESS_DENIED;
  case 41:
    if (!(h->rights & ZVSysRight_WRITE)) return ZVSysErr_ACCESS_DENIED;
    return a.a2 == 0 ? ZVSysErr_INVALID : 0;
  case 46: return (h->rights & ZVSysRight_READ) ? 0 : ZVSysErr_ACCESS_DENIED;
  case 36: return (a.a2 == 0 && (u32)a.a3 != 0) ? ZVSysErr_NO_MEM : 0;
  default: return 0;
  }
}

i64 UserSignals(SysHandle* h, const SysCallArgs& a) {
  constexpr u64 kUserBits = 0xFF000000;
  if ((a.a2 | a.a3 | a.a4) & ~kUserBits) return ZVSysErr_INVALID;
  SysObjectUpdateState(h->object, (u32)a.a2, (u32)a.a3, (u32)a.a4);
  return 0;
}

} // namespace

const SysCallEntry* SysCallTable(void) { return kTable.entries; }

extern "C" i64 zv_syscall(u32 handle, u32 op, u64 a2, u64 a3, u64 a4, u64 a5, u64 a6, u64 a7) {
  if (op == 59) {
    SysThreadPrepareMain(a2);
    return 0;
  }
  ZVExpectNotNull(SysThreadCurrent());
  SysThread* th = SysThreadCurrent();
  if (op >= kSysCallCount || kTable.entries[op].kind == SysCallKind_NONE) return ZVSysErr_NOT_SUPPORTED;
  const SysCallEntry& entry = kTable.entries[op];
  SysCallArgs args = {a2, a3, a4, a5, a6, a7};
  SysHandle* h = nullptr;
  if (entry.kind != SysCallKind_NO_HANDLE) {
    h = SysThreadHandleGet(th, handle);
    if (entry.kind == SysCallKind_TYPED && h->object->type != entry.type)
      RT_PANIC("unsupported operation 0x%x on %s", op, ZVSysObjectTypeStr(h->object->type));
  }
  if (i64 r = DispatcherChecks(op, h, args)) return r;
  switch (op) {
  case 55: return UserSignals(h, args);
  case 56: return (i64)SysClockMonotonic();
  case 79: return ZVSysErr_NOT_SUPPORTED;
  default: break;
  }
  if (!entry.fn) {
    if (entry.right && !(h->rights & entry.right)) return ZVSysErr_ACCESS_DENIED;
    return ZVSysErr_NOT_SUPPORTED;
  }
  return entry.fn(th, h, args);
}
