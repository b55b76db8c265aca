// Several senders and one receiver through ThreadWrite and ThreadRead: every message arrives once,
// in each sender's order, with the handles it carries; a sender waiting for room is never stranded.
#include "kernel_support.h"

#include "thread.h"

#include <gtest/gtest.h>

#include <sched.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

using namespace zv;

namespace {

using Clock = std::chrono::steady_clock;

struct Payload {
  u32 sender, seq;
};

TEST(InboxStress, FourSendersOneReceiver) {
  constexpr u32 kSenders = 4, kEach = 5000, kCarryEvery = 50;
  SysThread* receiver = TestThreadStart();
  // A counted handle of its own, so that the senders' last close does not tell it to exit.
  ASSERT_GT(zv_syscall(ZVSysHandle_SELF_THREAD, ZVSysOp_HandleDuplicate, (u64)-1, 0, 0, 0, 0, 0),
            0);
  std::atomic<u32> errors{0};
  std::atomic<bool> stop{false};
  auto deadline = Clock::now() + std::chrono::seconds(20);
  std::vector<std::thread> senders;
  for (u32 s = 0; s < kSenders; s++)
    senders.emplace_back([&, s] {
      SysThread* th = TestThreadStart();
      u32 to = SysThreadHandleAdd(th, kSysThreadDefaultRights, &receiver->object)->handleId;
      for (u32 seq = 0; seq < kEach && !stop.load();) {
        Payload p = {s, seq};
        u32 carried = 0, count = 0;
        if (seq % kCarryEvery == 0) {
          carried =
              (u32)zv_syscall(0, ZVSysOp_ChannelCreate, 4, 2, 2, 0, 0, 0); // a channel, one handle
          count = 1;
        }
        i64 r = zv_syscall(to, ZVSysOp_ThreadWrite, (u64)(uintptr_t)&p, sizeof p,
                           (u64)(uintptr_t)&carried, count, 0, 0);
        if (r == 0) {
          seq++;
          continue;
        }
        if (count)
          zv_syscall(carried, ZVSysOp_HandleClose, 0, 0, 0, 0, 0, 0); // still ours after a refusal
        if (r != ZVSysErr_AGAIN) {
          errors.fetch_add(1);
          break;
        }
        // Full: wait for the receiver to report room again.
        while (!(receiver->object.state.load() & SysThreadSignal_INBOX_ROOM) && !stop.load())
          sched_yield();
      }
      TestThreadEnd(th);
    });

  std::vector<u32> next(kSenders, 0);
  u32 received = 0, handles = 0;
  while (received < kSenders * kEach && Clock::now() < deadline) {
    Payload p = {};
    u32 length = sizeof p, ids[1] = {}, count = 1;
    i64 r = zv_syscall(0, ZVSysOp_ThreadRead, (u64)(uintptr_t)&p, (u64)(uintptr_t)&length,
                       (u64)(uintptr_t)ids, (u64)(uintptr_t)&count, 0, 0);
    if (r == ZVSysErr_AGAIN) {
      sched_yield();
      continue;
    }
    if (r != 0 || length != sizeof p || p.sender >= kSenders || p.seq != next[p.sender]) {
      errors.fetch_add(1);
      break;
    }
    next[p.sender]++;
    received++;
    if (count != (p.seq % kCarryEvery == 0 ? 1u : 0u)) errors.fetch_add(1);
    if (count == 1) {
      handles++;
      if (SysThreadHandleGet(receiver, ids[0])->object->type != SysObjectType_SysChannel)
        errors.fetch_add(1);
      zv_syscall(ids[0], ZVSysOp_HandleClose, 0, 0, 0, 0, 0, 0);
    }
  }
  stop = true;
  for (auto& t : senders)
    t.join();
  EXPECT_EQ(errors.load(), 0u);
  EXPECT_EQ(received, kSenders * kEach);
  EXPECT_EQ(handles, kSenders * kEach / kCarryEvery);
  TestThreadEnd(receiver);
}

} // namespace
