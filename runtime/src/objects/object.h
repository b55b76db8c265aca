// Runtime objects: the common header, object types and rights, reference and handle counts, and
// signals with their observers.
#pragma once

#include "zv/mutex.h"
#include "zv/syscall.h"

#include <atomic>

struct SysThread;
struct SysHandle;

enum SysObjectType : u16 {
  SysObjectType_None = 0,
  SysObjectType_SysClock = 1,
  SysObjectType_SysStream = 2,
  SysObjectType_SysTextplan = 3,
  SysObjectType_SysThread = 4,
  SysObjectType_SysWindow = 6,
  SysObjectType_SysChannel = 7,
  SysObjectType_SysGui = 8,
  SysObjectType_SysNet = 9,
  SysObjectType_SysNetSession = 10,
  SysObjectType_SysFile = 12,
  SysObjectType_SysFileList = 14,
  SysObjectType_SysTexture = 15,
  SysObjectType_SysAudio = 16,
  SysObjectType_SysNetTransport = 19,
  SysObjectType_SysFilePanel = 20,
  SysObjectType_SysHid = 21,
  SysObjectType_COUNT = 22,
};

// Bit n set for every observable type n.
constexpr u32 kSysObjectObservableMask = 0x915D6;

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
  return SysObject{.type = type, .mutex = {}, .id = 0, .state = {0}, .observed = {0},
                   .refCount = {1}};
}

// What a closed handle entry points to.
extern SysObject kSysObjectClosed;

inline bool SysObjectIsObservable(const SysObject* object) {
  return object->type < 32 && (kSysObjectObservableMask >> object->type) & 1;
}

u32 SysObjectDefaultRights(const SysObject* object);
u32 SysObjectTypeDefaultRights(u16 type);

SysObject* SysObjectAlloc1(u16 type, u64 size);
// Initialises a zero-filled record (allocated or static) as a new object with a fresh id.
void SysObjectInitNew(SysObject* object, u16 type);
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

// Object id counter, exposed so that tests can seed it near the wrap.
void SysObjectIdCounterSetForTest(u32 next);
