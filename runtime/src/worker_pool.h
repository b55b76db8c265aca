// The runtime's worker pool for background work that may block (name resolution, the terminal
// prompt, starting audio): a few OS threads, started on first use, that take jobs in order.
#pragma once

#include "zv/base.h"

namespace zv {

typedef void (*WorkerFn)(void* context);

constexpr u32 kWorkerPoolThreads = 4;

// Queues fn(context) to run on one of the pool's threads.
void WorkerPoolSubmit(WorkerFn fn, void* context);

} // namespace zv
