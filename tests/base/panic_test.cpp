/*
 * Runs each panic in a gtest death-test child and expects it to die by SIGTRAP after writing a
 * report of the form "\npanic: message\nin func at file:line". The cases cover which parts drop
 * out when the file, function or message is empty, and how a long message is cut to the 512-byte
 * buffer. They also cover the text the assertion macros produce and where the report goes: the
 * runtime thread log, stderr, or a writer set by ZVPanicSetReportWriter that may decline it.
 */
#include "zv/panic.h"
#include "zv/syscall.h"

#include "runtime_entries_stub.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <string>

namespace {

using ::testing::KilledBySignal;

// Calls _ZVPanicv, the form every assertion ends in.
ZV_NORETURN void PanicThrough(const char* file, int line, const char* func, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  _ZVPanicv(file, line, func, fmt, args);
}

TEST(PanicDeathTest, ReportTextForEachLocationForm) {
  // Null pointers report like empty strings. With no message, the colon and newline drop out and
  // the location follows "panic " directly; with a message but no location, the report ends at the
  // message's newline.
  const struct {
    const char* file;
    const char* func;
    const char* fmt;
    std::string report;
  } cases[] = {
      {"", "", "", "\npanic "},
      {nullptr, nullptr, nullptr, "\npanic "},
      {"", "", "boom", "\npanic: boom\n"},
      {"", "Worker", "boom", "\npanic: boom\nin Worker"},
      {"src/a.c", "", "boom", "\npanic: boom\nat src/a.c:42"},
      {"src/a.c", "Worker", "boom", "\npanic: boom\nin Worker at src/a.c:42"},
      {"src/a.c", "Worker", "", "\npanic in Worker at src/a.c:42"},
  };
  for (const auto& c : cases) {
    // The trailing 0 only fills the variadic list, and none of these formats reads it.
    EXPECT_EXIT(_ZVPanic(c.file, 42, c.func, c.fmt, 0), KilledBySignal(SIGTRAP),
                ReportThenBacktrace(c.report))
        << c.report;
  }
}

TEST(PanicDeathTest, FormatsTheMessage) {
  EXPECT_EXIT(PanicThrough("f.c", 7, "Fn", "%s=%d (%s)", "count", -3, "count >= 0"),
              KilledBySignal(SIGTRAP),
              ReportThenBacktrace("\npanic: count=-3 (count >= 0)\nin Fn at f.c:7"));
}

TEST(PanicDeathTest, OverLongMessageFillsTheBufferAndDropsTheLocation) {
  // "\npanic: " (8) + 503 bytes of message + "\n" = 512, the whole buffer.
  std::string message(600, 'x');
  std::string report = "\npanic: " + message.substr(0, 503) + "\n";
  EXPECT_EXIT(_ZVPanic("f.c", 7, "Fn", "%s", message.c_str()), KilledBySignal(SIGTRAP),
              ReportThenBacktrace(report));
}

TEST(PanicDeathTest, LocationIsCutToTheRoomLeft) {
  // 8 + 490 + 1 = 499 bytes, which leaves 12 bytes of "in Fn at f.c:7" and the NUL.
  std::string message(490, 'y');
  // With 13 bytes left, substr(0, 12) keeps "in Fn at f.c", so ":7" does not fit.
  std::string report = "\npanic: " + message + "\n" + std::string("in Fn at f.c:7").substr(0, 12);
  EXPECT_EXIT(_ZVPanic("f.c", 7, "Fn", "%s", message.c_str()), KilledBySignal(SIGTRAP),
              ReportThenBacktrace(report));
}

// TestBody is the method gtest generates for the test. ZVExpectMsg puts the formatted message
// before the condition in parentheses, and ZVExpectNotNull spells its condition as "missing !=
// NULL".
TEST(PanicDeathTest, AssertionFormsReportTheConditionText) {
  int* missing = nullptr;
  int count = 2;
  EXPECT_EXIT(
      ZVExpect(count == 3), KilledBySignal(SIGTRAP),
      "^\npanic: Expect assertion failed: count == 3\nin TestBody at .*panic_test\\.cpp:[0-9]+");
  EXPECT_EXIT(ZVExpectMsg(count > 2, "too few: %d", count), KilledBySignal(SIGTRAP),
              "^\npanic: Expect assertion failed: too few: 2 \\(count > 2\\)\nin TestBody at ");
  EXPECT_EXIT(ZVExpectNotNull(missing), KilledBySignal(SIGTRAP),
              "^\npanic: Expect assertion failed: missing != NULL\nin TestBody at ");
}

TEST(PanicDeathTest, OnARuntimeThreadTheReportGoesThroughTheThreadLog) {
  // A static int gives the stub a non-null current-thread pointer that outlives the lambda.
  static int thread;
  auto panicOnRuntimeThread = [] {
    gRuntimeStub.currentThread = &thread;
    _ZVPanic("f.c", 7, "Fn", "boom");
  };
  // One vector on handle 1 (the thread itself) with ThreadLogWrite, the thread-log write.
  EXPECT_EXIT(panicOnRuntimeThread(), KilledBySignal(SIGTRAP),
              ReportThenBacktrace(ThreadLogTag(1, ZVSysOp_ThreadLogWrite, 1) +
                                  "\npanic: boom\nin Fn at f.c:7"));
}

// Each lambda runs in its own death-test child, so the writer it sets and the stub's thread
// pointer do not reach later tests.
TEST(PanicDeathTest, WithoutAWriterOrWhenItDeclinesTheReportGoesToStderr) {
  static int thread;
  auto panicWithoutWriter = [] {
    gRuntimeStub.currentThread = &thread; // the stub's writer would take it
    ZVPanicSetReportWriter(nullptr);
    _ZVPanic("f.c", 7, "Fn", "boom");
  };
  EXPECT_EXIT(panicWithoutWriter(), KilledBySignal(SIGTRAP),
              ReportThenBacktrace("\npanic: boom\nin Fn at f.c:7"));
  auto panicDeclined = [] {
    // Returning false declines the report, which then takes the same stderr path as having no
    // writer.
    ZVPanicSetReportWriter([](const char*, u64) { return false; });
    _ZVPanic("f.c", 7, "Fn", "boom");
  };
  EXPECT_EXIT(panicDeclined(), KilledBySignal(SIGTRAP),
              ReportThenBacktrace("\npanic: boom\nin Fn at f.c:7"));
}

TEST(PanicDeathTest, TheWriterIsOfferedTheWholeReportWithItsLength) {
  // A report of 512 bytes fills the buffer to its last byte: no terminator to rely on.
  auto panicIntoWriter = [] {
    ZVPanicSetReportWriter([](const char* text, u64 len) {
      std::string line = "[" + std::to_string(len) + "]" + std::string(text, len);
      return write(2, line.data(), line.size()) == (ssize_t)line.size();
    });
    _ZVPanic("f.c", 7, "Fn", "%s", std::string(600, 'x').c_str());
  };
  EXPECT_EXIT(panicIntoWriter(), KilledBySignal(SIGTRAP),
              ReportThenBacktrace("[512]\npanic: " + std::string(503, 'x') + "\n"));
}

} // namespace
