// The audio output in this process on SDL's disk driver: starting and releasing it, and the frames
// the device receives; and the start that finds no output.
#include "audio_support.h"

#include "zv/err.h"

#include <math.h>

using namespace zv;

namespace {

struct AudioOutput : ::testing::Test {
  void TearDown() override { SysAudioOutputFree(); }
};

// frames of a ramp from `from` to `to`, never 0.
std::vector<f32> Ramp(u32 frames, f32 from, f32 to) {
  std::vector<f32> ramp(frames);
  for (u32 k = 0; k < frames; k++)
    ramp[k] = from + (to - from) * (f32)k / (f32)frames;
  return ramp;
}

u64 CreateBuffer(const std::vector<f32>& samples, u32 channels) {
  i64 id = SysAudioBufferCreate((u64)(uintptr_t)samples.data(), samples.size() * sizeof(f32),
                                channels, 44100, (u32)(samples.size() / channels));
  EXPECT_GT(id, 0);
  return (u64)id;
}

// The index of the first frame at or after `from` that is not silent.
size_t FirstSounding(const std::vector<f32>& frames, size_t from) {
  size_t k = from;
  while (2 * k < frames.size() && frames[2 * k] == 0 && frames[2 * k + 1] == 0)
    k++;
  return k;
}

TEST_F(AudioOutput, TheDeviceReceivesTheMixFrameByFrame) {
  DiskAudio disk;
  ASSERT_EQ(SysAudioOutputInit(), 0);
  EXPECT_EQ(SysAudioOutputInit(), ZVSysErr_ALREADY);
  ASSERT_TRUE(AudioWaitFor(AudioRendering));
  ASSERT_TRUE(AudioWaitFor([&] { return disk.Size() > 0; })) << "silence comes first";

  const u32 stereoFrames = 22050, monoFrames = 11025;
  std::vector<f32> left = Ramp(stereoFrames, 0.8f, -0.6f), right = Ramp(stereoFrames, -0.1f, 0.4f);
  std::vector<f32> stereo(2 * stereoFrames);
  for (u32 k = 0; k < stereoFrames; k++) {
    stereo[2 * k] = left[k];
    stereo[2 * k + 1] = right[k];
  }
  u64 sound = SysAudioBufferPlay(CreateBuffer(stereo, 2));
  ASSERT_GT(sound, 0u);
  ASSERT_TRUE(AudioWaitFor([&] { return !AudioSoundInUse(sound); }));
  EXPECT_EQ(SysAudioSetVolume(0.5f), 0);
  std::vector<f32> mono = Ramp(monoFrames, 0.3f, -0.9f);
  sound = SysAudioBufferPlay(CreateBuffer(mono, 1));
  ASSERT_GT(sound, 0u);
  ASSERT_TRUE(AudioWaitFor([&] { return !AudioSoundInUse(sound); }));
  // The block that found the sound at its end is silent; wait until it is in the file.
  u64 size = disk.Size();
  ASSERT_TRUE(AudioWaitFor([&] { return disk.Size() >= size + 2 * 1024 * 8; }));
  SysAudioOutputFree();
  EXPECT_EQ(SysAudioOutputState(), SysAudioOutput_IDLE);

  ASSERT_EQ(disk.Size() % 8, 0u) << "whole frames";
  std::vector<f32> frames = disk.Frames();
  size_t at = FirstSounding(frames, 0);
  ASSERT_GT(at, 0u);
  ASSERT_LE(2 * (at + stereoFrames), frames.size());
  for (u32 k = 0; k < stereoFrames; k++, at++) {
    ASSERT_NEAR(frames[2 * at], left[k] * 0.5f, 1e-6) << "stereo frame " << k;
    ASSERT_NEAR(frames[2 * at + 1], right[k] * 0.5f, 1e-6) << "stereo frame " << k;
  }
  size_t monoAt = FirstSounding(frames, at);
  ASSERT_GT(monoAt, at) << "silence between the sounds";
  ASSERT_LT(2 * (monoAt + monoFrames), frames.size()) << "and after the last";
  for (u32 k = 0; k < monoFrames; k++, monoAt++) {
    ASSERT_NEAR(frames[2 * monoAt], mono[k] * 0.5f * 0.5f, 1e-6) << "mono frame " << k;
    ASSERT_NEAR(frames[2 * monoAt + 1], mono[k] * 0.5f * 0.5f, 1e-6) << "mono frame " << k;
  }
  EXPECT_EQ(FirstSounding(frames, monoAt), frames.size() / 2) << "silence to the end";
}

TEST_F(AudioOutput, AReleasedOutputStartsAgain) {
  DiskAudio disk;
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round);
    ASSERT_EQ(SysAudioOutputInit(), 0);
    ASSERT_TRUE(AudioWaitFor(AudioRendering));
    std::vector<f32> samples(64, 0.25f);
    EXPECT_GT(SysAudioBufferCreate((u64)(uintptr_t)samples.data(), 256, 1, 44100, 64), 0);
    SysAudioOutputFree();
    EXPECT_EQ(SysAudioOutputState(), SysAudioOutput_IDLE);
    EXPECT_EQ(SysAudioBufferCreate((u64)(uintptr_t)samples.data(), 256, 1, 44100, 64), -1)
        << "no mixer once released";
  }
}

// A start still queued when the output is released finds nothing to start: no device is opened
// behind the released mixer's back, and a later start works.
TEST_F(AudioOutput, AReleaseBeforeTheStartRanKeepsTheOutputIdle) {
  DiskAudio disk;
  for (int round = 0; round < 20; round++) {
    ASSERT_EQ(SysAudioOutputInit(), 0);
    SysAudioOutputFree();
  }
  usleep(200000); // time for any start left in the queue to open a device and render
  EXPECT_EQ(SysAudioOutputState(), SysAudioOutput_IDLE);
  ASSERT_EQ(SysAudioOutputInit(), 0);
  EXPECT_TRUE(AudioWaitFor(AudioRendering));
}

TEST_F(AudioOutput, WithoutAnOutputTheStartSaysSoAndStaysStarting) {
  setenv("SDL_AUDIODRIVER", "nonexistent", 1);
  const std::string line =
      "error: [audio] Can't find default output (in SysAudioOutputInit_block_invoke)\n";
  std::string printed;
  i32 first, second;
  {
    StdoutCapture out;
    first = SysAudioOutputInit();
    AudioWaitFor([&] { return out.Text() == line; });
    second = SysAudioOutputInit();
    printed = out.Text();
  }
  EXPECT_EQ(first, 0);
  EXPECT_EQ(printed, line);
  EXPECT_EQ(second, ZVSysErr_ALREADY);
  EXPECT_EQ(SysAudioOutputState(), SysAudioOutput_STARTING);
  SysAudioOutputFree();
  EXPECT_EQ(SysAudioOutputState(), SysAudioOutput_IDLE);
}

} // namespace
