// A guest thread's life on its OS thread: set-up with the default handles, the entry, teardown;
// and child threads (ThreadStart).
#include "thread.h"

#include "handle.h"
#include "objects/audio.h"
#include "objects/clock.h"
#include "objects/file.h"
#include "objects/gui.h"
#include "objects/hid.h"
#include "objects/net.h"
#include "objects/stream.h"
#include "objects/window.h"
#include "rt_panic.h"
#include "syscall_table.h"
#include "zv/err.h"
#include "zv/panic.h"

namespace zv {

// Running out of handle slots for the default handles is fatal.
bool SysThreadSetupOnOSThread(SysThread* th) {
  ZVExpect(SysThreadCurrent() == th);
  if (!SysThreadSetupOnOSThreadPlatform(th)) return false;
  if (!SysStreamCreateStdout(th)) RT_PANIC("%s", ZVSysErrStr(ZVSysErr_NO_MEM));
  SysObject* clock = SysClockGetDefault();
  u32 rights = SysObjectDefaultRights(clock);
  ZVExpectNotNull(SysThreadHandleAdd(th, rights, clock));
  if (th->object.id == 1) {
    if (SysObject* object = SysFileOpenDefault()) {
      ZVExpectNotNull(SysThreadHandleAdd(th, SysObjectDefaultRights(object), object));
      SysObjectRelease(object); // the handle holds its own reference
    }
    SysObject* net = SysNetGetDefault();
    ZVExpectNotNull(SysThreadHandleAdd(th, SysObjectDefaultRights(net), net));
    SysObject* audio = SysAudioGetDefault();
    ZVExpectNotNull(SysThreadHandleAdd(th, SysObjectDefaultRights(audio), audio));
    SysObject* hid = SysHidGetDefault();
    ZVExpectNotNull(SysThreadHandleAdd(th, SysObjectDefaultRights(hid), hid));
    if (th->flags & kSysThreadFlagHeadless) {
      // Headless, the main thread's own loop hears of system time-zone changes.
      SysClockWatchTimeZone(th);
    } else {
      SysObject* gui = SysGuiGetDefault();
      ZVExpectNotNull(SysThreadHandleAdd(th, SysObjectDefaultRights(gui), gui));
      ZVSysWindowConfig config;
      SysWindowGetDefaultConfig(&config);
      i32 handleId = SysWindowOpen(th, &config);
      if (handleId < 0)
        RT_PANIC("Expect assertion failed: SysWindowOpen: %s (%s)", ZVSysErrStr(handleId),
                 "handleId >= 0");
    }
  }
  SysObjectUpdateState(&th->object, 0, SysThreadSignal_RUNNING, 0);
  return true;
}

void SysThreadMain(SysThread* th) {
  SysThreadSetCurrent(th);
  if (SysThreadSetupOnOSThread(th)) {
    zv_thread(th->entry, 0xbad, 0, th->first, th->second);
    SysThreadMarkExitedPlatform(th);
  }
  SysThreadTeardownOnOSThread(th);
}

i32 SysThreadStart(SysThread* th, SysHandle* handle, u64 flags, const ZVSysThreadConfig* config) {
  if (!config) return ZVSysErr_INVALID;
  u32 rights;
  if (i32 r = SysRightsDerive(handle->rights, config->rights, &rights)) return r;

  SysThread* child = (SysThread*)SysObjectAlloc1(SysObjectType_SysThread, sizeof(SysThread));
  if (!child) return ZVSysErr_NO_MEM;
  if (i32 r = SysThreadInit(child, rights, flags)) {
    SysObjectRelease(&child->object);
    return r;
  }
  child->entry = (SysThreadEntry)(uintptr_t)config->entry;
  child->first = config->first;
  child->second = config->second;
  child->parent = (SysThread*)handle->object;
  SysHandle* toChild = SysThreadHandleAdd(th, kSysThreadDefaultRights, &child->object);
  // Until its OS thread runs, the child's own handle holds the reference that keeps it alive;
  // a failed start closes the child's table, which gives back whatever was moved into it.
  auto discard = [&](i32 error) {
    if (toChild) SysThreadHandleUndoAdd(th, toChild);
    SysThreadReleaseTable(child);
    SysObjectRelease(&child->object);
    return error;
  };
  if (!toChild) return discard(ZVSysErr_NO_MEM);
  u32 childHandleId = toChild->handleId;

  if (config->transferCount != 0) ZVExpect(!GuestPtrIsNull(config->transferHandles));
  const u32* ids = GuestPtr<const u32>(config->transferHandles);
  for (u32 i = 0; i < config->transferCount; i++) {
    i32 r = SysHandleTransfer(th, SysThreadHandleGet(th, ids[i]), child);
    if (r < 0) return discard(r);
  }

  if (i32 r = SysThreadStartPlatform(child)) return discard(r);
  SysObjectRelease(&child->object); // the allocation's reference; the two handles hold theirs
  return (i32)childHandleId;
}

} // namespace zv
