// A second runtime thread on its own OS thread, for tests that need two handle tables: Run
// executes a function there and waits for it.
#pragma once

#include "kernel_support.h"

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

using namespace zv;

class PeerThread {
public:
  PeerThread() : os_([this] { Loop(); }) {
    Run([] {});
  }
  ~PeerThread() {
    if (!ended_) End();
    {
      std::lock_guard lock(m_);
      quit_ = true;
    }
    cv_.notify_all();
    os_.join();
  }
  PeerThread(const PeerThread&) = delete;
  PeerThread& operator=(const PeerThread&) = delete;

  SysThread* th = nullptr;

  void Run(std::function<void()> job) {
    std::unique_lock lock(m_);
    job_ = std::move(job);
    done_ = false;
    cv_.notify_all();
    cv_.wait(lock, [this] { return done_; });
  }
  // Tears the thread down and drops the creation's reference; handles held elsewhere keep the
  // record alive.
  void End() {
    Run([this] { TestThreadEnd(th); });
    ended_ = true;
  }

private:
  void Loop() {
    th = TestThreadStart();
    std::unique_lock lock(m_);
    for (;;) {
      cv_.wait(lock, [this] { return job_ || quit_; });
      if (!job_) return;
      std::function<void()> job = std::move(job_);
      job_ = nullptr;
      lock.unlock();
      job();
      lock.lock();
      done_ = true;
      cv_.notify_all();
    }
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::function<void()> job_;
  bool done_ = false, quit_ = false, ended_ = false;
  std::thread os_;
};
