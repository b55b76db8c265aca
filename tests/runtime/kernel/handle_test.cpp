// Handle tables: ids and generations, duplicate, list, close, transfers.
#include "kernel_support.h"

using namespace zv;

namespace {

using HandleTest = KernelTest;

TEST_F(HandleTest, DuplicateRights) {
  struct Case {
    u32 held;
    i32 requested;
    i64 result; // > 0: the duplicate's rights; < 0: the error
  } cases[] = {
      {0x633, -1, 0x633},
      {0x632, -1, 0x633},
      {0x633, 0x10, 0x11},
      {0x633, 0, 0x001},
      {0x633, 0x1000, ZVSysErr_INVALID},
      {0x631, -1, ZVSysErr_ACCESS_DENIED}, // no DUPLICATE
  };
  for (const Case& c : cases) {
    u32 h = NewObject(SysObjectType_SysGui);
    Get(h)->rights = c.held;
    // The source tag of 7 is not copied. The duplicate takes the argument 0x12345 cut to 0x2345,
    // its low 16 bits.
    Get(h)->tag = 7;
    i64 d = Call(h, ZVSysOp_HandleDuplicate, (u64)(i64)c.requested, 0x12345);
    if (c.result < 0) {
      EXPECT_EQ(d, c.result) << std::hex << c.held << " " << c.requested;
      continue;
    }
    ASSERT_GT(d, 0);
    EXPECT_EQ(Get((u32)d)->rights, (u32)c.result);
    EXPECT_EQ(Get((u32)d)->tag, 0x2345);
    EXPECT_EQ(Get((u32)d)->object, Get(h)->object);
    // Each case makes a new object, so the original plus its duplicate count exactly 2.
    EXPECT_EQ(Get(h)->object->handleCount.load(), 2);
  }
}

// The thread's own handle cannot be closed. A duplicate of it is a normal, counted handle that can
// be moved to the system and back.
TEST_F(HandleTest, OwnHandleCannotBeClosedButItsDuplicateCanMove) {
  EXPECT_EQ(Call(ZVSysHandle_SELF_THREAD, ZVSysOp_HandleClose), ZVSysErr_ACCESS_DENIED);
  i64 d = Call(ZVSysHandle_SELF_THREAD, ZVSysOp_HandleDuplicate, (u64)-1, 0);
  ASSERT_GT(d, 0);
  EXPECT_EQ(Get((u32)d)->rights, kSysThreadDefaultRights);
  // Only the duplicate counts, so the handle count stays 1 even though two ids now reach the
  // thread.
  EXPECT_EQ(th->object.handleCount.load(), 1); // the thread's own handle is not counted
  SysHandle system = {};
  ASSERT_EQ(SysHandleTransferToSystemBegin(Get((u32)d), th, &system), 0);
  // Begin followed by commit removes the handle from the thread's table. The system copy then
  // holds the object.
  SysHandleTransferToSystemCommit(Get((u32)d), th);
  EXPECT_FALSE(SysThreadHandleIsValid(th, (u32)d));
  i32 back = SysHandleTransferFromSystem(&system, th);
  ASSERT_GT(back, 0);
  EXPECT_EQ(Get((u32)back)->object, &th->object);
  // Taking the handle back returns a new id to the same thread object. It leaves the system copy
  // pointing at kSysObjectClosed.
  EXPECT_EQ(system.object, &kSysObjectClosed);
}

// Id 1 is the thread's own handle, so the first two objects get 2 and 3. Reusing slot 3 adds
// 0x10000000 to the id, and the stale id 3 then stops the process.
TEST_F(HandleTest, SlotReuseBumpsTheGeneration) {
  u32 a = NewObject(SysObjectType_SysGui), b = NewObject(SysObjectType_SysGui);
  ASSERT_EQ(a, 2u);
  ASSERT_EQ(b, 3u);
  Get(b)->tag = 9;
  ASSERT_EQ(Call(b, ZVSysOp_HandleClose), 0);
  u32 c = NewObject(SysObjectType_SysGui);
  EXPECT_EQ(c, 0x10000003u);
  // The reused slot does not inherit the tag of 9.
  EXPECT_EQ(Get(c)->tag, 0);
  EXPECT_DEATH(Call(b, ZVSysOp_HandleClose), "Attempt to use closed handle 3");
  // Eight removals bring the generation round again.
  u32 id = c;
  for (int i = 0; i < 7; i++) {
    ASSERT_EQ(Call(id, ZVSysOp_HandleClose), 0);
    id = NewObject(SysObjectType_SysGui);
  }
  // Generation 1, plus seven more close-and-reuse rounds, reaches 8. That wraps back to 0, so the
  // plain id 3 comes round again.
  EXPECT_EQ(id, 3u);
}

// Undoing an add also undoes its generation bump. The slot was handed out as 0x10000002, and the
// next add gets plain 2 again.
TEST_F(HandleTest, UndoAddResetsTheGenerationAndClosesTheObject) {
  u32 a = NewObject(SysObjectType_SysGui);
  ASSERT_EQ(Call(a, ZVSysOp_HandleClose), 0);
  SysHandle* h = SysThreadHandleAddObject1(th, SysObjectType_SysGui, sizeof(SysObject), 0);
  EXPECT_EQ(h->handleId, 0x10000002u);
  SysThreadHandleUndoAdd(th, h);
  u32 again = NewObject(SysObjectType_SysGui);
  EXPECT_EQ(again, 2u);
  SysHandle stale = {};
  stale.handleId = 0x20000002;
  stale.object = Get(again)->object;
  // The slot now holds generation 0. An undo naming generation 2 of slot 2 is refused with the
  // message shown.
  EXPECT_DEATH(SysThreadHandleUndoAdd(th, &stale),
               "attempt to undo addding a handleTable entry \\(handle=#20000002\\[2.2\\]\\) which "
               "was not added");
}

// The table holds the thread (1), gui (2), file (3), a closed slot (4) and file2 (5). The list
// call takes records, count, record size, a filter kind and a filter value. It always returns the
// number of matching entries, even when fewer records fit.
TEST_F(HandleTest, ListAllAndFiltered) {
  u32 gui = NewObject(SysObjectType_SysGui);
  u32 file = NewObject(SysObjectType_SysFile);
  u32 gone = NewObject(SysObjectType_SysGui);
  u32 file2 = NewObject(SysObjectType_SysFile);
  Get(file)->tag = 0x8000;
  Get(gone)->tag = 0x55;
  ASSERT_EQ(Call(gone, ZVSysOp_HandleClose), 0);

  ZVSysHandleInfo info[8] = {};
  EXPECT_EQ(Call(0, ZVSysOp_HandleList, (u64)(uintptr_t)info, 2, 16, 0, 0),
            5); // total, two written
  EXPECT_EQ(info[0].handleId, 1u);
  EXPECT_EQ(info[0].objectType, SysObjectType_SysThread);
  EXPECT_EQ(info[1].handleId, gui);
  // Only two records were asked for, so the third stays zeroed.
  EXPECT_EQ(info[2].handleId, 0u);

  ASSERT_EQ(Call(0, ZVSysOp_HandleList, (u64)(uintptr_t)info, 8, 16, 0, 0), 5);
  EXPECT_EQ(info[3].objectType, 0); // closed slot: last id, rights and tag, no object
  EXPECT_EQ(info[3].objectId, 0u);
  EXPECT_EQ(info[3].tag, 0x55);
  // After closing, the slot shows the id it would reuse, with the generation already bumped.
  EXPECT_EQ(info[3].handleId, 0x10000004u);

  // Filter kind 3 matches the object type: two files match, though only one record fits. Kind 1
  // matches the tag and kind 2 the object id. Kind 4 is invalid.
  EXPECT_EQ(Call(0, ZVSysOp_HandleList, (u64)(uintptr_t)info, 1, 16, 3, SysObjectType_SysFile), 2);
  EXPECT_EQ(info[0].handleId, file);
  EXPECT_EQ(Call(0, ZVSysOp_HandleList, (u64)(uintptr_t)info, 8, 16, 1, 0x8000), 1);
  EXPECT_EQ(Call(0, ZVSysOp_HandleList, (u64)(uintptr_t)info, 8, 16, 2, Get(file2)->object->id), 1);
  EXPECT_EQ(info[0].handleId, file2);
  EXPECT_EQ(Call(0, ZVSysOp_HandleList, (u64)(uintptr_t)info, 8, 16, 4, 0), ZVSysErr_INVALID);

  // A record size below 16 writes a prefix of each record.
  u32 ids[4] = {};
  EXPECT_EQ(Call(0, ZVSysOp_HandleList, (u64)(uintptr_t)ids, 4, 4, 0, 0), 5);
  // With a record size of 4 only handleId, the first field, is written for each entry.
  EXPECT_EQ(ids[1], gui);
  // A record size of 0 only counts, and its records may be null.
  EXPECT_EQ(Call(0, ZVSysOp_HandleList, 0, 8, 0, 0, 0), 5);
  EXPECT_EQ(Call(0, ZVSysOp_HandleList, 0, 8, 0, 1, 0x8000), 1);
  // A count of 1ull << 31 stops the process rather than returning an error.
  EXPECT_DEATH(Call(0, ZVSysOp_HandleList, (u64)(uintptr_t)info, 1ull << 31, 16, 0, 0),
               "count too large");
}

// Transfer needs ZVSysRight_TRANSFER. While a transfer is pending, the system's copy adds one to
// the handle count.
TEST_F(HandleTest, TransferNeedsTheRightAndKeepsTheObject) {
  u32 h = NewObject(SysObjectType_SysGui);
  SysObject* object = Get(h)->object;
  SysHandle system = {};
  Get(h)->rights &= ~(u32)ZVSysRight_TRANSFER;
  EXPECT_EQ(SysHandleTransferToSystemBegin(Get(h), th, &system), ZVSysErr_INVALID);
  Get(h)->rights |= ZVSysRight_TRANSFER;
  ASSERT_EQ(SysHandleTransferToSystemBegin(Get(h), th, &system), 0);
  EXPECT_EQ(object->handleCount.load(), 2);
  SysHandleTransferToSystemAbort(&system); // the send failed: the sender keeps its handle
  EXPECT_EQ(object->handleCount.load(), 1);
  EXPECT_EQ(Get(h)->object, object);
  EXPECT_EQ(SysHandleTransferToSystemBegin(Get(ZVSysHandle_SELF_THREAD), th, &system),
            ZVSysErr_INVALID); // the thread's own handle never carries TRANSFER
  // Adding TRANSFER to the thread's own handle by force passes the rights check. It then meets an
  // assertion that the source is not that handle.
  EXPECT_DEATH(
      {
        Get(ZVSysHandle_SELF_THREAD)->rights |= ZVSysRight_TRANSFER;
        SysHandleTransferToSystemBegin(Get(ZVSysHandle_SELF_THREAD), th, &system);
      },
      "srcHandle->handleId != ZVSysHandle_SELF_THREAD");
}

TEST_F(HandleTest, RemovingALiveEntryStops) {
  u32 h = NewObject(SysObjectType_SysGui);
  // A handle must be closed before its table entry is removed. Removing a live one stops the
  // process.
  EXPECT_DEATH(SysThreadHandleRemove(th, h), "handle not closed \\(object=Gui@");
}

} // namespace
