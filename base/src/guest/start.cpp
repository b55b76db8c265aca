// The guest bindings around start-up: the first routine of every thread, its remembered handles,
// and the main thread's entry.
#include "thread_data.h"

#include "zv/err.h"
#include "zv/guest.h"
#include "zv/mem.h"
#include "zv/panic.h"
#include "zv/tz.h"

// Zero-initialised in each thread, so every handle field reads 0, meaning none remembered, until
// ZVSetupInitialHandles fills it.
thread_local ZVThreadData gZVThreadData;

namespace {

// Keeps the first handle listed for a kind; later handles of the same kind are ignored.
void Remember(u32* field, u32 handleId) {
  if (*field == 0) *field = handleId;
}

// The system zone as the calling thread's clock reports it (ClockReadInfo). The time-zone code
// stops on a thread without a clock, naming this condition.
bool ReadSystemZone(ZVSysClockInfo* info, i64* result) {
  // On false *result is left unset; on true it carries the call's raw return, which may be
  // negative.
  if (ZVSystemClock() == ZVSysHandle_INVALID) return false;
  *result = zv_syscall(ZVSystemClock(), ZVSysOp_ClockReadInfo, (u64)(uintptr_t)info, sizeof *info,
                       0, 0, 0, 0);
  return true;
}

} // namespace

extern "C" {

// guestMain carries the guest's main as an integer. Its return value is dropped, and
// ThreadExitProcess is called on this thread afterwards.
u64 ZVMainThread(u64 guestMain, u64) {
  ((int (*)(void))(uintptr_t)guestMain)();
  zv_syscall(ZVSysHandle_SELF_THREAD, ZVSysOp_ThreadExitProcess, 0, 0, 0, 0, 0, 0);
  return 0;
}

u64 zv_thread(u64 (*entry)(u64, u64), u64, u64, u64 first, u64 second) {
  // Handles are learned before entry runs, so ZVSystemClock, ZVWindowMain and the other fields are
  // already set inside it. Timers are freed only after entry returns.
  ZVSetupInitialHandles();
  u64 result = entry(first, second);
  ZVGuestTimersFree(&gZVThreadData);
  return result;
}

u32 ZVSystemClock(void) {
  return gZVThreadData.clock;
}

i64 ZVHandleList(ZVSysHandleInfo* buffer, u64 capacity) {
  return zv_syscall(0, ZVSysOp_HandleList, (u64)(uintptr_t)buffer, capacity,
                    sizeof(ZVSysHandleInfo), 0, 0, 0);
}

i64 ZVLogWrite(const ZVSysIoVec* iovecs, u64 count) {
  return zv_syscall(ZVSysHandle_SELF_THREAD, ZVSysOp_ThreadLogWrite, (u64)(uintptr_t)iovecs, count,
                    0, 0, 0, 0);
}

void ZVSetupInitialHandles(void) {
  // Every thread reads the system zone through the clock handle it learns here, or has none.
  ZVTimeZoneSetSystemSource(ReadSystemZone);
  ZVSysHandleInfo local[128];
  ZVSysHandleInfo* handles = local;
  u64 capacity = 128;
  i64 countTotal = ZVHandleList(handles, capacity);
  // A total above capacity means the list was cut short, so the call is retried with a heap buffer
  // of exactly that many entries, again while the count keeps growing between calls. For example,
  // 200 handles take one retry with a 200-entry buffer.
  while (countTotal > (i64)capacity) {
    if (handles != local) ZVMemFree(&gZVMemGPA, handles);
    capacity = (u64)countTotal;
    handles = (ZVSysHandleInfo*)ZVMemAlloc(&gZVMemGPA, capacity * sizeof(ZVSysHandleInfo), 0);
    ZVExpectNotNull(handles);
    countTotal = ZVHandleList(handles, capacity);
  }
  // Without permission to list handles, the thread keeps the fields it had, which are all 0 on a
  // new thread.
  if (countTotal == ZVSysErr_ACCESS_DENIED) return;
  if (countTotal < 0)
    ZVPanic("Expect assertion failed: %s (%s)", ZVSysErrStr((i32)countTotal), "countTotal >= 0");
  ZVThreadData& d = gZVThreadData;
  for (i64 i = 0; i < countTotal; i++) {
    const ZVSysHandleInfo& h = handles[i];
    // The first thread object listed gives threadId. The stdout-tagged handle is taken ahead of
    // the type switch, and a later one replaces an earlier one, unlike the fields set through
    // Remember.
    if (h.objectType == ZVSysObjectType_Thread && d.threadId == 0) {
      d.threadId = h.objectId;
    } else if (h.tag == ZVSysHandleTag_STDOUT) {
      d.stdoutHandle = h.handleId;
    } else {
      switch (h.objectType) {
      case ZVSysObjectType_Clock:
        Remember(&d.clock, h.handleId);
        break;
      case ZVSysObjectType_Window:
        Remember(&d.window, h.handleId);
        break;
      case ZVSysObjectType_Gui:
        Remember(&d.gui, h.handleId);
        break;
      case ZVSysObjectType_Net:
        Remember(&d.net, h.handleId);
        break;
      case ZVSysObjectType_Audio:
        Remember(&d.audio, h.handleId);
        break;
      case ZVSysObjectType_Hid:
        Remember(&d.hid, h.handleId);
        break;
      case ZVSysObjectType_File:
        // Of the file handles, only the root file system is remembered.
        if (h.objectId == ZVSysObjectId_ROOT_FILE_SYSTEM) Remember(&d.rootFs, h.handleId);
        break;
      default:
        break;
      }
    }
  }
  if (handles != local) ZVMemFree(&gZVMemGPA, handles);
}

} // extern "C"
