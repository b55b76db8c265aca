/* Plays the audio tone from a WAV image it writes itself, through AudioOutputInit,
   AudioBufferCreateFromFile and AudioBufferPlay on its audio handle, then prints "played".
   ZV_TEST_AUDIO=return plays the short tone, waits well past its end and returns from main; =exit
   plays the long one and exits the process with status 7 through ThreadExitProcess while it
   plays. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "audio_tone.h"
#include "zv/guest.h"

static u32 AudioHandle(void) {
  ZVSysHandleInfo handles[16];
  i64 n = ZVHandleList(handles, 16);
  for (i64 i = 0; i < n && i < 16; i++)
    if (handles[i].objectType == ZVSysObjectType_Audio) return handles[i].handleId;
  return 0;
}

static void Put(u8** at, u32 value, int bytes) {
  for (int i = 0; i < bytes; i++)
    *(*at)++ = (u8)(value >> (8 * i));
}

/* A RIFF WAVE image of the tone's first `frames` frames; the caller frees it. */
static u8* ToneImage(u32 frames, u64* length) {
  u32 data = frames * 4;
  *length = 44 + (u64)data;
  u8* image = malloc(*length);
  if (!image) return NULL;
  u8* at = image;
  memcpy(at, "RIFF", 4), at += 4;
  Put(&at, 36 + data, 4);
  memcpy(at, "WAVEfmt ", 8), at += 8;
  Put(&at, 16, 4);
  Put(&at, 1, 2); /* PCM */
  Put(&at, 2, 2);
  Put(&at, kAudioToneRate, 4);
  Put(&at, kAudioToneRate * 4, 4);
  Put(&at, 4, 2);
  Put(&at, 16, 2);
  memcpy(at, "data", 4), at += 4;
  Put(&at, data, 4);
  for (u32 k = 0; k < frames; k++) {
    Put(&at, (u16)AudioToneLeft(k), 2);
    Put(&at, (u16)AudioToneRight(k), 2);
  }
  return image;
}

static void SleepMs(long ms) {
  struct timespec t = {ms / 1000, (ms % 1000) * 1000000};
  while (nanosleep(&t, &t) != 0) {
  }
}

int main(void) {
  const char* mode = getenv("ZV_TEST_AUDIO");
  int exitWhilePlaying = mode && strcmp(mode, "exit") == 0;
  u32 audio = AudioHandle();
  u64 length;
  u8* image = ToneImage(exitWhilePlaying ? kAudioToneLongFrames : kAudioToneShortFrames, &length);
  if (!audio || !image) {
    printf("no audio handle or no memory\n");
    return 0;
  }
  i64 init = zv_syscall(audio, ZVSysOp_AudioOutputInit, 0, 0, 0, 0, 0, 0);
  i64 buffer = zv_syscall(audio, ZVSysOp_AudioBufferCreateFromFile, (u64)(uintptr_t)image, length,
                          0, 0, 0, 0);
  free(image);
  i64 sound = zv_syscall(audio, ZVSysOp_AudioBufferPlay, (u64)buffer, 0, 0, 0, 0, 0);
  if (init != 0 || buffer <= 0 || sound <= 0) {
    printf("init %lld, buffer %lld, sound %lld\n", (long long)init, (long long)buffer,
           (long long)sound);
    return 0;
  }
  printf("played\n");
  fflush(stdout);
  if (exitWhilePlaying) {
    SleepMs(300);
    zv_syscall(ZVSysHandle_SELF_THREAD, ZVSysOp_ThreadExitProcess, 7, 0, 0, 0, 0, 0);
  }
  SleepMs(1500);
  return 0;
}
