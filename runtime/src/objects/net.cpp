// The shared network object and its type's record.
#include "objects/net.h"

namespace zv {

namespace {

constinit SysObject gDefaultNet = SysObjectStatic(SysObjectType_SysNet);

} // namespace

extern const SysObjectTypeInfo kSysNetType = {
    .defaultRights = ZVSysRight_TRANSFER | ZVSysRight_DUPLICATE,
};

SysObject* SysNetGetDefault(void) {
  return &gDefaultNet;
}

} // namespace zv
