// Driving real dialogs on a test display with xdotool: run it, wait for a window by its name, wait
// for it to have the keyboard focus. Everything goes through xdotool processes, so the caller's
// own X connections and error handler are left alone (a runtime may share the process).
#pragma once

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

// Runs xdotool with args on display; its exit status, -1 when it could not run. Its standard
// output goes to out when given; its standard error is dropped (a search that finds nothing
// complains there).
inline int XdotoolRun(const std::string& display, const std::vector<std::string>& args,
                      std::string* out = nullptr) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv = {(char*)"xdotool"};
  for (const std::string& arg : args)
    argv.push_back((char*)arg.c_str());
  argv.push_back(nullptr);
  std::string displayVar = "DISPLAY=" + display;
  std::vector<char*> env = {(char*)displayVar.c_str()};
  for (char** e = environ; *e; e++)
    if (strncmp(*e, "DISPLAY=", 8)) env.push_back(*e);
  env.push_back(nullptr);
  pid_t pid;
  int r = posix_spawnp(&pid, "xdotool", &actions, nullptr, argv.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (r != 0) {
    close(fds[0]);
    return -1;
  }
  std::string text;
  char chunk[256];
  ssize_t n;
  while ((n = read(fds[0], chunk, sizeof chunk)) > 0 || (n < 0 && errno == EINTR))
    if (n > 0) text.append(chunk, (size_t)n);
  close(fds[0]);
  int status;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (out) *out = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline double DialogDriverNow() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (double)now.tv_sec + (double)now.tv_nsec / 1e9;
}

// Polls condition every 20 ms until it holds (true) or timeout seconds have passed (false).
template <typename Condition> bool WaitUntil(double timeout, Condition condition) {
  double deadline = DialogDriverNow() + timeout;
  for (;;) {
    if (condition()) return true;
    if (DialogDriverNow() > deadline) return false;
    usleep(20000);
  }
}

// The first number in xdotool's output, 0 when there is none.
inline unsigned long XdotoolWindowOf(const std::string& out) {
  return strtoul(out.c_str(), nullptr, 10);
}

// The viewable window whose title is exactly name; 0 when none shows within timeout seconds.
inline unsigned long WaitForWindowByName(const std::string& display, const std::string& name,
                                         double timeout = 60) {
  // xdotool matches an extended regular expression: every character but letters and digits is
  // taken literally.
  std::string pattern = "^";
  for (char c : name) {
    if (!isalnum((unsigned char)c)) pattern += '\\';
    pattern += c;
  }
  pattern += "$";
  unsigned long window = 0;
  WaitUntil(timeout, [&] {
    std::string out;
    if (XdotoolRun(display, {"search", "--onlyvisible", "--name", pattern}, &out) == 0)
      window = XdotoolWindowOf(out);
    return window != 0;
  });
  return window;
}

// True once window (a top-level client window) has the keyboard focus, so that keys typed from
// now on reach it; false when it does not get it within timeout seconds.
inline bool WaitForFocus(const std::string& display, unsigned long window, double timeout = 30) {
  return WaitUntil(timeout, [&] {
    std::string out;
    return XdotoolRun(display, {"getwindowfocus"}, &out) == 0 && XdotoolWindowOf(out) == window;
  });
}
