// Runtime objects: the common header, object types and rights, reference and handle counts, and
// signals with their observers.
#pragma once

#include "zv/mutex.h"
#include "zv/syscall.h"

#include <algorithm>
#include <array>
#include <atomic>

namespace zv {

struct SysObject;
struct SysThread;
struct SysHandle;

#define SYS_OBJECT_TYPE_ENUM(name, number) SysObjectType_Sys##name = number,
enum SysObjectType : u16 {
  SysObjectType_None = ZVSysObjectType_None,
  ZV_SYS_OBJECT_TYPE_LIST(SYS_OBJECT_TYPE_ENUM)
};
#undef SYS_OBJECT_TYPE_ENUM

#define SYS_OBJECT_TYPE_NUMBER(name, number) number,
constexpr u16 kSysObjectTypeNumbers[] = {ZV_SYS_OBJECT_TYPE_LIST(SYS_OBJECT_TYPE_NUMBER)};
#undef SYS_OBJECT_TYPE_NUMBER
// One past the highest type number.
constexpr u16 kSysObjectTypeCount = std::ranges::max(kSysObjectTypeNumbers) + 1;

// What an object type brings to the object core: the hooks it runs at the end of an object's
// life, and the rights and observability of its handles. Each type defines its record
// (kSysClockType, kSysStreamType, ...) in its own file.
struct SysObjectTypeInfo {
  // The last handle has closed; the result is the close call's. Null: nothing to do.
  i64 (*close)(SysObject* object);
  // The last reference is gone: releases the type's own resources before the core frees the
  // observers and the record. False when the record is static and must not be freed. Null:
  // nothing to release.
  bool (*free)(SysObject* object);
  u32 defaultRights;
  bool observable;
  // The owner thread ends: closes the objects of the type it owns apart from its handles (a
  // window whose handle moved to another thread). Null: the type's objects have no owner.
  void (*closeOwned)(SysThread* owner);
};

// The default rights most types give their handles.
constexpr u32 kSysObjectRightsCommon = ZVSysRight_TRANSFER | ZVSysRight_DUPLICATE |
                                       ZVSysRight_READ | ZVSysRight_WRITE | ZVSysRight_OBSERVE |
                                       ZVSysRight_RESERVED;

#define SYS_OBJECT_TYPE_INFO_DECLARE(name, number) extern const SysObjectTypeInfo kSys##name##Type;
ZV_SYS_OBJECT_TYPE_LIST(SYS_OBJECT_TYPE_INFO_DECLARE)
#undef SYS_OBJECT_TYPE_INFO_DECLARE

// Every type's record by type number; numbers that name no type have an all-zero record.
extern const SysObjectTypeInfo kSysNoObjectType;
extern const std::array<const SysObjectTypeInfo*, kSysObjectTypeCount> kSysObjectTypes;

inline const SysObjectTypeInfo* SysObjectTypeInfoOf(u16 type) {
  return type < kSysObjectTypeCount ? kSysObjectTypes[type] : &kSysNoObjectType;
}

// On the thread at its teardown: every type's closeOwned.
void SysObjectTypesCloseOwned(SysThread* owner);

enum : u32 {
  SignalObserverFlag_ONE_SHOT = 1,
  SignalObserverFlag_ADD = 2,
};

struct SignalObserver {
  SysHandle* handle;
  SysThread* thread; // holds one reference
  u32 mask;          // 0 = free entry
  u32 flags;
};

struct SysObject {
  u16 type;
  ZVMutex mutex;
  u32 id;
  std::atomic<u32> state;
  std::atomic<u32> observed;
  std::atomic<i32> refCount;
  std::atomic<i32> handleCount;
  u16 observersCap;
  u16 observersLen;
  SignalObserver* observers;
};

// A shared static object (clock, network, audio, HID, GUI): id 0 and a first reference that is
// never released, so it is never freed.
constexpr SysObject SysObjectStatic(u16 type) {
  return SysObject{
      .type = type, .mutex = {}, .id = 0, .state = {0}, .observed = {0}, .refCount = {1}};
}

// What a closed handle entry points to.
extern SysObject kSysObjectClosed;

inline bool SysObjectIsObservable(const SysObject* object) {
  return SysObjectTypeInfoOf(object->type)->observable;
}
inline u32 SysObjectTypeDefaultRights(u16 type) {
  return SysObjectTypeInfoOf(type)->defaultRights;
}
inline u32 SysObjectDefaultRights(const SysObject* object) {
  return SysObjectTypeDefaultRights(object->type);
}

// Every object record begins with its header, so a record known only by pointer reaches it.
template <class Record> SysObject* SysObjectOf(Record* record) {
  return reinterpret_cast<SysObject*>(record);
}

SysObject* SysObjectAlloc1(u16 type, u64 size);
void SysObjectRetain(SysObject* object);
void SysObjectRelease(SysObject* object);
void SysObjectRetainHandle(SysObject* object);
i64 SysObjectReleaseHandle(SysObject* object);
i64 SysObjectClose(SysObject* object);
void SysObjectFree(SysObject* object);

i32 SysObjectObserve(SysThread* thread, SysHandle* handle, u32 mask, u32 flags);
i32 SysObjectObserverSet(SysHandle* handle, SysThread* thread, u32 mask, u32 flags);
bool SysObjectObserverRemove(SysHandle* handle);
void SysObjectUpdateState(SysObject* object, u32 clear, u32 set, u32 pulse);
// For a queue's signals, updated after each operation on the queue: skips the object's lock when
// the signals are already as they would be left (such a change notifies no one). Fenced on both
// sides, so that a side that clears a signal and then looks at the queue again, and a side that
// changed the queue and then finds the signal still set, never both miss each other.
void SysObjectUpdateSignals(SysObject* object, u32 clear, u32 set);

} // namespace zv
