// The stop of the tests' X servers and window managers: it ends a process that took its first
// SIGTERM without acting on it, as an X server does when the signal comes just before it sleeps.
#include <gtest/gtest.h>

#include "xvfb.h"

#include <thread>

namespace {

// A child that takes the first SIGTERM and sleeps on; the second ends it.
pid_t StartMissingTheFirstSignal() {
  int ready[2];
  if (pipe(ready) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    sigprocmask(SIG_BLOCK, &term, nullptr);
    close(ready[1]); // the parent reads the end of the pipe once SIGTERM can no longer kill
    int taken;
    sigwait(&term, &taken);
    sigwait(&term, &taken);
    _exit(0);
  }
  close(ready[1]);
  char c;
  while (pid > 0 && read(ready[0], &c, 1) > 0) {
  }
  close(ready[0]);
  return pid;
}

} // namespace

TEST(TestServerStop, EndsAProcessThatMissedTheFirstSignal) {
  pid_t pid = StartMissingTheFirstSignal();
  ASSERT_GT(pid, 0);
  int ended = pidfd_open(pid, 0);
  ASSERT_GE(ended, 0);
  pid_t stopping = pid;
  std::thread stopper([&] { StopByPid(&stopping); });
  // Should the stop wait forever, the test ends the child itself after a generous time.
  pollfd ending = {ended, POLLIN, 0};
  bool stopped = poll(&ending, 1, 30000) == 1;
  if (!stopped) kill(pid, SIGKILL);
  stopper.join();
  close(ended);
  EXPECT_TRUE(stopped);
  EXPECT_EQ(stopping, -1);
}
