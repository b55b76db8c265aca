#include "objects/hid.h"

namespace {

constinit SysObject gDefaultHid = SysObjectStatic(SysObjectType_SysHid);

} // namespace

SysObject* SysHidGetDefault(void) { return &gDefaultHid; }
