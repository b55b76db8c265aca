// The shared audio object and its type's record.
#include "objects/audio.h"

namespace {

constinit SysObject gDefaultAudio = SysObjectStatic(SysObjectType_SysAudio);

} // namespace

extern const SysObjectTypeInfo kSysAudioType = {
    .defaultRights = kSysObjectRightsCommon,
    .observable = true,
};

SysObject* SysAudioGetDefault(void) { return &gDefaultAudio; }
