// The shared audio object and its type's record, and the buffer, sound and volume calls on the
// output's mixer. WAV images are decoded by libsndfile straight from the guest's memory.
#include "objects/audio.h"

#include "rt_panic.h"
#include "sound_mixer.h"
#include "zv/mem.h"
#include "zv/mutex.h"

#include <sndfile.h>
#include <stdio.h>
#include <string.h>

namespace {

constinit SysObject gDefaultAudio = SysObjectStatic(SysObjectType_SysAudio);

// libsndfile writes the reason of a failed open into buffers of its own shared by every caller:
// one decode at a time.
ZVMutex gDecodeLock;

// The guest's image as libsndfile reads it; nothing is ever written to it.
struct MemoryImage {
  const u8* bytes;
  sf_count_t length;
  sf_count_t at;
};

sf_count_t ImageLength(void* image) { return ((MemoryImage*)image)->length; }
sf_count_t ImageSeek(sf_count_t offset, int whence, void* context) {
  MemoryImage* image = (MemoryImage*)context;
  sf_count_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? image->at : image->length;
  if (offset < -base) return -1;
  image->at = base + offset;
  return image->at;
}
sf_count_t ImageRead(void* to, sf_count_t count, void* context) {
  MemoryImage* image = (MemoryImage*)context;
  sf_count_t left = image->at < image->length ? image->length - image->at : 0;
  sf_count_t n = count < left ? count : left;
  if (n > 0) memcpy(to, image->bytes + image->at, (size_t)n);
  image->at += n;
  return n;
}
sf_count_t ImageWrite(const void*, sf_count_t, void*) { return 0; }
sf_count_t ImageTell(void* image) { return ((MemoryImage*)image)->at; }

bool IsWavContainer(int format) {
  switch (format & SF_FORMAT_TYPEMASK) {
  case SF_FORMAT_WAV:
  case SF_FORMAT_WAVEX:
  case SF_FORMAT_W64:
  case SF_FORMAT_RF64: return true;
  default: return false;
  }
}

// Interleaved float samples of a WAV image, from gZVMemGPA; integer PCM scaled by 2^(bits-1).
struct DecodedWav {
  f32* samples;
  u32 channels;
  u32 frames; // those actually read
};

bool DecodeWav(const u8* bytes, u64 length, DecodedWav* out) {
  ZVMutexGuard lock(&gDecodeLock);
  SF_VIRTUAL_IO io = {ImageLength, ImageSeek, ImageRead, ImageWrite, ImageTell};
  MemoryImage image = {bytes, (sf_count_t)length, 0};
  SF_INFO info = {};
  SNDFILE* file = sf_open_virtual(&io, SFM_READ, &info, &image);
  if (!file) return false;
  // What the mixer would refuse is refused before any sample is decoded.
  bool ok = IsWavContainer(info.format) && info.channels >= 1 &&
            (u32)info.channels <= kSMChannels && info.samplerate == (int)kSMSampleRate &&
            info.frames > 0 && info.frames <= (sf_count_t)U32_MAX;
  f32* samples = nullptr;
  sf_count_t frames = 0;
  if (ok) {
    samples = (f32*)ZVMemAlloc(&gZVMemGPA, (u64)info.frames * (u64)info.channels * sizeof(f32), 0);
    frames = samples ? sf_readf_float(file, samples, info.frames) : 0;
    ok = frames > 0;
  }
  sf_close(file);
  if (!ok) {
    ZVMemFree(&gZVMemGPA, samples);
    return false;
  }
  *out = {samples, (u32)info.channels, (u32)frames};
  return true;
}

} // namespace

extern const SysObjectTypeInfo kSysAudioType = {
    .defaultRights = kSysObjectRightsCommon,
    .observable = true,
};

SysObject* SysAudioGetDefault(void) { return &gDefaultAudio; }

i64 SysAudioBufferCreate(u64 samples, u64 byteLength, u32 channels, u32 sampleRate,
                         u32 frameCount) {
  if (samples) {
    SMBufferParams params = {SMFormat_F32, channels,  sampleRate,
                             frameCount,   (const f32*)(uintptr_t)samples, byteLength};
    if (u64 id = SMBufferCreate(SysAudioPlayer(), &params)) return (i64)id;
  }
  RTPrintf("error: [audio] SysAudioBufferCreate failed - is the format a supported buffer "
           "format? (in %s)\n",
           "SysAudioBufferCreate");
  return -1;
}

i32 SysAudioBufferDestroy(u64 bufferId) {
  SMPlayer* player = SysAudioPlayer();
  if (!SMBufferIsValid(player, bufferId)) return -1;
  SMBufferDestroy(player, bufferId);
  return 0;
}

i64 SysAudioBufferPlay(u64 bufferId) {
  SMPlayer* player = SysAudioPlayer();
  if (!SMBufferIsValid(player, bufferId)) return 0;
  return (i64)SMBufferPlay(player, bufferId);
}

i32 SysAudioSetVolume(f32 volume) {
  SMSetGlobalVolume(SysAudioPlayer(), volume);
  return 0;
}

i64 SysAudioBufferCreateFromFile(u64 image, u64 length) {
  if (!image || length == 0) return 0;
  DecodedWav wav;
  if (DecodeWav((const u8*)(uintptr_t)image, length, &wav)) {
    SMBufferParams params = {SMFormat_F32, wav.channels, kSMSampleRate, wav.frames, wav.samples,
                             (u64)wav.frames * wav.channels * sizeof(f32)};
    u64 id = SMBufferCreate(SysAudioPlayer(), &params);
    ZVMemFree(&gZVMemGPA, wav.samples);
    if (id) return (i64)id;
  }
  RTPrintf("error: [audio] SysAudioBufferCreateFromFile failed (in %s)\n",
           "SysAudioBufferCreateFromFile");
  return -1;
}
