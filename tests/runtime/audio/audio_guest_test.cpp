// The audio guest as its own process on SDL's disk driver: with the GUI on a private Xvfb it plays
// a WAV tone and returns from main, and the application's end releases the output; headless it
// exits with its own status while a tone still plays.
#include "guest_process.h"
#include "child_process.h"
#include "xvfb_support.h"
#include "audio_support.h"
#include "thread_stacks.h"

#include "thread.h"
#include "ui_app.h"
#include "zv/guest.h"

#include "../../guests/audio_tone.h"

#include <string>
#include <vector>

using namespace zv;

namespace {

using AudioGuest = XvfbSuite;

// Runs the audio guest in the given mode, GUI or headless, and waits up to timeoutMs for it to
// end.
GuestRun RunAudioGuest(const char* mode, bool headless, int timeoutMs) {
  return RunGuest(ZV_AUDIO_GUEST,
                  {std::string("ZV_TEST_AUDIO=") + mode,
                   headless ? "ZV_DEVELOPMENT_DISABLE_GUI=1" : "ZV_DEVELOPMENT_DISABLE_GUI"},
                  timeoutMs);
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
    // Ends a hang; a loaded machine under ASan can take many seconds to get here.
    AbortWithStacksAfter(60);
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
