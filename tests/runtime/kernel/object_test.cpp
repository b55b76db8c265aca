// Observers and signal delivery, object counts and ids.
#include "kernel_support.h"

#include "objects/clock.h"

using namespace zv;

namespace {

using ObjectTest = KernelTest;

// One observer scenario. The object starts with initialState, a handle registers mask with flags,
// and one update then clears, sets and pulses bits. seen lists the records the poll should merge,
// and registeredAfter says whether the observer survives.
struct ObserverCase {
  const char* name;
  u32 initialState;
  u32 mask;
  u32 flags;
  u32 clear, set, pulse;                 // the change after registration
  std::vector<std::pair<u32, u32>> seen; // {signals, pulse} of each record, in order
  bool registeredAfter;
};

TEST_F(ObjectTest, ObserverTable) {
  const std::vector<ObserverCase> cases = {
      {"set a watched bit", 0, 1, 0, 0, 1, 0, {{1, 0}}, true},
      {"set an unwatched bit", 0, 1, 0, 0, 2, 0, {}, true},
      {"watched bit already set: told at once", 1, 1, 0, 0, 0, 0, {{1, 0}}, true},
      {"at once and one-shot: nothing stays", 1, 1, 1, 0, 1 | 2, 0, {{1, 0}}, false},
      {"one-shot fires once", 0, 1, 1, 0, 1, 0, {{1, 0}}, false},
      {"pulse without a state change", 0, 4, 0, 0, 0, 4, {{4, 4}}, true},
      {"pulse reaches an observer of a set bit", 2, 2, 0, 0, 0, 4, {{2, 0}, {2, 4}}, true},
      {"clear shows the bit as 0", 1, 1, 0, 1, 0, 0, {{1, 0}, {0, 0}}, true},
      {"clear of an unset watched bit while another changes", 0, 1, 0, 1, 2, 0, {{0, 0}}, true},
      {"no change, no pulse: nothing", 1, 2, 0, 0, 1, 0, {}, true},
  };
  for (const ObserverCase& c : cases) {
    SCOPED_TRACE(c.name);
    u32 h = NewObject(SysObjectType_SysGui, c.initialState);
    ASSERT_EQ(Call(h, ZVSysOp_ObjectObserve, c.mask, c.flags), 0);
    SysObjectUpdateState(Get(h)->object, c.clear, c.set, c.pulse);
    auto events = PollSignals();
    // Consecutive records of one handle merge in the poll into the latest levels and every pulse;
    // compare the merged form.
    u32 wantSignals = 0, wantPulse = 0;
    // Merged form of seen. For {{2, 0}, {2, 4}} the pulse gathers 4, and the signals become 2 | 4
    // = 6.
    for (auto [s, p] : c.seen)
      wantPulse |= p, wantSignals = s | wantPulse;
    if (c.seen.empty()) {
      EXPECT_TRUE(events.empty());
    } else {
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].signals, wantSignals);
      EXPECT_EQ(events[0].pulse, wantPulse);
      EXPECT_EQ(events[0].handleId, h);
      EXPECT_EQ(events[0].source, Get(h)->object->id);
    }
    // Observing with a mask of 0 serves as a probe. It returns ZVSysErr_NOT_FOUND once a one-shot
    // observer has removed itself.
    EXPECT_EQ(Call(h, ZVSysOp_ObjectObserve, 0, 0), c.registeredAfter ? 0 : ZVSysErr_NOT_FOUND);
    Call(h, ZVSysOp_HandleClose);
  }
}

// Changing the existing observer to one-shot on bit 2, which is already set, reports at once and
// removes it. The later set of bit 1, watched by the old mask, reaches no one.
TEST_F(ObjectTest, OneShotUpdateOfAnExistingObserverFiresAndLeaves) {
  u32 h = NewObject(SysObjectType_SysGui, 2);
  ASSERT_EQ(Call(h, ZVSysOp_ObjectObserve, 1, 0), 0);
  ASSERT_EQ(Call(h, ZVSysOp_ObjectObserve, 2, 1), 0); // bit 2 is set: one event, observer gone
  auto events = PollSignals();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].signals, 2u);
  EXPECT_EQ(Call(h, ZVSysOp_ObjectObserve, 0, 0), ZVSysErr_NOT_FOUND);
  SysObjectUpdateState(Get(h)->object, 0, 1, 0);
  EXPECT_TRUE(PollSignals().empty());
}

// Flag 2 ORs the new mask into the old one, so 1 and 2 give 3. With that flag, a mask of 0 is
// invalid.
TEST_F(ObjectTest, AddFlagWidensTheMask) {
  u32 h = NewObject(SysObjectType_SysGui);
  ASSERT_EQ(Call(h, ZVSysOp_ObjectObserve, 1, 0), 0);
  ASSERT_EQ(Call(h, ZVSysOp_ObjectObserve, 2, 2), 0);
  EXPECT_EQ(Get(h)->object->observed.load(), 3u);
  EXPECT_EQ(Call(h, ZVSysOp_ObjectObserve, 0, 2), ZVSysErr_INVALID);
  ASSERT_EQ(Call(h, ZVSysOp_ObjectObserve, 4, 0), 0); // without the flag the mask is replaced
  EXPECT_EQ(Get(h)->object->observed.load(), 4u);
}

// The object types as the objects' documentation gives them, written out independently of the
// types' records: default rights, and the observable ones (bit n of 0x915D6 for type n).
TEST(ObjectTypeTest, DefaultRightsAndObservabilityMatchTheTableWrittenOut) {
  // For example, bit 0 of 0x915D6 is clear, so type 0 is not observable, while bit 1 is set, so
  // type 1 is.
  constexpr u32 kObservable = 0x915D6;
  const u32 rights[] = {0,     0x213, 0x633, 0x430, 0x7F3, 0, 0x633, 0x601, 0x633, 0x003, 0x633, 0,
                        0x633, 0,     0x010, 0x033, 0x633, 0, 0,     0x633, 0x013, 0x033, 0,     0};
  for (u16 type = 0; type < std::size(rights); type++) {
    SCOPED_TRACE(testing::Message() << "type " << type);
    EXPECT_EQ(SysObjectTypeDefaultRights(type), rights[type]);
    SysObject object = {};
    object.type = type;
    EXPECT_EQ(SysObjectIsObservable(&object), ((kObservable >> type) & 1) != 0);
  }
  // A type past the table has no default rights.
  EXPECT_EQ(SysObjectTypeDefaultRights(65535), 0u);
}

// A type that cannot be observed is refused as not supported, even when the OBSERVE right is held.
// An observable type without that right is refused as access denied.
TEST_F(ObjectTest, ObservingNeedsTheRightAndAnObservableType) {
  u32 list = NewObject(SysObjectType_SysFileList);
  Get(list)->rights |= ZVSysRight_OBSERVE;
  EXPECT_EQ(Call(list, ZVSysOp_ObjectObserve, 1, 0), ZVSysErr_NOT_SUPPORTED);
  u32 ch = NewObject(SysObjectType_SysGui);
  Get(ch)->rights &= ~(u32)ZVSysRight_OBSERVE;
  EXPECT_EQ(Call(ch, ZVSysOp_ObjectObserve, 1, 0), ZVSysErr_ACCESS_DENIED);
}

// The duplicate keeps the object alive after h closes. That close removes h's observer, clears the
// observed mask and drops the event already queued for h.
TEST_F(ObjectTest, ClosingAHandleRemovesItsObserverAndDropsQueuedEvents) {
  u32 h = NewObject(SysObjectType_SysGui);
  i64 dup = Call(h, ZVSysOp_HandleDuplicate, (u64)-1, 0);
  ASSERT_GT(dup, 0);
  ASSERT_EQ(Call(h, ZVSysOp_ObjectObserve, 1, 0), 0);
  SysObject* object = Get(h)->object;
  SysObjectUpdateState(object, 0, 1, 0); // queued, not yet polled
  ASSERT_EQ(Call(h, ZVSysOp_HandleClose), 0);
  EXPECT_EQ(object->observed.load(), 0u);
  EXPECT_TRUE(PollSignals().empty());
  SysObjectUpdateState(object, 1, 0, 0);
  EXPECT_TRUE(PollSignals().empty());
}

TEST_F(ObjectTest, The65535thObserverIsRefused) {
  u32 h = NewObject(SysObjectType_SysGui);
  SysObject* object = Get(h)->object;
  // 65534 registrations cost quadratic time; fill the list directly instead.
  object->observers = (SignalObserver*)ZVMemAllocz(&gZVMemGPA, 65534 * sizeof(SignalObserver));
  for (u32 i = 0; i < 65534; i++)
    object->observers[i].mask = 1;
  object->observersCap = object->observersLen = 65534;
  EXPECT_EQ(Call(h, ZVSysOp_ObjectObserve, 1, 0), ZVSysErr_NO_MEM);
  object->observers[100].mask = 0; // a free entry is reused
  EXPECT_EQ(Call(h, ZVSysOp_ObjectObserve, 1, 0), 0);
  // Entry 100 is reused and reported as 101, one above its position in the array.
  EXPECT_EQ(SysHandleGetObserverIdx(Get(h)), 101);
  EXPECT_EQ(Call(h, ZVSysOp_ObjectObserve, 0, 0), 0);
}

// Consecutive allocations get consecutive ids, and a new object holds one reference. The default
// clock has id 0.
TEST_F(ObjectTest, IdsAndSharedObjects) {
  SysObject* a = SysObjectAlloc1(SysObjectType_SysGui, sizeof(SysObject));
  SysObject* b = SysObjectAlloc1(SysObjectType_SysGui, sizeof(SysObject));
  EXPECT_EQ(b->id, a->id + 1);
  EXPECT_EQ(a->refCount.load(), 1);
  SysObjectRelease(a);
  SysObjectRelease(b);
  EXPECT_EQ(SysClockGetDefault()->id, 0u);
  // An object size smaller than SysObject stops the process.
  EXPECT_DEATH(SysObjectAlloc1(SysObjectType_SysGui, 8), "size >= sizeof\\(SysObject\\)");
}

// The first release is survived, so the handle retain also holds a reference. The second release
// would free the object while one handle is still counted, and stops the process.
TEST_F(ObjectTest, CountingMistakesStop) {
  SysObject* a = SysObjectAlloc1(SysObjectType_SysGui, sizeof(SysObject));
  SysObjectRetainHandle(a);
  SysObjectRelease(a);
  EXPECT_DEATH(SysObjectRelease(a), "object Gui@[0-9a-f]+ freed while there are 1 handle\\(s\\)");
  SysObjectReleaseHandle(a);
  SysObject dead = {};
  // A zeroed object has a reference count of 0, so retaining it is reported as dead.
  EXPECT_DEATH(SysObjectRetain(&dead),
               "Expect assertion failed: object 0x[0-9a-f]+ is dead \\(prevRefCount > 0\\)");
}

} // namespace
