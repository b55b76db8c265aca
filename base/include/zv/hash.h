/* rapidhash (version 3, seed 0) and its multiply-and-fold mix. */
#pragma once

#include "zv/base.h"

ZV_BEGIN_C

/* Stable across runs and processes: there is no per-process seed. */
u64 ZVHashRapidHash(const void* data, u64 len);

/* The low 64 bits of the 128-bit product a * b XOR its high 64 bits. */
static inline u64 ZVHashRapidMix(u64 a, u64 b) {
  unsigned __int128 r = (unsigned __int128)a * b;
  return (u64)r ^ (u64)(r >> 64);
}

ZV_END_C
