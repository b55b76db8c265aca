// The sound mixer (its record is the player): sound buffers copied from the guest, sounds that
// play them, and the mix of every playing sound into stereo float frames for the audio output.
// Buffers and sounds are named by ids of generation << 32 | slot index; slot 0 is never used, so
// id 0 means none, and a stale id never reaches a reused slot.
#pragma once

#include "zv/array.h"
#include "zv/mem.h"
#include "zv/mutex.h"

namespace zv {

enum : u32 {
  SMFormat_F32 = 1, // interleaved 32-bit float, the one format accepted
};

struct SMConfig {
  u32 numChannels;
  u32 sampleRate;
};

// What a caller hands to SMBufferCreate.
struct SMBufferParams {
  u32 format;
  u32 numChannels; // 1 or 2
  u32 sampleRate;  // the player's
  u32 frameCount;
  const f32* samples;
  u64 byteLength;
};

struct SMBuffer {
  u32 generation;
  bool inUse;
  SMBufferParams params; // samples: the player's own copy, null once destroyed
};

struct SMSound {
  u32 generation;
  bool inUse;
  bool playing;
  u64 bufferId;
  f32 leftGain;
  f32 rightGain;
  u64 position; // in frames
};

// All zero until SMInit, and again after SMFree: then every buffer is refused (rate 0) and no id
// is valid.
struct SMPlayer {
  const ZVMemAllocator* ma;
  SMConfig config;
  ZVMutex mutex;      // guards everything but the limiter's conversion
  ZVAnyArray buffers; // SMBuffer
  ZVAnyArray sounds;  // SMSound
  f32 globalVolume;
  f32* left; // the accumulators, channelMaxSamples each
  f32* right;
  u32 channelMaxSamples;
  // The output limiter: only the mixing thread touches these between mixes.
  f32 envelope;
  f32 attackBase;
  f32 releaseBase;
};

// The one format the player mixes in and renders.
constexpr u32 kSMSampleRate = 44100;
constexpr u32 kSMChannels = 2;

// The largest block one mix may produce.
constexpr u32 kSMChannelMaxSamples = 16384;

// Sets the player up for 2 channels at 44100 Hz; false (and the player left zero) when memory
// runs out.
bool SMInit(SMPlayer* player, const ZVMemAllocator* ma);
// Frees every sample copy, the accumulators and the slot arrays, and zeroes the player.
void SMFree(SMPlayer* player, const ZVMemAllocator* ma);
// Copies the samples into a new buffer: its id, or 0 when the params are refused (channels other
// than 1 or 2, another rate, another format, no samples, fewer bytes than the frames need) or
// memory runs out. NaN samples become 0 in the copy, infinite ones 1 or -1.
u64 SMBufferCreate(SMPlayer* player, const SMBufferParams* params);
// Frees the sample copy of a valid buffer id in use; false when there was none.
bool SMBufferDestroy(SMPlayer* player, u64 bufferId);
// A new sound of the buffer, not playing, gains 0.5 and 0.5, at frame 0; 0 when the buffer id is
// stale or memory runs out.
u64 SMSoundCreate(SMPlayer* player, u64 bufferId);
// SMSoundCreate, then the sound plays.
u64 SMBufferPlay(SMPlayer* player, u64 bufferId);
// Only 2 channels at 44100 Hz are accepted; anything else stops the process.
void SMSetConfig(SMPlayer* player, SMConfig config);
// A NaN or negative volume is 0.
void SMSetGlobalVolume(SMPlayer* player, f32 volume);
// Whether the id names a slot at all (its index part is not 0), stale or not.
bool SMBufferIsValid(SMPlayer* player, u64 bufferId);
// Mixes sampleCount frames of every playing sound into the accumulators, unclipped; a sound at its
// end, or whose buffer is gone, stops and frees its slot. More than channelMaxSamples frames stop
// the process.
void SMMixSources(SMPlayer* player, u32 sampleCount);
// On the mixing thread right after SMMixSources: the accumulators through the limiter into
// sampleCount interleaved stereo frames, each value in [-1, 1].
void SMMixDestinationF32(SMPlayer* player, f32* destination, u32 sampleCount);

} // namespace zv
