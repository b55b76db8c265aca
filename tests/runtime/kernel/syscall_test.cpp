// The dispatcher's operation table, checks and fatal stops.
#include "kernel_support.h"

#include "objects/clock.h"
#include "syscall_table.h"

#include <set>

namespace {

// Numbers that name no operation, and the reserved ones, written out independently of the table.
std::set<u32> UnsupportedOps() {
  std::set<u32> ops;
  for (u32 op = 0; op <= 24; op++) ops.insert(op);
  for (u32 op : {26, 27, 29, 34, 35, 37, 39, 61, 62, 69, 86, 89, 129, 140, 147}) ops.insert(op);
  for (auto [lo, hi] : std::vector<std::pair<u32, u32>>{
           {43, 45}, {48, 54}, {72, 74}, {95, 97}, {99, 101}, {111, 116}, {123, 125}, {153, 200}})
    for (u32 op = lo; op <= hi; op++) ops.insert(op);
  return ops;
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
    u32 object = isThread                            ? (u32)ZVSysHandle_SELF_THREAD
                 : e.type == SysObjectType_SysChannel ? (u32)Call(0, 65, 4, 2, 2, 0, 0)
                                                      : NewObject(e.type);
    Get(object)->rights |= ZVSysRight_DUPLICATE;
    // A duplicate with only TRANSFER, which no operation needs.
    i32 bare = SysHandleDuplicate(th, Get(object), 0, 0);
    ASSERT_GT(bare, 0);
    EXPECT_EQ(Call((u32)bare, op), ZVSysErr_ACCESS_DENIED) << "op " << op;
    Call((u32)bare, 70);
    if (!isThread) Call(object, 70);
  }
}

TEST_F(SyscallTest, DispatcherArgumentChecks) {
  u32 window = NewObject(SysObjectType_SysWindow);
  EXPECT_EQ(Call(window, 36, 0, 0), ZVSysErr_NOT_SUPPORTED); // passes on to the text-plan handler
  EXPECT_EQ(Call(window, 36, 0, 1), ZVSysErr_NO_MEM);
  EXPECT_EQ(Call(window, 36, 0, 1ull << 32), ZVSysErr_NOT_SUPPORTED); // only the low 32 bits count
  EXPECT_EQ(Call(ZVSysHandle_SELF_THREAD, 41, 0), ZVSysErr_INVALID);
}

TEST_F(SyscallTest, UserSignalsReachObserversAndRejectRuntimeBits) {
  u32 ch = NewObject(SysObjectType_SysGui);
  ASSERT_EQ(Call(ch, 57, 0xFF000000), 0);
  EXPECT_EQ(Call(ch, 55, 0, 0x00800000), ZVSysErr_INVALID);
  EXPECT_EQ(Call(ch, 55, 0, 0x01000000), 0);
  auto events = PollSignals();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].signals, 0x01000000u);
  EXPECT_EQ(events[0].handleId, ch);
  EXPECT_EQ(events[0].objectType, SysObjectType_SysGui);
}

TEST_F(SyscallTest, UserSignalsOnAnUnobservableTypeStop) {
  u32 list = NewObject(SysObjectType_SysFileList);
  EXPECT_DEATH(Call(list, 55, 0, 0x01000000), "Expect assertion failed: SysObjectIsObservable\\(object\\)");
}

TEST_F(SyscallTest, HandleWithBit31Resolves) {
  u32 clock = NewObject(SysObjectType_SysClock);
  Get(clock)->rights = ZVSysRight_READ;
  EXPECT_GT(Call(clock | 0x80000000u, 25), 0);
}

TEST_F(SyscallTest, HostControllerIsNotSupportedAndMonotonicTimeAdvances) {
  EXPECT_EQ(Call(ZVSysHandle_SELF_THREAD, 79), ZVSysErr_NOT_SUPPORTED);
  i64 a = Call(0, 56), b = Call(0, 56);
  EXPECT_GE(a, 0);
  EXPECT_GE(b, a);
}

TEST_F(SyscallTest, FatalHandleMisuse) {
  u32 ch = NewObject(SysObjectType_SysGui);
  EXPECT_DEATH(Call(0x0000007F, 70), "Runtime panic: Attempt to use invalid handle 127");
  EXPECT_DEATH(Call(0, 70), "Attempt to use invalid handle 0");
  ASSERT_EQ(Call(ch, 70), 0);
  EXPECT_DEATH(Call(ch, 70), "Attempt to use invalid handle");
  u32 again = NewObject(SysObjectType_SysGui);
  EXPECT_EQ(again, (ch & kSysHandleIndexMask) | (1u << 28)); // same slot, next generation
  EXPECT_DEATH(Call(ch, 70), "Attempt to use closed handle " + std::to_string((int)ch));
  u32 clock = NewObject(SysObjectType_SysClock);
  (void)clock;
  u32 window = NewObject(SysObjectType_SysWindow);
  EXPECT_DEATH(Call(window, 25), "unsupported operation 0x19 on Window");
}

TEST(SyscallNoThread, NeedsACurrentThread) {
  EXPECT_DEATH(zv_syscall(0, 56, 0, 0, 0, 0, 0, 0),
               "Expect assertion failed: SysThreadCurrent\\(\\) != NULL \\(in zv_syscall");
}

TEST(SyscallNoThread, TooManyObjects) {
  EXPECT_DEATH(
      {
        SysObjectIdCounterSetForTest(0xFFFFFFFF);
        SysObject* last = SysObjectAlloc1(SysObjectType_SysGui, sizeof(SysObject));
        (void)last;
        SysObjectAlloc1(SysObjectType_SysGui, sizeof(SysObject));
      },
      "Runtime panic: too many objects");
}

} // namespace
