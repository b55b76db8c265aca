// Starting the dialog helper: the scripted stand-in logs how it was started and what it read, and
// answers, cancels, dies or hangs as told; the application runs in a child on a private Xvfb.
#include <gtest/gtest.h>

#include "scripted_dialog_helper.h"
#include "application_support.h"
#include "dialog_helper+linux.h"
#include "zv/err.h"

#include <signal.h>

#include <string>
#include <vector>

using namespace zv;

namespace {

struct Answer {
  bool ok = false;
  std::string text;
  ZVSemaphore done = {};
};

void Done(void* context, bool ok, const u8* text, u64 length) {
  Answer* answer = (Answer*)context;
  answer->ok = ok;
  answer->text.assign((const char*)text, (size_t)length);
  ZVSemaphoreSignal(&answer->done, 1);
}

struct StartCall {
  DialogHelperKind kind;
  u64 parent;
  std::vector<std::string> strings;
  Answer* answer;
  i32 result;
};

i64 StartOnUIThread(void* context) {
  StartCall* call = (StartCall*)context;
  ZVStr strings[kDialogHelperMaxStrings];
  for (size_t i = 0; i < call->strings.size(); i++)
    strings[i] = {call->strings[i].data(), call->strings[i].size()};
  call->result = DialogHelperStart(call->kind, call->parent, strings, (u32)call->strings.size(),
                                   Done, call->answer);
  return 0;
}

// From the guest thread: starts the helper on the UI thread and waits for its answer.
Answer Ask(DialogHelperKind kind, u64 parent, std::vector<std::string> strings) {
  Answer answer;
  StartCall call = {kind, parent, std::move(strings), &answer, 0};
  MainQueueSync(StartOnUIThread, &call);
  CHILD_CHECK(call.result == 0);
  ZVSemaphoreWait(&answer.done);
  return answer;
}

using DialogHelperSuite = WindowSuite;

TEST_F(DialogHelperSuite, TheHelperGetsAFixedArgumentListTheRequestAndNothingElseOfOurs) {
  ScriptedHelper helper({"answer Documents/a.txt", "answer x", "answer \\x00y\\n"});
  std::string big(200000, 'b'); // more than a pipe holds: written as the helper reads
  ChildResult r = RunApplication([&] {
    DialogHelperSetPathForTest(ScriptedHelper::Path());
    Answer open = Ask(DialogHelperKind_OPEN, 0x1234, {"/home/u"});
    CHILD_CHECK(open.ok && open.text == "Documents/a.txt");
    Answer save = Ask(DialogHelperKind_SAVE, 0, {big});
    CHILD_CHECK(save.ok && save.text == "x");
    Answer login = Ask(DialogHelperKind_LOGIN, 7, {"T", "", "p\xc3\xa9", "a b"});
    CHILD_CHECK(login.ok && login.text == std::string("\0y\n", 3));
  });
  ASSERT_TRUE(r.Exited(0)) << r;
  const char* kinds[] = {"open", "save", "login"};
  for (int i = 0; i < 3; i++) {
    std::string log = helper.Log(i);
    EXPECT_NE(log.find("argc 2\nargv " + std::string(ScriptedHelper::Path()) + "\nargv " +
                       kinds[i] + "\n"),
              std::string::npos)
        << log;
    std::string head = log.substr(0, log.find("parent "));
    EXPECT_NE(head.find("fds none\n"), std::string::npos) << head;
    EXPECT_NE(head.find("SigBlk:\t0000000000000000\n"), std::string::npos) << head;
    // The C library keeps its own two signals (32, 33) as it likes; the standard ones start
    // out at their defaults, SIGPIPE too, which the runtime ignores for itself.
    size_t ignored = head.find("SigIgn:\t");
    ASSERT_NE(ignored, std::string::npos) << head;
    EXPECT_EQ(strtoull(head.c_str() + ignored + 8, nullptr, 16) & 0x7fffffffull, 0u) << head;
  }
  EXPECT_NE(helper.Log(0).find("parent 4660\nstring /home/u\n"), std::string::npos);
  EXPECT_TRUE(helper.Log(1).find("parent 0\nstring " + big + "\n") != std::string::npos);
  EXPECT_NE(helper.Log(2).find("parent 7\nstring T\nstring \nstring p\\xc3\\xa9\nstring a b\n"),
            std::string::npos)
      << helper.Log(2);
}

TEST_F(DialogHelperSuite, ACancelAShortAnswerAndADeathAreAllCancels) {
  ScriptedHelper helper({"cancel", "short", "die"});
  ChildResult r = RunApplication([&] {
    DialogHelperSetPathForTest(ScriptedHelper::Path());
    for (int i = 0; i < 3; i++) {
      Answer answer = Ask(DialogHelperKind_LOGIN, 0, {"t", "i", "p", ""});
      CHILD_CHECK(!answer.ok && answer.text.empty());
    }
  });
  EXPECT_TRUE(r.Exited(0)) << r;
  EXPECT_EQ(helper.Starts(), 3);
}

TEST_F(DialogHelperSuite, AHelperThatCannotStartIsRefusedAndNeverAnswers) {
  ChildResult r = RunApplication([] {
    for (const char* path : {"/nonexistent/zv-dialog-helper", "/etc/hostname"}) {
      DialogHelperSetPathForTest(path);
      StartCall call = {DialogHelperKind_OPEN, 0, {"/"}, nullptr, 0};
      MainQueueSync(StartOnUIThread, &call);
      CHILD_CHECK(call.result == ZVSysErr_NOT_SUPPORTED);
    }
  });
  EXPECT_TRUE(r.Exited(0)) << r;
  EXPECT_NE(r.out.find("error: dialog helper No such file or directory (in DialogHelperStart)"),
            std::string::npos)
      << r;
  // Not a program: the reason is the system's (permission or format).
  size_t second = r.out.find("error: dialog helper ", r.out.find('\n'));
  ASSERT_NE(second, std::string::npos) << r;
  EXPECT_NE(r.out.find(" (in DialogHelperStart)\n", second), std::string::npos) << r;
}

// A helper still showing its dialog when the application ends is stopped, not left behind: the
// child's output ends only when every holder of its standard error has gone, the helper too.
TEST_F(DialogHelperSuite, TerminatingTheApplicationStopsARunningHelper) {
  ScriptedHelper helper({"hang"});
  ChildResult r = RunApplication([&] {
    DialogHelperSetPathForTest(ScriptedHelper::Path());
    Answer answer;
    StartCall call = {DialogHelperKind_LOGIN, 0, {}, &answer, 0};
    MainQueueSync(StartOnUIThread, &call);
    CHILD_CHECK(call.result == 0);
    CHILD_CHECK(WaitUntil([&] { return !helper.Log(0).empty(); }));
  });
  EXPECT_TRUE(r.Exited(0)) << r;
  EXPECT_NE(r.err.find("will terminate"), std::string::npos) << r;
}

} // namespace
