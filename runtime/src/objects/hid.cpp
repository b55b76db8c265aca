// The shared HID object and its type's record.
#include "objects/hid.h"

namespace {

constinit SysObject gDefaultHid = SysObjectStatic(SysObjectType_SysHid);

} // namespace

extern const SysObjectTypeInfo kSysHidType = {
    .defaultRights =
        ZVSysRight_TRANSFER | ZVSysRight_DUPLICATE | ZVSysRight_READ | ZVSysRight_WRITE,
};

SysObject* SysHidGetDefault(void) { return &gDefaultHid; }
