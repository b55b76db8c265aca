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

// The number, from 1, of the first line where two texts part.
inline size_t FirstDifferentLine(const std::string& a, const std::string& b) {
  size_t line = 1;
  for (size_t i = 0; i < a.size() && i < b.size() && a[i] == b[i]; i++)
    if (a[i] == '\n') line++;
  return line;
}

// How the child ended, in words.
inline std::string EndOf(const ChildResult& r) {
  if (WIFEXITED(r.status)) return "exited with " + std::to_string(WEXITSTATUS(r.status));
  if (WIFSIGNALED(r.status)) return "killed by signal " + std::to_string(WTERMSIG(r.status));
  return "status " + std::to_string(r.status);
}

// The child exited with the code having written exactly the transcript to standard error. A
// failure shows how it ended, both transcripts whole, where they part, and standard output.
inline ::testing::AssertionResult ExitedWriting(const ChildResult& r, const std::string& transcript,
                                                int code = 0) {
  if (r.Exited(code) && r.err == transcript) return ::testing::AssertionSuccess();
  std::string what =
      EndOf(r) + (r.Exited(code) ? "" : ", wanted an exit with " + std::to_string(code));
  what += "\n--- stderr wanted:\n" + transcript + "--- stderr written";
  if (r.err == transcript)
    what += " (the same)";
  else
    what += " (different from line " + std::to_string(FirstDifferentLine(r.err, transcript)) + ")";
  return ::testing::AssertionFailure() << what << ":\n" << r.err << "--- stdout:\n" << r.out;
}

// The transcript of a table whose rows each write one line, "<name>: <want>", in order.
template <typename Rows> std::string RowLines(const Rows& rows) {
  std::string lines;
  for (const auto& row : rows)
    lines += std::string(row.name) + ": " + row.want + "\n";
  return lines;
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
