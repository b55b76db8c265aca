// The UI loop without windows, under a private Xvfb, each case in a child process since
// terminate ends the process: the main queue from many threads, delayed blocks, terminate and its
// hooks, Quit from its key, X errors, a lost X server, no display, and the time-zone notice.
#include "child_process.h"
#include "xvfb_support.h"

#include "kernel_support.h"

#include "app_menu.h"
#include "crash_handler.h"
#include "main_queue.h"
#include "objects/clock.h"
#include "ui_app.h"

#include <X11/Xlib.h>
#include <stdio.h>
#include <stdlib.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

using namespace zv;

namespace {

using UILoop = XvfbSuite;

// Each hook prints its text on its own line, so the first case's expected stderr can show that the
// terminate hooks run in the order they were added.
void PrintHook(void* text) {
  fprintf(stderr, "%s\n", (const char*)text);
}

// 8 producers times 10000 blocks gives the 80000 blocks named in the first case's message.
constexpr u32 kProducers = 8, kBlocks = 10000;
// Holds the next sequence number expected from each producer; only blocks running on the UI loop
// read or write it, so it needs no atomics.
u32 gNext[kProducers]; // UI thread only
u32 gOutOfOrder, gOffUIThread;

// Packs the producer into the high 32 bits and the sequence into the low 32, e.g. producer 3, seq
// 5 becomes 0x0000000300000005.
void* Encode(u32 producer, u32 seq) {
  return (void*)(uintptr_t)(((u64)producer << 32) | seq);
}

// A skipped or repeated number counts once; setting gNext to seq + 1 then lines the producer up
// again, so one stray block does not fail every later check.
void Record(void* context) {
  u32 producer = (u32)((uintptr_t)context >> 32), seq = (u32)(uintptr_t)context;
  if (!ThreadIsUIThread()) gOffUIThread++;
  if (gNext[producer] != seq) gOutOfOrder++;
  gNext[producer] = seq + 1;
}

// The XOR lets a caller check that MainQueueSync returned this block's own result, e.g. producer
// 0, seq 63 answers 63 ^ 0x5A5A = 0x5A65.
i64 RecordAndAnswer(void* context) {
  Record(context);
  return (i64)(uintptr_t)context ^ 0x5A5A;
}

// due is taken before the block is queued, so a block that waited its full delay always has ranAt
// >= due.
struct DelayedRun {
  u64 due;
  u64 ranAt;
};

TEST_F(UILoop, MainQueueFromEightThreadsThenDelayedBlockThenTerminateWithItsHooks) {
  ChildResult r = RunChild([] {
    UIAppInit();
    UIAppAddWillTerminateHook(PrintHook, (void*)"hook 1");
    UIAppAddWillTerminateHook(PrintHook, (void*)"hook 2");
    // A detached thread drives the producers so the main thread is free to enter UIAppRun.
    std::thread([] {
      std::atomic<u32> wrongAnswers{0};
      std::vector<std::thread> producers;
      for (u32 p = 0; p < kProducers; p++) {
        producers.emplace_back([p, &wrongAnswers] {
          for (u32 seq = 0; seq < kBlocks; seq++) {
            // Every 64th block (seq 63, 127, … 9983, so 156 per producer) is synchronous, which
            // mixes Sync and Async calls from the same producer in one ordering check.
            if (seq % 64 == 63) {
              if (MainQueueSync(RecordAndAnswer, Encode(p, seq)) !=
                  ((i64)(uintptr_t)Encode(p, seq) ^ 0x5A5A))
                wrongAnswers++;
            } else {
              MainQueueAsync(Record, Encode(p, seq));
            }
          }
        });
      }
      // Once every producer is joined, all 80000 blocks are queued. The counting block below is
      // queued after them, so the check relies on the queue running blocks in order.
      for (auto& t : producers)
        t.join();
      // A producer counts as complete only when gNext reached kBlocks, meaning its last block ran.
      u32 complete = (u32)MainQueueSync(
          [](void*) -> i64 {
            u32 n = 0;
            for (u32 p = 0; p < kProducers; p++)
              n += gNext[p] == kBlocks;
            return n;
          },
          nullptr);
      CHILD_CHECK(complete == kProducers);
      // The counters are read through the queue so that they are touched only on the UI thread.
      CHILD_CHECK(MainQueueSync([](void*) -> i64 { return gOutOfOrder + gOffUIThread; }, nullptr) ==
                  0);
      CHILD_CHECK(wrongAnswers.load() == 0);
      fprintf(stderr, "80000 blocks in order\n");

      static DelayedRun delayed;
      delayed.due = SysClockMonotonic() + 30000000;
      MainQueueAfter(
          30000000,
          [](void* d) {
            ((DelayedRun*)d)->ranAt = SysClockMonotonic();
            CHILD_CHECK(((DelayedRun*)d)->ranAt >= ((DelayedRun*)d)->due);
            fprintf(stderr, "delayed block on time\n");
            // Terminating ends the child process, so the hooks' lines are the last output after
            // this one.
            UIAppTerminateLater();
          },
          &delayed);
    }).detach();
    UIAppRun();
  });
  EXPECT_TRUE(ExitedWriting(r, "80000 blocks in order\ndelayed block on time\nhook 1\nhook 2\n"));
}

TEST_F(UILoop, ControlQRunsQuitWhichTerminates) {
  ChildResult r = RunChild([] {
    UIAppInit();
    // The standard menu supplies the Control key equivalents tried below.
    AppMenuCreateStandard(nullptr);
    UIAppAddWillTerminateHook(PrintHook, (void*)"will terminate");
    MainQueueAsync(
        [](void*) {
          // Control+W names no item and Control+Z an item whose action nothing handles yet: both
          // keys go on to the window.
          CHILD_CHECK(!UIAppHandleKeyEquivalent("w", AppMenuKey_CONTROL));
          CHILD_CHECK(!UIAppHandleKeyEquivalent("z", AppMenuKey_CONTROL));
          // Quit terminates the process from inside this block, so the next line never prints and
          // only the hook's text appears.
          UIAppHandleKeyEquivalent("q", AppMenuKey_CONTROL);
          fprintf(stderr, "not reached\n");
        },
        nullptr);
    UIAppRun();
  });
  EXPECT_TRUE(ExitedWriting(r, "will terminate\n"));
}

TEST_F(UILoop, AnXErrorIsReportedAndTheLoopGoesOn) {
  ChildResult r = RunChild([] {
    UIAppInit();
    MainQueueAsync(
        [](void*) {
          // The window id was never created on this connection. XSync makes the server's error
          // reach the handler now, before the print that shows the loop survived it.
          XDestroyWindow(UIAppDisplay(), 0x1234567);
          XSync(UIAppDisplay(), False);
          fprintf(stderr, "still running\n");
          UIAppTerminate();
        },
        nullptr);
    UIAppRun();
  });
  EXPECT_TRUE(r.Exited(0)) << r;
  EXPECT_EQ(
      r.out,
      "error: X request 4.0 failed: BadWindow (invalid Window parameter) (resource 0x1234567) "
      "(in UIAppXErrorHandler)\n")
      << r;
  EXPECT_EQ(r.err, "still running\n") << r;
}

TEST_F(UILoop, LosingTheXServerIsARuntimePanicNotXlibsExit) {
  ChildResult r = RunChild([] {
    // The private server can be killed without touching the suite's server. It is static so that
    // the captureless block below can reach it.
    static XvfbServer own = XvfbStart();
    CHILD_CHECK(!own.display.empty());
    setenv("DISPLAY", own.display.c_str(), 1);
    // With the crash handler installed, a panic ends the child on SIGTRAP, which the parent sees
    // as exit 133 (128 + 5).
    CrashHandlerInstall();
    UIAppInit();
    // The parent reads the display name back from this line.
    fprintf(stderr, "display %s\n", own.display.c_str());
    MainQueueAsync(
        [](void*) {
          // Killing and reaping the server inside the loop makes the loop's next X I/O fail.
          kill(own.pid, SIGKILL);
          waitpid(own.pid, nullptr, 0);
        },
        nullptr);
    UIAppRun();
  });
  EXPECT_TRUE(r.Exited(133)) << r;
  size_t at = r.err.find("display ");
  ASSERT_NE(at, std::string::npos) << r;
  // 8 is the length of "display ". The substring runs from there to the end of that line.
  std::string display = r.err.substr(at + 8, r.err.find('\n', at) - at - 8);
  EXPECT_NE(r.err.find("\nRuntime panic: lost the connection to X display \"" + display + "\""),
            std::string::npos)
      << r;
  EXPECT_EQ(r.err.find("XIO:"), std::string::npos) << r; // Xlib's own report
  EXPECT_TRUE(r.err.ends_with("fatal SIGTRAP (5); terminating\n")) << r;
}

// The panic says how to run without a window system.
TEST_F(UILoop, WithoutADisplayStartUpStopsWithAPanicNamingIt) {
  // Unset, empty, and a display number taken to have no server. Unset and empty are both named
  // "(unset)" in the panic.
  for (const char* display : {(const char*)nullptr, "", ":4095"}) {
    ChildResult r = RunChild([display] {
      if (display)
        setenv("DISPLAY", display, 1);
      else
        unsetenv("DISPLAY");
      CrashHandlerInstall();
      UIAppInit();
    });
    std::string named = display && display[0] ? display : "(unset)";
    EXPECT_TRUE(r.Exited(133)) << r;
    EXPECT_TRUE(r.err.starts_with("\nRuntime panic: cannot open X display \"" + named +
                                  "\"; to run without a window system, set "
                                  "ZV_DEVELOPMENT_DISABLE_GUI=1 (in UIAppInit"))
        << r;
  }
}

// Points dir/localtime at a zone by an atomic rename, as package tools do.
void LinkZone(const std::string& dir, const char* zone) {
  std::string tmp = dir + "/.localtime.new", target = std::string("/usr/share/zoneinfo/") + zone;
  // Removes a link left by an earlier call, since symlink fails when tmp already exists.
  unlink(tmp.c_str());
  CHILD_CHECK(symlink(target.c_str(), tmp.c_str()) == 0);
  // rename replaces localtime in one step, so a watcher never finds it missing.
  CHILD_CHECK(rename(tmp.c_str(), (dir + "/localtime").c_str()) == 0);
}

TEST_F(UILoop, TheTimeZoneNoticeIsDeliveredOnTheUILoop) {
  char dir[] = "/tmp/zv-uitz-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string folder = dir;
  ChildResult r = RunChild([folder] {
    // With TZ unset, the zone comes from the config dir's localtime, which starts as Berlin.
    unsetenv("TZ");
    LinkZone(folder, "Europe/Berlin");
    SysClockSetSystemConfigDir(folder.c_str());
    SysClockUpdateTimeZone(false);
    UIAppInit();
    CHILD_CHECK(UIAppWatchTimeZone() == 0);
    std::thread([folder] {
      // A runtime thread observes the clock while the zone changes twice, once for real.
      SysThread* th = TestThreadStart();
      u32 clock = SysThreadHandleAdd(th, SysObjectTypeDefaultRights(SysObjectType_SysClock),
                                     SysClockGetDefault())
                      ->handleId;
      CHILD_CHECK(
          zv_syscall(clock, ZVSysOp_ObjectObserve, kSysClockSignalZoneChanged, 0, 0, 0, 0, 0) == 0);
      LinkZone(folder, "America/New_York");
      // Relinking the same zone must send no pulse, so exactly one pulse is expected.
      LinkZone(folder, "America/New_York");
      u32 pulses = 0;
      u64 until = SysClockMonotonic() + 400000000;
      alignas(8) u8 buf[256];
      while (SysClockMonotonic() < until) {
        // EventPoll fills buf with signal events up to the deadline and returns how many. buf is
        // aligned for the cast to ZVSysSignalEvent.
        i64 n = zv_syscall(0, ZVSysOp_EventPoll, (u64)(uintptr_t)buf, sizeof buf, until, 0, 0, 0);
        for (i64 i = 0; i < n; i++)
          pulses += ((ZVSysSignalEvent*)buf)[i].pulse == kSysClockSignalZoneChanged;
      }
      ZVSysClockInfo info;
      CHILD_CHECK(zv_syscall(clock, ZVSysOp_ClockReadInfo, (u64)(uintptr_t)&info, sizeof info, 0, 0,
                             0, 0) == 0);
      fprintf(stderr, "%u pulse(s), zone %s\n", pulses, info.timeZoneName);
      TestThreadEnd(th);
      UIAppTerminateLater();
    }).detach();
    UIAppRun();
  });
  // The parent cleans up after the child exits. The temp link was renamed away, so the directory
  // is empty for rmdir.
  unlink((folder + "/localtime").c_str());
  rmdir(dir);
  EXPECT_TRUE(ExitedWriting(r, "1 pulse(s), zone America/New_York\n"));
}

} // namespace
