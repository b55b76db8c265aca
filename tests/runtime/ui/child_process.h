// Runs a function in a forked child and collects its exit status and everything it wrote to
// standard output and standard error.
#pragma once

#include <gtest/gtest.h>

#include <poll.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

struct ChildResult {
  int status = 0;
  std::string out;
  std::string err;
  bool Exited(int code) const { return WIFEXITED(status) && WEXITSTATUS(status) == code; }
  bool Signaled(int signal) const { return WIFSIGNALED(status) && WTERMSIG(status) == signal; }
};

inline std::ostream& operator<<(std::ostream& os, const ChildResult& r) {
  return os << "status 0x" << std::hex << r.status << std::dec << "\n--- stdout:\n"
            << r.out << "--- stderr:\n"
            << r.err;
}

// Inside a child: a failed check ends it with status 99 and says which.
#define CHILD_CHECK(cond)                                                                          \
  do {                                                                                             \
    if (!(cond)) {                                                                                 \
      fprintf(stderr, "check failed: %s (line %d)\n", #cond, __LINE__);                            \
      _exit(99);                                                                                   \
    }                                                                                              \
  } while (0)

// body runs in the child with both streams on pipes; returning from it exits with status 0.
inline ChildResult RunChild(const std::function<void()>& body) {
  ChildResult result;
  int out[2], err[2];
  if (pipe(out) != 0 || pipe(err) != 0) {
    ADD_FAILURE() << "pipe";
    return result;
  }
  fflush(stdout);
  fflush(stderr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    for (int fd : {out[0], out[1], err[0], err[1]})
      close(fd);
    body();
    fflush(stdout);
    _exit(0);
  }
  close(out[1]);
  close(err[1]);
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* texts[2] = {&result.out, &result.err};
  for (int open = 2; open > 0;) {
    poll(fds, 2, -1);
    for (int i = 0; i < 2; i++) {
      if (fds[i].fd < 0 || !fds[i].revents) continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        texts[i]->append(buf, (size_t)n);
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        open--;
      }
    }
  }
  waitpid(pid, &result.status, 0);
  return result;
}
