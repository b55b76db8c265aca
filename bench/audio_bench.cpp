// One 1024-frame block of N playing stereo sounds through the mixer (the mix under its mutex, then
// the limiter into interleaved frames) beside a plain loop that sums the same voices with their
// gains and clamps the sums into interleaved frames.
#include "sound_mixer.h"

#include <benchmark/benchmark.h>

#include <vector>

using namespace zv;

namespace {

constexpr u32 kBlock = 1024;

// Interleaved stereo samples of voice v, kBlock frames, quiet enough that N of them stay apart
// from the clamp most of the time.
std::vector<f32> Voice(int v) {
  std::vector<f32> samples(2 * kBlock);
  for (u32 i = 0; i < 2 * kBlock; i++)
    samples[i] = 0.01f * (f32)((i * 7 + (u32)v * 13) % 200) / 100.0f - 0.01f;
  return samples;
}

void Zv_MixVoices(benchmark::State& state) {
  int n = (int)state.range(0);
  SMPlayer player = {};
  if (!SMInit(&player, &gZVMemGPA)) state.SkipWithError("init");
  std::vector<SMSound*> sounds;
  for (int v = 0; v < n; v++) {
    std::vector<f32> samples = Voice(v);
    SMBufferParams params = {
        SMFormat_F32, 2, 44100, kBlock, samples.data(), samples.size() * sizeof(f32)};
    u64 sound = SMBufferPlay(&player, SMBufferCreate(&player, &params));
    if (!sound) state.SkipWithError("play");
    sounds.push_back(&((SMSound*)player.sounds.ptr)[(u32)sound]);
  }
  std::vector<f32> out(2 * kBlock);
  for (auto _ : state) {
    SMMixSources(&player, kBlock);
    SMMixDestinationF32(&player, out.data(), kBlock);
    benchmark::DoNotOptimize(out.data());
    // Back to the start, so that every block mixes every voice in full.
    for (SMSound* sound : sounds)
      sound->position = 0;
  }
  state.SetItemsProcessed((i64)state.iterations() * kBlock);
  SMFree(&player, &gZVMemGPA);
}

void Base_MixVoices(benchmark::State& state) {
  int n = (int)state.range(0);
  std::vector<std::vector<f32>> voices;
  for (int v = 0; v < n; v++)
    voices.push_back(Voice(v));
  std::vector<f32> left(kBlock), right(kBlock), out(2 * kBlock);
  const f32 leftGain = 0.5f, rightGain = 0.5f;
  for (auto _ : state) {
    for (u32 k = 0; k < kBlock; k++)
      left[k] = right[k] = 0;
    for (const std::vector<f32>& voice : voices) {
      const f32* in = voice.data();
      for (u32 k = 0; k < kBlock; k++) {
        left[k] += in[2 * k] * leftGain;
        right[k] += in[2 * k + 1] * rightGain;
      }
    }
    for (u32 k = 0; k < kBlock; k++) {
      out[2 * k] = left[k] < -1.0f ? -1.0f : left[k] > 1.0f ? 1.0f : left[k];
      out[2 * k + 1] = right[k] < -1.0f ? -1.0f : right[k] > 1.0f ? 1.0f : right[k];
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed((i64)state.iterations() * kBlock);
}

BENCHMARK(Zv_MixVoices)->Arg(1)->Arg(8)->Arg(64);
BENCHMARK(Base_MixVoices)->Arg(1)->Arg(8)->Arg(64);

} // namespace

BENCHMARK_MAIN();
