// The shared GUI object and its type's record.
#include "objects/gui.h"

namespace {

constinit SysObject gDefaultGui = SysObjectStatic(SysObjectType_SysGui);

} // namespace

extern const SysObjectTypeInfo kSysGuiType = {
    .defaultRights = kSysObjectRightsCommon,
    .observable = true,
};

SysObject* SysGuiGetDefault(void) { return &gDefaultGui; }
