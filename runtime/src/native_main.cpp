// Where the runtime takes over the process from the guest's process entry: headless, the guest's
// main thread runs on the process main thread; with the GUI, the process main thread becomes the
// UI thread and the guest's main thread gets an OS thread of its own.
#include "thread.h"

#include "app_menu.h"
#include "crash_handler.h"
#include "game_controller.h"
#include "io+posix.h"
#include "objects/audio.h"
#include "objects/clock.h"
#include "objects/gui.h"
#include "rt_panic.h"
#include "ui_app.h"
#include "zv/err.h"
#include "zv/panic.h"

namespace zv {

namespace {

ZV_NORETURN void RunApplication(SysThread* guestMainThread, void (*preRunHook)(u64 flags)) {
  // From here on this OS thread is the UI thread: it has no runtime thread, so a system call
  // made on it stops the process.
  SysThreadClearCurrent();
  UIAppInit();
  UIAppWatchTimeZone();
  AppMenuCreateStandard(nullptr);
  SysGuiInitPlatform();
  SysGameControllerInit();
  // The audio output stops with the application; closing it waits out a running callback.
  UIAppAddWillTerminateHook([](void*) { SysAudioOutputFree(); }, nullptr);
  if (preRunHook) preRunHook(guestMainThread->flags);
  if (i32 r = SysThreadStartPlatform(guestMainThread))
    RT_PANIC("SysThreadStartPlatform %s", ZVSysErrStr(r));
  UIAppRun();
}

} // namespace

extern "C" void ZVSysNativeMain(u64 (*mainThreadEntry)(u64, u64), int (*guestMain)(void),
                                u64 argument, void (*preRunHook)(u64 flags)) {
  SysThread* guestMainThread = SysThreadMainThread();
  ZVExpectMsg(guestMainThread->state == SysThreadState_STARTING,
              "did you forget to call ZVSysThreadEnterMain?");
  SysClockUpdateTimeZonePlatform();
  guestMainThread->entry = mainThreadEntry;
  guestMainThread->first = (u64)(uintptr_t)guestMain;
  guestMainThread->second = argument;
  CrashHandlerInstall();
  _ZVPanicPrepare();
  IoPosixIgnoreSigPipe();
  if (!(guestMainThread->flags & kSysThreadFlagHeadless))
    RunApplication(guestMainThread, preRunHook);
  if (preRunHook) preRunHook(guestMainThread->flags);
  SysThreadMain(guestMainThread);
}

} // namespace zv
