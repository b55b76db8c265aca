// The audio guest as its own process on SDL's disk driver: with the GUI on a private Xvfb it plays
// a WAV tone and returns from main, and the application's end releases the output; headless it
// exits with its own status while a tone still plays.
#include "../audio/audio_support.h"
#include "child_process.h"
#include "xvfb_support.h"

#include "thread.h"
#include "ui_app.h"
#include "zv/guest.h"

#include "../../guests/audio_tone.h"

#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>

#include <string>
#include <vector>

extern char** environ;

namespace {

using AudioGuest = XvfbSuite;

struct GuestRun {
  int status = -1; // -1: still running at the deadline, then killed
  std::string out;
  bool Exited(int code) const {
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == code;
  }
};

std::ostream& operator<<(std::ostream& os, const GuestRun& run) {
  return os << "status " << run.status << ", stdout:\n" << run.out;
}

// Runs the audio guest in the given mode with this process's environment, GUI or headless, and
// waits up to timeoutMs for it to end.
GuestRun RunAudioGuest(const char* mode, bool headless, u64 timeoutMs) {
  GuestRun run;
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return run;
  fcntl(out[0], F_SETFL, O_NONBLOCK);
  std::vector<std::string> vars = {std::string("ZV_TEST_AUDIO=") + mode};
  if (headless) vars.push_back("ZV_DEVELOPMENT_DISABLE_GUI=1");
  for (char** e = environ; *e; e++)
    if (strncmp(*e, "ZV_TEST_AUDIO=", 14) && strncmp(*e, "ZV_DEVELOPMENT_DISABLE_GUI=", 27))
      vars.push_back(*e);
  std::vector<char*> env;
  for (std::string& v : vars)
    env.push_back(v.data());
  env.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  const char* argv[] = {ZV_AUDIO_GUEST, nullptr};
  pid_t pid = -1;
  int r = posix_spawn(&pid, ZV_AUDIO_GUEST, &actions, nullptr, (char**)argv, env.data());
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  EXPECT_EQ(r, 0);
  if (r == 0) {
    int status;
    if (AudioWaitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, timeoutMs)) {
      run.status = status;
    } else {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  char buf[4096];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;)
    run.out.append(buf, (size_t)n);
  close(out[0]);
  return run;
}

TEST_F(AudioGuest, AGuiGuestPlaysAWavAndTheApplicationsEndReleasesTheOutput) {
  DiskAudio disk;
  GuestRun run = RunAudioGuest("return", false, 20000);
  ASSERT_TRUE(run.Exited(0)) << run;
  EXPECT_EQ(run.out, "played\n");
  std::vector<f32> frames = disk.Frames();
  ASSERT_EQ(disk.Size() % 8, 0u);
  size_t at = 0;
  while (2 * at < frames.size() && frames[2 * at] == 0)
    at++;
  ASSERT_LT(2 * (at + kAudioToneShortFrames), frames.size()) << "the tone, then silence";
  for (u32 k = 0; k < kAudioToneShortFrames; k++, at++) {
    ASSERT_NEAR(frames[2 * at], AudioToneLeft(k) / 32768.0f * 0.5f, 1e-6) << "frame " << k;
    ASSERT_NEAR(frames[2 * at + 1], AudioToneRight(k) / 32768.0f * 0.5f, 1e-6) << "frame " << k;
  }
  for (; 2 * at < frames.size(); at++)
    ASSERT_TRUE(frames[2 * at] == 0 && frames[2 * at + 1] == 0) << "frame " << at;
}

// The release is a will-terminate hook of the application, added before any other: a hook added
// after it finds the output idle.
TEST_F(AudioGuest, TheApplicationsEndReleasesTheOutputBeforeLaterHooks) {
  DiskAudio disk;
  ChildResult r = RunChild([] {
    alarm(60); // ends a hang; a loaded machine under ASan can take many seconds to get here
    unsetenv("ZV_DEVELOPMENT_DISABLE_GUI");
    zv_syscall(0, ZVSysOp_ThreadEnterMain, 0, 0, 0, 0, 0, 0);
    ZVSysNativeMain(
        ZVMainThread,
        [] {
          CHILD_CHECK(SysAudioOutputInit() == 0);
          CHILD_CHECK(AudioWaitFor(AudioRendering));
          return 0;
        },
        0,
        [](u64) {
          UIAppAddWillTerminateHook(
              [](void*) { fprintf(stderr, "output state %u\n", SysAudioOutputState()); }, nullptr);
        });
  });
  EXPECT_TRUE(r.Exited(0)) << r;
  EXPECT_NE(r.err.find("output state 0\n"), std::string::npos) << r;
}

TEST(AudioGuestHeadless, AGuestThatExitsWhileASoundPlaysEndsWithItsOwnStatus) {
  DiskAudio disk;
  GuestRun run = RunAudioGuest("exit", true, 20000);
  EXPECT_TRUE(run.Exited(7)) << run;
  EXPECT_EQ(run.out, "played\n");
  EXPECT_GT(disk.Size(), 0u) << "the output was rendering";
}

} // namespace
