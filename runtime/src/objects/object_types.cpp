// The table of object types, indexed by type number; each type's record comes from its own
// file, and numbers that name no type get the empty record.
#include "objects/object.h"

namespace zv {

extern const SysObjectTypeInfo kSysNoObjectType = {};

constexpr std::array<const SysObjectTypeInfo*, kSysObjectTypeCount> kSysObjectTypes = [] {
  std::array<const SysObjectTypeInfo*, kSysObjectTypeCount> table{};
  for (const SysObjectTypeInfo*& row : table)
    row = &kSysNoObjectType;
#define SYS_OBJECT_TYPE_ROW(name, number) table[number] = &kSys##name##Type;
  ZV_SYS_OBJECT_TYPE_LIST(SYS_OBJECT_TYPE_ROW)
#undef SYS_OBJECT_TYPE_ROW
  return table;
}();

void SysObjectTypesCloseOwned(SysThread* owner) {
  for (const SysObjectTypeInfo* type : kSysObjectTypes)
    if (type->closeOwned) type->closeOwned(owner);
}

} // namespace zv
