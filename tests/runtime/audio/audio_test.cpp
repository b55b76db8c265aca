// The audio system calls through zv_syscall on the shared audio object: buffers from samples and
// from WAV images (RIFF, RF64 and Wave64, written here chunk by chunk), destroy, play, volume,
// start, and rights.
#include "kernel_support.h"
#include "audio_support.h"

#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

using namespace zv;

namespace {

using Bytes = std::vector<u8>;

// Turns a pointer into the u64 argument form that Call passes to the system calls.
u64 Addr(const void* p) {
  return (u64)(uintptr_t)p;
}

// Appends v little-endian, low byte first: Put16 of 0x1234 appends 0x34 then 0x12. Put32 and Put64
// do the same over 4 and 8 bytes.
void Put16(Bytes* b, u32 v) {
  for (int i = 0; i < 2; i++)
    b->push_back((u8)(v >> (8 * i)));
}
void Put32(Bytes* b, u32 v) {
  for (int i = 0; i < 4; i++)
    b->push_back((u8)(v >> (8 * i)));
}
void Put64(Bytes* b, u64 v) {
  for (int i = 0; i < 8; i++)
    b->push_back((u8)(v >> (8 * i)));
}
// Appends exactly four characters and no terminator, so tag must hold at least four.
void PutTag(Bytes* b, const char* tag) {
  for (int i = 0; i < 4; i++)
    b->push_back((u8)tag[i]);
}

// Format tags of the fmt chunk: integer PCM, IEEE float, and the extensible form whose real format
// is carried in subTag.
constexpr u16 kTagPcm = 1, kTagFloat = 3, kTagExtensible = 0xFFFE;

// The defaults describe 16-bit stereo PCM at 44100 Hz, and each case overrides single fields with
// designated initializers.
struct WavSpec {
  u16 tag = kTagPcm;
  u16 channels = 2;
  u32 rate = 44100;
  u16 bits = 16;
  u16 subTag = kTagPcm; // inside WAVE_FORMAT_EXTENSIBLE
  i64 dataClaim = -1;   // the data chunk's stated size; -1: the true one
};

// The body of a fmt chunk: 16 bytes, or 40 when extensible.
Bytes FmtBody(const WavSpec& spec) {
  Bytes fmt;
  // Bytes per frame: 2 channels of 16 bits give 4, so the byte rate written next is 44100 * 4 =
  // 176400.
  u16 blockAlign = (u16)(spec.channels * spec.bits / 8);
  Put16(&fmt, spec.tag);
  Put16(&fmt, spec.channels);
  Put32(&fmt, spec.rate);
  Put32(&fmt, spec.rate * blockAlign);
  Put16(&fmt, blockAlign);
  Put16(&fmt, spec.bits);
  if (spec.tag == kTagExtensible) {
    // cbSize 22 covers valid bits (2), the channel mask (4) and the 16-byte subformat, growing the
    // body from 16 + 2 to 40 bytes.
    Put16(&fmt, 22);
    // Valid bits equal the container's bits, so no padding bits need masking.
    Put16(&fmt, spec.bits);
    Put32(&fmt, spec.channels == 2 ? 3 : 4); // front left and right, or front centre
    // The subformat's first two bytes are subTag, and the 14-byte tail appended next completes its
    // 16 bytes.
    Put16(&fmt, spec.subTag);
    const u8 guidTail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                             0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    fmt.insert(fmt.end(), guidTail, guidTail + sizeof guidTail);
  }
  return fmt;
}

// A RIFF WAVE image: a fmt chunk and the data chunk.
Bytes WavImage(const WavSpec& spec, const Bytes& data) {
  Bytes fmt = FmtBody(spec);
  Bytes image;
  PutTag(&image, "RIFF");
  // The RIFF size counts everything after itself: the WAVE tag, the fmt header and body, and the
  // data header and data. With a 16-byte fmt and 8 data bytes that is 4 + 8 + 16 + 8 + 8 = 44.
  Put32(&image, (u32)(4 + 8 + fmt.size() + 8 + data.size()));
  PutTag(&image, "WAVE");
  PutTag(&image, "fmt ");
  Put32(&image, (u32)fmt.size());
  image.insert(image.end(), fmt.begin(), fmt.end());
  PutTag(&image, "data");
  // With dataClaim set, the stated size can exceed the bytes appended, so the reader must stop at
  // the image's end.
  Put32(&image, spec.dataClaim < 0 ? (u32)data.size() : (u32)spec.dataClaim);
  image.insert(image.end(), data.begin(), data.end());
  return image;
}

// An RF64 image of 16-bit stereo at 44100 Hz whose ds64 chunk gives the data size, and whose data
// chunk defers to it.
Bytes Rf64Image(u64 dataSize, const Bytes& data) {
  Bytes fmt = FmtBody({});
  Bytes image;
  PutTag(&image, "RF64");
  // Under RF64 this 32-bit size is all ones, and the real sizes live in ds64.
  Put32(&image, 0xFFFFFFFF);
  PutTag(&image, "WAVE");
  PutTag(&image, "ds64");
  // The ds64 body holds the RIFF size, data size and frame count at 8 bytes each, plus a 4-byte
  // table count: 28 bytes.
  Put32(&image, 28);
  // The 36 is the ds64 chunk itself, an 8-byte header plus its 28-byte body.
  Put64(&image, 4 + 36 + 8 + fmt.size() + 8 + data.size()); // RIFF size
  Put64(&image, dataSize);
  // 16-bit stereo takes 4 bytes a frame, so 8 data bytes are 2 frames.
  Put64(&image, data.size() / 4); // frames
  Put32(&image, 0);               // no table
  PutTag(&image, "fmt ");
  Put32(&image, (u32)fmt.size());
  image.insert(image.end(), fmt.begin(), fmt.end());
  PutTag(&image, "data");
  // The data chunk's own size is all ones, so its length comes only from ds64's dataSize.
  Put32(&image, 0xFFFFFFFF);
  image.insert(image.end(), data.begin(), data.end());
  return image;
}

// Wave64 chunk names: the four letters, then a GUID tail of riff's own or the one the others share.
void PutW64Name(Bytes* b, const char* name) {
  const u8 riffTail[12] = {0x2E, 0x91, 0xCF, 0x11, 0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00};
  const u8 tail[12] = {0xF3, 0xAC, 0xD3, 0x11, 0x8C, 0xD1, 0x00, 0xC0, 0x4F, 0x8E, 0xDB, 0x8A};
  PutTag(b, name);
  // The riff name takes a tail of its own and every other name the shared one; names are matched
  // exactly as written, in lower case.
  const u8* own = strcmp(name, "riff") == 0 ? riffTail : tail;
  b->insert(b->end(), own, own + 12);
}

// A Sony Wave64 image of 16-bit stereo at 44100 Hz: 64-bit chunk sizes that count the 24-byte
// chunk header; dataSize is the data chunk's.
Bytes W64Image(u64 dataSize, const Bytes& data) {
  Bytes fmt = FmtBody({});
  Bytes image;
  PutW64Name(&image, "riff");
  // Wave64 sizes include their 24-byte header: riff header 24, the wave name 16, fmt header 24
  // plus its body, data header 24 plus the data.
  Put64(&image, 24 + 16 + 24 + fmt.size() + 24 + data.size());
  PutW64Name(&image, "wave");
  PutW64Name(&image, "fmt ");
  Put64(&image, 24 + fmt.size());
  image.insert(image.end(), fmt.begin(), fmt.end());
  PutW64Name(&image, "data");
  // dataSize is written as given, so a case can claim far more than the image holds.
  Put64(&image, dataSize);
  image.insert(image.end(), data.begin(), data.end());
  return image;
}

// Each sample is written as two's complement, little-endian: -1 becomes 0xFF 0xFF.
Bytes Pcm16(const std::vector<i16>& samples) {
  Bytes b;
  for (i16 s : samples)
    Put16(&b, (u16)s);
  return b;
}
// Keeps the low three bytes of each sample, little-endian: -70000 is 0xFFFEEE90 as u32, giving
// 0x90 0xEE 0xFE.
Bytes Pcm24(const std::vector<i32>& samples) {
  Bytes b;
  for (i32 s : samples)
    for (int i = 0; i < 3; i++)
      b.push_back((u8)((u32)s >> (8 * i)));
  return b;
}
// Copies the floats in the host's byte order, which is the WAV file order only on a little-endian
// host.
Bytes Float32(const std::vector<f32>& samples) {
  Bytes b(samples.size() * 4);
  memcpy(b.data(), samples.data(), b.size());
  return b;
}

// An AIFF image of 16-bit stereo at 44100 Hz: a fine sound, but not a WAV.
Bytes AiffImage(const std::vector<i16>& samples) {
  // AIFF sizes and samples are big-endian, so this writer puts the high byte first.
  auto put32be = [](Bytes* b, u32 v) {
    for (int i = 3; i >= 0; i--)
      b->push_back((u8)(v >> (8 * i)));
  };
  Bytes image;
  PutTag(&image, "FORM");
  // The FORM size is the AIFF tag (4), the COMM header and body (8 + 18), the SSND header plus
  // offset and block size (8 + 8), then 2 bytes a sample.
  put32be(&image, (u32)(4 + 26 + 16 + 2 * samples.size()));
  PutTag(&image, "AIFF");
  PutTag(&image, "COMM");
  put32be(&image, 18);
  // The COMM body is the channel count, frame count and sample size, then the rate's ten bytes.
  // The frame count is patched below.
  const u8 comm[18] = {0, 2, 0, 0, 0, 0, 0, 16, 0x40, 0x0E, 0xAC, 0x44, 0, 0, 0, 0, 0, 0};
  image.insert(image.end(), comm, comm + sizeof comm);
  // Patches only the low byte of the frame count: four samples at two a frame give 2, so only
  // counts below 256 fit.
  image[image.size() - 18 + 5] = (u8)(samples.size() / 2); // frames, below 256
  PutTag(&image, "SSND");
  put32be(&image, (u32)(8 + 2 * samples.size()));
  // SSND offset and block size, both 0, come before the samples.
  put32be(&image, 0);
  put32be(&image, 0);
  for (i16 s : samples) {
    image.push_back((u8)((u16)s >> 8));
    image.push_back((u8)s);
  }
  return image;
}

// Each test gets a handle with default rights to the shared audio object in the test thread's
// table. TearDown releases the output, so the next test starts from idle.
struct AudioCalls : KernelTest {
  DiskAudio disk;
  u32 audio = 0;
  void SetUp() override {
    KernelTest::SetUp();
    SysObject* object = SysAudioGetDefault();
    audio = SysThreadHandleAdd(th, SysObjectDefaultRights(object), object)->handleId;
  }
  void TearDown() override {
    SysAudioOutputFree();
    KernelTest::TearDown();
  }
  // The first start must return 0 and a repeat ALREADY. Calling Start again in the same test would
  // fail its first assert, so callers call it once, or only while idle.
  void Start() {
    ASSERT_EQ(Call(audio, ZVSysOp_AudioOutputInit), 0);
    ASSERT_EQ(Call(audio, ZVSysOp_AudioOutputInit), ZVSysErr_ALREADY);
  }
  // The frame count is samples over channels: two floats in stereo make one frame.
  i64 FromSamples(const std::vector<f32>& samples, u32 channels) {
    return Call(audio, ZVSysOp_AudioBufferCreate, Addr(samples.data()),
                samples.size() * sizeof(f32), channels, 44100, samples.size() / channels);
  }
};

TEST_F(AudioCalls, WavImagesDecodeToTheFloatsOfTheirSamples) {
  Start();
  struct Case {
    const char* what;
    Bytes image;
    u32 channels;
    std::vector<f32> floats; // empty: refused
  } cases[] = {
      {"44.1 kHz stereo 16-bit",
       WavImage({}, Pcm16({-32768, 32767, 1, -1, 12345, -12345, 0, 256})),
       2,
       {-1.0f, 32767 / 32768.0f, 1 / 32768.0f, -1 / 32768.0f, 12345 / 32768.0f, -12345 / 32768.0f,
        0.0f, 256 / 32768.0f}},
      {"mono 8-bit, unsigned about 128",
       WavImage({.channels = 1, .bits = 8}, Bytes{0, 128, 255, 1}),
       1,
       {-1.0f, 0.0f, 127 / 128.0f, -127 / 128.0f}},
      {"stereo 24-bit",
       WavImage({.bits = 24}, Pcm24({-8388608, 8388607, 1, -70000})),
       2,
       {-1.0f, 8388607 / 8388608.0f, 1 / 8388608.0f, -70000 / 8388608.0f}},
      {"mono float",
       WavImage({.tag = kTagFloat, .channels = 1, .bits = 32},
                Float32({0.5f, -0.25f, 1.0f, -1.0f, 0.123f})),
       1,
       {0.5f, -0.25f, 1.0f, -1.0f, 0.123f}},
      {"WAVE_FORMAT_EXTENSIBLE 16-bit stereo",
       WavImage({.tag = kTagExtensible}, Pcm16({16384, -8192, 2, -3})),
       2,
       {0.5f, -0.25f, 2 / 32768.0f, -3 / 32768.0f}},
      {"WAVE_FORMAT_EXTENSIBLE float mono",
       WavImage({.tag = kTagExtensible, .channels = 1, .bits = 32, .subTag = kTagFloat},
                Float32({0.75f, -0.5f})),
       1,
       {0.75f, -0.5f}},
      {"a data chunk claiming more than the image holds",
       WavImage({.dataClaim = 4000}, Pcm16({8192, -8192, 4096, -4096})),
       2,
       {0.25f, -0.25f, 0.125f, -0.125f}},
      // Sizes read from the image arrive as seek offsets; past the image they must not wrap.
      {"RF64 whose ds64 claims 2^63 - 8 bytes of data",
       Rf64Image(0x7FFFFFFFFFFFFFF8, Pcm16({8192, -8192, 4096, -4096})),
       2,
       {0.25f, -0.25f, 0.125f, -0.125f}},
      {"W64 whose data chunk claims 2^63 - 8 bytes",
       W64Image(0x7FFFFFFFFFFFFFF8, Pcm16({8192, -8192, 4096, -4096})),
       2,
       {0.25f, -0.25f, 0.125f, -0.125f}},
  };
  // The 8-bit case traces (b - 128) / 128: 0 gives -1, 128 gives 0, 255 gives 127/128. The two
  // oversized claims must still yield only the four samples present.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    i64 id = Call(audio, ZVSysOp_AudioBufferCreateFromFile, Addr(c.image.data()), c.image.size());
    ASSERT_GT(id, 0);
    // The buffer is compared by value with exact float equality, so each decoded sample must match
    // its listed value bit for bit.
    AudioBufferCopy buffer = AudioBufferOf((u64)id);
    EXPECT_EQ(buffer.channels, c.channels);
    EXPECT_EQ(buffer.sampleRate, 44100u);
    EXPECT_EQ(buffer.frameCount, c.floats.size() / c.channels);
    EXPECT_EQ(buffer.samples, c.floats);
  }
}

TEST_F(AudioCalls, ImagesThatAreNoPlayableWavFail) {
  Start();
  const Bytes stereo16 = Pcm16({100, -100, 200, -200});
  struct Case {
    const char* what;
    Bytes image;
  } cases[] = {
      {"48 kHz", WavImage({.rate = 48000}, stereo16)},
      {"3 channels", WavImage({.channels = 3}, Pcm16({1, 2, 3, 4, 5, 6}))},
      {"an AIFF image", AiffImage({100, -100, 200, -200})},
      {"garbage", Bytes(64, 0x5A)},
      {"a header without samples", WavImage({}, Bytes{})},
      {"a RIFF header cut short",
       [&] {
         Bytes image = WavImage({}, stereo16);
         // Keeps 20 bytes: RIFF, its size, WAVE, the fmt tag and the fmt size, cutting the image
         // just before the fmt body.
         image.resize(20);
         return image;
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string printed;
    i64 result;
    {
      StdoutCapture out;
      result = Call(audio, ZVSysOp_AudioBufferCreateFromFile, Addr(c.image.data()), c.image.size());
      printed = out.Text();
    }
    // Each refused image returns -1 and prints exactly the one error line below.
    EXPECT_EQ(result, -1);
    EXPECT_EQ(
        printed,
        "error: [audio] SysAudioBufferCreateFromFile failed (in SysAudioBufferCreateFromFile)\n");
  }
  Bytes image = WavImage({}, stereo16);
  // A null address or a zero size returns 0, unlike the -1 of a refused image.
  EXPECT_EQ(Call(audio, ZVSysOp_AudioBufferCreateFromFile, 0, image.size()), 0) << "null image";
  EXPECT_EQ(Call(audio, ZVSysOp_AudioBufferCreateFromFile, Addr(image.data()), 0), 0);
  // Ids carry a slot index in the low 32 bits, so 1 << 32 | 1 is where a first buffer would sit. A
  // frame count of 0 shows no buffer exists.
  EXPECT_EQ(AudioBufferOf(1ull << 32 | 1).frameCount, 0u) << "nothing was made";
}

// The image is read in place, and an image of another container is refused on its magic before
// any parser reads it: here nothing past the AU header's first 16 bytes is mapped.
TEST_F(AudioCalls, AnotherContainerIsRefusedOnItsMagicAlone) {
  Start();
  const u64 page = (u64)sysconf(_SC_PAGESIZE);
  u8* pages =
      (u8*)mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(pages, MAP_FAILED);
  // The second page is made inaccessible and the 16-byte header is placed flush against it, so any
  // read past the header faults the test process.
  ASSERT_EQ(mprotect(pages + page, page, PROT_NONE), 0);
  // The magic, data at 24, 8 bytes of it, 16-bit PCM; the rate and channels would follow.
  const u8 au[16] = {'.', 's', 'n', 'd', 0, 0, 0, 24, 0, 0, 0, 8, 0, 0, 0, 3};
  u8* image = pages + page - sizeof au;
  memcpy(image, au, sizeof au);
  std::string printed;
  i64 result;
  {
    StdoutCapture out;
    // The stated 32 bytes reach into the protected page. Returning -1 without a fault shows only
    // the magic was read.
    result = Call(audio, ZVSysOp_AudioBufferCreateFromFile, Addr(image), 32);
    printed = out.Text();
  }
  EXPECT_EQ(result, -1);
  EXPECT_EQ(
      printed,
      "error: [audio] SysAudioBufferCreateFromFile failed (in SysAudioBufferCreateFromFile)\n");
  munmap(pages, 2 * page);
}

// The cases share state and run in order: the first runs before any start, and the later ones
// start the output once.
TEST_F(AudioCalls, BuffersFromSamplesAreRefusedUntilTheOutputStarts) {
  std::vector<f32> samples = {0.5f, -0.5f, 0.25f, -0.25f};
  const std::string failed = "error: [audio] SysAudioBufferCreate failed - is the format a "
                             "supported buffer format? (in SysAudioBufferCreate)\n";
  struct Case {
    const char* what;
    bool start;
    u64 pointer;
    u64 frames;
    i64 result;
  } cases[] = {
      {"before the start", false, Addr(samples.data()), 2, -1},
      {"a null pointer", true, 0, 2, -1},
      {"more frames than bytes", true, Addr(samples.data()), 3, -1},
      {"a buffer that fits", true, Addr(samples.data()), 2, (i64)(1ull << 32 | 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.start && SysAudioOutputState() == SysAudioOutput_IDLE) Start();
    std::string printed;
    i64 result;
    {
      StdoutCapture out;
      // 16 bytes of 2-channel floats hold 2 frames. Asking for 3 frames needs 24 bytes and is
      // refused.
      result = Call(audio, ZVSysOp_AudioBufferCreate, c.pointer, sizeof(f32) * samples.size(), 2,
                    44100, c.frames);
      printed = out.Text();
    }
    EXPECT_EQ(result, c.result);
    // A buffer that is accepted prints nothing.
    EXPECT_EQ(printed, c.result < 0 ? failed : "");
  }
}

TEST_F(AudioCalls, DestroyAndPlayTellIdsWithoutASlotFromStaleOnes) {
  Start();
  i64 buffer = FromSamples({0.5f, 0.5f}, 2);
  ASSERT_GT(buffer, 0);
  // Id 0 and an id whose low slot part is 0 name no slot: destroy returns -1 and play returns 0.
  EXPECT_EQ(Call(audio, ZVSysOp_AudioBufferDestroy, 0), -1);
  EXPECT_EQ(Call(audio, ZVSysOp_AudioBufferDestroy, 7ull << 32), -1) << "index part 0";
  EXPECT_EQ(Call(audio, ZVSysOp_AudioBufferPlay, 0), 0);
  EXPECT_EQ(Call(audio, ZVSysOp_AudioBufferPlay, 7ull << 32), 0);
  i64 sound = Call(audio, ZVSysOp_AudioBufferPlay, buffer);
  // Sound ids use the same packing: the first sound is 1 << 32 | 1.
  EXPECT_EQ(sound, (i64)(1ull << 32 | 1));
  EXPECT_EQ(Call(audio, ZVSysOp_AudioBufferDestroy, buffer), 0);
  // A repeated, stale or out-of-range id that does carry a slot index returns 0 from destroy, not
  // -1.
  EXPECT_EQ(Call(audio, ZVSysOp_AudioBufferDestroy, buffer), 0) << "again: nothing to destroy";
  EXPECT_EQ(Call(audio, ZVSysOp_AudioBufferDestroy, 1ull << 32 | 5), 0) << "past the slots";
  i64 reused = FromSamples({0.25f, 0.25f}, 2);
  // The freed slot 1 is reused with its high part raised from 1 to 2, so the old buffer id no
  // longer matches it.
  EXPECT_EQ(reused, (i64)(2ull << 32 | 1));
  EXPECT_EQ(Call(audio, ZVSysOp_AudioBufferPlay, buffer), 0) << "its slot was taken again";
  EXPECT_EQ(AudioBufferOf((u64)reused).samples, (std::vector<f32>{0.25f, 0.25f}));
}

TEST_F(AudioCalls, TheVolumeIsTheLow32BitsAsAFloat) {
  Start();
  f32 volume = 0.375f;
  u32 bits;
  memcpy(&bits, &volume, sizeof bits);
  // The high 32 bits are junk the call must ignore; only the low 32 are read as the f32 volume.
  EXPECT_EQ(Call(audio, ZVSysOp_AudioSetVolume, 0xDEADBEEF00000000ull | bits), 0);
  SMPlayer* player = SysAudioPlayer();
  // The player's mutex is held while globalVolume is read.
  ZVMutexGuard lock(&player->mutex);
  EXPECT_EQ(player->globalVolume, 0.375f);
}

TEST_F(AudioCalls, ADuplicateWithoutWriteIsRefusedByEveryCall) {
  // The duplicate keeps only READ and OBSERVE, dropping WRITE.
  i64 readOnly = Call(audio, ZVSysOp_HandleDuplicate, ZVSysRight_READ | ZVSysRight_OBSERVE);
  ASSERT_GT(readOnly, 0);
  std::vector<f32> samples = {0.5f, 0.5f};
  Bytes image = WavImage({}, Pcm16({1, 2}));
  // Every op gets the same trailing arguments 2, 44100 and 1, and each must return ACCESS_DENIED
  // whatever it would otherwise do with them.
  auto denied = [&](u32 op, u64 a2, u64 a3) {
    return Call((u32)readOnly, op, a2, a3, 2, 44100, 1) == ZVSysErr_ACCESS_DENIED;
  };
  EXPECT_TRUE(denied(ZVSysOp_AudioOutputInit, 0, 0));
  EXPECT_EQ(SysAudioOutputState(), SysAudioOutput_IDLE) << "no start was asked for";
  Start();
  i64 buffer = FromSamples(samples, 2);
  ASSERT_GT(buffer, 0);
  EXPECT_TRUE(denied(ZVSysOp_AudioBufferCreate, Addr(samples.data()), 8));
  EXPECT_TRUE(denied(ZVSysOp_AudioBufferCreateFromFile, Addr(image.data()), image.size()));
  EXPECT_TRUE(denied(ZVSysOp_AudioBufferDestroy, (u64)buffer, 0));
  EXPECT_TRUE(denied(ZVSysOp_AudioBufferPlay, (u64)buffer, 0));
  EXPECT_TRUE(denied(ZVSysOp_AudioSetVolume, 0, 0));
  // None of the denied calls took effect: the buffer survives, no second buffer exists, nothing
  // played, and the volume is still 1.
  EXPECT_EQ(AudioBufferOf((u64)buffer).frameCount, 1u) << "still there";
  EXPECT_EQ(AudioBufferOf(1ull << 32 | 2).frameCount, 0u) << "and alone";
  EXPECT_FALSE(AudioSoundInUse(1ull << 32 | 1)) << "nothing played";
  SMPlayer* player = SysAudioPlayer();
  ZVMutexGuard lock(&player->mutex);
  EXPECT_EQ(player->globalVolume, 1.0f);
}

} // namespace
