// The sound mixer on its own: buffer and sound ids, refused buffers, the mix of playing sounds
// against sums computed here, sounds that end or lose their buffer, and the limiter.
#include "sound_mixer.h"

#include <gtest/gtest.h>

#include <math.h>

#include <vector>

using namespace zv;

namespace {

// An id holds the generation in its high 32 bits and the slot index in its low 32 bits. Slot 1 at
// generation 1 is (1 << 32) | 1.
constexpr u64 kIndex1Gen1 = 1ull << 32 | 1;
// This is the same slot 1 once it has been taken again, now at generation 2.
constexpr u64 kIndex1Gen2 = 2ull << 32 | 1;

// Each test gets a fresh player. SetUp initialises it and TearDown frees it. ASSERT_TRUE in SetUp
// ends the test before its body if initialisation fails.
struct SoundMixer : ::testing::Test {
  SMPlayer player = {};
  void SetUp() override { ASSERT_TRUE(SMInit(&player, &gZVMemGPA)); }
  void TearDown() override { SMFree(&player, &gZVMemGPA); }

  // The frame count is the sample count divided by the channels, so {a, b} as stereo is 1 frame of
  // 8 bytes. The call returns the buffer id, or 0 when the params are refused.
  u64 Buffer(const std::vector<f32>& samples, u32 channels) {
    SMBufferParams params = {SMFormat_F32,   channels,
                             44100,          (u32)(samples.size() / channels),
                             samples.data(), samples.size() * sizeof(f32)};
    return SMBufferCreate(&player, &params);
  }
  // This reads the sound array directly at the low 32 bits of the id and ignores the generation.
  // Tests can therefore inspect a slot after its sound has ended or been freed.
  SMSound* Sound(u64 id) { return &((SMSound*)player.sounds.ptr)[(u32)id]; }
  // One mix of n frames, interleaved.
  std::vector<f32> Mix(u32 n) {
    // The output is interleaved stereo: left at 2k and right at 2k + 1 for frame k.
    std::vector<f32> out(2 * n);
    // The sources are mixed into the player first, and the destination pass then writes that mix
    // into out.
    SMMixSources(&player, n);
    SMMixDestinationF32(&player, out.data(), n);
    return out;
  }
};

// The first buffer takes slot 1 at generation 1 and the second takes slot 2. Destroying the first
// and creating another reuses slot 1 at generation 2, so the old id no longer plays.
TEST_F(SoundMixer, IdsCarryTheSlotAndItsGenerationSoAStaleIdNoLongerPlays) {
  u64 first = Buffer({0.25f, 0.25f}, 1);
  EXPECT_EQ(first, kIndex1Gen1);
  EXPECT_EQ(Buffer({0.25f}, 1), 1ull << 32 | 2);
  EXPECT_TRUE(SMBufferDestroy(&player, first));
  EXPECT_FALSE(SMBufferDestroy(&player, first)) << "destroyed already";
  EXPECT_EQ(Buffer({0.5f}, 1), kIndex1Gen2);
  EXPECT_EQ(SMBufferPlay(&player, first), 0u);
  // Sounds have their own slot table. The first sound therefore gets slot 1 at generation 1, even
  // though its buffer is at generation 2.
  EXPECT_EQ(SMSoundCreate(&player, kIndex1Gen2), kIndex1Gen1);
  EXPECT_EQ(SMBufferPlay(&player, kIndex1Gen2), 1ull << 32 | 2);
  // Slot 1 is at generation 2, so a generation-3 id matches nothing yet.
  EXPECT_EQ(SMBufferPlay(&player, 3ull << 32 | 1), 0u) << "a generation still to come";
  // Low half 7 names a slot index beyond the two buffers created.
  EXPECT_EQ(SMBufferPlay(&player, 1ull << 32 | 7), 0u) << "an index past the slots";
  EXPECT_FALSE(SMBufferIsValid(&player, 5ull << 32));
  EXPECT_TRUE(SMBufferIsValid(&player, 1ull << 32 | 9)) << "only the index part is looked at";
}

// samples is 8 floats, which is 32 bytes. Each case below breaks exactly one of the checks that
// the exact params at the end pass.
TEST_F(SoundMixer, BuffersTheMixerCannotPlayAreRefused) {
  const f32 samples[8] = {};
  struct Case {
    const char* what;
    SMBufferParams params;
  } cases[] = {
      {"3 channels", {SMFormat_F32, 3, 44100, 2, samples, sizeof samples}},
      {"no channels", {SMFormat_F32, 0, 44100, 2, samples, sizeof samples}},
      {"48000 Hz", {SMFormat_F32, 2, 48000, 4, samples, sizeof samples}},
      {"format 2", {2, 2, 44100, 4, samples, sizeof samples}},
      {"null samples", {SMFormat_F32, 2, 44100, 4, nullptr, sizeof samples}},
      {"no bytes", {SMFormat_F32, 2, 44100, 0, samples, 0}},
      {"stereo frames past the bytes", {SMFormat_F32, 2, 44100, 5, samples, sizeof samples}},
      {"mono frames past the bytes", {SMFormat_F32, 1, 44100, 3, samples, 8}},
      {"frames whose byte count needs 64 bits",
       {SMFormat_F32, 2, 44100, (1u << 30) + 1, samples, 8}},
  };
  // Every refusal must return 0, the id that no slot ever gets.
  for (const Case& c : cases)
    EXPECT_EQ(SMBufferCreate(&player, &c.params), 0u) << c.what;
  // 4 stereo frames × 2 channels × 4 bytes = 32 bytes, exactly sizeof samples.
  SMBufferParams exact = {SMFormat_F32, 2, 44100, 4, samples, sizeof samples};
  // The nine refusals left the slot table untouched, so the first accepted buffer is still slot 1
  // at generation 1.
  EXPECT_EQ(SMBufferCreate(&player, &exact), kIndex1Gen1) << "refusals took no slot";
  // 3 mono frames need 12 of the 32 bytes, and the extra 20 bytes are ignored.
  SMBufferParams spare = {SMFormat_F32, 1, 44100, 3, samples, sizeof samples};
  EXPECT_NE(SMBufferCreate(&player, &spare), 0u) << "bytes beyond the frames are allowed";
}

// A zero-initialised player that was never passed to SMInit refuses buffers. After SMFree it again
// refuses creation, playing and destroying.
TEST(SoundMixerLifetime, BeforeInitAndAfterFreeEveryBufferIsRefused) {
  SMPlayer player = {};
  const f32 samples[2] = {0.5f, 0.5f};
  SMBufferParams params = {SMFormat_F32, 2, 44100, 1, samples, sizeof samples};
  EXPECT_EQ(SMBufferCreate(&player, &params), 0u);
  params.sampleRate = 0;
  EXPECT_EQ(SMBufferCreate(&player, &params), 0u) << "rate 0 matches nothing either";
  params.sampleRate = 44100;
  // Before this SMInit, the refusals above happened with no allocator set up.
  ASSERT_TRUE(SMInit(&player, &gZVMemGPA));
  u64 id = SMBufferCreate(&player, &params);
  EXPECT_EQ(id, kIndex1Gen1);
  EXPECT_NE(SMBufferPlay(&player, id), 0u);
  SMFree(&player, &gZVMemGPA);
  EXPECT_EQ(SMBufferCreate(&player, &params), 0u);
  EXPECT_EQ(SMBufferPlay(&player, id), 0u);
  EXPECT_FALSE(SMBufferDestroy(&player, id));
  // Re-initialising starts the ids over, so slot 1 is back at generation 1.
  ASSERT_TRUE(SMInit(&player, &gZVMemGPA)) << "a freed player starts again";
  EXPECT_EQ(SMBufferCreate(&player, &params), kIndex1Gen1);
  SMFree(&player, &gZVMemGPA);
}

// Each mono sample reaches each side through the default gain of 0.5. Full scale 1.0 therefore
// gives 0.5 left and 0.5 right. The global volume then scales the sum: (1.0 + 0.5) × 0.5 × 0.5 =
// 0.375.
TEST_F(SoundMixer, FixedMixes) {
  struct Case {
    const char* what;
    std::vector<std::vector<f32>> monoBuffers;
    f32 volume;
    f32 left, right;
  } cases[] = {
      {"full-scale mono", {{1.0f}}, 1.0f, 0.5f, 0.5f},
      {"two sounds past 1.0 clamp", {{1.5f}, {1.0f}}, 1.0f, 1.0f, 1.0f},
      {"and past -1.0", {{-1.5f}, {-1.0f}}, 1.0f, -1.0f, -1.0f},
      {"global volume", {{1.0f}, {0.5f}}, 0.5f, 0.375f, 0.375f},
      {"a NaN sample is silence beside another sound", {{NAN}, {1.0f}}, 1.0f, 0.5f, 0.5f},
      {"an infinite sample is full scale", {{INFINITY}, {-0.5f}}, 1.0f, 0.25f, 0.25f},
      {"and at volume 0 silent", {{-INFINITY}}, 0.0f, 0.0f, 0.0f},
      {"a NaN volume is 0", {{1.0f}}, NAN, 0.0f, 0.0f},
      {"a negative volume is 0", {{1.0f}}, -1.0f, 0.0f, 0.0f},
      {"sums overflowing both ways are silence", {{3e38f}, {-3e38f}}, 4.0f, 0.0f, 0.0f},
  };
  // The global volume is set anew per case. The buffers are destroyed at the end, so each case
  // mixes only its own sounds.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SMSetGlobalVolume(&player, c.volume);
    std::vector<u64> ids;
    for (const auto& samples : c.monoBuffers) {
      ids.push_back(Buffer(samples, 1));
      // Each buffer gets its own sound, so the buffers of one case mix together.
      EXPECT_NE(SMBufferPlay(&player, ids.back()), 0u);
    }
    // Two frames are mixed: the buffers' single frame and one past their end.
    std::vector<f32> out = Mix(2);
    EXPECT_EQ(out[0], c.left);
    EXPECT_EQ(out[1], c.right);
    EXPECT_EQ(out[2], 0.0f) << "past the end: silence";
    EXPECT_EQ(out[3], 0.0f);
    for (u64 id : ids)
      SMBufferDestroy(&player, id);
  }
}

// Voices of different lengths, channels and gains under a global volume, over blocks of several
// sizes, against the same sums made here frame by frame.
TEST_F(SoundMixer, VoicesSumWithTheirGainsAndVolumeAndEndOnTheirLastFrame) {
  // The samples and gains are kept here so each frame's expected sum can be rebuilt independently
  // of the mixer.
  struct Voice {
    u32 channels;
    u32 frames;
    f32 leftGain, rightGain;
    std::vector<f32> samples;
    u64 sound;
  };
  // The lengths 17, 1024, 1500 and 5000 end at different points inside and between the blocks
  // mixed below.
  std::vector<Voice> voices = {
      {1, 5000, 0.5f, 0.5f, {}, 0},
      {2, 1500, 0.25f, 0.75f, {}, 0},
      {2, 1024, 0.5f, 0.5f, {}, 0},
      {1, 17, 1.0f, 0.0f, {}, 0},
  };
  // The largest possible left sum is 0.3 × 0.8 × (0.5 + 0.25 + 0.5 + 1.0) = 0.54. That stays below
  // 1, so the limiter never changes these frames and exact equality is reachable.
  const f32 volume = 0.8f;
  SMSetGlobalVolume(&player, volume);
  for (size_t v = 0; v < voices.size(); v++) {
    Voice& voice = voices[v];
    for (u32 i = 0; i < voice.frames * voice.channels; i++)
      voice.samples.push_back(0.3f * sinf(0.01f * (f32)(i + 1) * (f32)(v + 1)));
    voice.sound = SMBufferPlay(&player, Buffer(voice.samples, voice.channels));
    ASSERT_NE(voice.sound, 0u);
    // The gains are written into the slot before the first mix, so they apply from frame 0.
    Sound(voice.sound)->leftGain = voice.leftGain;
    Sound(voice.sound)->rightGain = voice.rightGain;
  }
  u32 at = 0;
  // The blocks total 4088 frames. The sizes 1 and 1023 make voice ends fall both inside a block
  // and at its edges.
  for (u32 block : {1000u, 1u, 1023u, 2048u, 16u}) {
    std::vector<f32> out = Mix(block);
    for (u32 k = 0; k < block; k++) {
      f32 left = 0, right = 0;
      for (const Voice& voice : voices) {
        u32 frame = at + k;
        // A voice whose last frame has passed adds nothing. The frames after its end are not
        // silence from a wrapped buffer.
        if (frame >= voice.frames) continue;
        f32 l = voice.samples[voice.channels * frame];
        // A mono voice feeds its single sample to both sides.
        f32 r = voice.channels == 2 ? voice.samples[2 * frame + 1] : l;
        // The comparison below is exact. It expects each term to be sample × volume × gain, with
        // voices added in the order they were started.
        left += l * volume * voice.leftGain;
        right += r * volume * voice.rightGain;
      }
      ASSERT_EQ(out[2 * k], left) << "frame " << at + k;
      ASSERT_EQ(out[2 * k + 1], right) << "frame " << at + k;
    }
    at += block;
  }
  // 4088 frames mixed: every voice but the longest has ended and freed its slot.
  for (const Voice& voice : voices)
    EXPECT_EQ(Sound(voice.sound)->inUse, voice.frames > at) << voice.frames;
}

// Ten mono frames of 0.25 give 0.125 per side for frames 0 to 9.
TEST_F(SoundMixer, AFinishedSoundsSlotGoesToTheNextSound) {
  u64 buffer = Buffer(std::vector<f32>(10, 0.25f), 1);
  EXPECT_EQ(SMBufferPlay(&player, buffer), kIndex1Gen1);
  std::vector<f32> out = Mix(16);
  // out[18] is frame 9's left sample, the last frame of the buffer. out[20] is frame 10, past the
  // end.
  EXPECT_EQ(out[18], 0.125f);
  EXPECT_EQ(out[20], 0.0f);
  EXPECT_TRUE(Sound(kIndex1Gen1)->inUse) << "it ends when a mix finds it at its end";
  Mix(1);
  EXPECT_FALSE(Sound(kIndex1Gen1)->inUse);
  // The slot's generation has moved from 1 to 3, so the first sound's id no longer names the new
  // sound.
  EXPECT_EQ(SMBufferPlay(&player, buffer), 3ull << 32 | 1) << "taken again: generation 3";
}

TEST_F(SoundMixer, DestroyingAPlayingBufferStopsItsSoundAtTheNextMix) {
  // 4096 frames keep the sound playing well past the first 8-frame mix, so only the destroy can
  // silence it.
  u64 buffer = Buffer(std::vector<f32>(4096, 0.25f), 1);
  u64 sound = SMBufferPlay(&player, buffer);
  EXPECT_EQ(Mix(8)[0], 0.125f);
  ASSERT_TRUE(SMBufferDestroy(&player, buffer));
  std::vector<f32> out = Mix(8);
  EXPECT_EQ(out, std::vector<f32>(16, 0.0f));
  EXPECT_FALSE(Sound(sound)->inUse);
  EXPECT_FALSE(Sound(sound)->playing);
}

// SMSoundCreate gives a slot with default gains and position 0 but does not start it. The mix
// stays silent.
TEST_F(SoundMixer, ANotPlayingSoundIsNotMixed) {
  u64 buffer = Buffer({0.5f}, 1);
  u64 sound = SMSoundCreate(&player, buffer);
  EXPECT_EQ(Mix(1), std::vector<f32>(2, 0.0f));
  EXPECT_TRUE(Sound(sound)->inUse);
  EXPECT_EQ(Sound(sound)->leftGain, 0.5f);
  EXPECT_EQ(Sound(sound)->position, 0u);
}

// With a count of 0, neither pass touches out. The 7.0 sentinels show that nothing was written.
TEST_F(SoundMixer, AMixOfNoFramesWritesNothing) {
  EXPECT_NE(SMBufferPlay(&player, Buffer({1.0f}, 1)), 0u);
  f32 out[2] = {7.0f, 7.0f};
  SMMixSources(&player, 0);
  SMMixDestinationF32(&player, out, 0);
  EXPECT_EQ(out[0], 7.0f);
  EXPECT_EQ(out[1], 7.0f);
  // The sample 1.0 at the default gain of 0.5 is still frame 0, so the zero-frame mix did not
  // advance the position.
  EXPECT_EQ(Mix(1)[0], 0.5f) << "the sound has not moved";
}

// In single precision 0.9999^(1/44100) is 1: the envelope never climbs from its 1.0, so however
// loud a peak, the frames after it are not divided, only clamped.
TEST_F(SoundMixer, TheLimiterOnlyClampsAtThisRate) {
  // Volume 2 times the default gain 0.5 leaves every sample at its own value. 4e8 is clamped to
  // 1.0, and the later 0.9 and -0.6 pass unchanged.
  std::vector<f32> samples = {4e8f, -4e8f, 0.9f, -0.6f, 0.9f, -0.6f};
  EXPECT_NE(SMBufferPlay(&player, Buffer(samples, 2)), 0u);
  SMSetGlobalVolume(&player, 2.0f);
  EXPECT_EQ(Mix(2), (std::vector<f32>{1.0f, -1.0f, 0.9f, -0.6f}));
  EXPECT_EQ(Mix(1), (std::vector<f32>{0.9f, -0.6f}));
  // After the huge peak, the envelope has stayed at or below 1.
  EXPECT_LE(player.envelope, 1.0f);
}

// With an attack base whose factor stays below 1, the envelope climbs by that share of the distance
// to a peak above it (fused), falls by the release otherwise, and divides frames while above 1.
TEST_F(SoundMixer, AnEnvelopeAboveOneDividesTheFrames) {
  // With this base, powf(1e-30, 1/44100) is about 0.99843. The attack step is therefore about
  // 0.00157 per frame instead of 0.
  player.attackBase = 1e-30f;
  std::vector<f32> samples = {4e3f, -4e3f, 0.9f, -0.6f, 0.9f, -0.6f};
  EXPECT_NE(SMBufferPlay(&player, Buffer(samples, 2)), 0u);
  SMSetGlobalVolume(&player, 2.0f);
  // step is the share of the distance to the peak that the envelope climbs in one frame. release
  // multiplies it down on each frame without a higher peak.
  f32 step = 1.0f - powf(1e-30f, 1.0f / 44100), release = powf(0.5f, 1.0f / 44100);
  // 1 + 3999 × about 0.00157 gives an envelope of about 7.3 after the 4000 peak.
  f32 envelope = fmaf(4e3f - 1.0f, step, 1.0f);
  ASSERT_GT(envelope, 2.0f);
  std::vector<f32> out = Mix(2);
  // Frame 0 is 4e3 / 7.3 or so, still above 1, so it ends clamped.
  EXPECT_EQ(out[0], 1.0f) << "clamped";
  // Frame 1 sees no peak above the envelope, so the envelope only releases before dividing.
  envelope *= release;
  EXPECT_EQ(out[2], 0.9f / envelope);
  EXPECT_EQ(out[3], -0.6f / envelope);
  envelope *= release;
  EXPECT_EQ(Mix(1)[0], 0.9f / envelope) << "the envelope is kept for the next block";
}

TEST_F(SoundMixer, AMixLargerThanTheAccumulatorsStopsTheProcess) {
  // Threadsafe death tests re-run the test binary for each EXPECT_DEATH, so the child starts from
  // a fresh fixture.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The vector is sized for one frame more than the accumulators can hold.
  std::vector<f32> out(2 * (kSMChannelMaxSamples + 1));
  EXPECT_DEATH(SMMixSources(&player, kSMChannelMaxSamples + 1),
               "Expect assertion failed: player->channelMaxSamples >= sampleCount");
  EXPECT_DEATH(SMMixDestinationF32(&player, out.data(), kSMChannelMaxSamples + 1),
               "Expect assertion failed: player->channelMaxSamples >= sampleCount");
  // A mix of exactly kSMChannelMaxSamples frames passes the same check.
  Mix(kSMChannelMaxSamples);
}

TEST_F(SoundMixer, AConfigurationOtherThanStereoAt44100StopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(SMSetConfig(&player, {2, 48000}),
               "Expect assertion failed: player->config.sampleRate == 44100");
  EXPECT_DEATH(SMSetConfig(&player, {1, 44100}),
               "Expect assertion failed: player->config.numChannels == 2");
  // Stereo at 44100 Hz is the one configuration that passes both checks.
  SMSetConfig(&player, {2, 44100});
}

} // namespace
