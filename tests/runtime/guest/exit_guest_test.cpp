// How a guest process ends when it calls the C library's exit, as its own process on a private
// Xvfb: the process ends once, whichever end comes first, and ThreadExitProcess with a window
// leaves the end to the application, which hands no guest status on.
#include "guest_process.h"
#include "xvfb_support.h"

#include <string>

namespace {

using ExitGuest = XvfbSuite;

TEST_F(ExitGuest, TheProcessEndsOnceWhicheverEndComesFirst) {
  const char* kOneThread = "exit handlers ran on 1 thread\n";
  struct Case {
    const char* mode;
    bool headless;
    int status;
    const char* out;
  } cases[] = {
      // The application's end, which ThreadExitProcess began, meets the guest's exit(1).
      {"exit-process-then-exit", false, 0, kOneThread},
      {"exit-process-then-exit", true, 1, kOneThread},
      // The same with the exit that errx makes inside the C library.
      {"exit-process-then-errx", false, 0, kOneThread},
      {"exit-process-then-errx", true, 1, kOneThread},
      {"exit", false, 1, kOneThread},
      {"exit", true, 1, kOneThread},
      // The application's end comes second, while the exit's handlers still need the UI loop.
      {"exit-then-close-window", false, 2, "set a new window's rect: 0\n"},
  };
  for (const Case& c : cases) {
    GuestRun run =
        RunGuest(ZV_EXIT_GUEST,
                 {std::string("ZV_TEST_EXIT=") + c.mode,
                  c.headless ? "ZV_DEVELOPMENT_DISABLE_GUI=1" : "ZV_DEVELOPMENT_DISABLE_GUI"},
                 60000);
    EXPECT_TRUE(run.Exited(c.status)) << c.mode << (c.headless ? " headless" : "") << ": " << run;
    // A window that draws adds the renderer's line about its GPU first.
    EXPECT_TRUE(run.out.ends_with(c.out))
        << c.mode << (c.headless ? " headless" : "") << ": " << run;
  }
}

// The guest's exit runs the libraries' teardown while the UI loop works for another thread: the
// loop must be out of the window system's library by then. One run in a few met it before, so
// the test takes several.
TEST_F(ExitGuest, AnExitEndsTheProcessWhileTheUILoopWorks) {
  for (int run = 0; run < 20; run++) {
    GuestRun guest = RunGuest(
        ZV_EXIT_GUEST,
        {"ZV_TEST_EXIT=exit-while-windows-come-and-go", "ZV_DEVELOPMENT_DISABLE_GUI"}, 60000);
    // A crash may lose the race with the exit's own end: its report shows it then.
    ASSERT_TRUE(guest.Exited(6) && guest.err.find("fatal SIG") == std::string::npos)
        << "run " << run << ": " << guest;
  }
}

} // namespace
