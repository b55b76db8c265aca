// The hang guards' stacks: every thread's, from a guard inside the process and from one that kills
// a guest at its deadline, and a line saying why when there are none.
#include "child_process.h"
#include "guest_process.h"
#include "thread_stacks.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace {

[[noreturn, gnu::noinline]] void HangOnASecondThread() {
  for (;;)
    pause();
}

// The guard runs on a thread of its own while the main thread waits for another that hangs: only
// a report of every thread shows where that one is.
TEST(ThreadStacks, AProcessGuardingItselfShowsEveryThreadBeforeItAborts) {
  ChildResult r = RunChild([] {
    AbortWithStacksAfter(1);
    std::thread(HangOnASecondThread).join();
  });
  EXPECT_TRUE(r.Signaled(SIGABRT)) << r;
  EXPECT_TRUE(r.err.starts_with("not ended after 1 s; every thread's stack:\n")) << r;
  EXPECT_NE(r.err.find("HangOnASecondThread"), std::string::npos) << r;
}

TEST(ThreadStacks, AGuestKilledAtItsDeadlineLeavesEveryThreadsStack) {
  GuestRun run = RunGuest(ZV_HANGING_PROGRAM, {}, 1000);
  EXPECT_EQ(run.status, -1) << run;
  EXPECT_NE(run.stacks.find("HangInAFunctionOfItsOwn"), std::string::npos) << run;
}

TEST(ThreadStacks, WithoutGdbALineSaysWhy) {
  ChildResult r = RunChild([] {
    setenv("PATH", "/nonexistent", 1);
    fputs(ThreadStacks(getpid()).c_str(), stderr);
  });
  EXPECT_TRUE(ExitedWriting(r, "no stacks: cannot start gdb: No such file or directory\n"));
}

} // namespace
