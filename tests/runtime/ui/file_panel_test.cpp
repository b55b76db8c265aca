// File panels: WindowFilePanelCreate and FilePanelGetResult with the scripted dialog helper
// standing in for the real one, in an application on a private Xvfb; the result-path rules on their
// own; and the checks that stop the process.
#include <gtest/gtest.h>

#include "runtime_thread.h"
#include "scripted_dialog_helper.h"
#include "kernel_support.h"
#include "application_support.h"
#include "dialog_helper+linux.h"
#include "file_panel_support.h"
#include "homedir+posix.h"
#include "objects/file_panel.h"
#include "zv/err.h"

#include <stdlib.h>

#include <string>
#include <thread>
#include <vector>

using namespace zv;

namespace {

// ---- The result for a chosen path. ----

TEST(FilePanelResult, PathsInsideHomeAreRelativeAndAllOthersStayWhole) {
  struct Row {
    const char* home;
    std::string path; // what the panel answered
    bool cancelled;
    const char* result;
  } rows[] = {
      {"/home/a", "/home/a/Documents/a.txt", false, "Documents/a.txt"},
      {"/home/a", "/home/a/x", false, "x"},
      {"/home/a", "/home/a//x", false, "x"}, // never a remainder that reads as absolute
      {"/home/a", "/home/a", false, "."},    // home itself: not the cancel's ""
      {"/home/a", "/home/a/", false, "."},
      {"/home/a", "/home/ab", false, "/home/ab"}, // a sibling that extends home's name
      {"/home/a", "/home/ab/x", false, "/home/ab/x"},
      {"/home/a", "/home", false, "/home"},
      {"/home/a", "/etc/hosts", false, "/etc/hosts"},
      {"/home/a", "/", false, "/"},
      {"/home/a/", "/home/a/Documents/a.txt", false, "Documents/a.txt"},
      {"/home/a//", "/home/a/x", false, "x"},
      {"/home/a/", "/home/ab/x", false, "/home/ab/x"},
      {"/", "/etc/hosts", false, "etc/hosts"}, // every path is inside
      {"//", "/etc/hosts", false, "etc/hosts"},
      {"/", "/", false, "."},
      {"/home/a", "", true, ""},
      {"/home/a", "", false, ""},                              // an empty answer names nothing
      {"/home/a", "Documents/a.txt", false, ""},               // nor a relative one
      {"/home/a", std::string("/home/a/x\0y", 11), false, ""}, // nor one with a zero byte
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.home) + " | " + ScriptedHelperEscape(row.path));
    FilePanelPath r = FilePanelResultFor(
        row.home, row.cancelled ? nullptr : (const u8*)row.path.data(), row.path.size());
    EXPECT_EQ(std::string(r.ptr, r.len), row.result);
  }
}

using FilePanelDeathTest = KernelTest;

// The dispatcher stops FilePanelGetResult on another type before its handler runs; the handler's
// own check stops any other caller.
TEST_F(FilePanelDeathTest, AnObjectOfAnotherTypeIsNoFilePanel) {
  u32 window = NewObject(SysObjectType_SysWindow);
  EXPECT_DEATH(Call(window, ZVSysOp_FilePanelGetResult, 0, 0),
               "unsupported operation 0x8f on Window");
  EXPECT_DEATH(SysFilePanelOfObject(Get(window)->object),
               "Expect assertion failed: object->type == SysObjectType_SysFilePanel "
               "\\(in SysFilePanelOfObject");
}

// ---- Panels in the application. ----

using FilePanelSuite = WindowSuite;

// The application with HOME set for it and a window of the guest's main thread for the body. The
// child checks that the runtime took HOME, since the home directory is computed once per process.
ChildResult RunWithHome(const std::string& home, std::function<void(const Opened&)> body) {
  ScopedEnvironment environment{{"HOME", home}};
  return RunApplication([&] {
    CHILD_CHECK(home == HomeDir());
    DialogHelperSetPathForTest(ScriptedHelper::Path());
    Opened w = OpenOrStop(Config(0, 0, 200, 100));
    fprintf(stderr, "xwindow %lu\n", (unsigned long)w.xwindow);
    body(w);
    CloseWindows();
  });
}

// Holds the UI thread until Open(), so that what is queued behind it has not started.
struct UIGate {
  ZVSemaphore open = {};
  UIGate() {
    MainQueueAsync([](void* gate) { ZVSemaphoreWait(&((UIGate*)gate)->open); }, this);
  }
  void Open() { ZVSemaphoreSignal(&open, 1); }
};

// The child prints its window's X id as "xwindow N" on standard error.
unsigned long LoggedXWindow(const ChildResult& r) {
  size_t at = r.err.find("xwindow ");
  return at == std::string::npos ? 0 : strtoul(r.err.c_str() + at + 8, nullptr, 10);
}

std::string Started(const char* kind) {
  return "argc 2\nargv " + std::string(ScriptedHelper::Path()) + "\nargv " + kind + "\n";
}
std::string Request(unsigned long parent, const std::string& home) {
  return "parent " + std::to_string(parent) + "\nstring " + ScriptedHelperEscape(home) + "\n";
}

TEST_F(FilePanelSuite, AnOpenPanelsAnswerInsideHomeIsReadRelative) {
  TempHome temp;
  const std::string& home = temp.path;
  ScriptedHelper helper({"answer " + home + "/Documents/a.txt"});
  ChildResult r = RunWithHome(home, [&](const Opened& w) {
    UIGate gate;
    i64 panel = CreatePanel(w.handle, 0);
    CHILD_CHECK(panel > 0);
    CHILD_CHECK(ReadResult((u32)panel, 256).count == 0); // no result before the panel ends
    gate.Open();
    CHILD_CHECK(PanelEvents(1) == std::vector<u32>{(u32)panel});
    Read whole = ReadResult((u32)panel, 256);
    CHILD_CHECK(whole.count == 15 && whole.bytes == "Documents/a.txt#");
    Read cut = ReadResult((u32)panel, 4);
    CHILD_CHECK(cut.count == 4 && cut.bytes == "Docu#");
    CHILD_CHECK(ReadResult((u32)panel, 0).count == 0);
    // A capacity beyond 32 bits is not cut down to a small one.
    std::string big(32, '#');
    CHILD_CHECK(Call((u32)panel, ZVSysOp_FilePanelGetResult, (u64)(uintptr_t)big.data(),
                     (1ull << 32) + 2) == 15);
    // The result is there, but a handle without READ does not get it.
    i64 bare = Call((u32)panel, ZVSysOp_HandleDuplicate, ZVSysRight_TRANSFER);
    CHILD_CHECK(bare > 0);
    CHILD_CHECK(ReadResult((u32)bare, 256).count == ZVSysErr_ACCESS_DENIED);
  });
  ASSERT_TRUE(r.Exited(0)) << r;
  unsigned long xwindow = LoggedXWindow(r);
  ASSERT_NE(xwindow, 0u) << r;
  EXPECT_EQ(helper.Starts(), 1);
  std::string log = helper.Log(0);
  EXPECT_NE(log.find(Started("open")), std::string::npos) << log;
  EXPECT_NE(log.find(Request(xwindow, home)), std::string::npos) << log;
}

// Panels one after another on one window, open and save (any non-zero a2, all 64 bits of it):
// each its own handle and its own event, with HOME given with a trailing slash.
TEST_F(FilePanelSuite, EachPanelHasItsOwnHandleEventAndResult) {
  TempHome temp;
  const std::string& home = temp.path;
  ScriptedHelper helper(
      {"answer " + home + "/Documents/a.txt", "answer " + home + "b/x.txt", "answer /etc/hosts"});
  struct Row {
    u64 save;
    const char* kind;
    std::string result; // sibling and outside paths stay absolute
  } rows[] = {{0, "open", "Documents/a.txt"},
              {1, "save", home + "b/x.txt"},
              {1ull << 32, "save", "/etc/hosts"}};
  ChildResult r = RunWithHome(home + "/", [&](const Opened& w) {
    std::vector<u32> panels;
    for (const Row& row : rows) {
      i64 panel = CreatePanel(w.handle, row.save);
      CHILD_CHECK(panel > 0);
      panels.push_back((u32)panel);
      // One at a time, so that start i is row i.
      CHILD_CHECK(PanelEvents(1) == std::vector<u32>{(u32)panel});
    }
    CHILD_CHECK(panels[0] != panels[1] && panels[1] != panels[2] && panels[0] != panels[2]);
    for (size_t i = 0; i < panels.size(); i++) {
      Read read = ReadResult(panels[i], 256);
      CHILD_CHECK(read.count == (i64)rows[i].result.size() && read.bytes == rows[i].result + "#");
    }
  });
  ASSERT_TRUE(r.Exited(0)) << r;
  unsigned long xwindow = LoggedXWindow(r);
  ASSERT_NE(xwindow, 0u) << r;
  ASSERT_EQ(helper.Starts(), 3);
  for (int i = 0; i < 3; i++) {
    SCOPED_TRACE(i);
    std::string log = helper.Log(i);
    EXPECT_NE(log.find(Started(rows[i].kind)), std::string::npos) << log;
    EXPECT_NE(log.find(Request(xwindow, home + "/")), std::string::npos) << log;
  }
}

// A cancel, a helper that dies or answers short, and one that cannot start: each still sends the
// event, and the result is empty.
TEST_F(FilePanelSuite, APanelThatEndsWithoutAPathSendsItsEventWithAnEmptyResult) {
  TempHome temp;
  const std::string& home = temp.path;
  ScriptedHelper helper({"cancel", "die", "short", "answer "});
  ChildResult r = RunWithHome(home, [&](const Opened& w) {
    for (int i = 0; i < 5; i++) {
      if (i == 4) DialogHelperSetPathForTest("/nonexistent/zv-dialog-helper");
      i64 panel = CreatePanel(w.handle, i % 2);
      CHILD_CHECK(panel > 0);
      CHILD_CHECK(PanelEvents(1) == std::vector<u32>{(u32)panel});
      Read read = ReadResult((u32)panel, 256);
      CHILD_CHECK(read.count == 0 && read.bytes == "#");
    }
  });
  EXPECT_TRUE(r.Exited(0)) << r;
  EXPECT_EQ(helper.Starts(), 4);
  EXPECT_NE(r.out.find("error: dialog helper No such file or directory (in DialogHelperStart)"),
            std::string::npos)
      << r;
}

// The guest lets go of the panel before the user has finished: the completion still queues the
// event (naming the closed handle) and frees the record; the leak checker of the sanitizer
// builds watches the child's exit.
TEST_F(FilePanelSuite, AHandleClosedBeforeTheAnswerStillGetsItsEvent) {
  TempHome temp;
  const std::string& home = temp.path;
  ScriptedHelper helper({"answer " + home + "/a.txt", "cancel"});
  ChildResult r = RunWithHome(home, [&](const Opened& w) {
    for (int i = 0; i < 2; i++) {
      UIGate gate;
      i64 panel = CreatePanel(w.handle, 0);
      CHILD_CHECK(panel > 0);
      CHILD_CHECK(Call((u32)panel, ZVSysOp_HandleClose) == 0);
      gate.Open();
      CHILD_CHECK(PanelEvents(1) == std::vector<u32>{(u32)panel});
    }
    DrainMainQueue();
  });
  EXPECT_TRUE(r.Exited(0)) << r;
  EXPECT_EQ(helper.Starts(), 2);
  EXPECT_EQ(r.err.find("LeakSanitizer"), std::string::npos) << r;
}

// A thread that does not own the window asks for the panel: the event and the handle are its
// own, and the owner hears nothing.
TEST_F(FilePanelSuite, TheEventGoesToTheThreadThatAsked) {
  TempHome temp;
  const std::string& home = temp.path;
  ScriptedHelper helper({"answer " + home + "/Documents/a.txt"});
  ChildResult r = RunWithHome(home, [&](const Opened& w) {
    i64 panel = 0;
    std::vector<u32> events;
    Read read = {};
    std::thread other([&] {
      SysThread* th = RuntimeThreadStart();
      u32 window = SysThreadHandleAdd(th, kSysObjectRightsCommon, &w.window->object)->handleId;
      panel = CreatePanel(window, 0);
      events = PanelEvents(1);
      read = ReadResult((u32)panel, 256);
      RuntimeThreadEnd(th);
    });
    other.join();
    CHILD_CHECK(panel > 0 && events == std::vector<u32>{(u32)panel});
    CHILD_CHECK(read.count == 15 && read.bytes == "Documents/a.txt#");
    CHILD_CHECK(PanelEvents(1, 300000000).empty());
  });
  EXPECT_TRUE(r.Exited(0)) << r;
  EXPECT_NE(helper.Log(0).find(Started("open")), std::string::npos) << helper.Log(0);
}

} // namespace
