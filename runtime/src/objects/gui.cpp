// The shared GUI object and its type's record.
#include "objects/gui.h"

#include "zv/err.h"

namespace {

constinit SysObject gDefaultGui = SysObjectStatic(SysObjectType_SysGui);

} // namespace

extern const SysObjectTypeInfo kSysGuiType = {
    .defaultRights = kSysObjectRightsCommon,
    .observable = true,
};

SysObject* SysGuiGetDefault(void) { return &gDefaultGui; }

i64 SysGuiPresentationGet(SysThread*, SysHandle*) { return ZVSysErr_NOT_SUPPORTED; }
i64 SysGuiPresentationSet(SysThread*, SysHandle*, u64) { return ZVSysErr_NOT_SUPPORTED; }
void SysGuiPresentationChangedPlatform(void) {}
