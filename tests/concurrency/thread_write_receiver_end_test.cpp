// Sends that race the receiver's end. One that moves the sender's own handle to the receiver: once
// that handle's transfer is committed the receiver can take the message, close what it got and
// end while the send is still finishing; the sender must not touch a freed thread. Sends that go
// on while the receiver ends: each lands before its last drain or is refused, so nothing they
// carry, not even a handle to the receiver itself, outlives the receiver.
#include "kernel_support.h"

#include "thread.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sched.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

using namespace zv;

namespace {

constexpr u32 kRounds = 20, kChannels = 8, kQueuedEvents = 20000;

// Takes the first message that arrives, closes every handle it carried and ends the thread.
void ReceiveOnceAndEnd(SysThread* th, std::atomic<u32>* errors) {
  for (;;) {
    u8 data[16];
    u32 length = sizeof data, ids[kChannels + 1] = {}, count = kChannels + 1;
    i64 r = zv_syscall(0, ZVSysOp_ThreadRead, (u64)(uintptr_t)data, (u64)(uintptr_t)&length,
                       (u64)(uintptr_t)ids, (u64)(uintptr_t)&count, 0, 0);
    if (r == ZVSysErr_AGAIN) {
      sched_yield();
      continue;
    }
    if (r != 0 || count != kChannels + 1) errors->fetch_add(1);
    for (u32 i = 0; i < count; i++)
      zv_syscall(ids[i], ZVSysOp_HandleClose, 0, 0, 0, 0, 0, 0);
    break;
  }
  TestThreadEnd(th);
}

TEST(ThreadWriteReceiverEnd, TheSendOutlivesAReceiverThatEndsAtOnce) {
  SysThread* sender = TestThreadStart();
  // Every close in the send's commit walks the sender's event queue: a long queue holds the send
  // open while the receiver runs to its end.
  ZVSysSignalEvent queued = {24, 1, 0, ZVSysHandle_SELF_THREAD, 1, 0, SysObjectType_SysThread, 0};
  for (u32 i = 0; i < kQueuedEvents; i++)
    SysThreadEventQueuePush(sender, (ZVSysEvent*)&queued);

  std::atomic<u32> errors{0};
  for (u32 round = 0; round < kRounds; round++) {
    std::atomic<SysThread*> started{nullptr};
    std::thread receiver([&] {
      SysThread* th = TestThreadStart();
      started.store(th);
      ReceiveOnceAndEnd(th, &errors);
    });
    while (!started.load())
      sched_yield();
    SysThread* to = started.load();

    // The handle the send goes through is listed first, so it leaves the sender's table first;
    // the sender then holds no handle of its own to the receiver.
    std::vector<u32> ids = {
        SysThreadHandleAdd(sender, kSysThreadDefaultRights, &to->object)->handleId};
    for (u32 i = 0; i < kChannels; i++)
      ids.push_back((u32)zv_syscall(0, ZVSysOp_ChannelCreate, 4, 2, 2, 0, 0, 0));
    const char data[] = "x";
    EXPECT_EQ(zv_syscall(ids[0], ZVSysOp_ThreadWrite, (u64)(uintptr_t)data, 1,
                         (u64)(uintptr_t)ids.data(), ids.size(), 0, 0),
              0);
    for (u32 id : ids)
      EXPECT_FALSE(SysThreadHandleIsValid(sender, id));
    receiver.join();
  }
  EXPECT_EQ(errors.load(), 0u);
  TestThreadEnd(sender);
}

u32 OpenDescriptors() {
  u32 n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d))
      n++;
    closedir(d);
  }
  return n;
}

TEST(ThreadWriteReceiverEnd, SendsRacingTheEndLeaveNeitherTheReceiverNorItsDescriptors) {
  constexpr u32 kEndRounds = 200;
  SysThread* sender = TestThreadStart();
  // A large message keeps the sender between its look at the receiver and its push for a while.
  std::vector<u8> data(256 * 1024, 7);
  std::mt19937 random(12345);
  u32 descriptorsBefore = OpenDescriptors();
  for (u32 round = 0; round < kEndRounds; round++) {
    u32 spins = random() % 200000;
    std::atomic<SysThread*> started{nullptr};
    std::atomic<bool> sending{false};
    std::thread receiver([&] {
      SysThread* th = TestThreadStart();
      SysObjectRetain(&th->object); // the test's own, let go once the round is checked
      started.store(th);
      // Ends a random while after the first message came, as later ones are under way.
      while (!sending.load())
        sched_yield();
      for (u32 i = 0; i < spins; i++)
        asm volatile("" ::: "memory");
      TestThreadEnd(th);
    });
    while (!started.load())
      sched_yield();
    SysThread* to = started.load();
    u32 through = SysThreadHandleAdd(sender, kSysThreadDefaultRights, &to->object)->handleId;
    // Each message carries a handle to the receiver itself.
    u32 carried = SysThreadHandleAdd(sender, kSysThreadDefaultRights, &to->object)->handleId;
    for (;;) {
      i64 r = zv_syscall(through, ZVSysOp_ThreadWrite, (u64)(uintptr_t)data.data(), data.size(),
                         (u64)(uintptr_t)&carried, 1, 0, 0);
      if (r == ZVSysErr_END) break;
      if (r == ZVSysErr_AGAIN) {
        sched_yield();
        continue;
      }
      ASSERT_EQ(r, 0);
      sending.store(true);
      carried = SysThreadHandleAdd(sender, kSysThreadDefaultRights, &to->object)->handleId;
    }
    zv_syscall(carried, ZVSysOp_HandleClose, 0, 0, 0, 0, 0, 0);
    zv_syscall(through, ZVSysOp_HandleClose, 0, 0, 0, 0, 0, 0);
    receiver.join();
    EXPECT_EQ(to->object.refCount.load(), 1) << "round " << round; // only the test's own
    SysObjectRelease(&to->object);
  }
  EXPECT_EQ(OpenDescriptors(), descriptorsBefore);
  TestThreadEnd(sender);
}

} // namespace
