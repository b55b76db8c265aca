#include "objects/net.h"

namespace {

constinit SysObject gDefaultNet = SysObjectStatic(SysObjectType_SysNet);

} // namespace

SysObject* SysNetGetDefault(void) { return &gDefaultNet; }
