// A private Xvfb on a display number it picks itself, stopped by its pid.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

extern char** environ;

struct XvfbServer {
  pid_t pid = -1;
  std::string display; // ":N", empty when the server did not start
};

inline XvfbServer XvfbStart() {
  XvfbServer server;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return server;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const char* argv[] = {"Xvfb",    "-displayfd", "3",          "-nolisten", "tcp",
                        "-screen", "0",          "320x240x24", nullptr};
  int r = posix_spawnp(&server.pid, "Xvfb", &actions, nullptr, (char**)argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (r != 0) {
    server.pid = -1;
    close(fds[0]);
    return server;
  }
  // The server writes its display number once it accepts connections.
  std::string number;
  char c;
  while (read(fds[0], &c, 1) == 1 && c != '\n')
    number += c;
  close(fds[0]);
  if (!number.empty()) server.display = ":" + number;
  return server;
}

inline void XvfbStop(XvfbServer* server) {
  if (server->pid <= 0) return;
  kill(server->pid, SIGTERM);
  waitpid(server->pid, nullptr, 0);
  server->pid = -1;
}

// A suite whose tests see DISPLAY naming a private Xvfb, started once for the suite.
struct XvfbSuite : ::testing::Test {
  static inline XvfbServer server;
  static inline std::string savedDisplay;
  static void SetUpTestSuite() {
    server = XvfbStart();
    if (const char* d = getenv("DISPLAY")) savedDisplay = d;
    setenv("DISPLAY", server.display.c_str(), 1);
  }
  static void TearDownTestSuite() {
    XvfbStop(&server);
    if (savedDisplay.empty())
      unsetenv("DISPLAY");
    else
      setenv("DISPLAY", savedDisplay.c_str(), 1);
  }
  void SetUp() override { ASSERT_FALSE(server.display.empty()) << "Xvfb did not start"; }
};
