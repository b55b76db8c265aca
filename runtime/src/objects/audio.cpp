#include "objects/audio.h"

namespace {

constinit SysObject gDefaultAudio = SysObjectStatic(SysObjectType_SysAudio);

} // namespace

SysObject* SysAudioGetDefault(void) { return &gDefaultAudio; }
