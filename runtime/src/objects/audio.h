// The shared audio object every main thread gets a handle to, its system calls, and the process's
// one audio output, whose render callback runs the sound mixer.
#pragma once

#include "objects/object.h"

namespace zv {

struct SMPlayer;

SysObject* SysAudioGetDefault(void);

// The system calls, after the dispatcher has checked the handle's WRITE right. Ids are the
// mixer's: generation << 32 | slot index.
// A buffer of the guest's interleaved float samples: its id, or -1 (with an error line) for a
// null pointer or params the mixer refuses. Every buffer is refused before the output starts.
i64 SysAudioBufferCreate(u64 samples, u64 byteLength, u32 channels, u32 sampleRate, u32 frameCount);
// 0 whether or not the buffer existed; -1 for an id whose index part is 0.
i32 SysAudioBufferDestroy(u64 bufferId);
// The id of a new playing sound; 0 for an id whose index part is 0 or a stale buffer id.
i64 SysAudioBufferPlay(u64 bufferId);
// The mixer's global volume, unchecked.
i32 SysAudioSetVolume(f32 volume);
// A buffer from a WAV image (WAV, WAVE_FORMAT_EXTENSIBLE, Wave64 or RF64) of at most 2 channels
// at the mixer's rate: its id; 0 for a null image or length 0; -1 (with an error line) when the
// image cannot be decoded or its buffer is refused.
i64 SysAudioBufferCreateFromFile(u64 image, u64 length);

// The output's states.
enum : u32 {
  SysAudioOutput_IDLE = 0,
  SysAudioOutput_STARTING = 1, // also after a failed start, until the output is released
  SysAudioOutput_STARTED = 2,
  SysAudioOutput_RENDERING = 3, // the render callback has run
  SysAudioOutput_STOPPING = 4,
};

// Sets up the mixer and starts the output on the worker pool: 0; ALREADY while the output is
// starting or running; NO_MEM when the mixer cannot be set up. A failed start prints its error
// line and leaves the output starting.
i32 SysAudioOutputInit(void);
// Stops and closes the output, if any, and releases the mixer; at application termination.
void SysAudioOutputFree(void);
u32 SysAudioOutputState(void);
// The mixer the buffer and sound calls work on.
SMPlayer* SysAudioPlayer(void);

} // namespace zv
