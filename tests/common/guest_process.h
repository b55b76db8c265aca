// Runs a guest executable as a process of its own, with this process's environment changed by a
// few variables, and collects how it ended and what it wrote to standard output and standard
// error. Nothing here needs gtest.
#pragma once

#include "thread_stacks.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

struct GuestRun {
  int status = -1; // the wait status; -1 when it did not start or was killed at the deadline
  std::string out;
  std::string err;
  std::string stacks; // every thread's stack of a guest killed at the deadline
  bool Exited(int code) const {
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == code;
  }
};

inline std::ostream& operator<<(std::ostream& os, const GuestRun& run) {
  os << "status " << run.status << ", stdout:\n" << run.out << "stderr:\n" << run.err;
  if (!run.stacks.empty()) os << "every thread's stack at the deadline:\n" << run.stacks;
  return os;
}

// Appends what the non-blocking descriptor holds now to text.
inline void DrainPipe(int fd, std::string* text) {
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
    if (n > 0) text->append(buf, (size_t)n);
}

// Runs the guest at path in this process's environment, where each "NAME=value" of variables
// takes the place of NAME and each bare "NAME" removes it, and waits up to timeoutMs for it to
// end; at the deadline it is killed, its threads' stacks taken first.
inline GuestRun RunGuest(const char* path, const std::vector<std::string>& variables,
                         int timeoutMs) {
  GuestRun run;
  std::vector<std::string> vars;
  for (const std::string& v : variables)
    if (v.find('=') != std::string::npos) vars.push_back(v);
  for (char** e = environ; *e; e++) {
    bool replaced = false;
    for (const std::string& v : variables) {
      size_t name = v.find('=') == std::string::npos ? v.size() : v.find('=');
      replaced |= strncmp(*e, v.c_str(), name) == 0 && (*e)[name] == '=';
    }
    if (!replaced) vars.push_back(*e);
  }
  std::vector<char*> env;
  for (std::string& v : vars)
    env.push_back(v.data());
  env.push_back(nullptr);
  // Drained while the guest runs, so that a long report cannot fill a pipe and stall it, and
  // without blocking: whatever it started may still hold the pipes open after it ended.
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0) return run;
  if (pipe2(err, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    return run;
  }
  fcntl(out[0], F_SETFL, O_NONBLOCK);
  fcntl(err[0], F_SETFL, O_NONBLOCK);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  const char* argv[] = {path, nullptr};
  pid_t pid = -1;
  int spawned = posix_spawn(&pid, path, &actions, nullptr, (char**)argv, env.data());
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  close(err[1]);
  if (spawned != 0) {
    close(out[0]);
    close(err[0]);
    run.out = std::string("posix_spawn: ") + strerror(spawned);
    return run;
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  int status = 0;
  bool ended;
  while (!(ended = waitpid(pid, &status, WNOHANG) == pid) &&
         std::chrono::steady_clock::now() < deadline) {
    DrainPipe(out[0], &run.out);
    DrainPipe(err[0], &run.err);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (ended) {
    run.status = status;
  } else {
    run.stacks = ThreadStacks(pid);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  DrainPipe(out[0], &run.out);
  DrainPipe(err[0], &run.err);
  close(out[0]);
  close(err[0]);
  return run;
}
