// The dispatcher's operation table, checks and fatal stops.
#include "kernel_support.h"

#include "objects/clock.h"
#include "objects/object_ids.h"
#include "syscall_table.h"

#include <set>
#include <utility>

using namespace zv;

namespace {

// Numbers that name no operation, and the reserved ones, written out independently of the table.
std::set<u32> UnsupportedOps() {
  std::set<u32> ops;
  for (u32 op = 0; op <= 24; op++)
    ops.insert(op);
  for (u32 op : {26, 27, 29, 34, 35, 37, 39, 61, 62, 69, 86, 89, 129, 140, 147})
    ops.insert(op);
  for (auto [lo, hi] : std::vector<std::pair<u32, u32>>{
           {43, 45}, {48, 54}, {72, 74}, {95, 97}, {99, 101}, {111, 116}, {123, 125}, {153, 200}})
    for (u32 op = lo; op <= hi; op++)
      ops.insert(op);
  return ops;
}

// The binary interface compiled guests rely on, written out independently of the operation list,
// which everything else reads: the numbers, which must never move, and for each its handle ("-"
// none, "any", or the object type's name), the right the dispatcher checks and the result width.
// ThreadExit and FileOpen choose their right in the handler, so their rows name none.
TEST(SyscallTableTest, EveryRowMatchesTheTableWrittenOut) {
  struct Row {
    u32 op;
    const char* handle;
    u32 right;
    u8 bits;
  } rows[] = {
      {25, "Clock", 0x010, 64},
      {28, "Stream", 0x020, 64},
      {30, "Thread", 0, 32},
      {31, "Thread", 0x040, 32},
      {32, "Thread", 0, 32},
      {33, "Thread", 0x080, 32},
      {36, "Window", 0, 32},
      {38, "Textplan", 0x010, 64},
      {40, "Textplan", 0x020, 64},
      {41, "Thread", 0x020, 32},
      {42, "Thread", 0x100, 32},
      {46, "Stream", 0x010, 64},
      {47, "Thread", 0x080, 32},
      {55, "any", 0, 64},
      {56, "-", 0, 64},
      {57, "any", 0x200, 32},
      {58, "-", 0, 32},
      {59, "-", 0, 64},
      {60, "Clock", 0x010, 32},
      {63, "Window", 0x020, 32},
      {64, "Window", 0x010, 32},
      {65, "-", 0, 32},
      {66, "Channel", 0x010, 32},
      {67, "Channel", 0x020, 32},
      {68, "Channel", 0x020, 32},
      {70, "any", 0, 32},
      {71, "any", 0x002, 32},
      {75, "Thread", 0x020, 32},
      {76, "-", 0, 32},
      {77, "-", 0, 32},
      {78, "Window", 0x020, 32},
      {79, "Thread", 0, 64},
      {80, "Window", 0x020, 32},
      {81, "Textplan", 0x010, 64},
      {82, "Textplan", 0x010, 64},
      {83, "Textplan", 0x010, 64},
      {84, "Textplan", 0x010, 32},
      {85, "Textplan", 0x010, 32},
      {87, "Window", 0x020, 32},
      {88, "Textplan", 0x010, 32},
      {90, "Net", 0, 32},
      {91, "NetSession", 0x020, 32},
      {92, "-", 0, 32},
      {93, "NetSession", 0x010, 32},
      {94, "Stream", 0, 32},
      {98, "File", 0x010, 32},
      {102, "FileList", 0x010, 32},
      {103, "File", 0, 32},
      {104, "File", 0x010, 64},
      {105, "File", 0x020, 64},
      {106, "Texture", 0x020, 32},
      {107, "Window", 0x010, 64},
      {108, "Window", 0x020, 32},
      {109, "Window", 0, 32},
      {110, "Window", 0, 32},
      {117, "Audio", 0x020, 64},
      {118, "Audio", 0x020, 32},
      {119, "Audio", 0x020, 64},
      {120, "Audio", 0x020, 32},
      {121, "Audio", 0x020, 64},
      {122, "Audio", 0x020, 32},
      {126, "Window", 0x010, 32},
      {127, "Window", 0x020, 32},
      {128, "Window", 0x020, 32},
      {130, "Net", 0, 32},
      {131, "Net", 0, 32},
      {132, "Net", 0, 32},
      {133, "NetTransport", 0x020, 32},
      {134, "NetTransport", 0x020, 32},
      {135, "Gui", 0x010, 64},
      {136, "Gui", 0x020, 64},
      {137, "Window", 0x010, 64},
      {138, "Window", 0x020, 32},
      {139, "Thread", 0, 32},
      {141, "Net", 0, 32},
      {142, "Net", 0, 32},
      {143, "FilePanel", 0x010, 64},
      {144, "Window", 0, 32},
      {145, "Texture", 0x010, 32},
      {146, "Texture", 0x010, 32},
      {148, "Hid", 0x020, 32},
      {149, "Hid", 0x010, 32},
      {150, "Hid", 0x010, 32},
      {151, "Window", 0x020, 32},
      {152, "Window", 0x020, 32},
  };
  const SysCallEntry* table = SysCallTable();
  std::set<u32> listed;
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << "op " << row.op);
    const SysCallEntry& e = table[row.op];
    listed.insert(row.op);
    std::string handle = e.kind == SysCallKind_NO_HANDLE ? "-"
                         : e.kind == SysCallKind_ANY     ? "any"
                         : e.kind == SysCallKind_TYPED   ? ZVSysObjectTypeStr(e.type)
                                                         : "none";
    EXPECT_EQ(handle, row.handle);
    EXPECT_EQ(e.right, row.right);
    EXPECT_EQ(e.resultBits, row.bits);
  }
  for (u32 op = 0; op < kSysCallCount; op++)
    EXPECT_EQ(table[op].kind == SysCallKind_NONE, !listed.count(op)) << "op " << op;
}

using SyscallTest = KernelTest;

TEST_F(SyscallTest, UnassignedAndReservedNumbersAreNotSupportedWithoutLookingAtTheHandle) {
  std::set<u32> unsupported = UnsupportedOps();
  const SysCallEntry* table = SysCallTable();
  for (u32 op = 0; op <= 200; op++) {
    bool listed = unsupported.count(op) > 0;
    if (op < kSysCallCount && op != 59) {
      EXPECT_EQ(table[op].kind == SysCallKind_NONE, listed) << "op " << op;
    }
    if (listed) {
      EXPECT_EQ(Call(0x0FFFFFFF, op), ZVSysErr_NOT_SUPPORTED) << "op " << op;
    }
  }
  EXPECT_EQ(Call(0, 0xFFFFFFFF), ZVSysErr_NOT_SUPPORTED);
}

TEST_F(SyscallTest, EveryTypedOperationStopsOnAHandleOfAnotherType) {
  const SysCallEntry* table = SysCallTable();
  u32 clock = NewObject(SysObjectType_SysClock);
  u32 window = NewObject(SysObjectType_SysWindow);
  for (u32 op = 25; op < kSysCallCount; op++) {
    if (table[op].kind != SysCallKind_TYPED) continue;
    bool isClock = table[op].type == SysObjectType_SysClock;
    u32 wrong = isClock ? window : clock;
    char expected[64];
    snprintf(expected, sizeof expected, "unsupported operation 0x%x on %s", op,
             isClock ? "Window" : "Clock");
    EXPECT_DEATH(Call(wrong, op), expected) << "op " << op;
  }
}

TEST_F(SyscallTest, MissingRightsAreRefused) {
  const SysCallEntry* table = SysCallTable();
  for (u32 op = 25; op < kSysCallCount; op++) {
    const SysCallEntry& e = table[op];
    if (e.kind != SysCallKind_TYPED || e.right == 0) continue;
    // Threads are real: use the test thread itself; channels are real too (their hooks touch the
    // ring); other types can be bare objects.
    bool isThread = e.type == SysObjectType_SysThread;
    u32 object = isThread ? (u32)ZVSysHandle_SELF_THREAD
                 : e.type == SysObjectType_SysChannel
                     ? (u32)Call(0, ZVSysOp_ChannelCreate, 4, 2, 2, 0, 0)
                     : NewObject(e.type);
    Get(object)->rights |= ZVSysRight_DUPLICATE;
    // A duplicate with only TRANSFER, which no operation needs.
    i32 bare = SysHandleDuplicate(th, Get(object), 0, 0);
    ASSERT_GT(bare, 0);
    EXPECT_EQ(Call((u32)bare, op), ZVSysErr_ACCESS_DENIED) << "op " << op;
    Call((u32)bare, ZVSysOp_HandleClose);
    if (!isThread) Call(object, ZVSysOp_HandleClose);
  }
}

TEST_F(SyscallTest, DispatcherArgumentChecks) {
  u32 window = NewObject(SysObjectType_SysWindow);
  // A null text without length passes on to the text-plan handler, which makes an empty plan.
  for (u64 length : {0ull, 1ull << 32}) { // only the low 32 bits count
    i64 plan = Call(window, ZVSysOp_WindowTextplanCreate, 0, length);
    ASSERT_GT(plan, 0) << length;
    EXPECT_EQ(Get((u32)plan)->object->type, SysObjectType_SysTextplan);
  }
  EXPECT_EQ(Call(window, ZVSysOp_WindowTextplanCreate, 0, 1), ZVSysErr_NO_MEM);
  EXPECT_EQ(Call(ZVSysHandle_SELF_THREAD, ZVSysOp_ThreadWindowCreate, 0), ZVSysErr_INVALID);
}

// A count or element size beyond the 32 bits a packed guest buffer holds stays too large for the
// handler's checks instead of wrapping to a small one.
TEST_F(SyscallTest, OversizedCountsAndSizesDoNotWrap) {
  u64 buf[2] = {};
  u64 at = (u64)(uintptr_t)buf;
  EXPECT_EQ(Call(ZVSysHandle_SELF_THREAD, ZVSysOp_ThreadReadRandom, at, (1ull << 32) + 1),
            ZVSysErr_TOO_LARGE);
  EXPECT_DEATH(Call(0, ZVSysOp_HandleList, at, 1ull << 32, sizeof(ZVSysHandleInfo)),
               "count too large");
  u32 read = 0;
  u32 write = (u32)Call(0, ZVSysOp_ChannelCreate, 4, 2, 2, (u64)(uintptr_t)&read, 0);
  EXPECT_DEATH(Call(write, ZVSysOp_ChannelWrite, at, (1ull << 32) + 4, 1),
               "Expect assertion failed: 4294967295 == 4");
}

TEST_F(SyscallTest, UserSignalsReachObserversAndRejectRuntimeBits) {
  u32 ch = NewObject(SysObjectType_SysGui);
  ASSERT_EQ(Call(ch, ZVSysOp_ObjectObserve, 0xFF000000), 0);
  EXPECT_EQ(Call(ch, ZVSysOp_UserSignals, 0, 0x00800000), ZVSysErr_INVALID);
  EXPECT_EQ(Call(ch, ZVSysOp_UserSignals, 0, 0x01000000), 0);
  auto events = PollSignals();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].signals, 0x01000000u);
  EXPECT_EQ(events[0].handleId, ch);
  EXPECT_EQ(events[0].objectType, SysObjectType_SysGui);
}

TEST_F(SyscallTest, UserSignalsOnAnUnobservableTypeStop) {
  u32 list = NewObject(SysObjectType_SysFileList);
  EXPECT_DEATH(Call(list, ZVSysOp_UserSignals, 0, 0x01000000),
               "Expect assertion failed: SysObjectIsObservable\\(object\\)");
}

TEST_F(SyscallTest, HandleWithBit31Resolves) {
  u32 clock = NewObject(SysObjectType_SysClock);
  Get(clock)->rights = ZVSysRight_READ;
  EXPECT_GT(Call(clock | 0x80000000u, ZVSysOp_ClockRead), 0);
}

TEST_F(SyscallTest, HostControllerIsNotSupportedAndMonotonicTimeAdvances) {
  EXPECT_EQ(Call(ZVSysHandle_SELF_THREAD, ZVSysOp_ThreadHostControllerConnect),
            ZVSysErr_NOT_SUPPORTED);
  i64 a = Call(0, ZVSysOp_MonotonicTime), b = Call(0, ZVSysOp_MonotonicTime);
  EXPECT_GE(a, 0);
  EXPECT_GE(b, a);
}

TEST_F(SyscallTest, FatalHandleMisuse) {
  u32 ch = NewObject(SysObjectType_SysGui);
  EXPECT_DEATH(Call(0x0000007F, ZVSysOp_HandleClose),
               "Runtime panic: Attempt to use invalid handle 127");
  EXPECT_DEATH(Call(0, ZVSysOp_HandleClose), "Attempt to use invalid handle 0");
  ASSERT_EQ(Call(ch, ZVSysOp_HandleClose), 0);
  EXPECT_DEATH(Call(ch, ZVSysOp_HandleClose), "Attempt to use invalid handle");
  u32 again = NewObject(SysObjectType_SysGui);
  EXPECT_EQ(again, (ch & kSysHandleIndexMask) | (1u << 28)); // same slot, next generation
  EXPECT_DEATH(Call(ch, ZVSysOp_HandleClose),
               "Attempt to use closed handle " + std::to_string((int)ch));
  u32 clock = NewObject(SysObjectType_SysClock);
  (void)clock;
  u32 window = NewObject(SysObjectType_SysWindow);
  EXPECT_DEATH(Call(window, ZVSysOp_ClockRead), "unsupported operation 0x19 on Window");
}

TEST(SyscallNoThread, NeedsACurrentThread) {
  EXPECT_DEATH(zv_syscall(0, ZVSysOp_MonotonicTime, 0, 0, 0, 0, 0, 0),
               "Expect assertion failed: SysThreadCurrent\\(\\) != NULL \\(in zv_syscall");
}

// Past the counter's wrap, ids held by live objects and the reserved ones (0, 1 and 2: no object,
// the main thread, the root file system) are passed over, and freed ones come again.
TEST(ObjectIds, PastTheWrapIdsStayUniqueAmongLiveObjects) {
  std::vector<SysObject*> live;
  auto make = [&] {
    SysObject* object = SysObjectAlloc1(SysObjectType_SysGui, sizeof(SysObject));
    live.push_back(object);
    return object->id;
  };
  auto drop = [&](u32 id) {
    for (SysObject*& object : live)
      if (object && object->id == id) SysObjectRelease(std::exchange(object, nullptr));
  };
  SysObjectIdCounterSetForTest(3); // made early in a long run
  EXPECT_EQ(make(), 3u);
  EXPECT_EQ(make(), 4u);
  EXPECT_EQ(make(), 5u);
  drop(4);
  SysObjectIdCounterSetForTest(U32_MAX - 1);
  EXPECT_EQ(make(), U32_MAX - 1);
  EXPECT_EQ(make(), U32_MAX);
  drop(U32_MAX);
  // Gone round: 0, 1 and 2 are reserved, 3 and 5 in use.
  EXPECT_EQ(make(), 4u);
  EXPECT_EQ(make(), 6u);
  // Round again, one id before the wrap, where U32_MAX - 1 is still in use.
  SysObjectIdCounterSetForTest(2 * (u64)U32_MAX);
  EXPECT_EQ(make(), U32_MAX);
  EXPECT_EQ(make(), 7u);
  for (SysObject* object : live)
    if (object) SysObjectRelease(object);
  SysObjectIdCounterSetForTest((u64)U32_MAX + 4);
  EXPECT_EQ(make(), 3u); // all given back
  SysObjectRelease(live.back());
}

} // namespace
