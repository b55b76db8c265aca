// An owner thread for tests of objects used from other threads: a runtime thread on its own OS
// thread that sets itself up, waits to be let go, and then turns its run loop until told to stop,
// or ends at once when asked to exit early.
#pragma once

#include "io_support.h"
#include "objects/clock.h"

#include <atomic>
#include <functional>
#include <future>
#include <thread>

using namespace zv;

// Waits in the calling thread's event poll for at most timeoutNs; true when events came.
inline bool WaitForEvents(u64 timeoutNs) {
  alignas(8) u8 buf[1024];
  return zv_syscall(0, ZVSysOp_EventPoll, Addr(buf), sizeof buf, SysClockMonotonic() + timeoutNs, 0,
                    0, 0) > 0;
}

// Turns the calling thread's event poll until pred holds or ten seconds have passed.
template <typename Pred> bool PollUntil(Pred pred) {
  u64 deadline = SysClockMonotonic() + 10000000000ull;
  while (!pred()) {
    if (SysClockMonotonic() > deadline) return false;
    WaitForEvents(100000000);
  }
  return true;
}

struct PollingOwner {
  SysThread* th = nullptr;
  bool exitEarly = false;
  std::thread os;

  PollingOwner() = default;
  PollingOwner(const PollingOwner&) = delete;
  PollingOwner& operator=(const PollingOwner&) = delete;
  ~PollingOwner() { Stop(); }

  // Starts the thread, runs setup there, and returns once it has run.
  void Start(std::function<void()> setup) {
    os = std::thread([this, setup] {
      th = TestThreadStart();
      setup();
      made_.set_value();
      go_.get_future().wait();
      while (!exitEarly && !stop_.load())
        WaitForEvents(2000000);
      TestThreadEnd(th);
    });
    made_.get_future().wait();
  }
  // Lets the thread poll, or end when it exits early.
  void Go() {
    if (!went_) go_.set_value();
    went_ = true;
  }
  // Ends the thread and waits for it.
  void Stop() {
    Go();
    stop_ = true;
    if (os.joinable()) os.join();
  }

private:
  std::promise<void> made_, go_;
  bool went_ = false;
  std::atomic<bool> stop_{false};
};
