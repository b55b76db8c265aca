// The audio output in the test's own process: SDL's disk driver writing the device's raw frames
// to a file in a private folder, a look at the mixer's slots, and standard output caught in a
// file while the runtime prints to it.
#pragma once

#include "objects/audio.h"
#include "sound_mixer.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

using namespace zv;

inline u64 AudioNowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (u64)ts.tv_sec * 1000 + (u64)ts.tv_nsec / 1000000;
}

// Polls every 2 ms until done() or the deadline; done()'s last answer.
inline bool AudioWaitFor(const std::function<bool()>& done, u64 timeoutMs = 5000) {
  for (u64 deadline = AudioNowMs() + timeoutMs;; usleep(2000)) {
    if (done()) return true;
    if (AudioNowMs() >= deadline) return done();
  }
}

// SDL's disk driver, writing to a file of its own folder; both go when this does.
struct DiskAudio {
  std::string dir, file;
  DiskAudio() {
    char path[] = "/tmp/zv-audio-XXXXXX";
    EXPECT_NE(mkdtemp(path), nullptr);
    dir = path;
    file = dir + "/out.raw";
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", file.c_str(), 1);
  }
  ~DiskAudio() {
    unlink(file.c_str());
    rmdir(dir.c_str());
  }
  u64 Size() const {
    struct stat st;
    return stat(file.c_str(), &st) == 0 ? (u64)st.st_size : 0;
  }
  // The file's frames, left and right interleaved.
  std::vector<f32> Frames() const {
    std::vector<f32> frames(Size() / sizeof(f32));
    int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(read(fd, frames.data(), frames.size() * sizeof(f32)),
              (ssize_t)(frames.size() * sizeof(f32)));
    close(fd);
    return frames;
  }
};

inline bool AudioRendering() {
  return SysAudioOutputState() == SysAudioOutput_RENDERING;
}

// Whether the sound the id names still holds its slot, read under the mixer's mutex.
inline bool AudioSoundInUse(u64 sound) {
  SMPlayer* player = SysAudioPlayer();
  ZVMutexGuard lock(&player->mutex);
  u32 index = (u32)sound;
  if (index >= player->sounds.len) return false;
  const SMSound& slot = ((const SMSound*)player->sounds.ptr)[index];
  return slot.inUse && slot.generation == (u32)(sound >> 32);
}

// A copy of the params (and samples) of the buffer the id names; frameCount 0 when none.
struct AudioBufferCopy {
  u32 channels = 0, sampleRate = 0, frameCount = 0;
  std::vector<f32> samples;
};
inline AudioBufferCopy AudioBufferOf(u64 id) {
  SMPlayer* player = SysAudioPlayer();
  ZVMutexGuard lock(&player->mutex);
  AudioBufferCopy copy;
  u32 index = (u32)id;
  if (index == 0 || index >= player->buffers.len) return copy;
  const SMBuffer& slot = ((const SMBuffer*)player->buffers.ptr)[index];
  if (!slot.inUse || slot.generation != (u32)(id >> 32)) return copy;
  copy = {slot.params.numChannels, slot.params.sampleRate, slot.params.frameCount, {}};
  copy.samples.assign(slot.params.samples,
                      slot.params.samples + (u64)slot.params.frameCount * slot.params.numChannels);
  return copy;
}

// Standard output goes to a file while this lives.
struct StdoutCapture {
  int saved = -1, file = -1;
  StdoutCapture() {
    fflush(stdout);
    char path[] = "/tmp/zv-audio-stdout-XXXXXX";
    file = mkstemp(path);
    EXPECT_GE(file, 0);
    unlink(path);
    saved = dup(1);
    dup2(file, 1);
  }
  ~StdoutCapture() {
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    close(file);
  }
  std::string Text() const {
    std::string text;
    char buf[4096];
    for (off_t at = 0;;) {
      ssize_t n = pread(file, buf, sizeof buf, at);
      if (n <= 0) return text;
      text.append(buf, (size_t)n);
      at += n;
    }
  }
};
