// Two login prompts at once on one terminal: each gets a whole line of its own, and each answer
// reaches its own owner thread.
#include "runtime_thread.h"
#include "ap_auth_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace zv;

namespace {

// Standard input and output are the given descriptor until this goes.
struct StdioOn {
  int saved[2];
  explicit StdioOn(int fd) {
    fflush(stdout);
    for (int i = 0; i < 2; i++) {
      saved[i] = dup(i);
      dup2(fd, i);
    }
  }
  ~StdioOn() {
    for (int i = 0; i < 2; i++) {
      if (saved[i] < 0) {
        close(i);
        continue;
      }
      dup2(saved[i], i);
      close(saved[i]);
    }
  }
};

std::string ReadAvailable(int fd) {
  std::string bytes;
  char chunk[256];
  while (poll(std::vector<pollfd>{{fd, POLLIN, 0}}.data(), 1, 0) == 1) {
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0) break;
    bytes.append(chunk, (size_t)n);
  }
  return bytes;
}

TEST(ApAuthTerminalConcurrency, TwoPromptsAtOnceEachReadALineOfTheirOwn) {
  int master, slave;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  termios mode;
  ASSERT_EQ(tcgetattr(slave, &mode), 0);
  mode.c_lflag &= ~(tcflag_t)ECHO;
  ASSERT_EQ(tcsetattr(slave, TCSANOW, &mode), 0);

  // Long lines: two readers taking bytes of one line in turn could hardly leave either whole.
  const std::string lines[2] = {std::string(300, 'a'), std::string(300, 'b')};
  std::string summaries[2];
  std::string shown;
  {
    StdioOn terminal(slave);
    std::vector<std::thread> owners;
    for (int i = 0; i < 2; i++) {
      owners.emplace_back([&summaries, i] {
        SysThread* owner = AuthOwnerNew(kSysThreadFlagHeadless);
        if (!owner || !RuntimeThreadAttach(owner)) return;
        AuthDelivery d;
        if (AuthRequest(0, owner, &d) == 0 && AuthWaitDelivered(d))
          summaries[i] = AuthSummary(d, owner);
        RuntimeThreadEnd(owner);
      });
    }
    // The first prompt shows while its reader waits; the other has had the time to start
    // reading too, were nothing to hold it back. Then both lines come at once.
    pollfd prompt = {master, POLLIN, 0};
    bool prompted = poll(&prompt, 1, 10000) == 1;
    usleep(50000);
    std::string typed = lines[0] + "\n" + lines[1] + "\n";
    ssize_t written = write(master, typed.data(), typed.size());
    for (std::thread& t : owners)
      t.join();
    shown = ReadAvailable(master);
    EXPECT_TRUE(prompted);
    EXPECT_EQ(written, (ssize_t)typed.size());
  }
  close(master);
  close(slave);

  std::set<std::string> got(summaries, summaries + 2);
  std::set<std::string> want;
  for (const std::string& line : lines)
    want.insert(AuthExpected(0, line.c_str()));
  EXPECT_EQ(got, want);
  EXPECT_EQ(shown, "Email address: Email address: ");
}

} // namespace
