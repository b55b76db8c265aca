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

namespace zv {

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

sf_count_t ImageLength(void* image) {
  return ((MemoryImage*)image)->length;
}
// Only to a place within the image: chunk sizes read from the image (63 bits in W64 and RF64)
// arrive here as offsets, and a place outside is refused (-1) without moving.
sf_count_t ImageSeek(sf_count_t offset, int whence, void* context) {
  MemoryImage* image = (MemoryImage*)context;
  sf_count_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? image->at : image->length;
  // base lies in [0, length], so neither bound overflows.
  if (offset < -base || offset > image->length - base) return -1;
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
sf_count_t ImageWrite(const void*, sf_count_t, void*) {
  return 0;
}
sf_count_t ImageTell(void* image) {
  return ((MemoryImage*)image)->at;
}

// The magic of the WAV family: RIFF (or big-endian RIFX) and RF64 followed by WAVE, or Sony
// Wave64's riff and wave GUIDs. Only such images reach libsndfile, whose parsers of other
// containers never see guest bytes.
bool IsWavImage(const u8* bytes, u64 length) {
  static const u8 kW64Riff[16] = {'r',  'i',  'f',  'f',  0x2E, 0x91, 0xCF, 0x11,
                                  0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00};
  static const u8 kW64Wave[16] = {'w',  'a',  'v',  'e',  0xF3, 0xAC, 0xD3, 0x11,
                                  0x8C, 0xD1, 0x00, 0xC0, 0x4F, 0x8E, 0xDB, 0x8A};
  if (length >= 40 && memcmp(bytes, kW64Riff, 16) == 0 && memcmp(bytes + 24, kW64Wave, 16) == 0)
    return true;
  return length >= 12 && memcmp(bytes + 8, "WAVE", 4) == 0 &&
         (memcmp(bytes, "RIFF", 4) == 0 || memcmp(bytes, "RIFX", 4) == 0 ||
          memcmp(bytes, "RF64", 4) == 0);
}

// Interleaved float samples of a WAV image, from gZVMemGPA; integer PCM scaled by 2^(bits-1).
struct DecodedWav {
  f32* samples;
  u32 channels;
  u32 frames; // those actually read
};

bool DecodeWav(const u8* bytes, u64 length, DecodedWav* out) {
  // No image in memory is longer than sf_count_t counts; the seeks rely on that.
  if (length > (u64)INT64_MAX || !IsWavImage(bytes, length)) return false;
  ZVMutexGuard lock(&gDecodeLock);
  SF_VIRTUAL_IO io = {ImageLength, ImageSeek, ImageRead, ImageWrite, ImageTell};
  MemoryImage image = {bytes, (sf_count_t)length, 0};
  SF_INFO info = {};
  SNDFILE* file = sf_open_virtual(&io, SFM_READ, &info, &image);
  if (!file) return false;
  // What the mixer would refuse is refused before any sample is decoded.
  bool ok = info.channels >= 1 && (u32)info.channels <= kSMChannels &&
            info.samplerate == (int)kSMSampleRate && info.frames > 0 &&
            info.frames <= (sf_count_t)U32_MAX;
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

SysObject* SysAudioGetDefault(void) {
  return &gDefaultAudio;
}

i64 SysAudioBufferCreate(u64 samples, u64 byteLength, u32 channels, u32 sampleRate,
                         u32 frameCount) {
  if (samples) {
    SMBufferParams params = {
        SMFormat_F32, channels, sampleRate, frameCount, (const f32*)(uintptr_t)samples, byteLength};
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
    SMBufferParams params = {SMFormat_F32,  wav.channels,
                             kSMSampleRate, wav.frames,
                             wav.samples,   (u64)wav.frames * wav.channels * sizeof(f32)};
    u64 id = SMBufferCreate(SysAudioPlayer(), &params);
    ZVMemFree(&gZVMemGPA, wav.samples);
    if (id) return (i64)id;
  }
  RTPrintf("error: [audio] SysAudioBufferCreateFromFile failed (in %s)\n",
           "SysAudioBufferCreateFromFile");
  return -1;
}

} // namespace zv
