// The audio output on SDL2: a device opened for 44100 Hz stereo float, whose callback on SDL's
// audio thread runs the mixer straight into SDL's buffer. SDL converts to whatever the device
// (PipeWire, PulseAudio, ALSA, or SDL_AUDIODRIVER's choice) wants. The device is opened on the
// worker pool, so that a slow sound server never holds up the guest.
#include "objects/audio.h"

#include "rt_panic.h"
#include "sdl+linux.h"
#include "sound_mixer.h"
#include "worker_pool.h"
#include "zv/err.h"
#include "zv/mutex.h"

#include <SDL.h>

#include <atomic>

namespace zv {

namespace {

constexpr u16 kFramesPerCallback = 1024;
constexpr int kBytesPerFrame = kSMChannels * sizeof(f32);
constexpr const char* kStartName = "SysAudioOutputInit_block_invoke";

// Lock order: the output lock before the mixer's mutex. The callback takes only the mixer's, so
// closing the device under the output lock cannot wait on it.
struct AudioOutput {
  ZVMutex lock;
  std::atomic<u32> state;   // SysAudioOutput_*; the callback stores RENDERING without the lock
  bool startPending;        // a start is queued and has not run
  bool sdlAudioStarted;     // SDL's audio subsystem is initialised
  SDL_AudioDeviceID device; // 0: none
  SMPlayer player;
};

AudioOutput g_audio;

void AudioCallback(void*, Uint8* bytes, int len) {
  if (g_audio.state.load(std::memory_order_relaxed) != SysAudioOutput_RENDERING)
    g_audio.state.store(SysAudioOutput_RENDERING);
  f32* out = (f32*)bytes;
  for (u32 frames = (u32)len / kBytesPerFrame; frames > 0;) {
    u32 n = frames < kSMChannelMaxSamples ? frames : kSMChannelMaxSamples;
    SMMixSources(&g_audio.player, n);
    SMMixDestinationF32(&g_audio.player, out, n);
    out += (u64)n * kSMChannels;
    frames -= n;
  }
}

// On the worker pool, holding the output lock throughout. A failure leaves the output starting.
void StartOutput(void*) {
  ZVMutexGuard lock(&g_audio.lock);
  // The output may have been released, and started again, before this ran.
  if (!g_audio.startPending) return;
  g_audio.startPending = false;
  if (RTSdlInitSubSystem(SDL_INIT_AUDIO) != 0) {
    RTPrintf("error: [audio] Can't find default output (in %s)\n", kStartName);
    return;
  }
  g_audio.sdlAudioStarted = true;
  SDL_AudioSpec wanted = {};
  wanted.freq = kSMSampleRate;
  wanted.format = AUDIO_F32SYS;
  wanted.channels = kSMChannels;
  wanted.samples = kFramesPerCallback;
  wanted.callback = AudioCallback;
  SDL_AudioSpec obtained;
  // No changes allowed: SDL converts to the device's format behind the callback.
  g_audio.device = SDL_OpenAudioDevice(nullptr, 0, &wanted, &obtained, 0);
  if (g_audio.device == 0) {
    RTPrintf("error: [audio] Error creating audio unit: %d (in %s)\n", -1, kStartName);
    return;
  }
  SDL_PauseAudioDevice(g_audio.device, 0);
  // A first callback may already have said RENDERING.
  u32 starting = SysAudioOutput_STARTING;
  g_audio.state.compare_exchange_strong(starting, SysAudioOutput_STARTED);
}

bool IsActive(u32 state) {
  return state == SysAudioOutput_STARTING || state == SysAudioOutput_STARTED ||
         state == SysAudioOutput_RENDERING;
}

} // namespace

i32 SysAudioOutputInit(void) {
  ZVMutexGuard lock(&g_audio.lock);
  if (IsActive(g_audio.state.load())) return ZVSysErr_ALREADY;
  if (!SMInit(&g_audio.player, &gZVMemGPA)) {
    RTPrintf("error: [audio] SMInit failed (in %s)\n", "SysAudioOutputInit");
    return ZVSysErr_NO_MEM;
  }
  SMSetConfig(&g_audio.player, SMConfig{kSMChannels, kSMSampleRate});
  g_audio.state.store(SysAudioOutput_STARTING);
  g_audio.startPending = true;
  WorkerPoolSubmit(StartOutput, nullptr);
  return 0;
}

void SysAudioOutputFree(void) {
  ZVMutexGuard lock(&g_audio.lock);
  if (IsActive(g_audio.state.load())) {
    g_audio.state.store(SysAudioOutput_STOPPING);
    if (g_audio.device) {
      SDL_PauseAudioDevice(g_audio.device, 1);
      SDL_CloseAudioDevice(g_audio.device); // waits for a running callback
      g_audio.device = 0;
    }
    if (g_audio.sdlAudioStarted) RTSdlQuitSubSystem(SDL_INIT_AUDIO);
    g_audio.sdlAudioStarted = false;
    g_audio.state.store(SysAudioOutput_IDLE);
  }
  g_audio.startPending = false;
  SMFree(&g_audio.player, &gZVMemGPA);
}

u32 SysAudioOutputState(void) {
  return g_audio.state.load();
}

SMPlayer* SysAudioPlayer(void) {
  return &g_audio.player;
}

} // namespace zv
