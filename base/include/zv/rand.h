/* The process-wide wyrand generator. */
#pragma once

#include "zv/base.h"

ZV_BEGIN_C

/* The generator's state; until ZVRandSeed runs it holds its own address. */
extern u64 gZVRandState;

/* Fixes the sequence that follows (release ordering). */
void ZVRandSeed(u64 seed);

/* The next value; concurrent callers each get the value of their own step. */
u64 ZVRand(void);

ZV_END_C
