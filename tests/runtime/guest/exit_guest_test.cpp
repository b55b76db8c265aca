// How a guest process ends when it calls the C library's exit, as its own process on a private
// Xvfb: the process ends once, whichever end comes first, and ThreadExitProcess with a window
// leaves the end to the application, which hands no guest status on.
#include "../../common/guest_process.h"
#include "../ui/xvfb_support.h"

#include <string>

namespace {

using ExitGuest = XvfbSuite;

TEST_F(ExitGuest, TheProcessEndsOnceWhicheverEndComesFirst) {
  struct Case {
    const char* mode;
    bool headless;
    int status;
  } cases[] = {
      // The application's end, which ThreadExitProcess began, meets the guest's exit(1).
      {"exit-process-then-exit", false, 0},
      {"exit-process-then-exit", true, 1},
      // The same with the exit that errx makes inside the C library.
      {"exit-process-then-errx", false, 0},
      {"exit-process-then-errx", true, 1},
      {"exit", false, 1},
      {"exit", true, 1},
  };
  for (const Case& c : cases) {
    GuestRun run =
        RunGuest(ZV_EXIT_GUEST,
                 {std::string("ZV_TEST_EXIT=") + c.mode,
                  c.headless ? "ZV_DEVELOPMENT_DISABLE_GUI=1" : "ZV_DEVELOPMENT_DISABLE_GUI"},
                 60000);
    EXPECT_TRUE(run.Exited(c.status)) << c.mode << (c.headless ? " headless" : "") << ": " << run;
    EXPECT_EQ(run.out, "exit handlers ran on 1 thread\n")
        << c.mode << (c.headless ? " headless" : "") << ": " << run;
  }
}

} // namespace
