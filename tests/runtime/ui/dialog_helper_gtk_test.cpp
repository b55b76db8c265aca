// The dialog helper program with its real GTK dialogs, on a private Xvfb with openbox: requests
// written to it as the runtime writes them, the dialogs driven with xdotool, the answers read back.
#include <gtest/gtest.h>

#include "dialog_driver.h"
#include "thread_stacks.h"
#include "xvfb.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <vector>

namespace {

std::string U32(uint32_t value) {
  std::string bytes;
  for (int i = 0; i < 4; i++)
    bytes += (char)(uint8_t)(value >> (8 * i));
  return bytes;
}

std::string Request(uint32_t parent, const std::vector<std::string>& strings) {
  std::string bytes = U32(parent);
  for (const std::string& s : strings)
    bytes += U32((uint32_t)s.size()) + s;
  return bytes;
}

std::string Answer(uint8_t status, const std::string& text) {
  return std::string(1, (char)status) + U32((uint32_t)text.size()) + text;
}

// The environment the runtime passes on, with the display and home the test chose. The helper's
// settings stay in memory and its files under that home, never the user's; a toolkit assertion
// that fails (a misused widget) ends it.
std::vector<std::string> HelperEnvironment(const std::string& display, const std::string& home) {
  std::vector<std::string> env;
  const char* replaced[] = {
      "DISPLAY=",         "HOME=",          "NO_AT_BRIDGE=",  "GSETTINGS_BACKEND=", "G_DEBUG=",
      "XDG_CONFIG_HOME=", "XDG_DATA_HOME=", "XDG_CACHE_HOME="};
  for (char** e = environ; *e; e++) {
    bool keep = true;
    for (const char* name : replaced)
      keep = keep && strncmp(*e, name, strlen(name)) != 0;
    if (keep) env.push_back(*e);
  }
  if (!display.empty()) env.push_back("DISPLAY=" + display);
  env.push_back("HOME=" + home);
  env.push_back("NO_AT_BRIDGE=1");
  env.push_back("GSETTINGS_BACKEND=memory");
  env.push_back("G_DEBUG=fatal-criticals");
  return env;
}

struct HelperResult {
  int status = -1;
  std::string out;
  bool Exited(int code) const { return WIFEXITED(status) && WEXITSTATUS(status) == code; }
};

// The helper, started as the runtime starts it: its request on standard input, which is then
// closed; its answer read from standard output. Killed if the test leaves it running.
struct Helper {
  pid_t pid = -1;
  int out = -1;

  Helper(const std::vector<std::string>& args, const std::string& request,
         const std::vector<std::string>& env) {
    // A helper that refuses its arguments exits without reading: the write must not kill us.
    signal(SIGPIPE, SIG_IGN);
    int in[2], answer[2];
    if (pipe2(in, O_CLOEXEC) != 0) return;
    if (pipe2(answer, O_CLOEXEC) != 0) {
      close(in[0]);
      close(in[1]);
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, answer[1], 1);
    std::vector<char*> argv = {(char*)ZV_DIALOG_HELPER};
    for (const std::string& arg : args)
      argv.push_back((char*)arg.c_str());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& e : env)
      envp.push_back((char*)e.c_str());
    envp.push_back(nullptr);
    if (posix_spawn(&pid, ZV_DIALOG_HELPER, &actions, nullptr, argv.data(), envp.data()) != 0)
      pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(answer[1]);
    out = answer[0];
    for (size_t written = 0; pid > 0 && written < request.size();) {
      ssize_t n = write(in[1], request.data() + written, request.size() - written);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      written += (size_t)n;
    }
    close(in[1]);
  }
  ~Helper() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (out >= 0) close(out);
  }
  Helper(const Helper&) = delete;
  Helper& operator=(const Helper&) = delete;

  // Its answer and exit status, once it has ended; killed after timeout seconds. While it runs,
  // nudge (when given) runs at once and again after every second without output.
  HelperResult Finish(const std::function<void()>& nudge = nullptr, double timeout = 60) {
    HelperResult result;
    if (pid <= 0) return result;
    double deadline = DialogDriverNow() + timeout;
    if (nudge) nudge();
    for (;;) {
      int left = (int)((deadline - DialogDriverNow()) * 1000);
      if (left <= 0) {
        ADD_FAILURE() << "the helper did not end; every thread's stack:\n" << ThreadStacks(pid);
        kill(pid, SIGKILL);
        break;
      }
      pollfd p = {out, POLLIN, 0};
      int ready = poll(&p, 1, nudge ? std::min(left, 1000) : left);
      if (ready == 0 && nudge) nudge();
      if (ready <= 0) continue;
      char chunk[4096];
      ssize_t n = read(out, chunk, sizeof chunk);
      if (n > 0) result.out.append(chunk, (size_t)n);
      if (n == 0 || (n < 0 && errno != EINTR)) break;
    }
    waitpid(pid, &result.status, 0);
    pid = -1;
    return result;
  }
};

// xdotool commands, one argument list each.
using Keys = std::vector<std::vector<std::string>>;

struct DialogHelperGtkSuite : ::testing::Test {
  static inline XvfbServer server;
  static inline pid_t manager = -1;
  static inline std::string home; // holds Documents/a.txt

  static void SetUpTestSuite() {
    server = XvfbStart("1440x900x24");
    if (!server.display.empty()) manager = WindowManagerStart(server.display);
    char name[] = "/tmp/zv-dialog-home-XXXXXX";
    if (mkdtemp(name)) {
      home = name;
      std::filesystem::create_directory(home + "/Documents");
      std::ofstream(home + "/Documents/a.txt") << "a\n";
    }
  }
  static void TearDownTestSuite() {
    StopByPid(&manager);
    XvfbStop(&server);
    std::error_code ignored;
    if (!home.empty()) std::filesystem::remove_all(home, ignored);
  }
  void SetUp() override {
    ASSERT_FALSE(server.display.empty()) << "Xvfb did not start";
    ASSERT_GT(manager, 0) << "openbox did not start";
    ASSERT_FALSE(home.empty());
  }

  static std::vector<std::string> Env() { return HelperEnvironment(server.display, home); }

  // Waits for the dialog titled title to show and take the keyboard focus, then types keys.
  static unsigned long Drive(const std::string& title, const Keys& keys) {
    unsigned long window = WaitForWindowByName(server.display, title);
    if (!window) {
      ADD_FAILURE() << "no window \"" << title << "\"";
      return 0;
    }
    if (!WaitForFocus(server.display, window)) {
      ADD_FAILURE() << "\"" << title << "\" did not get the focus";
      return 0;
    }
    for (const std::vector<std::string>& command : keys)
      EXPECT_EQ(XdotoolRun(server.display, command), 0) << command[0];
    return window;
  }

  // Return for a file panel, again until it ends: the toolkit's file name field drops a Return
  // that comes within about 100 ms of the last typed key.
  static void PressReturn() { XdotoolRun(server.display, {"key", "Return"}); }
};

TEST_F(DialogHelperGtkSuite, OpenPanelAnswersThePathTypedIntoItsLocation) {
  std::string path = home + "/Documents/a.txt";
  Helper helper({"open"}, Request(0, {home}), Env());
  Drive("Open File", {{"key", "ctrl+l"}, {"type", path}});
  HelperResult r = helper.Finish(PressReturn);
  EXPECT_TRUE(r.Exited(0)) << r.status;
  EXPECT_EQ(r.out, Answer(0, path));
}

TEST_F(DialogHelperGtkSuite, SavePanelStartsInTheStartFolder) {
  Helper helper({"save"}, Request(0, {home + "/Documents"}), Env());
  Drive("Save File", {{"type", "b.txt"}});
  HelperResult r = helper.Finish(PressReturn);
  EXPECT_TRUE(r.Exited(0)) << r.status;
  EXPECT_EQ(r.out, Answer(0, home + "/Documents/b.txt"));
}

TEST_F(DialogHelperGtkSuite, LoginAlertAnswersItsFieldOrACancel) {
  struct Case {
    const char* what;
    std::string prefill;
    Keys keys;
    std::string answer;
  } cases[] = {
      {"Return at once", "me@example.com", {{"key", "Return"}}, Answer(0, "me@example.com")},
      {"a replacement",
       "me@example.com",
       {{"key", "ctrl+a"}, {"type", "new@x.y"}, {"key", "Return"}},
       Answer(0, "new@x.y")},
      // A byte that is not UTF-8 and a NUL: replacement characters, the rest kept.
      {"an invalid prefill",
       std::string("m\0e\xff@x", 6),
       {{"key", "Return"}},
       Answer(0, "m\xef\xbf\xbd"
                 "e\xef\xbf\xbd@x")},
      {"Escape", "me@example.com", {{"key", "Escape"}}, Answer(1, "")},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string title = "Sign In " + std::to_string(n++);
    Helper helper(
        {"login"},
        Request(0, {title, "Enter the email address to sign in.", "name@example.com", c.prefill}),
        Env());
    Drive(title, c.keys);
    HelperResult r = helper.Finish();
    EXPECT_TRUE(r.Exited(0)) << r.status;
    EXPECT_EQ(r.out, c.answer);
  }
}

TEST_F(DialogHelperGtkSuite, DialogIsTransientForItsParentAndCentredOnIt) {
  Display* x = XOpenDisplay(server.display.c_str());
  ASSERT_TRUE(x);
  Window root = DefaultRootWindow(x);
  Window parent = XCreateSimpleWindow(x, root, 40, 60, 900, 700, 0, 0, 0);
  XStoreName(x, parent, "Dialog Parent");
  XMapWindow(x, parent);
  XSync(x, False);
  ASSERT_EQ(WaitForWindowByName(server.display, "Dialog Parent"), parent);

  Helper helper({"login"}, Request((uint32_t)parent, {"Parented", "", "", "p"}), Env());
  Window dialog = Drive("Parented", {});
  ASSERT_NE(dialog, 0u);
  Window transientFor = 0;
  EXPECT_TRUE(XGetTransientForHint(x, dialog, &transientFor));
  EXPECT_EQ(transientFor, parent);
  // Centres in root coordinates; the frames' title bars may shift them a little.
  auto centre = [&](Window w, int* cx, int* cy) {
    XWindowAttributes a;
    Window child;
    XGetWindowAttributes(x, w, &a);
    XTranslateCoordinates(x, w, root, a.width / 2, a.height / 2, cx, cy, &child);
  };
  int px, py, dx, dy;
  centre(parent, &px, &py);
  centre(dialog, &dx, &dy);
  EXPECT_NEAR(dx, px, 40);
  EXPECT_NEAR(dy, py, 40);
  EXPECT_EQ(XdotoolRun(server.display, {"key", "Return"}), 0);
  HelperResult r = helper.Finish();
  EXPECT_TRUE(r.Exited(0)) << r.status;
  EXPECT_EQ(r.out, Answer(0, "p"));
  // The helper let go of the parent without touching it.
  EXPECT_EQ(WaitForWindowByName(server.display, "Dialog Parent", 0), parent);

  // A parent that is gone by the time the helper looks for it.
  Window gone = XCreateSimpleWindow(x, root, 0, 0, 10, 10, 0, 0, 0);
  XDestroyWindow(x, gone);
  XSync(x, False);
  Helper orphan({"login"}, Request((uint32_t)gone, {"Orphaned", "", "", "q"}), Env());
  Drive("Orphaned", {{"key", "Return"}});
  r = orphan.Finish();
  EXPECT_TRUE(r.Exited(0)) << r.status;
  EXPECT_EQ(r.out, Answer(0, "q"));
  XDestroyWindow(x, parent);
  XCloseDisplay(x);
}

// Refused before any display is opened (none is given): exit status 2 and no answer, which the
// runtime reads as a cancel. Without a display a good request gets status 1, also without answer.
TEST(DialogHelperGtk, MalformedInvocationsAndRequestsEndWithoutAnAnswer) {
  std::string open = Request(0, {"/tmp"});
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string request;
    int status;
  } cases[] = {
      {"an unknown mode", {"print"}, open, 2},
      {"no mode", {}, open, 2},
      {"a second argument", {"open", "login"}, open, 2},
      {"an empty request", {"open"}, "", 2},
      {"a parent cut short", {"open"}, std::string("\1\2", 2), 2},
      {"no start folder", {"open"}, U32(0), 2},
      {"a string longer than what follows", {"open"}, U32(0) + U32(10) + "abc", 2},
      {"a length near 4 GiB", {"login"}, U32(0) + U32(0xffffffff) + "ab", 2},
      {"three strings for the login alert", {"login"}, Request(0, {"a", "b", "c"}), 2},
      {"bytes after the request", {"open"}, open + "x", 2},
      {"a good request and no display", {"open"}, open, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Helper helper(c.args, c.request, HelperEnvironment("", "/tmp"));
    HelperResult r = helper.Finish();
    EXPECT_TRUE(r.Exited(c.status)) << r.status;
    EXPECT_EQ(r.out, "");
  }
}

} // namespace
