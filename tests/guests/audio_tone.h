/* The tone the audio guest plays, shared with the test that finds it in the device's frames:
   16-bit stereo at 44100 Hz, a sawtooth on the left and half of it, inverted, on the right,
   neither ever 0. */
#pragma once

#include "zv/base.h"

enum { kAudioToneRate = 44100, kAudioToneShortFrames = 11025, kAudioToneLongFrames = 441000 };

static inline i16 AudioToneLeft(u32 frame) {
  return (i16)((i32)(frame % 100) * 300 - 14999);
}
static inline i16 AudioToneRight(u32 frame) {
  return (i16)(-AudioToneLeft(frame) / 2 - 1);
}
