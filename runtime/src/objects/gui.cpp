#include "objects/gui.h"

namespace {

constinit SysObject gDefaultGui = SysObjectStatic(SysObjectType_SysGui);

} // namespace

SysObject* SysGuiGetDefault(void) { return &gDefaultGui; }
