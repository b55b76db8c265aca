/*
 * Checks that RTPanic and the ZVExpect forms stop the process with SIGTRAP after printing a
 * report, and that RTPrintf and RTPrint send each line to stdout in a single write. The report's
 * location suffix depends on which of file and function are non-empty. The CapturedStdout fixture
 * points descriptor 1 at a SOCK_SEQPACKET socket, so every write system call arrives as one packet
 * and can be counted. A final death test closes stdout to check that a failed write is reported on
 * stderr and that the caller keeps running.
 */
#include "panic_report.h"
#include "rt_panic.h"

#include "zv/panic.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

using namespace zv;

namespace {

using ::testing::KilledBySignal;

// Each row leaves out the file, the function, or both. "in func" and "at file:line" appear only
// for the parts that are non-empty, so the last row reduces the report to the message "bad 7".
TEST(RTPanicDeathTest, ReportForEachLocationForm) {
  const struct {
    const char* file;
    const char* func;
    std::string report;
  } cases[] = {
      {"rt/x.cpp", "SysThing", "\nRuntime panic: bad 7 (in SysThing at rt/x.cpp:31)\n"},
      {"", "SysThing", "\nRuntime panic: bad 7 (in SysThing)\n"},
      {"rt/x.cpp", "", "\nRuntime panic: bad 7 (at rt/x.cpp:31)\n"},
      {"", "", "\nRuntime panic: bad 7\n"},
  };
  for (const auto& c : cases) {
    // EXPECT_EXIT runs the call in a child process and requires the child to die by SIGTRAP rather
    // than exit. The streamed report names the row that failed.
    EXPECT_EXIT(RTPanic(c.file, 31, c.func, "bad %d", 7), KilledBySignal(SIGTRAP),
                ReportThenBacktrace(c.report))
        << c.report;
  }
}

TEST(RTPanicDeathTest, AssertionFormsInRuntimeCodeStopThroughIt) {
  int handles = 0;
  // handles is 0, so the check fails. The report holds the condition's source text and TestBody,
  // the function that gtest's TEST macro defines.
  EXPECT_EXIT(ZVExpect(handles > 0), KilledBySignal(SIGTRAP),
              "^\nRuntime panic: Expect assertion failed: handles > 0 \\(in TestBody at "
              ".*rt_panic_test\\.cpp:[0-9]+\\)\n");
  // When a message is given, it comes first and the condition follows it in parentheses.
  EXPECT_EXIT(ZVExpectMsg(handles > 0, "info too small"), KilledBySignal(SIGTRAP),
              "^\nRuntime panic: Expect assertion failed: info too small \\(handles > 0\\) \\(in ");
}

// Standard output replaced by one end of a packet socket: each write arrives as one packet.
class CapturedStdout : public ::testing::Test {
protected:
  // fflush sends anything already buffered by stdio to the real stdout before descriptor 1 is
  // swapped. The original descriptor is kept in saved so TearDown can restore it.
  void SetUp() override {
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, ends), 0);
    fflush(stdout);
    saved = dup(1);
    ASSERT_GE(dup2(ends[0], 1), 0);
  }
  // Descriptor 1 is restored before the sockets are closed, so later tests print to the real
  // stdout again.
  void TearDown() override {
    dup2(saved, 1);
    close(saved);
    close(ends[0]);
    close(ends[1]);
  }
  // The writes so far, one string each.
  std::vector<std::string> Writes() {
    // MSG_DONTWAIT makes recv return -1 once no packet is queued, which ends the loop instead of
    // blocking. Each packet received is one write.
    std::vector<std::string> writes;
    std::vector<char> packet(1 << 16);
    ssize_t n;
    while ((n = recv(ends[1], packet.data(), packet.size(), MSG_DONTWAIT)) >= 0)
      writes.emplace_back(packet.data(), (size_t)n);
    return writes;
  }
  // ends[0] becomes descriptor 1; ends[1] is the end the test reads from.
  int ends[2] = {-1, -1};
  int saved = -1;
};

// 254 characters plus the newline give 255 bytes, which must arrive as a single write.
TEST_F(CapturedStdout, LineOf255BytesIsOneWrite) {
  std::string line(254, 'a');
  RTPrintf("%s\n", line.c_str());
  EXPECT_EQ(Writes(), std::vector<std::string>{line + "\n"});
}

// One byte longer than the case above: 255 characters plus the newline give 256 bytes, and the
// line must still arrive as a single write.
TEST_F(CapturedStdout, LineOf256BytesTakesTheHeapPathWhole) {
  std::string line(255, 'b');
  RTPrintf("%s\n", line.c_str());
  EXPECT_EQ(Writes(), std::vector<std::string>{line + "\n"});
}

TEST_F(CapturedStdout, LongLineWithSeveralArgumentsIsFormattedAgainWhole) {
  // The second formatting reads the arguments afresh.
  std::string first(300, 'x'), second(500, 'y');
  // The 300 and 500 character strings push the line well past 256 bytes. The expected text checks
  // every argument, including -12 and the largest unsigned 64-bit value.
  RTPrintf("error: %s|%d|%s|%llu|%c (in %s)\n", first.c_str(), -12, second.c_str(),
           18446744073709551615ull, 'z', "SysTest");
  std::string expected =
      "error: " + first + "|-12|" + second + "|18446744073709551615|z (in SysTest)\n";
  EXPECT_EQ(Writes(), std::vector<std::string>{expected});
}

TEST_F(CapturedStdout, LineTooLongToFormatIsCutKeepingItsNewline) {
  // Its length does not fit an i32, so it cannot be formatted whole.
  volatile int largest = I32_MAX; // a constant width this large is refused at compile time
  RTPrintf("warning: %s%*s\n", "head", largest, "tail");
  // "warning: head" is 13 bytes, so 242 spaces bring the text to 255 bytes, and the newline is
  // kept after the cut.
  std::string expected = "warning: head" + std::string(255 - 13, ' ') + "\n";
  EXPECT_EQ(Writes(), std::vector<std::string>{expected});
  // Without a trailing newline, the cut line is "head" plus 251 spaces, 255 bytes in all, and no
  // newline is added.
  RTPrintf("%s%*s", "head", largest, "tail");
  EXPECT_EQ(Writes(), std::vector<std::string>{"head" + std::string(251, ' ')});
}

TEST_F(CapturedStdout, PrintWritesTheBytesUnformatted) {
  // The length 8 covers the embedded NUL and the "x" after it. "%s" is written as it stands.
  RTPrint("100%s\n\0x", 8);
  EXPECT_EQ(Writes(), std::vector<std::string>{std::string("100%s\n\0x", 8)});
}

TEST(RTPrintfDeathTest, FailedWriteIsReportedOnceAndTheCallerCarriesOn) {
  // After close(1) the write fails with EBADF. exit(0) and the "carried on" line are reached only
  // if RTPrintf returns.
  auto printWithStdoutClosed = [] {
    close(1);
    RTPrintf("error: lost line %d (in %s)\n", 1, "Test");
    fputs("carried on\n", stderr);
    exit(0);
  };
  // The anchored pattern allows exactly one failure line before "carried on", so a repeated report
  // would fail the match.
  EXPECT_EXIT(printWithStdoutClosed(), ::testing::ExitedWithCode(0),
              "^Failed to write runtime stdout/stderr: Bad file descriptor\ncarried on\n$");
}

} // namespace
