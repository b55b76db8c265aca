// The runtime's background queues for work that may block: the shared worker pool (name
// resolution, starting audio) and queues of their own for work that may wait on the user for
// long (the terminal prompt), so that it never holds the pool's threads. Each queue takes its jobs
// in order on a few OS threads that its first job starts; with one thread it runs them one at a
// time.
#pragma once

#include "zv/base.h"
#include "zv/mutex.h"

namespace zv {

typedef void (*WorkerFn)(void* context);

struct WorkerJob;

// Ready when zero-filled but for its thread count; it lives as long as the process.
struct WorkerQueue {
  u32 threads;
  ZVMutex lock; // guards the job list and the start
  WorkerJob* first;
  WorkerJob* last;
  ZVSemaphore jobs;
  bool started;
};

constexpr u32 kWorkerPoolThreads = 4;

// Queues fn(context) to run on one of the queue's threads.
void WorkerQueueSubmit(WorkerQueue* queue, WorkerFn fn, void* context);
// Queues fn(context) on the shared pool.
void WorkerPoolSubmit(WorkerFn fn, void* context);

} // namespace zv
