// The main queue: blocks that run one after another on the UI thread, queued from any thread.
// Producers push onto a lock-free list and wake the UI loop through an eventfd.
#pragma once

#include "zv/base.h"

namespace zv {

typedef void (*MainQueueFn)(void* context);
typedef i64 (*MainQueueSyncFn)(void* context);

// Makes the calling OS thread the UI thread, which alone runs the main queue.
void ThreadMarkUIThread(void);
bool ThreadIsUIThread(void);

// Queues fn(context) and returns at once.
void MainQueueAsync(MainQueueFn fn, void* context);
// Runs fn(context) on the UI thread and returns its result; on the UI thread itself it runs at
// once.
i64 MainQueueSync(MainQueueSyncFn fn, void* context);
// Queues fn(context) to run no earlier than delayNs from now.
void MainQueueAfter(u64 delayNs, MainQueueFn fn, void* context);

// The UI loop's side. The descriptor becomes readable when blocks were queued.
int MainQueueWakeFd(void);
// Runs the queued blocks in order and the delayed ones that are due; returns the monotonic time
// at which the next delayed block is due, U64_MAX when there is none.
u64 MainQueueRun(void);

} // namespace zv
