// The sound mixer: slot arrays of buffers and sounds under the player's mutex, the mix into two
// accumulators, and the limiter that turns them into output frames.
#include "sound_mixer.h"

#include "zv/panic.h"

#include <math.h>
#include <string.h>

namespace zv {

namespace {

constexpr u64 kSlotsReserved = 128;
constexpr f32 kStartGain = 0.5f;
// 0.9999 exactly as its bits say; the release halves the envelope every second.
constexpr u32 kAttackBaseBits = 0x3f7ff972;
constexpr f32 kReleaseBase = 0.5f;

u32 IdIndex(u64 id) {
  return (u32)id;
}
u32 IdGeneration(u64 id) {
  return (u32)(id >> 32);
}
u64 IdMake(u32 generation, u64 index) {
  return (u64)generation << 32 | index;
}

SMBuffer* Buffers(SMPlayer* player) {
  return (SMBuffer*)player->buffers.ptr;
}
SMSound* Sounds(SMPlayer* player) {
  return (SMSound*)player->sounds.ptr;
}

// Under the mutex: the slot a buffer id names while its generation holds, in use or not.
SMBuffer* BufferOfId(SMPlayer* player, u64 id) {
  u32 index = IdIndex(id);
  if (index == 0 || index >= player->buffers.len) return nullptr;
  SMBuffer* buffer = &Buffers(player)[index];
  return buffer->generation == IdGeneration(id) ? buffer : nullptr;
}

// Under the mutex: the first free slot from index 1 up, appending a zeroed one when all are
// taken; -1 when the array cannot grow.
template <class Slot> i64 FreeSlot(ZVAnyArray* slots, const ZVMemAllocator* ma) {
  for (u64 i = 1; i < slots->len; i++)
    if (!((Slot*)slots->ptr)[i].inUse) return (i64)i;
  Slot* slot = (Slot*)ZVAnyArrayAlloc(slots, sizeof(Slot), ma, 1);
  if (!slot) return -1;
  *slot = {};
  return (i64)slots->len - 1;
}

// Reserves the slots and appends the never-used slot 0.
template <class Slot> bool SlotsInit(ZVAnyArray* slots, const ZVMemAllocator* ma) {
  *slots = {};
  if (!ZVAnyArrayReserve(slots, sizeof(Slot), ma, kSlotsReserved)) return false;
  *(Slot*)ZVAnyArrayAlloc(slots, sizeof(Slot), ma, 1) = {};
  return true;
}

// Releases everything SMInit may have set up and zeroes the rest, the mutex aside.
void ReleaseLocked(SMPlayer* player, const ZVMemAllocator* ma) {
  for (u64 i = 1; i < player->buffers.len; i++) {
    SMBuffer* buffer = &Buffers(player)[i];
    if (buffer->inUse) ZVMemFree(ma, (void*)buffer->params.samples);
  }
  ZVAnyArrayFree(&player->buffers, sizeof(SMBuffer), ma);
  ZVAnyArrayFree(&player->sounds, sizeof(SMSound), ma);
  ZVMemFree(ma, player->left);
  ZVMemFree(ma, player->right);
  // Field by field: other threads may be waiting on the mutex.
  player->ma = nullptr;
  player->config = {};
  player->globalVolume = 0;
  player->left = player->right = nullptr;
  player->channelMaxSamples = 0;
  player->envelope = player->attackBase = player->releaseBase = 0;
}

u64 SoundCreate(SMPlayer* player, u64 bufferId, bool playing) {
  ZVMutexGuard lock(&player->mutex);
  if (!BufferOfId(player, bufferId)) return 0;
  i64 index = FreeSlot<SMSound>(&player->sounds, player->ma);
  if (index < 0) return 0;
  SMSound* sound = &Sounds(player)[index];
  *sound = SMSound{.generation = sound->generation + 1,
                   .inUse = true,
                   .playing = playing,
                   .bufferId = bufferId,
                   .leftGain = kStartGain,
                   .rightGain = kStartGain,
                   .position = 0};
  return IdMake(sound->generation, (u64)index);
}

// A NaN sample would make every sum it joins NaN, and an infinite one turns NaN at volume 0 or
// beside an opposite one: NaN is silence, infinities are full scale.
void MakeSamplesMixable(f32* samples, u64 count) {
  for (u64 i = 0; i < count; i++) {
    if (isnan(samples[i])) samples[i] = 0.0f;
    if (isinf(samples[i])) samples[i] = samples[i] > 0 ? 1.0f : -1.0f;
  }
}

void StopSound(SMSound* sound) {
  sound->playing = false;
  sound->inUse = false;
  sound->generation++;
}

// Adds frames [position, position + count) of the buffer to the accumulators.
void MixBuffer(const SMPlayer* player, const SMSound* sound, const SMBufferParams* buffer,
               u64 count) {
  f32* __restrict left = player->left;
  f32* __restrict right = player->right;
  f32 volume = player->globalVolume;
  f32 leftGain = sound->leftGain, rightGain = sound->rightGain;
  if (buffer->numChannels == 2) {
    const f32* __restrict in = buffer->samples + 2 * sound->position;
    for (u64 k = 0; k < count; k++) {
      left[k] += in[2 * k] * volume * leftGain;
      right[k] += in[2 * k + 1] * volume * rightGain;
    }
  } else {
    const f32* __restrict in = buffer->samples + sound->position;
    for (u64 k = 0; k < count; k++) {
      f32 s = in[k] * volume;
      left[k] += s * leftGain;
      right[k] += s * rightGain;
    }
  }
}

// The sample within [-1, 1]; NaN, which fails every comparison, is silence.
f32 ClampSample(f32 x) {
  f32 number = x == x ? x : 0.0f;
  f32 low = number > -1.0f ? number : -1.0f;
  return low < 1.0f ? low : 1.0f;
}

struct LimiterBlock {
  const f32* left;
  const f32* right;
  f32* destination;
  u32 frames;
  f32 attackStep;
  f32 release;
};

// The limiter over one block from the given envelope; the envelope after it.
template <bool kAttacks> f32 Limit(const LimiterBlock& block, f32 envelope) {
  for (u32 k = 0; k < block.frames; k++) {
    f32 l = block.left[k], r = block.right[k];
    f32 peak = fabsf(l) > fabsf(r) ? fabsf(l) : fabsf(r);
    f32 released = envelope * block.release;
    if constexpr (kAttacks)
      envelope = envelope < peak ? fmaf(peak - envelope, block.attackStep, envelope) : released;
    else
      envelope = envelope < peak ? envelope : released;
    if (envelope > 1.0f) {
      l /= envelope;
      r /= envelope;
    }
    block.destination[2 * k] = ClampSample(l);
    block.destination[2 * k + 1] = ClampSample(r);
  }
  return envelope;
}

} // namespace

bool SMInit(SMPlayer* player, const ZVMemAllocator* ma) {
  ZVMutexGuard lock(&player->mutex);
  player->ma = ma;
  player->globalVolume = 1.0f;
  player->config = {kSMChannels, kSMSampleRate};
  player->channelMaxSamples = kSMChannelMaxSamples;
  player->envelope = 1.0f;
  memcpy(&player->attackBase, &kAttackBaseBits, sizeof(f32));
  player->releaseBase = kReleaseBase;
  player->left = (f32*)ZVMemAlloc(ma, kSMChannelMaxSamples * sizeof(f32), 0);
  player->right = (f32*)ZVMemAlloc(ma, kSMChannelMaxSamples * sizeof(f32), 0);
  if (player->left && player->right && SlotsInit<SMBuffer>(&player->buffers, ma) &&
      SlotsInit<SMSound>(&player->sounds, ma))
    return true;
  ReleaseLocked(player, ma);
  return false;
}

void SMFree(SMPlayer* player, const ZVMemAllocator* ma) {
  ZVMutexGuard lock(&player->mutex);
  ReleaseLocked(player, ma);
}

u64 SMBufferCreate(SMPlayer* player, const SMBufferParams* params) {
  if ((params->numChannels != 1 && params->numChannels != 2) || params->format != SMFormat_F32 ||
      !params->samples || params->byteLength == 0)
    return 0;
  // The mix reads frameCount frames: a copy that holds fewer would be read past its end.
  if ((u64)params->frameCount * params->numChannels * sizeof(f32) > params->byteLength) return 0;
  // The copy is made before the mutex is taken, so that the mix never waits for it.
  const ZVMemAllocator* ma;
  {
    ZVMutexGuard lock(&player->mutex);
    if (player->buffers.len == 0 || params->sampleRate != player->config.sampleRate) return 0;
    ma = player->ma;
  }
  f32* copy = (f32*)ZVMemAlloc(ma, params->byteLength, 0);
  if (!copy) return 0;
  memcpy(copy, params->samples, params->byteLength);
  MakeSamplesMixable(copy, (u64)params->frameCount * params->numChannels);
  ZVMutexGuard lock(&player->mutex);
  i64 index = player->buffers.len == 0 ? -1 : FreeSlot<SMBuffer>(&player->buffers, player->ma);
  if (index < 0) {
    ZVMemFree(ma, copy);
    return 0;
  }
  SMBuffer* buffer = &Buffers(player)[index];
  buffer->inUse = true;
  buffer->generation++;
  buffer->params = *params;
  buffer->params.samples = copy;
  return IdMake(buffer->generation, (u64)index);
}

bool SMBufferDestroy(SMPlayer* player, u64 bufferId) {
  ZVMutexGuard lock(&player->mutex);
  SMBuffer* buffer = BufferOfId(player, bufferId);
  if (!buffer || !buffer->inUse) return false;
  buffer->inUse = false;
  ZVMemFree(player->ma, (void*)buffer->params.samples);
  buffer->params.samples = nullptr;
  return true;
}

u64 SMSoundCreate(SMPlayer* player, u64 bufferId) {
  return SoundCreate(player, bufferId, false);
}

u64 SMBufferPlay(SMPlayer* player, u64 bufferId) {
  return SoundCreate(player, bufferId, true);
}

void SMSetConfig(SMPlayer* player, SMConfig config) {
  ZVMutexGuard lock(&player->mutex);
  player->config = config;
  ZVExpect(player->config.sampleRate == 44100);
  ZVExpect(player->config.numChannels == 2);
}

void SMSetGlobalVolume(SMPlayer* player, f32 volume) {
  ZVMutexGuard lock(&player->mutex);
  // NaN would make every frame NaN; below 0 there is nothing quieter than silence.
  player->globalVolume = volume >= 0.0f ? volume : 0.0f;
}

bool SMBufferIsValid(SMPlayer*, u64 bufferId) {
  return IdIndex(bufferId) != 0;
}

void SMMixSources(SMPlayer* player, u32 sampleCount) {
  ZVExpect(player->channelMaxSamples >= sampleCount);
  ZVMutexGuard lock(&player->mutex);
  memset(player->left, 0, sampleCount * sizeof(f32));
  memset(player->right, 0, sampleCount * sizeof(f32));
  for (u64 i = 1; i < player->sounds.len; i++) {
    SMSound* sound = &Sounds(player)[i];
    if (!sound->playing) continue;
    const SMBuffer* buffer = BufferOfId(player, sound->bufferId);
    if (!buffer || !buffer->params.samples || sound->position >= buffer->params.frameCount) {
      StopSound(sound);
      continue;
    }
    u64 remaining = buffer->params.frameCount - sound->position;
    u64 count = remaining < sampleCount ? remaining : sampleCount;
    MixBuffer(player, sound, &buffer->params, count);
    sound->position += count;
  }
}

void SMMixDestinationF32(SMPlayer* player, f32* destination, u32 sampleCount) {
  ZVExpect(player->channelMaxSamples >= sampleCount);
  f32 rate = (f32)player->config.sampleRate;
  f32 attack = powf(player->attackBase, 1.0f / rate);
  f32 release = powf(player->releaseBase, 1.0f / rate);
  f32 attackStep = 1.0f - attack;
  LimiterBlock block = {player->left, player->right, destination, sampleCount, attackStep, release};
  // At 44100 Hz the attack factor rounds to 1 in single precision: a peak above the envelope then
  // leaves it where it is, and the envelope never climbs above its first 1.0.
  player->envelope = attackStep != 0 ? Limit<true>(block, player->envelope)
                                     : Limit<false>(block, player->envelope);
}

} // namespace zv
