// The login prompt on the terminal: each case runs in a child without the application, whose
// standard input and output are a pseudo-terminal, a file, a broken pipe or closed, as the case
// says; the owner thread receives the answer on its own loop.
#include <gtest/gtest.h>

#include "runtime_thread.h"
#include "child_process.h"
#include "ap_auth_support.h"

#include <errno.h>
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <string>
#include <vector>

using namespace zv;

namespace {

enum Input { Input_TERMINAL, Input_FILE, Input_CLOSED };
enum Output { Output_TERMINAL, Output_CLOSED, Output_BROKEN_PIPE };

struct Row {
  const char* name;
  u64 ownerFlags;
  i32 kind;
  Input in;
  Output out;
  std::string input; // typed at the terminal, or the file's contents
  i32 error;
  const char* answer;
  std::string shown;    // what the terminal showed
  long fileOffset = -1; // how far the file was read
};

std::string Expected(const Row& row) {
  std::string out = AuthExpected(row.error, row.answer) + "\nshown \"" + row.shown + "\"\n";
  if (row.in == Input_FILE) out += "offset " + std::to_string(row.fileOffset) + "\n";
  return out;
}

std::string ReadAvailable(int fd) {
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  std::string bytes;
  char chunk[256];
  for (ssize_t n; (n = read(fd, chunk, sizeof chunk)) > 0;)
    bytes.append(chunk, (size_t)n);
  return bytes;
}

// In the child: standard input and output as the row says, then one prompt; writes what arrived
// and what the terminal showed to standard error.
void RunRow(const Row& row) {
  unsetenv("ZV_DEVELOPMENT_DISABLE_GUI");                 // the owner's flag is the row's own
  signal(SIGPIPE, SIG_IGN);                               // as the runtime has it
  if (fcntl(0, F_GETFD) < 0) open("/dev/null", O_RDONLY); // keeps what is opened below off 0
  // First: its loop's descriptors would take the lowest numbers, those closed below too.
  SysThread* owner = AuthOwnerNew(row.ownerFlags);
  CHILD_CHECK(owner && RuntimeThreadAttach(owner));
  int master, slave;
  CHILD_CHECK(openpty(&master, &slave, nullptr, nullptr, nullptr) == 0);
  // No echo, so that the master shows only what the prompt wrote; carriage returns come through.
  termios mode;
  CHILD_CHECK(tcgetattr(slave, &mode) == 0);
  mode.c_lflag &= ~(tcflag_t)ECHO;
  mode.c_iflag &= ~(tcflag_t)ICRNL;
  CHILD_CHECK(tcsetattr(slave, TCSANOW, &mode) == 0);

  if (row.out == Output_TERMINAL) CHILD_CHECK(dup2(slave, 1) == 1);
  if (row.out == Output_CLOSED) close(1);
  if (row.out == Output_BROKEN_PIPE) {
    int p[2];
    CHILD_CHECK(pipe(p) == 0);
    close(p[0]);
    CHILD_CHECK(dup2(p[1], 1) == 1);
  }
  if (row.in == Input_TERMINAL) {
    CHILD_CHECK(dup2(slave, 0) == 0);
    CHILD_CHECK(write(master, row.input.data(), row.input.size()) == (ssize_t)row.input.size());
  }
  if (row.in == Input_FILE) {
    FILE* file = tmpfile();
    CHILD_CHECK(file && fwrite(row.input.data(), 1, row.input.size(), file) == row.input.size());
    fflush(file);
    CHILD_CHECK(dup2(fileno(file), 0) == 0 && lseek(0, 0, SEEK_SET) == 0);
  }
  if (row.in == Input_CLOSED) close(0);

  AuthDelivery d;
  CHILD_CHECK(AuthRequest(row.kind, owner, &d, "host", "me@x.y") == 0);
  CHILD_CHECK(AuthWaitDelivered(d));
  std::string report =
      AuthSummary(d, owner) + "\nshown \"" + ScriptedHelperEscape(ReadAvailable(master)) + "\"\n";
  if (row.in == Input_FILE) report += "offset " + std::to_string(lseek(0, 0, SEEK_CUR)) + "\n";
  fputs(report.c_str(), stderr);
  RuntimeThreadEnd(owner);
}

TEST(ApAuthTerminal, PromptsLinesAndRefusals) {
  const u64 headless = kSysThreadFlagHeadless;
  const i32 canceled = ZVSysErr_CANCELED, unsupported = ZVSysErr_NOT_SUPPORTED;
  const std::string email = "Email address: ", code = "Login code: ";
  const std::vector<Row> rows = {
      // A thread flagged for the GUI in a process without one: nothing would show an alert.
      {"address, GUI-flagged thread", 0, 0, Input_TERMINAL, Output_TERMINAL, "  me@x.y\t\r\n", 0,
       "  me@x.y", email},
      {"login code", headless, 1, Input_TERMINAL, Output_TERMINAL, "123456 \n", 0, "123456", code},
      {"another kind", 0, 7, Input_TERMINAL, Output_TERMINAL, "x y\n", 0, "x y", code},
      {"empty line", headless, 0, Input_TERMINAL, Output_TERMINAL, "\n", canceled, nullptr, email},
      {"blank line", headless, 0, Input_TERMINAL, Output_TERMINAL, " \t \r\n", canceled, nullptr,
       email},
      {"end of input", headless, 0, Input_TERMINAL, Output_TERMINAL, "\x04", canceled, nullptr,
       email},
      // What the keyboard sends comes through as it is: an arrow key, a stray byte.
      {"escape sequence", headless, 0, Input_TERMINAL, Output_TERMINAL, "a\x1b[A\xff\n", 0,
       "a\x1b[A\xff", email},
      {"address from a file", headless, 0, Input_FILE, Output_TERMINAL, "me@x.y\nnext\n", 0,
       "me@x.y", "", 7},
      {"code from a file", headless, 1, Input_FILE, Output_TERMINAL, "123456\n", unsupported,
       nullptr, "", 0},
      {"another kind from a file", headless, 7, Input_FILE, Output_TERMINAL, "x\n", 0, "x", "", 2},
      {"empty file", headless, 0, Input_FILE, Output_TERMINAL, "", canceled, nullptr, "", 0},
      {"input closed", headless, 0, Input_CLOSED, Output_TERMINAL, "", unsupported, nullptr, ""},
      {"output closed", headless, 0, Input_TERMINAL, Output_CLOSED, "me\n", 0, "me", ""},
      {"code, output closed", headless, 1, Input_TERMINAL, Output_CLOSED, "1\n", unsupported,
       nullptr, ""},
      {"prompt not written", headless, 0, Input_TERMINAL, Output_BROKEN_PIPE, "me\n",
       ZVSysErrOfErrno(EPIPE), nullptr, ""},
  };
  for (const Row& row : rows) {
    ChildResult r = RunChild([&] { RunRow(row); });
    Row escaped = row;
    escaped.shown = ScriptedHelperEscape(row.shown);
    EXPECT_TRUE(ExitedWriting(r, Expected(escaped))) << row.name;
  }
}

} // namespace
