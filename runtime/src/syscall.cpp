// zv_syscall: the one entry from guest code into the runtime. It finds the calling thread,
// resolves and type-checks the handle and checks its right as the operation's row says, and calls
// the row's handler with the arguments repacked where the handler wants a GuestValue.
#include "syscall_table.h"

#include "event_poll.h"
#include "guest_value.h"
#include "handle.h"
#include "objects/audio.h"
#include "objects/channel.h"
#include "objects/clock.h"
#include "objects/file.h"
#include "objects/file_list.h"
#include "objects/file_panel.h"
#include "objects/gui.h"
#include "objects/hid.h"
#include "objects/net.h"
#include "objects/net_session.h"
#include "objects/net_transport.h"
#include "objects/object.h"
#include "objects/stream.h"
#include "objects/textplan.h"
#include "objects/texture.h"
#include "objects/window.h"
#include "rt_panic.h"
#include "thread.h"
#include "thread_connect.h"
#include "thread_message.h"
#include "zv/err.h"

#include <string.h>

namespace zv {

namespace {

// A guest buffer packed for its handler. A count or element size too large for its 32 bits is cut
// to U32_MAX, never wrapped, so that the handler's checks still see it as too large.
u64 Saturate32(u64 n) {
  // A count past 32 bits is cut, not wrapped. For example, 0x1_0000_0005 becomes 0xFFFFFFFF, where
  // truncation would have made it 5, a length the handler would accept.
  return n > U32_MAX ? U32_MAX : n;
}
// The pointer goes through unchanged. The count and the element size are each saturated on their
// own before GuestValueMake combines the three.
GuestValue Pack(u64 ptr, u64 count, u64 elemSize) {
  return GuestValueMake(ptr, Saturate32(count), Saturate32(elemSize));
}
// Vector and entry counts above I32_MAX are treated as I32_MAX.
u64 ClampCount(u64 count) {
  // For example, a guest count of 0x80000000 becomes 0x7FFFFFFF. Callers apply this before Pack,
  // so these counts never reach the U32_MAX saturation.
  return count > (u64)I32_MAX ? (u64)I32_MAX : count;
}
GuestValue IoVecs(u64 ptr, u64 count) {
  // The element size is sizeof(ZVSysIoVec). The count is first held to I32_MAX, so Pack's
  // saturation of it never changes anything.
  return Pack(ptr, ClampCount(count), sizeof(ZVSysIoVec));
}
GuestValue Bytes(u64 ptr, u64 length) {
  // With an element size of 1, the count is the byte length; a length above U32_MAX arrives as
  // U32_MAX.
  return Pack(ptr, length, 1);
}
// Floating-point arguments travel as f32 bit patterns in the low 32 bits.
f32 F32(u64 a) {
  // Only the low 32 bits are used, and the upper 32 are ignored. memcpy copies the bit pattern
  // rather than converting the integer's value, so 0x3F800000 gives 1.0f, not 1065353216.0f.
  u32 bits = (u32)a;
  f32 value;
  memcpy(&value, &bits, sizeof value);
  return value;
}

// The handlers, one per operation, in the order of the list, each named Op and the operation's
// name. The dispatcher has checked the handle's type and the row's right before they run; the null
// arguments of WindowTextplanCreate and ThreadWindowCreate are checked first in theirs.
i64 OpClockRead(SysThread* th, SysHandle* h, const SysCallArgs&) {
  return SysClockRead(th, h);
}
i64 OpStreamWrite(SysThread* th, SysHandle* h, const SysCallArgs& a) {
  // Only the low 8 bits of a4 reach the stream call, so 0x101 arrives as 1.
  return SysStreamWritePlatform(th, h, IoVecs(a.a2, a.a3), (u8)a.a4);
}
i64 OpThreadExit(SysThread* th, SysHandle* h, const SysCallArgs& a) {
  // The status is the low 32 bits of a2, read as signed; 0xFFFFFFFF exits with -1.
  return SysThreadExit(th, h, (i32)a.a2);
}
i64 OpThreadExitProcess(SysThread* th, SysHandle* h, const SysCallArgs& a) {
  return SysThreadExitProcess(th, h, (i32)a.a2);
}
i64 OpThreadLogWrite(SysThread* th, SysHandle* h, const SysCallArgs& a) {
  // Unlike the stream calls, a4 is passed whole here, with no narrowing.
  return SysThreadLogWrite(th, h, IoVecs(a.a2, a.a3), a.a4);
}
i64 OpThreadStart(SysThread* th, SysHandle* h, const SysCallArgs& a) {
  // a2 goes through raw, and a3 becomes a typed guest pointer to the thread config.
  return SysThreadStart(th, h, a.a2, GuestPtr<const ZVSysThreadConfig>(a.a3));
}
i64 OpWindowTextplanCreate(SysThread* th, SysHandle* h, const SysCallArgs& a) {
  // A null pointer with a nonzero length is refused with NO_MEM before the engine runs. A null
  // pointer with length 0 goes through. Every remaining argument keeps only its low 32 bits.
  if (GuestPtrIsNull(a.a2) && (u32)a.a3 != 0) return ZVSysErr_NO_MEM;
  return SysWindowTextplanCreate(th, h, a.a2, (u32)a.a3, (u32)a.a4, (u32)a.a5, (u32)a.a6,
                                 (u32)a.a7);
}
i64 OpTextplanGetSize(SysThread* th, SysHandle* h, const SysCallArgs&) {
  return SysTextplanGetSize(th, h);
}
// Flags beyond 32 bits are undefined bits too: saturated, the engine refuses them.
i64 OpTextplanLayout(SysThread* th, SysHandle* h, const SysCallArgs& a) {
  // For example, a2 = 0x1_0000_0001 becomes 0xFFFFFFFF, with undefined bits set. Truncation would
  // have given 1, which looks valid.
  return SysTextplanLayout(th, h, (u32)Saturate32(a.a2), (i32)a.a3, (i32)a.a4);
}
// The window belongs to the calling thread, whatever thread handle the call is made on.
i64 OpThreadWindowCreate(SysThread* th, SysHandle*, const SysCallArgs& a) {
  // A null config is refused with INVALID before SysWindowOpen sees it. The handle argument is
  // never read.
  if (GuestPtrIsNull(a.a2)) return ZVSysErr_INVALID;
  return SysWindowOpen(th, GuestPtr<const ZVSysWindowConfig>(a.a2));
}
i64 OpThreadNetConnect(SysThread* th, SysHandle* h, const SysCallArgs& a) {
  // a2 keeps its low 32 bits and a3 its low 16, so 0x1_0050 arrives as 0x50.
  return SysThreadNetConnect(th, h, (u32)a.a2, (u16)a.a3);
}
i64 OpStreamRead(SysThread* th, SysHandle* h, const SysCallArgs& a) {
  return SysStreamReadPlatform(th, h, IoVecs(a.a2, a.a3), (u8)a.a4);
}
i64 OpThreadExitStatus(SysThread* th, SysHandle* h, const SysCallArgs&) {
  return SysThreadExitStatus(th, h);
}
// Any holder may change the user signals (bits 24-31) of an observable object.
i64 OpUserSignals(SysThread*, SysHandle* h, const SysCallArgs& a) {
  constexpr u64 kUserBits = 0xFF000000;
  // Because the mask is a u64, bits above 32 are rejected too, so the u32 casts below lose
  // nothing. Any set bit outside 24-31 in any of the three arguments refuses the whole call, and
  // nothing is updated. For example, 0x01000000 passes and 0x00800000 fails.
  if ((a.a2 | a.a3 | a.a4) & ~kUserBits) return ZVSysErr_INVALID;
  SysObjectUpdateState(h->object, (u32)a.a2, (u32)a.a3, (u32)a.a4);
  return 0;
}
i64 OpMonotonicTime(SysThread*, SysHandle*, const SysCallArgs&) {
  // The u64 time is returned bit for bit as an i64. The dispatcher then keeps it whole or
  // sign-extends its low 32 bits, as this operation's row says.
  return (i64)SysClockMonotonic();
}
i64 OpObjectObserve(SysThread* th, SysHandle* h, const SysCallArgs& a) {
  return SysObjectObserve(th, h, (u32)a.a2, (u32)a.a3);
}
i64 OpEventPoll(SysThread* th, SysHandle*, const SysCallArgs& a) {
  // No handle is involved. a2 through a4 pass whole to the poller, which acts on the calling
  // thread.
  return SysEventPoll(th, a.a2, a.a3, a.a4);
}
// Runs before any check, on an OS thread that has no runtime thread yet.
i64 OpThreadEnterMain(SysThread*, SysHandle*, const SysCallArgs& a) {
  // th and h are null here, because the dispatcher calls this before it looks up any thread. No
  // handle, right or result width is checked for this operation.
  SysThreadPrepareMain(a.a2);
  return 0;
}
i64 OpClockReadInfo(SysThread* th, SysHandle* h, const SysCallArgs& a) {
  return SysClockReadInfo(th, h, Bytes(a.a2, a.a3));
}
i64 OpWindowFrameSyncEnable(SysThread* th, SysHandle* h, const SysCallArgs& a) {
  return SysWindowFrameSyncEnable(th, h, a.a2);
}
i64 OpWindowInfoGet(SysThread* th, SysHandle* h, const SysCallArgs& a) {
  return SysWindowInfoGet(th, h, Bytes(a.a2, a.a3));
}
i64 OpChannelCreate(SysThread* th, SysHandle*, const SysCallArgs& a) {
  // The channel is made for the calling thread, with no handle. a5 becomes a typed guest pointer
  // to a u32, and a2 to a4 and a6 keep their low 32 bits.
  return SysChannelCreate(th, (u32)a.a2, (u32)a.a3, (u32)a.a4, GuestPtr<u32>(a.a5), (u32)a.a6);
}
i64 OpChannelRead(SysThread* th, SysHandle* h, const SysCallArgs& a) {
  // The argument order is swapped relative to Pack: a4 is the count, clamped to I32_MAX, and a3 is
  // the element size, saturated.
  return SysChannelRead(th, h, Pack(a.a2, ClampCount(a.a4), a.a3));
}
i64 OpChannelWrite(SysThread* th, SysHandle* h, const SysCallArgs& a) {
  return SysChannelWrite(th, h, Pack(a.a2, ClampCount(a.a4), a.a3));
}
i64 OpChannelDisableWrite(SysThread* th, SysHandle* h, const SysCallArgs&) {
  return SysChannelDisableWrite(th, h);
}
i64 OpHandleClose(SysThread* th, SysHandle* h, const SysCallArgs&) {
  return SysHandleClose(th, h);
}
i64 OpHandleDuplicate(SysThread* th, SysHandle* h, const SysCallArgs& a) {
  // Only the low 32 bits of a2 and the low 16 bits of a3 reach the duplicate.
  return SysHandleDuplicate(th, h, (u32)a.a2, (u16)a.a3);
}
i64 OpThreadWrite(SysThread* th, SysHandle* h, const SysCallArgs& a) {
  return SysThreadWrite(th, h, a.a2, a.a3, a.a4, a.a5);
}
i64 OpThreadRead(SysThread* th, SysHandle*, const SysCallArgs& a) {
  // Unlike ThreadWrite, the read ignores the handle and acts on the calling thread alone.
  return SysThreadRead(th, a.a2, a.a3, a.a4, a.a5);
}
i64 OpHandleList(SysThread* th, SysHandle*, const SysCallArgs& a) {
  // Pack is used here only for its countAndSize field: a3 as the count and a4 as the element size,
  // each saturated. The pointer a2 is passed separately.
  return SysHandleList(th, a.a2, Pack(a.a2, a.a3, a.a4).countAndSize, (u32)a.a5, a.a6);
}
i64 OpWindowRendererPackageWrite(SysThread* th, SysHandle* h, const SysCallArgs& a) {
  return SysWindowRendererPackageWrite(th, h, Bytes(a.a2, a.a3));
}
// This runtime has no host controller to connect to.
i64 OpThreadHostControllerConnect(SysThread*, SysHandle*, const SysCallArgs&) {
  // This returns NOT_SUPPORTED for any arguments, but only after the dispatcher's checks on the
  // row have passed.
  return ZVSysErr_NOT_SUPPORTED;
}
i64 OpWindowSetTitle(SysThread* th, SysHandle* h, const SysCallArgs& a) {
  return SysWindowSetTitle(th, h, Bytes(a.a2, a.a3));
}
i64 OpTextplanGetCaretBounds(SysThread* th, SysHandle* h, const SysCallArgs& a) {
  return SysTextplanGetCaretBounds(th, h, a.a2);
}
i64 OpTextplanHitTest(SysThread* th, SysHandle* h, const SysCallArgs& a) {
  return SysTextplanHitTest(th, h, (i32)a.a2, (i32)a.a3);
}
// The capacity is the low 32 bits of a5; the element size is the guest's, never looked at.
i64 OpTextplanGetSelectionRects(SysThread* th, SysHandle* h, const SysCallArgs& a) {
  // Unlike Pack, these are truncated rather than saturated. For example, a5 = 0x1_0000_0004 gives
  // a capacity of 4.
  return SysTextplanGetSelectionRects(th, h, a.a2, a.a3,
                                      GuestValueMake(a.a4, (u32)a.a5, (u32)a.a6));
}
i64 OpTextplanMoveSelectionToPoint(SysThread* th, SysHandle* h, const SysCallArgs& a) {
  return SysTextplanMoveSelectionToPoint(th, h, (u32)a.a2, (i32)a.a3, (i32)a.a4, Bytes(a.a5, a.a6));
}
i64 OpTextplanMoveSelection(SysThread* th, SysHandle* h, const SysCallArgs& a) {
  return SysTextplanMoveSelection(th, h, (u32)a.a2, Bytes(a.a3, a.a4));
}
i64 OpWindowSetRect(SysThread* th, SysHandle* h, const SysCallArgs& a) {
  // a2 to a5 each carry an f32 in their low 32 bits; a6 passes whole.
  return SysWindowSetRect(th, h, F32(a.a2), F32(a.a3), F32(a.a4), F32(a.a5), a.a6);
}
i64 OpTextplanMoveSelectionVertical(SysThread* th, SysHandle* h, const SysCallArgs& a) {
  // Any nonzero a3 or a4 is true, even one whose low 32 bits are all zero, such as 0x1_0000_0000.
  return SysTextplanMoveSelectionVertical(th, h, (i32)a.a2, a.a3 != 0, a.a4 != 0,
                                          Bytes(a.a5, a.a6));
}
i64 OpNetSessionOpen(SysThread* th, SysHandle* h, const SysCallArgs& a) {
  return SysNetSessionOpen(th, h, Bytes(a.a2, a.a3), a.a4, a.a5);
}
i64 OpNetSessionOpenStream(SysThread* th, SysHandle* h, const SysCallArgs& a) {
  return SysNetSessionOpenStream(th, h, Bytes(a.a2, a.a3), a.a4);
}
i64 OpStreamOpenPipePair(SysThread* th, SysHandle*, const SysCallArgs& a) {
  // The pipe pair belongs to the calling thread. Only a3 is narrowed, to its low 32 bits.
  return SysStreamOpenPipePair(th, a.a2, (u32)a.a3, a.a4);
}
i64 OpNetSessionId(SysThread* th, SysHandle* h, const SysCallArgs& a) {
  return SysNetSessionId(th, h, Bytes(a.a2, a.a3));
}
i64 OpStreamStatsRead(SysThread* th, SysHandle* h, const SysCallArgs& a) {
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
i64 OpWindowClipboardReadText(SysThread* th, SysHandle* h, const SysCallArgs& a) {
  return SysWindowClipboardReadText(th, h, Bytes(a.a2, a.a3));
}
i64 OpWindowClipboardWriteText(SysThread* th, SysHandle* h, const SysCallArgs& a) {
  return SysWindowClipboardWriteText(th, h, Bytes(a.a2, a.a3));
}
i64 OpTextureWrite(SysThread* th, SysHandle* h, const SysCallArgs& a) {
  // The two middle arguments, a4 and a5, pass whole; every other argument keeps its low 32 bits.
  return SysTextureWrite(th, h, (u32)a.a2, (u32)a.a3, a.a4, a.a5, (u32)a.a6, (u32)a.a7);
}
i64 OpWindowCreateTexture(SysThread* th, SysHandle* h, const SysCallArgs& a) {
  return SysWindowCreateTexture(th, h, (u32)a.a2, (u32)a.a3, (u32)a.a4, (u32)a.a5);
}
i64 OpWindowCreateTextureFromData(SysThread* th, SysHandle* h, const SysCallArgs& a) {
  return SysWindowCreateTextureFromData(th, h, (u32)a.a2, a.a3, a.a4, (u32)a.a5);
}
// The audio calls act on the one output.
i64 OpAudioBufferCreate(SysThread*, SysHandle*, const SysCallArgs& a) {
  // Neither th nor h is read. a2 and a3 pass whole, and a4 to a6 keep their low 32 bits.
  return SysAudioBufferCreate(a.a2, a.a3, (u32)a.a4, (u32)a.a5, (u32)a.a6);
}
i64 OpAudioBufferDestroy(SysThread*, SysHandle*, const SysCallArgs& a) {
  return SysAudioBufferDestroy(a.a2);
}
i64 OpAudioBufferPlay(SysThread*, SysHandle*, const SysCallArgs& a) {
  return SysAudioBufferPlay(a.a2);
}
i64 OpAudioSetVolume(SysThread*, SysHandle*, const SysCallArgs& a) {
  // The volume is the f32 held in the low 32 bits of a2.
  return SysAudioSetVolume(F32(a.a2));
}
i64 OpAudioBufferCreateFromFile(SysThread*, SysHandle*, const SysCallArgs& a) {
  return SysAudioBufferCreateFromFile(a.a2, a.a3);
}
i64 OpAudioOutputInit(SysThread*, SysHandle*, const SysCallArgs&) {
  return SysAudioOutputInit();
}
i64 OpWindowCopyTitle(SysThread* th, SysHandle* h, const SysCallArgs& a) {
  return SysWindowCopyTitle(th, h, Bytes(a.a2, a.a3));
}
i64 OpWindowSetStyle(SysThread* th, SysHandle* h, const SysCallArgs& a) {
  return SysWindowSetStyle(th, h, a.a2);
}
i64 OpWindowSizeLimitsSet(SysThread* th, SysHandle* h, const SysCallArgs& a) {
  return SysWindowSizeLimitsSet(th, h, F32(a.a2), F32(a.a3), F32(a.a4), F32(a.a5));
}
i64 OpNetEncrypt(SysThread* th, SysHandle* h, const SysCallArgs& a) {
  return SysNetEncrypt(th, h, Bytes(a.a2, a.a3), Bytes(a.a4, a.a5), Bytes(a.a6, a.a7));
}
i64 OpNetDecrypt(SysThread* th, SysHandle* h, const SysCallArgs& a) {
  return SysNetDecrypt(th, h, Bytes(a.a2, a.a3), Bytes(a.a4, a.a5), Bytes(a.a6, a.a7));
}
i64 OpNetTransportOpen(SysThread* th, SysHandle* h, const SysCallArgs& a) {
  return SysNetTransportOpen(th, h, Bytes(a.a2, a.a3), a.a4, a.a5);
}
i64 OpNetTransportOpenStream(SysThread* th, SysHandle* h, const SysCallArgs& a) {
  return SysNetTransportOpenStream(th, h, a.a2);
}
i64 OpNetTransportSetKeepAlive(SysThread* th, SysHandle* h, const SysCallArgs& a) {
  return SysNetTransportSetKeepAlive(th, h, a.a2);
}
i64 OpGuiPresentationGet(SysThread* th, SysHandle* h, const SysCallArgs&) {
  return SysGuiPresentationGet(th, h);
}
i64 OpGuiPresentationSet(SysThread* th, SysHandle* h, const SysCallArgs& a) {
  return SysGuiPresentationSet(th, h, a.a2);
}
i64 OpWindowFullScreenGet(SysThread* th, SysHandle* h, const SysCallArgs&) {
  return SysWindowFullScreenGet(th, h);
}
i64 OpWindowFullScreenSet(SysThread* th, SysHandle* h, const SysCallArgs& a) {
  return SysWindowFullScreenSet(th, h, a.a2);
}
i64 OpThreadReadRandom(SysThread* th, SysHandle* h, const SysCallArgs& a) {
  return SysThreadReadRandom(th, h, Bytes(a.a2, a.a3));
}
i64 OpNetDecryptAsymmetric(SysThread* th, SysHandle* h, const SysCallArgs& a) {
  return SysNetDecryptAsymmetric(th, h, Bytes(a.a2, a.a3), Bytes(a.a4, a.a5), Bytes(a.a6, a.a7));
}
i64 OpNetEncryptAsymmetric(SysThread* th, SysHandle* h, const SysCallArgs& a) {
  return SysNetEncryptAsymmetric(th, h, Bytes(a.a2, a.a3), Bytes(a.a4, a.a5), Bytes(a.a6, a.a7));
}
i64 OpFilePanelGetResult(SysThread* th, SysHandle* h, const SysCallArgs& a) {
  return SysFilePanelGetResult(th, h, Bytes(a.a2, a.a3));
}
i64 OpWindowFilePanelCreate(SysThread* th, SysHandle* h, const SysCallArgs& a) {
  return SysWindowFilePanelCreate(th, h, a.a2);
}
i64 OpTextureGetHeight(SysThread* th, SysHandle* h, const SysCallArgs&) {
  return SysTextureGetHeight(th, h);
}
i64 OpTextureGetWidth(SysThread* th, SysHandle* h, const SysCallArgs&) {
  return SysTextureGetWidth(th, h);
}
i64 OpHidDeviceSetPlayerIndex(SysThread* th, SysHandle* h, const SysCallArgs& a) {
  // The first two arguments keep their low 32 bits; a4 passes whole.
  return SysHidDeviceSetPlayerIndex(th, h, (u32)a.a2, (u32)a.a3, a.a4);
}
i64 OpHidDeviceName(SysThread* th, SysHandle* h, const SysCallArgs& a) {
  return SysHidDeviceName(th, h, (u32)a.a2, Bytes(a.a3, a.a4), a.a5);
}
i64 OpHidDeviceInfoGet(SysThread* th, SysHandle* h, const SysCallArgs& a) {
  return SysHidDeviceInfoGet(th, h, (u32)a.a2, Bytes(a.a3, a.a4), a.a5);
}
i64 OpWindowSetCursor(SysThread* th, SysHandle* h, const SysCallArgs& a) {
  // a3 is never read. The cursor is the low 16 bits of a2, and a4 passes whole.
  return SysWindowSetCursor(th, h, (u16)a.a2, a.a4);
}
i64 OpWindowSetRenderFlags(SysThread* th, SysHandle* h, const SysCallArgs& a) {
  return SysWindowSetRenderFlags(th, h, a.a2);
}
// The table starts from the handler-less rows and assigns each listed operation's Op function by
// its ZVSysOp_ number. An operation listed without a matching Op function therefore fails to
// compile. A row the list never fills stays zero, with kind NONE and a null fn.
constexpr std::array<SysCallEntry, kSysCallCount> kTable = [] {
  std::array<SysCallEntry, kSysCallCount> t = kSysCallRows;
#define SYS_CALL_HANDLER(name, ...) t[ZVSysOp_##name].fn = Op##name;
  ZV_SYS_OP_LIST(SYS_CALL_HANDLER)
#undef SYS_CALL_HANDLER
  return t;
}();

} // namespace

// Indexed by operation number, the table has kSysCallCount rows, and the same rows serve every
// caller.
const SysCallEntry* SysCallTable(void) {
  return kTable.data();
}

extern "C" i64 zv_syscall(u32 handle, u32 op, u64 a2, u64 a3, u64 a4, u64 a5, u64 a6, u64 a7) {
  SysCallArgs args{a2, a3, a4, a5, a6, a7};
  // Only ThreadEnterMain skips the thread lookup, the handle check, the right check and the
  // narrowing of the result.
  if (op == ZVSysOp_ThreadEnterMain) return OpThreadEnterMain(nullptr, nullptr, args);
  // Every other operation needs a runtime thread on the calling OS thread, and ZVExpectNotNull
  // stops the process without one.
  ZVExpectNotNull(SysThreadCurrent());
  SysThread* th = SysThreadCurrent();
  // The range test comes first, so kTable[op] is only read in bounds. An unknown op, or a row the
  // list never filled, is refused before the handle is looked at.
  if (op >= kSysCallCount || kTable[op].kind == SysCallKind_NONE) return ZVSysErr_NOT_SUPPORTED;
  const SysCallEntry& entry = kTable[op];
  SysHandle* h = nullptr;
  if (entry.kind != SysCallKind_NO_HANDLE) {
    // Only ANY and TYPED rows look up the handle; for NO_HANDLE rows h stays null and the handler
    // ignores it.
    h = SysThreadHandleGet(th, handle);
    // A type mismatch stops the process rather than returning an error. ANY rows skip this test.
    if (entry.kind == SysCallKind_TYPED && h->object->type != entry.type)
      RT_PANIC("unsupported operation 0x%x on %s", op, ZVSysObjectTypeStr(h->object->type));
    // Every bit of the row's right must be among the handle's rights. For example, rights 0b011
    // pass a row needing 0b001 and fail one needing 0b100.
    if ((h->rights & entry.right) != entry.right) return ZVSysErr_ACCESS_DENIED;
  }
  i64 result = entry.fn(th, h, args);
  // For 32-bit rows, a result of 0xFFFFFFFF becomes -1 and 0x1_0000_0002 becomes 2. Rows of any
  // other width get the result unchanged.
  return entry.resultBits == 32 ? (i64)(i32)result : result;
}

} // namespace zv
