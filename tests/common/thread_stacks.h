// Every thread's stack of a running process, as gdb prints it: what a test's hang guard shows
// before it ends a process that hung, so that a hang seen once says where each thread was.
// Nothing here needs gtest.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

extern char** environ;

// How long gdb may take before it is killed: attaching and reading a sanitizer build's symbols
// takes a second or two.
constexpr int kThreadStacksSeconds = 60;

// Writes every thread's stack of process pid to fd, gdb's messages among them. When gdb cannot
// start, fails or takes too long, a line says so: the guard that asked goes on to end the process
// all the same.
inline void WriteThreadStacksTo(pid_t pid, int fd) {
  // Under Yama's ptrace scope 1 only an ancestor may attach, and gdb is this process's child.
  if (pid == getpid()) prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
  std::string target = std::to_string(pid);
  // Nothing of the user's gdb set-up is read, and no debug information is looked up on the network.
  const char* offline = "set debuginfod enabled off";
  const char* stacks = "thread apply all bt";
  const char* argv[] = {"gdb", "-batch",       "-nx", "-iex", offline,
                        "-p",  target.c_str(), "-ex", stacks, nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fd, STDERR_FILENO);
  pid_t gdb = -1;
  int spawned = posix_spawnp(&gdb, "gdb", &actions, nullptr, (char**)argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    dprintf(fd, "no stacks: cannot start gdb: %s\n", strerror(spawned));
    return;
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kThreadStacksSeconds);
  int status = 0;
  pid_t ended = 0;
  while (ended == 0 && std::chrono::steady_clock::now() < deadline) {
    ended = waitpid(gdb, &status, WNOHANG);
    if (ended < 0 && errno == EINTR) ended = 0;
    if (ended == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (ended == 0) {
    kill(gdb, SIGKILL);
    waitpid(gdb, nullptr, 0);
    // A gdb killed while attached can leave the process stopped.
    kill(pid, SIGCONT);
    dprintf(fd, "no stacks: gdb took longer than %d s\n", kThreadStacksSeconds);
  } else if (ended < 0) {
    dprintf(fd, "gdb's end not seen: %s\n", strerror(errno));
  } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    dprintf(fd, "gdb failed: wait status 0x%x\n", status);
  }
}

// The same, written into a new file at path.
inline void WriteThreadStacksFile(pid_t pid, const std::string& path) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  WriteThreadStacksTo(pid, fd);
  close(fd);
}

// The same, as text.
inline std::string ThreadStacks(pid_t pid) {
  int fd = memfd_create("thread-stacks", MFD_CLOEXEC);
  if (fd < 0) return std::string("no stacks: memfd_create: ") + strerror(errno) + "\n";
  WriteThreadStacksTo(pid, fd);
  std::string text;
  char buffer[4096];
  ssize_t n;
  for (off_t at = 0; (n = pread(fd, buffer, sizeof buffer, at)) > 0; at += n)
    text.append(buffer, (size_t)n);
  close(fd);
  return text;
}

// A guard for a process that may hang: unless the process has ended within seconds, it writes
// every thread's stack to standard error and aborts it.
inline void AbortWithStacksAfter(unsigned seconds) {
  std::thread([seconds] {
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    fprintf(stderr, "not ended after %u s; every thread's stack:\n", seconds);
    fflush(stderr);
    WriteThreadStacksTo(getpid(), STDERR_FILENO);
    abort();
  }).detach();
}
