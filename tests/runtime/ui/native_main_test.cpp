// Native start-up in child processes: the GUI path (the process main thread becomes the UI
// thread, the guest's main thread runs on its own OS thread, its ThreadExitProcess terminates the
// application), the headless path, and the start-up failures.
#include "child_process.h"
#include "call.h"
#include "xvfb_support.h"

#include "app_menu.h"
#include "crash_handler+linux.h"
#include "main_queue.h"
#include "thread.h"
#include "ui_app.h"
#include "zv/guest.h"

#include <pthread.h>
#include <signal.h>
#include <stdlib.h>

using namespace zv;

namespace {

using NativeMain = XvfbSuite;

// Set on the thread that calls ZVSysNativeMain, so the guest main can check which thread it runs
// on: a different one on the GUI path, the same one on the headless path.
pthread_t gStartThread;

// The shared GUI object's handle (standard output, tagged 0x8000, is another object).
bool HasGuiHandle() {
  ZVSysHandleInfo handles[32];
  // Only the first n of the 32 entries are filled. A count of zero or less skips the loop and
  // reports no GUI handle.
  i64 n = ZVHandleList(handles, 32);
  for (i64 i = 0; i < n; i++)
    if (handles[i].objectType == SysObjectType_SysGui && handles[i].tag != 0x8000) return true;
  return false;
}

// Checks fail inside the child and show in its result. The flags printed here are 0 on the GUI
// path, while the headless test expects 1.
void GuiPreRunHook(u64 flags) {
  CHILD_CHECK(ThreadIsUIThread());
  CHILD_CHECK(SysThreadCurrent() == nullptr);
  CHILD_CHECK(UIAppDisplay() != nullptr);
  CHILD_CHECK(AppMenuFindKeyEquivalent("q", AppMenuKey_CONTROL) != nullptr);
  CHILD_CHECK(std::string(AppMenuGetBar()->app->title) == program_invocation_short_name);
  fprintf(stderr, "pre-run hook, flags %llu\n", (unsigned long long)flags);
  // The hook's line must follow the guest's line in the expected output, which shows that the
  // guest's return ended the application.
  UIAppAddWillTerminateHook([](void*) { fprintf(stderr, "will terminate\n"); }, nullptr);
}

int GuiGuestMain() {
  CHILD_CHECK(!ThreadIsUIThread());
  CHILD_CHECK(!pthread_equal(pthread_self(), gStartThread));
  CHILD_CHECK(SysThreadCurrent() == SysThreadMainThread());
  CHILD_CHECK(HasGuiHandle());
  // Zero-initialised so that sigaction only reports the current SIGSEGV action; the crash handler
  // must already be installed when the guest main runs.
  struct sigaction current = {};
  sigaction(SIGSEGV, nullptr, &current);
  CHILD_CHECK(current.sa_sigaction == CrashHandler);
  fprintf(stderr, "guest main on its own thread\n");
  return 7; // not passed on: the application ends the process with 0
}

void StartGui(int (*guestMain)(), void (*preRunHook)(u64)) {
  // Both variables are cleared so that neither the headless path nor a disabled crash report comes
  // from the parent's environment.
  unsetenv("ZV_DEVELOPMENT_DISABLE_GUI");
  unsetenv("ZV_DISABLE_CRASH_REPORT");
  gStartThread = pthread_self();
  // This must come before ZVSysNativeMain; the last test shows that start-up panics without it.
  Call(0, ZVSysOp_ThreadEnterMain);
  ZVSysNativeMain(ZVMainThread, guestMain, 0, preRunHook);
  // This line is absent from every expected output, so ZVSysNativeMain is not expected to return
  // on the GUI path.
  fprintf(stderr, "ZVSysNativeMain returned\n");
}

TEST_F(NativeMain, GuiTheGuestsMainThreadRunsBesideTheUILoopAndItsExitTerminatesTheApplication) {
  ChildResult r = RunChild([] { StartGui(GuiGuestMain, GuiPreRunHook); });
  EXPECT_TRUE(
      ExitedWriting(r, "pre-run hook, flags 0\nguest main on its own thread\nwill terminate\n"));
}

TEST_F(NativeMain, GuiASystemCallOnTheUIThreadStopsTheProcess) {
  ChildResult r = RunChild([] {
    StartGui(
        [] {
          // The block runs on the UI thread, where no guest thread is current, so the call trips
          // the SysThreadCurrent() assertion. The guest waits in pause() so that only that panic
          // can end the process.
          MainQueueAsync([](void*) { Call(ZVSysHandle_SELF_THREAD, ZVSysOp_ClockRead); }, nullptr);
          for (;;)
            pause();
          return 0;
        },
        nullptr);
  });
  EXPECT_TRUE(r.Exited(133)) << r;
  EXPECT_TRUE(
      r.err.starts_with("\nRuntime panic: Expect assertion failed: SysThreadCurrent() != NULL"))
      << r;
}

TEST_F(NativeMain, GuiWithoutADisplayStopsWithThePanicNamingIt) {
  ChildResult r = RunChild([] {
    // With DISPLAY cleared the X connection cannot open, and the panic names the display as
    // "(unset)".
    unsetenv("DISPLAY");
    StartGui([] { return 0; }, nullptr);
  });
  EXPECT_TRUE(r.Exited(133)) << r;
  EXPECT_TRUE(r.err.starts_with("\nRuntime panic: cannot open X display \"(unset)\"")) << r;
}

TEST_F(NativeMain, HeadlessTheGuestsMainRunsOnTheCallingThreadWithoutX) {
  ChildResult r = RunChild([] {
    unsetenv("DISPLAY");
    // The flag selects the headless path; DISPLAY is cleared as well, so any attempt to reach X
    // would fail.
    setenv("ZV_DEVELOPMENT_DISABLE_GUI", "1", 1);
    gStartThread = pthread_self();
    Call(0, ZVSysOp_ThreadEnterMain);
    ZVSysNativeMain(
        ZVMainThread,
        [] {
          CHILD_CHECK(pthread_equal(pthread_self(), gStartThread));
          CHILD_CHECK(!ThreadIsUIThread() && UIAppDisplay() == nullptr);
          CHILD_CHECK(!HasGuiHandle());
          fprintf(stderr, "headless main\n");
          return 7;
        },
        0,
        [](u64 flags) {
          fprintf(stderr, "pre-run hook, flags %llu\n", (unsigned long long)flags);
        });
  });
  // There is no "will terminate" line because no application runs on this path.
  EXPECT_TRUE(ExitedWriting(r, "pre-run hook, flags 1\nheadless main\n"));
}

// A child thread without the headless flag in a headless process has no application to ask to
// terminate: its ThreadExitProcess ends the process as terminating would.
TEST_F(NativeMain, HeadlessAGuiChildsExitEndsTheProcessWithZero) {
  ChildResult r = RunChild([] {
    unsetenv("ZV_DEVELOPMENT_DISABLE_GUI");
    Call(0, ZVSysOp_ThreadEnterMain, 1);
    ZVSysNativeMain(
        ZVMainThread,
        [] {
          ZVSysThreadConfig config = {};
          // The unary plus turns the captureless lambda into a function pointer, so its address
          // can serve as the thread's entry. The status it passes on does not become the exit
          // code, because the process ends with 0.
          config.entry = (u64)(uintptr_t) + [](u64 status, u64) -> u64 {
            return (u64)Call(ZVSysHandle_SELF_THREAD, ZVSysOp_ThreadExitProcess, status);
          };
          config.first = 3;
          config.rights = -1;
          CHILD_CHECK(zv_syscall(ZVSysHandle_SELF_THREAD, ZVSysOp_ThreadStart, 0,
                                 (u64)(uintptr_t)&config, 0, 0, 0, 0) > 0);
          u8 buf[64];
          // The main thread keeps polling for events, so only the child thread's ThreadExitProcess
          // can end the process.
          for (;;)
            zv_syscall(0, ZVSysOp_EventPoll, (u64)(uintptr_t)buf, sizeof buf, U64_MAX, 0, 0, 0);
          return 0;
        },
        0, nullptr);
  });
  EXPECT_TRUE(r.Exited(0)) << r;
}

TEST(NativeMainStart, WithoutSystemCall59StartUpStops) {
  ChildResult r = RunChild([] {
    // ThreadEnterMain is never called, so the guest main thread is not STARTING and the start-up
    // assertion stops the process.
    CrashHandlerInstall();
    ZVSysNativeMain(
        ZVMainThread, [] { return 0; }, 0, nullptr);
  });
  EXPECT_TRUE(r.Exited(133)) << r;
  EXPECT_TRUE(r.err.starts_with("\nRuntime panic: Expect assertion failed: did you forget to call "
                                "ZVSysThreadEnterMain? (guestMainThread->state == "
                                "SysThreadState_STARTING)"))
      << r;
}

} // namespace
