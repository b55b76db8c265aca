// A private Xvfb on a display number it picks itself, and a window manager on it, each stopped by
// its pid.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
// glibc 2.36's header lacks the C linkage block.
extern "C" {
#include <sys/pidfd.h>
}
#include <sys/wait.h>
#include <unistd.h>

#include <X11/Xlib.h>

#include <string.h>

#include <string>
#include <vector>

extern char** environ;

struct XvfbServer {
  pid_t pid = -1;
  std::string display; // ":N", empty when the server did not start
};

// screen: "WIDTHxHEIGHTxDEPTH".
inline XvfbServer XvfbStart(const char* screen = "320x240x24") {
  XvfbServer server;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return server;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // -noreset: by default the server resets when its last client leaves, and a client connecting
  // during the reset is refused; tests connect one child after another. Nothing here draws with
  // OpenGL: without GLX the server does not load Mesa and its LLVM at every start.
  const char* argv[] = {"Xvfb",       "-displayfd", "3",       "-nolisten", "tcp",  "-noreset",
                        "-extension", "GLX",        "-screen", "0",         screen, nullptr};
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

// Ends the process with SIGTERM, sent again every second until it has gone, and reaps it. An X
// server that takes the signal between its last look at the flag it sets and its sleep sleeps on
// until its next timer, the screen saver's, ten minutes after its start.
inline void StopByPid(pid_t* pid) {
  if (*pid <= 0) return;
  int ended = pidfd_open(*pid, 0); // readable once the process has ended
  do {
    kill(*pid, SIGTERM);
    pollfd ending = {ended, POLLIN, 0};
    poll(&ending, 1, 1000);
  } while (waitpid(*pid, nullptr, WNOHANG) == 0);
  if (ended >= 0) close(ended);
  *pid = -1;
}

inline void XvfbStop(XvfbServer* server) {
  StopByPid(&server->pid);
}

// True once the display's window manager has put a frame around a window mapped for the purpose:
// a manager that has only just claimed the screen may still drop the requests it receives.
inline bool WindowManagerManages(Display* display) {
  Window root = DefaultRootWindow(display);
  Window probe = XCreateSimpleWindow(display, root, 0, 0, 10, 10, 0, 0, 0);
  XMapWindow(display, probe);
  XSync(display, False);
  bool framed = false;
  for (int i = 0; i < 100 && !framed; i++) { // up to 1 s
    Window parent = root, *children = nullptr;
    unsigned count;
    if (XQueryTree(display, probe, &root, &parent, &children, &count) && children) XFree(children);
    framed = parent != root;
    if (!framed) usleep(10000);
  }
  XDestroyWindow(display, probe);
  XSync(display, False);
  return framed;
}

// Starts openbox on the display and waits until it manages windows; -1 when it does not.
inline pid_t WindowManagerStart(const std::string& display) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const char* argv[] = {"openbox", "--sm-disable", nullptr};
  // Its display comes from the environment; the rest of the environment is the caller's.
  std::string displayVar = "DISPLAY=" + display;
  std::vector<char*> env = {(char*)displayVar.c_str()};
  for (char** e = environ; *e; e++)
    if (strncmp(*e, "DISPLAY=", 8)) env.push_back(*e);
  env.push_back(nullptr);
  pid_t pid = -1;
  int r = posix_spawnp(&pid, "openbox", &actions, nullptr, (char**)argv, env.data());
  posix_spawn_file_actions_destroy(&actions);
  if (r != 0) return -1;
  Display* probe = XOpenDisplay(display.c_str());
  bool running = false;
  for (int i = 0; probe && i < 10 && !running; i++) // up to 10 s
    running = WindowManagerManages(probe);
  if (probe) XCloseDisplay(probe);
  if (!running) StopByPid(&pid);
  return pid;
}
