// The login prompt as an alert: the scripted dialog helper logs the request the runtime composed
// and answers as told; the application runs in a child on a private Xvfb and the guest's main
// thread, which asks, receives the answers on its own loop.
#include <gtest/gtest.h>

#include "runtime_thread.h"
#include "scripted_dialog_helper.h"
#include "application_support.h"
#include "ap_auth_support.h"
#include "dialog_helper+linux.h"

#include <fcntl.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace zv;

namespace {

std::string HelperHead() {
  return "argc 2\nargv " + std::string(ScriptedHelper::Path()) + "\nargv login\n";
}

// The request the helper read: the parent window and the four strings.
std::string LoggedRequest(const std::string& log) {
  size_t at = log.find("parent ");
  return at == std::string::npos ? "(no request)\n" + log : log.substr(at);
}

std::string Request(u64 parent, const std::string& title, const std::string& text,
                    const std::string& placeholder, const std::string& prefill) {
  std::string out = "parent " + std::to_string(parent) + "\n";
  for (const std::string* s : {&title, &text, &placeholder, &prefill})
    out += "string " + ScriptedHelperEscape(*s) + "\n";
  return out;
}

// On the guest's main thread: asks, waits for the answer and checks it came there once.
void AskOnMain(i32 kind, AuthDelivery* d, const std::string& label = "",
               const std::string& email = "", RTApAuthWantedFn wanted = nullptr) {
  CHILD_CHECK(AuthRequest(kind, SysThreadCurrent(), d, label, email, wanted) == 0);
  CHILD_CHECK(AuthWaitDelivered(*d));
  CHILD_CHECK(d->ranOn == SysThreadCurrent() && d->owner == SysThreadCurrent());
  CHILD_CHECK(d->kind == kind);
}

using ApAuthPromptSuite = WindowSuite;

TEST_F(ApAuthPromptSuite, TheAlertsTextsFollowTheKindTheLabelAndTheKnownAddress) {
  struct Row {
    i32 kind;
    std::string label, email;
    std::string title, text, placeholder, prefill;
  };
  const std::string code = "Enter Login Code";
  const std::vector<Row> rows = {
      {0, "ap.example.net", "", "Sign In", "Enter the email address for ap.example.net.",
       kAuthPromptEmailPlaceholder, ""},
      {0, "", "me@x.y", "Sign In", "Enter the email address to sign in.",
       kAuthPromptEmailPlaceholder, "me@x.y"},
      {0, "h\xc3\xb4te", "me@x.y", "Sign In", "Enter the email address for h\xc3\xb4te.",
       kAuthPromptEmailPlaceholder, "me@x.y"},
      // A label that is not UTF-8 is no label; stray bytes of an address show as U+FFFD.
      {0, "\xff\xfehost",
       "a\xff"
       "b",
       "Sign In", "Enter the email address to sign in.", kAuthPromptEmailPlaceholder,
       "a\xef\xbf\xbd"
       "b"},
      {1, "host", "me@x.y", code, "Enter the login code sent to me@x.y for host.", "123456", ""},
      {1, "", "me@x.y", code, "Enter the login code sent to me@x.y.", "123456", ""},
      {1, "host", "", code, "Enter the login code for host.", "123456", ""},
      {1, "", "", code, "Enter the login code.", "123456", ""},
      {1, "\x80", "\xc3", code, "Enter the login code sent to \xef\xbf\xbd.", "123456", ""},
      {2, "host", "me@x.y", "Authentication", "Authentication", "", ""},
      {-1, "", "", "Authentication", "Authentication", "", ""},
  };
  ScriptedHelper helper({"answer ok"});
  ChildResult r = RunApplication([&] {
    DialogHelperSetPathForTest(ScriptedHelper::Path());
    for (const Row& row : rows) {
      AuthDelivery d;
      AskOnMain(row.kind, &d, row.label, row.email);
      CHILD_CHECK(d.error == 0 && d.hadResult && d.text == "ok");
    }
  });
  ASSERT_TRUE(r.Exited(0)) << r;
  ASSERT_EQ(helper.Starts(), (int)rows.size());
  for (size_t i = 0; i < rows.size(); i++) {
    const Row& row = rows[i];
    std::string log = helper.Log((int)i);
    EXPECT_EQ(log.rfind(HelperHead(), 0), 0u) << "row " << i << "\n" << log;
    EXPECT_EQ(LoggedRequest(log), Request(0, row.title, row.text, row.placeholder, row.prefill))
        << "row " << i;
  }
}

// What the helper answers, and what the owner receives: the answer without white space at either
// end, or a fresh alert for the same request when nothing is left, or a cancel.
TEST_F(ApAuthPromptSuite, AnswersAreTrimmedEmptyOnesAskAgainAndAnythingElseCancels) {
  struct Row {
    std::vector<std::string> script;
    i32 error;
    const char* text;
  };
  const std::vector<Row> rows = {
      {{"answer \\x20\\x20a@b.c \\n"}, 0, "a@b.c"},
      // Unicode's white space, not only ASCII's; what lies between stays.
      {{"answer \\xc2\\xa0\\xe3\\x80\\x80x \\ty\\xe2\\x80\\xa9\\t"}, 0, "x \ty"},
      {{"answer \\xff "}, 0, "\xff"},
      {{"answer \\x20\\x20\\x20", "answer x"}, 0, "x"},
      {{"answer \\xe2\\x80\\x83", "answer \\n", "answer y"}, 0, "y"},
      {{"cancel"}, ZVSysErr_CANCELED, nullptr},
      {{"short"}, ZVSysErr_CANCELED, nullptr},
      {{"die"}, ZVSysErr_CANCELED, nullptr},
  };
  std::vector<std::unique_ptr<ScriptedHelper>> helpers;
  for (const Row& row : rows)
    helpers.push_back(std::make_unique<ScriptedHelper>(row.script));
  ChildResult r = RunApplication([&] {
    DialogHelperSetPathForTest(ScriptedHelper::Path());
    for (size_t i = 0; i < rows.size(); i++) {
      setenv(kScriptedHelperDirVar, helpers[i]->dir.c_str(), 1);
      AuthDelivery d;
      AskOnMain(0, &d, "host", "me@x.y");
      if (AuthSummary(d, SysThreadCurrent()) != AuthExpected(rows[i].error, rows[i].text)) {
        fprintf(stderr, "row %zu: %s\n", i, AuthSummary(d, SysThreadCurrent()).c_str());
        _exit(99);
      }
    }
  });
  ASSERT_TRUE(r.Exited(0)) << r;
  for (size_t i = 0; i < rows.size(); i++) {
    const ScriptedHelper& helper = *helpers[i];
    int starts = rows[i].error == 0 ? (int)rows[i].script.size() : 1;
    ASSERT_EQ(helper.Starts(), starts) << "row " << i;
    // Each alert of a request asks the same question.
    for (int s = 0; s < starts; s++) {
      std::string log = helper.Log(s);
      EXPECT_EQ(log.rfind(HelperHead(), 0), 0u) << "row " << i << "\n" << log;
      EXPECT_EQ(LoggedRequest(log), Request(0, "Sign In", "Enter the email address for host.",
                                            kAuthPromptEmailPlaceholder, "me@x.y"))
          << "row " << i << " start " << s;
    }
  }
}

// An alert no longer wanted when its turn comes is not shown, the first time or again after an
// empty answer; the owner gets a cancel.
TEST_F(ApAuthPromptSuite, AnAlertNoLongerWantedIsNotShown) {
  const int wantedTurns[] = {0, 1};
  std::vector<std::unique_ptr<ScriptedHelper>> helpers;
  for (size_t i = 0; i < std::size(wantedTurns); i++)
    helpers.push_back(std::make_unique<ScriptedHelper>(std::vector<std::string>{"answer \\x20"}));
  ChildResult r = RunApplication([&] {
    DialogHelperSetPathForTest(ScriptedHelper::Path());
    for (size_t i = 0; i < std::size(wantedTurns); i++) {
      setenv(kScriptedHelperDirVar, helpers[i]->dir.c_str(), 1);
      AuthDelivery d;
      d.wantedTurns = wantedTurns[i];
      AskOnMain(0, &d, "host", "", AuthWanted);
      CHILD_CHECK(AuthSummary(d, SysThreadCurrent()) == AuthExpected(ZVSysErr_CANCELED, nullptr));
    }
  });
  ASSERT_TRUE(r.Exited(0)) << r;
  for (size_t i = 0; i < std::size(wantedTurns); i++)
    EXPECT_EQ(helpers[i]->Starts(), wantedTurns[i]) << "row " << i;
}

TEST_F(ApAuthPromptSuite, AHelperThatCannotStartIsNotSupported) {
  ChildResult r = RunApplication([] {
    DialogHelperSetPathForTest("/nonexistent/zv-dialog-helper");
    AuthDelivery d;
    AskOnMain(1, &d, "host");
    CHILD_CHECK(AuthSummary(d, SysThreadCurrent()) ==
                AuthExpected(ZVSysErr_NOT_SUPPORTED, nullptr));
  });
  EXPECT_TRUE(r.Exited(0)) << r;
  EXPECT_NE(r.out.find("error: dialog helper No such file or directory (in DialogHelperStart)\n"),
            std::string::npos)
      << r;
}

TEST_F(ApAuthPromptSuite, TheAlertBelongsToTheFocusedWindowElseTheOneRevealedLast) {
  ScriptedHelper helper({"answer ok"});
  ChildResult r = RunApplication([&] {
    DialogHelperSetPathForTest(ScriptedHelper::Path());
    auto askParent = [&](int start) {
      AuthDelivery d;
      AskOnMain(0, &d);
      CHILD_CHECK(d.error == 0);
      std::string log = helper.Log(start);
      return strtoull(log.c_str() + log.find("parent ") + 7, nullptr, 10);
    };
    CHILD_CHECK(askParent(0) == 0);
    Opened a = OpenOrStop(Config(0, 0, 200, 100));
    Opened b = OpenOrStop(Config(300, 0, 200, 100));
    auto focused = [](const Opened& w) {
      return (w.window->object.state.load() & ZVSysWindowSignal_FOCUSED) != 0;
    };
    // Without a manager each takes the focus once shown: waited for, so that it cannot come
    // after the focus set below.
    for (Opened* w : {&a, &b}) {
      SysWindowReveal(w->window);
      CHILD_CHECK(WaitUntil([&] { return focused(*w); }));
    }
    XSetInputFocus(Probe(), a.xwindow, RevertToParent, CurrentTime);
    XSync(Probe(), False);
    CHILD_CHECK(WaitUntil([&] { return focused(a) && !focused(b); }));
    CHILD_CHECK(askParent(1) == a.xwindow);
    // The focus leaves the application: the window revealed last is the parent.
    XSetInputFocus(Probe(), DefaultRootWindow(Probe()), RevertToParent, CurrentTime);
    XSync(Probe(), False);
    CHILD_CHECK(WaitUntil([&] { return !focused(a) && !focused(b); }));
    CHILD_CHECK(askParent(2) == b.xwindow);
  });
  EXPECT_TRUE(r.Exited(0)) << r;
}

// The answer comes after its owner has gone: it is freed (the leak checker would see it), nothing
// runs, and the request lets the thread go.
TEST_F(ApAuthPromptSuite, AnAnswerForAnOwnerThatHasExitedIsFreedAndNothingRuns) {
  ScriptedHelper helper({"answer me@x.y"});
  ChildResult r = RunApplication([&] {
    DialogHelperSetPathForTest(ScriptedHelper::Path());
    // The UI thread waits until the owner has gone before it takes the prompt's block.
    ZVSemaphore ownerGone = {};
    MainQueueAsync([](void* s) { ZVSemaphoreWait((ZVSemaphore*)s); }, &ownerGone);
    AuthDelivery d;
    SysThread* owner = AuthOwnerNew(0);
    CHILD_CHECK(owner);
    SysObjectRetain(&owner->object); // ours, to see the request's go
    std::thread([&] {
      CHILD_CHECK(RuntimeThreadAttach(owner));
      CHILD_CHECK(AuthRequest(0, owner, &d, "host") == 0);
      RuntimeThreadEnd(owner);
    }).join();
    ZVSemaphoreSignal(&ownerGone, 1);
    CHILD_CHECK(WaitUntil([&] { return owner->object.refCount.load() == 1; }));
    CHILD_CHECK(helper.Starts() == 1 && d.calls.load() == 0);
    SysObjectRelease(&owner->object);
  });
  EXPECT_TRUE(r.Exited(0)) << r;
}

// A thread that runs without the GUI asks on the terminal, here standard input from a file, even
// in a process whose application could show the alert.
TEST_F(ApAuthPromptSuite, AThreadWithoutTheGUIAsksOnTheTerminal) {
  ScriptedHelper helper({"answer from the alert"});
  char path[] = "/tmp/zv-ap-auth-input-XXXXXX";
  int file = mkstemp(path);
  ASSERT_GE(file, 0);
  ASSERT_EQ(write(file, "me@x.y\n", 7), 7);
  close(file);
  ChildResult r = RunApplication([&] {
    DialogHelperSetPathForTest(ScriptedHelper::Path());
    int in = open(path, O_RDONLY);
    CHILD_CHECK(in >= 0 && dup2(in, 0) == 0);
    SysThread* owner = AuthOwnerNew(kSysThreadFlagHeadless);
    CHILD_CHECK(owner);
    std::thread([&] {
      CHILD_CHECK(RuntimeThreadAttach(owner));
      AuthDelivery d;
      CHILD_CHECK(AuthRequest(0, owner, &d) == 0);
      CHILD_CHECK(AuthWaitDelivered(d));
      CHILD_CHECK(AuthSummary(d, owner) == AuthExpected(0, "me@x.y"));
      RuntimeThreadEnd(owner);
    }).join();
  });
  unlink(path);
  EXPECT_TRUE(r.Exited(0)) << r;
  EXPECT_EQ(helper.Starts(), 0);
}

TEST(ApAuthPrompt, ANullOwnerFunctionOrTextIsInvalid) {
  SysThread* th = RuntimeThreadStart();
  i32 references = th->object.refCount.load();
  AuthDelivery d;
  const u8 text[] = "x";
  struct Row {
    SysThread* owner;
    RTApAuthResultFn fn;
    const u8* label;
    u64 labelLen;
    const u8* email;
    u64 emailLen;
  };
  const Row rows[] = {
      {nullptr, AuthDeliver, text, 1, text, 1},
      {th, nullptr, text, 1, text, 1},
      {th, AuthDeliver, nullptr, 1, text, 1},
      {th, AuthDeliver, text, 1, nullptr, 1},
  };
  for (const Row& row : rows)
    EXPECT_EQ(RTApAuthRequestPrompt(0, row.owner, row.fn, nullptr, &d, row.label, row.labelLen,
                                    row.email, row.emailLen),
              ZVSysErr_INVALID);
  EXPECT_EQ(d.calls.load(), 0);
  EXPECT_EQ(th->object.refCount.load(), references);
  RuntimeThreadEnd(th);
}

} // namespace
