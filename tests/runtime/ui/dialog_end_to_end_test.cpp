// The runtime with the real dialog helper, found where the build put it, on a private Xvfb with
// openbox: a guest's open panel and a connection's login prompt, each answered by a user typed
// with xdotool from a thread of the application's own process.
#include <gtest/gtest.h>

#include "dialog_driver.h"
#include "ap_auth_support.h"
#include "file_panel_support.h"
#include "homedir+posix.h"

#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

using namespace zv;

namespace {

// The user: waits for the dialog titled title to take the focus, types keys, then presses Return
// once a second until the guest has its answer (the file chooser's location field drops a Return
// that comes within about 100 ms of the last typed key; once the dialog is gone a Return reaches
// only the guest's window, which ignores it).
class User {
public:
  User(std::string title, std::vector<std::vector<std::string>> keys)
      : thread_([this, title = std::move(title), keys = std::move(keys)] {
          std::string display = getenv("DISPLAY");
          unsigned long dialog = WaitForWindowByName(display, title);
          CHILD_CHECK(dialog != 0);
          CHILD_CHECK(WaitForFocus(display, dialog));
          for (const std::vector<std::string>& command : keys)
            CHILD_CHECK(XdotoolRun(display, command) == 0);
          while (!answered_.load()) {
            XdotoolRun(display, {"key", "Return"});
            WaitUntil(1.0, [this] { return answered_.load(); });
          }
        }) {}
  ~User() {
    answered_.store(true);
    thread_.join();
  }

private:
  std::atomic<bool> answered_{false};
  std::thread thread_;
};

struct DialogEndToEndSuite : WindowSuiteManaged {
  TempHome home;
  // The toolkit keeps its settings in memory and its files under the test's home, and does not
  // look for an accessibility bus.
  ScopedEnvironment environment{{"HOME", home.path},
                                {"NO_AT_BRIDGE", "1"},
                                {"GSETTINGS_BACKEND", "memory"},
                                {"XDG_CONFIG_HOME", std::nullopt},
                                {"XDG_DATA_HOME", std::nullopt},
                                {"XDG_CACHE_HOME", std::nullopt}};
  void SetUp() override {
    WindowSuiteManaged::SetUp();
    ASSERT_FALSE(home.path.empty());
    std::filesystem::create_directory(home.path + "/Documents");
    std::ofstream(home.path + "/Documents/a.txt") << "a\n";
  }
};

TEST_F(DialogEndToEndSuite, AnOpenPanelsChosenFileReachesTheGuestRelativeToHome) {
  ChildResult r = RunApplication([&] {
    CHILD_CHECK(home.path == HomeDir());
    Opened w = OpenOrStop(Config(0, 0, 400, 300));
    SysWindowReveal(w.window);
    i64 panel = CreatePanel(w.handle, 0);
    CHILD_CHECK(panel > 0);
    {
      User user("Open File", {{"key", "ctrl+l"}, {"type", home.path + "/Documents/a.txt"}});
      CHILD_CHECK(PanelEvents(1, 120000000000) == std::vector<u32>{(u32)panel});
    }
    Read read = ReadResult((u32)panel, 256);
    CHILD_CHECK(read.count == 15 && read.bytes == "Documents/a.txt#");
    CloseWindows();
  });
  EXPECT_TRUE(r.Exited(0)) << r;
}

TEST_F(DialogEndToEndSuite, TheLoginPromptsTypedAddressReachesItsOwner) {
  ChildResult r = RunApplication([&] {
    Opened w = OpenOrStop(Config(0, 0, 400, 300));
    SysWindowReveal(w.window);
    AuthDelivery d;
    CHILD_CHECK(AuthRequest(RTApAuthKind_EMAIL, SysThreadCurrent(), &d, "example.net") == 0);
    {
      User user("Sign In", {{"type", "  me@example.com"}});
      for (int i = 0; i < 4 && d.calls.load() == 0; i++)
        AuthWaitDelivered(d);
    }
    CHILD_CHECK(AuthSummary(d, SysThreadCurrent()) == AuthExpected(0, "me@example.com"));
    CHILD_CHECK(d.kind == RTApAuthKind_EMAIL);
    CloseWindows();
  });
  EXPECT_TRUE(r.Exited(0)) << r;
}

} // namespace
