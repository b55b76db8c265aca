// rapidhash version 3: the full-length variant, which consumes 112-byte blocks in seven lanes.
#include "zv/hash.h"

namespace {

// One secret per lane of the long loop; the tail steps and the final mix reuse some of them.
constexpr u64 kSecret[7] = {
    0x2d358dccaa6c78a5ull, 0x8bb84b93962eacc9ull, 0x4b33a62ed433d4a3ull, 0x4d5a2da51de1aa47ull,
    0xa0761d6478bd642full, 0xe7037ed1a0b428dbull, 0x90ed1765281c388cull,
};
constexpr u64 kFinalSecret = 0xaaaaaaaaaaaaaaaaull;

// Seed 0 mixed with the secrets ahead of time: 0 ^ mix(0 ^ kSecret[2], kSecret[1]).
constexpr u64 kSeed0 = 0x422765567d8fbfd6ull;
// Recomputes the premix at compile time as the folded 128-bit product, so editing kSecret without
// updating kSeed0 fails the build.
static_assert(kSeed0 == (u64)(((unsigned __int128)kSecret[2] * kSecret[1]) ^
                              (((unsigned __int128)kSecret[2] * kSecret[1]) >> 64)),
              "premixed seed");

inline u64 Read64(const u8* p) {
  u64 v;
  __builtin_memcpy(&v, p, 8);
  return v;
}

// Zero-extends four bytes to 64 bits; memcpy allows unaligned input.
inline u64 Read32(const u8* p) {
  u32 v;
  __builtin_memcpy(&v, p, 4);
  return v;
}

// Full 128-bit product, with the low half going into a and the high half into b.
inline void Mum(u64* a, u64* b) {
  unsigned __int128 r = (unsigned __int128)*a * *b;
  *a = (u64)r;
  *b = (u64)(r >> 64);
}

// Mixes 16 input bytes: the first 8 with the lane's secret and the next 8 with its state.
inline u64 MixLane(const u8* p, u64 secret, u64 state) {
  return ZVHashRapidMix(Read64(p) ^ secret, Read64(p + 8) ^ state);
}

} // namespace

extern "C" u64 ZVHashRapidHash(const void* data, u64 len) {
  const u8* p = (const u8*)data;
  u64 seed = kSeed0;
  u64 a = 0, b = 0;
  u64 rest = len;
  if (len <= 16) {
    // Short inputs are read as two overlapping words: length 12 takes bytes 0-7 and 4-11, and
    // length 5 takes bytes 0-3 and 1-4.
    if (len >= 8) {
      seed ^= len;
      a = Read64(p);
      b = Read64(p + len - 8);
    } else if (len >= 4) {
      seed ^= len;
      a = Read32(p);
      b = Read32(p + len - 4);
    } else if (len > 0) {
      // One to three bytes use the first, last and middle byte: length 3 gives a = p[0] << 45 |
      // p[2] and b = p[1]. Length 0 leaves both zero.
      a = ((u64)p[0] << 45) | p[len - 1];
      b = p[len >> 1];
    }
  } else {
    // The loop runs while more than 112 bytes remain, so some bytes are always left for the tail.
    // For example, 130 bytes take one block, then rest 18 takes one 16-byte step and a final read
    // of bytes 2 to 17 of the remainder.
    if (rest > 112) {
      u64 lane1 = seed, lane2 = seed, lane3 = seed, lane4 = seed, lane5 = seed, lane6 = seed;
      do {
        seed = MixLane(p, kSecret[0], seed);
        lane1 = MixLane(p + 16, kSecret[1], lane1);
        lane2 = MixLane(p + 32, kSecret[2], lane2);
        lane3 = MixLane(p + 48, kSecret[3], lane3);
        lane4 = MixLane(p + 64, kSecret[4], lane4);
        lane5 = MixLane(p + 80, kSecret[5], lane5);
        lane6 = MixLane(p + 96, kSecret[6], lane6);
        p += 112;
        rest -= 112;
      } while (rest > 112);
      seed ^= lane1 ^ lane2 ^ lane3 ^ lane4 ^ lane5 ^ lane6;
    }
    // Up to six more 16-byte steps over what is left (17 to 112 bytes).
    if (rest > 16) {
      seed = MixLane(p, kSecret[2], seed);
      if (rest > 32) {
        seed = MixLane(p + 16, kSecret[2], seed);
        if (rest > 48) {
          seed = MixLane(p + 32, kSecret[1], seed);
          if (rest > 64) {
            seed = MixLane(p + 48, kSecret[1], seed);
            if (rest > 80) {
              seed = MixLane(p + 64, kSecret[2], seed);
              if (rest > 96) seed = MixLane(p + 80, kSecret[1], seed);
            }
          }
        }
      }
    }
    // The last 16 bytes of the input, which may overlap bytes already mixed.
    a = Read64(p + rest - 16) ^ rest;
    b = Read64(p + rest - 8);
  }
  a ^= kSecret[1];
  b ^= seed;
  Mum(&a, &b);
  // For inputs of 16 bytes or fewer, rest is the whole length; in every case it enters the final
  // mix.
  return ZVHashRapidMix(a ^ kFinalSecret, b ^ kSecret[1] ^ rest);
}
