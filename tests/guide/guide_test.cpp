// The programs of the guide for guest authors (docs/guest.md), each built as a guest and run as a
// process of its own, headless or with a window on a private Xvfb, with a home folder of its own
// and an echo server on 127.0.0.1: each prints and ends as the guide says.
#include "guest_process.h"
#include "xvfb_support.h"
#include "zv/base.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Row {
  const char* program; // docs/guest/<program>.c
  bool window;
  int status;
  const char* out;
};

const Row kRows[] = {
    {"handles", false, 0,
     "1 Thread\n2 Stream (standard output)\n3 Clock\n4 File\n5 Net\n6 Audio\n7 Hid\n"
     "clock 3, window 0, network 5, home folder 4\n"},
    {"handles", true, 0,
     "1 Thread\n2 Stream (standard output)\n3 Clock\n4 File\n5 Net\n6 Audio\n7 Hid\n8 Gui\n"
     "9 Window\nclock 3, window 9, network 5, home folder 4\n"},
    {"worker", false, 0,
     "main: write end 8, read end 9\nworker: the write end is handle 2 here\n"
     "main: sum 15, worker status 5\n"},
    {"files", false, 0,
     "wrote 24 bytes\na read without the flag: NOT_SUPPORTED\nread 24 bytes: kept in the home "
     "folder\nan absolute path: INVALID\n"},
    {"network", false, 0, "echoed: ping\na closed port: the write side closed\nechoed: pong\n"},
    {"window", true, 0, "drew 3 of 3 frames\n"},
    {"exit_status", false, 3, "ending with status 3\n"},
    {"exit_status", true, 0, "ending with status 3\n"},
};

void PrintTo(const Row& row, std::ostream* os) {
  *os << row.program << (row.window ? " with a window" : " headless");
}

// What the program printed, without the line the renderer prints about the GPU it uses.
std::string ProgramOutput(const std::string& out) {
  std::string kept;
  for (size_t at = 0, end; at < out.size(); at = end) {
    end = out.find('\n', at);
    end = end == std::string::npos ? out.size() : end + 1;
    if (out.compare(at, 11, "[renderer] ") != 0) kept += out.substr(at, end - at);
  }
  return kept;
}

// A socket on 127.0.0.1 with a port the kernel picked.
int BoundLoopbackSocket(u16* port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || bind(fd, (sockaddr*)&a, sizeof a) != 0 ||
      getsockname(fd, (sockaddr*)&a, &len) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

// An echo server that serves each connection on a thread of its own until it is stopped, and a
// port that is bound but not listening, where a connection is refused.
struct LoopbackPeers {
  u16 echoPort = 0, closedPort = 0;
  int listener = BoundLoopbackSocket(&echoPort);
  int closed = BoundLoopbackSocket(&closedPort);
  std::thread server;
  LoopbackPeers() {
    if (listener < 0 || listen(listener, 4) != 0) return;
    server = std::thread([fd = listener] {
      std::vector<std::thread> connections;
      for (int peer; (peer = accept(fd, nullptr, nullptr)) >= 0;)
        connections.emplace_back([peer] {
          char buf[256];
          for (ssize_t n; (n = read(peer, buf, sizeof buf)) > 0;)
            if (write(peer, buf, (size_t)n) != n) break;
          close(peer);
        });
      // Each ends when the program's end closes its connection.
      for (std::thread& connection : connections)
        connection.join();
    });
  }
  ~LoopbackPeers() {
    if (listener >= 0) shutdown(listener, SHUT_RDWR); // ends the server's accept
    if (server.joinable()) server.join();
    if (listener >= 0) close(listener);
    if (closed >= 0) close(closed);
  }
};

struct GuideProgram : XvfbSuite, ::testing::WithParamInterface<Row> {};

TEST_P(GuideProgram, PrintsAndEndsAsTheGuideSays) {
  const Row& row = GetParam();
  LoopbackPeers peers;
  ASSERT_NE(peers.echoPort, 0);
  ASSERT_NE(peers.closedPort, 0);
  char home[] = "/tmp/zv-guide-home-XXXXXX";
  ASSERT_NE(mkdtemp(home), nullptr);
  std::string program = std::string(ZV_GUIDE_PROGRAM_DIR) + "/zv_guide_" + row.program;
  GuestRun run =
      RunGuest(program.c_str(),
               {row.window ? "ZV_DEVELOPMENT_DISABLE_GUI" : "ZV_DEVELOPMENT_DISABLE_GUI=1",
                std::string("HOME=") + home, "GUIDE_ECHO_PORT=" + std::to_string(peers.echoPort),
                "GUIDE_CLOSED_PORT=" + std::to_string(peers.closedPort)},
               60000);
  EXPECT_TRUE(run.Exited(row.status)) << run;
  EXPECT_EQ(ProgramOutput(run.out), row.out) << run;
  unlink((std::string(home) + "/note.txt").c_str());
  rmdir(home);
}

INSTANTIATE_TEST_SUITE_P(Rows, GuideProgram, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) {
                           return std::string(info.param.program) +
                                  (info.param.window ? "_with_a_window" : "_headless");
                         });

// A program of the guide that no row runs would drift from what the runtime does.
TEST(GuidePrograms, EveryProgramHasARow) {
  std::set<std::string> run;
  for (const Row& row : kRows)
    run.insert(std::string(row.program) + ".c");
  DIR* dir = opendir(ZV_GUIDE_SOURCE_DIR);
  ASSERT_NE(dir, nullptr) << ZV_GUIDE_SOURCE_DIR;
  int programs = 0;
  while (dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name.size() < 3 || name.substr(name.size() - 2) != ".c") continue;
    programs++;
    EXPECT_TRUE(run.count(name)) << name << " has no row";
  }
  closedir(dir);
  EXPECT_EQ(programs, (int)run.size());
}

} // namespace
