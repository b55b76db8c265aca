// The table of object types, indexed by type number, and the records of the types whose
// subsystem is not built yet: only the rights and observability of their handles, until their
// own file brings the record with its hooks.
#include "objects/object.h"

extern const SysObjectTypeInfo kSysNetSessionType = {.defaultRights = kSysObjectRightsCommon,
                                                     .observable = true};

extern const SysObjectTypeInfo kSysNoObjectType = {};

constexpr std::array<const SysObjectTypeInfo*, kSysObjectTypeCount> kSysObjectTypes = [] {
  std::array<const SysObjectTypeInfo*, kSysObjectTypeCount> table{};
  for (const SysObjectTypeInfo*& row : table) row = &kSysNoObjectType;
#define SYS_OBJECT_TYPE_ROW(name, number) table[number] = &kSys##name##Type;
  ZV_SYS_OBJECT_TYPE_LIST(SYS_OBJECT_TYPE_ROW)
#undef SYS_OBJECT_TYPE_ROW
  return table;
}();
