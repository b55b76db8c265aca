// Thread records: initialisation, the current thread, the static main thread, telling a thread to
// exit, teardown, and the close and free hooks.
#include "thread.h"

#include "env.h"
#include "handle.h"
#include "process_end.h"
#include "rt_panic.h"
#include "runloop.h"
#include "thread_message.h"
#include "timer.h"
#include "zv/err.h"

namespace zv {

namespace {

// The retired marker: neither empty nor a thread, so no thread becomes current again here.
SysThread* const kSysThreadRetired = (SysThread*)(uintptr_t)1;
thread_local SysThread* gSysThreadCurrent;

i32 (*gExitProcessHook)(SysThread* th);

i64 CloseHook(SysObject* object) {
  return SysThreadClose((SysThread*)object);
}
bool FreeHook(SysObject* object) {
  return SysThreadFree((SysThread*)object);
}

} // namespace

extern const SysObjectTypeInfo kSysThreadType = {
    .close = CloseHook,
    .free = FreeHook,
    .defaultRights = kSysThreadDefaultRights,
    .observable = true,
};

// The static main thread starts exited so that start-up without ThreadEnterMain is caught.
constinit SysThread gSysThreadMain = {
    .object = {.type = SysObjectType_SysThread, .mutex = {}, .id = 1, .refCount = {1}},
    .state = {SysThreadState_EXITED},
};

extern "C" SysThread* SysThreadCurrent(void) {
  return gSysThreadCurrent == kSysThreadRetired ? nullptr : gSysThreadCurrent;
}

void SysThreadSetCurrent(SysThread* th) {
  ZVExpect(gSysThreadCurrent == NULL || gSysThreadCurrent == th);
  RTInstallBasePanicWriter();
  gSysThreadCurrent = th;
}

void SysThreadClearCurrent(void) {
  gSysThreadCurrent = nullptr;
}

void SysThreadRetireCurrent(void) {
  gSysThreadCurrent = kSysThreadRetired;
}

i32 SysThreadInit(SysThread* th, u32 selfRights, u64 flags) {
  th->ma = &gZVMemGPA;
  th->object.state.store(SysThreadSignal_INBOX_ROOM);
  // First, so that a failure leaves nothing to take back: the free hook releases what exists.
  if (i32 r = SysThreadInitPlatform(th)) return r;
  if (!SysEventQueueInit(&th->queue, th->ma, th->preallocated)) return ZVSysErr_NO_MEM;
  InboxInit(&th->inbox);
  th->handleTable = ZVSlotTableCreate1(sizeof(SysHandle), th->ma, 64);
  if (!th->handleTable) {
    SysEventQueueFree(&th->queue);
    return ZVSysErr_NO_MEM;
  }
  selfRights &= ~(u32)ZVSysRight_TRANSFER;
  SysHandle* handle = SysThreadHandleAdd(th, selfRights, SysObjectOf(th));
  if (!handle)
    RT_PANIC("Expect assertion failed: %s != NULL",
             "SysThreadHandleAdd(th, selfRights, SysObjectOf(th))");
  ZVExpect(handle->handleId == ZVSysHandle_SELF_THREAD);
  // The thread's own handle holds a reference but does not keep the thread open.
  th->object.handleCount.fetch_sub(1);
  if (!(flags & kSysThreadFlagHeadless) && RTEnvFlag("ZV_DEVELOPMENT_DISABLE_GUI"))
    flags |= kSysThreadFlagHeadless;
  th->flags = flags;
  th->state.store(SysThreadState_STARTING);
  return 0;
}

void SysThreadPrepareMain(u64 flags) {
  ZVExpect(gSysThreadCurrent == NULL);
  i32 r = SysThreadInit(&gSysThreadMain, kSysThreadDefaultRights, flags);
  if (r < 0) RT_PANIC("%s", ZVSysErrStr(r));
  SysThreadSetCurrent(&gSysThreadMain);
}

SysThread* SysThreadMainThread(void) {
  return &gSysThreadMain;
}

void SysThreadSetExitProcessHook(i32 (*hook)(SysThread* th)) {
  gExitProcessHook = hook;
}

i32 SysThreadExitProcessPlatform(SysThread* th) {
  // Headless: the process ends here with the thread's status; exit hooks run, teardown does not.
  if (th->flags & kSysThreadFlagHeadless) SysProcessExit(th->exitStatus.load());
  // With the GUI the application ends the process, and the guest's status is not passed on. A
  // process without the application (a GUI child of a headless main thread) ends as it would.
  if (!gExitProcessHook) SysProcessExit(0);
  return gExitProcessHook(th);
}

i32 SysThreadTellExit(SysThread* th, i32 status) {
  th->exitStatus.store(status);
  u32 prev = th->state.exchange(SysThreadState_EXITED);
  i32 result = prev == SysThreadState_EXITED ? ZVSysErr_ALREADY : 0;
  if (prev == SysThreadState_RUNNING) SysThreadStopRunLoop(th);
  if (th->object.id == 1) {
    i32 r = SysThreadExitProcessPlatform(th);
    if (result == 0) result = r;
  }
  return result;
}

i32 SysThreadClose(SysThread* th) {
  if (th->state.load() == SysThreadState_EXITED) return 0;
  if (th == SysThreadCurrent() && th->object.refCount.load() > 1) return 0;
  return SysThreadTellExit(th, 0);
}

bool SysThreadFree(SysThread* th) {
  if (th->object.id == 1) return false;
  SysThreadFreePlatform(th);
  SysEventQueueFree(&th->queue);
  SysThreadTimersFree(th);
  if (th->handleTable) ZVSlotTableFree(th->handleTable, th->ma);
  th->handleTable = nullptr;
  return true;
}

void SysThreadEventQueuePushQuietly(SysThread* th, const ZVSysEvent* event) {
  ZVExpect(event->size <= ZVSysEventSize_MAX);
  if (!SysEventQueuePush(&th->queue, event))
    RTPrintf("error: event queue full; dropping events (in %s)\n", "SysThreadEventQueuePush");
  th->pushed.fetch_add(1);
}

void SysThreadEventQueuePush(SysThread* th, const ZVSysEvent* event) {
  SysThreadEventQueuePushQuietly(th, event);
  SysThreadWakeUp(th);
}

void SysThreadExitHookAdd(SysThread* th, SysThreadExitHook* hook) {
  hook->next = th->exitHooks;
  th->exitHooks = hook;
}

void SysThreadExitHookRemove(SysThread* th, SysThreadExitHook* hook) {
  for (SysThreadExitHook** link = &th->exitHooks; *link; link = &(*link)->next) {
    if (*link != hook) continue;
    *link = hook->next;
    hook->next = nullptr;
    return;
  }
}

void SysThreadReleaseTable(SysThread* th) {
  u32 highest = th->handleTable->maxidx;
  for (u32 idx = 2; idx <= highest; idx++) {
    SysHandle* handle = (SysHandle*)ZVSlotTableGet1(th->handleTable, sizeof(SysHandle), idx);
    if (ZVSlotTableIsUsed(th->handleTable, idx) && handle->object != &kSysObjectClosed)
      SysThreadHandleClose(th, handle);
  }
  // Work left on the loop ends now, while the timers it may hold still exist.
  while (SysThreadExitHook* hook = th->exitHooks) {
    th->exitHooks = hook->next;
    hook->next = nullptr;
    hook->ended(hook);
  }
  // An observer the thread set on itself through its own handle points into the table freed below.
  SysObjectObserverRemove(SysThreadHandleGet(th, ZVSysHandle_SELF_THREAD));
  // Windows whose handles live on elsewhere; their close needs the thread's timers.
  SysObjectTypesCloseOwned(th);
  SysThreadTimersFree(th);
  ZVSlotTableFree(th->handleTable, th->ma);
  th->handleTable = nullptr;
  // Unread messages would keep the objects they carry open for as long as the thread record lives,
  // and one carrying a handle to this thread for ever.
  if (th->object.id != 1) SysThreadInboxDrain(th);
  // Last: the reference of the thread's own handle, which may free the thread.
  SysObjectRelease(&th->object);
}

void SysThreadTeardownOnOSThread(SysThread* th) {
  bool isMain = th->object.id == 1;
  if (!isMain)
    SysObjectUpdateState(&th->object, SysThreadSignal_RUNNING, SysThreadSignal_EXITED, 0);
  // No task can be queued once the thread is exited under its lock; run what is left. Its
  // windows close first: a GPU set-up still queued for one would otherwise begin now, for
  // nothing, and load the GPU driver while the process may already be exiting.
  SysThreadMarkExitedPlatform(th);
  SysObjectTypesCloseOwned(th);
  SysThreadRunLeftoverTasksPlatform(th);

  SysThreadReleaseTable(th);
  SysThreadRetireCurrent();
}

} // namespace zv
