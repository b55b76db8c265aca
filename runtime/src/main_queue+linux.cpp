// The main queue on Linux: a lock-free stack that the UI thread takes whole and reverses, an
// eventfd that says it went from empty to not empty, and a sorted list of delayed blocks that only
// the UI thread touches.
#include "main_queue.h"

#include "monotonic_clock.h"
#include "rt_panic.h"
#include "zv/err.h"
#include "zv/panic.h"
#include "zv/mem.h"
#include "zv/mutex.h"

#include <errno.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>

namespace zv {

namespace {

struct Block {
  Block* next;
  u64 due;                // monotonic ns; 0 runs as soon as the UI thread sees it
  MainQueueFn fn;         // async and delayed blocks, allocated here
  MainQueueSyncFn syncFn; // sync blocks, which live on the waiting caller's stack
  void* context;
  i64 result;
  ZVSemaphore done;
};

thread_local bool gIsUIThread;
std::atomic<Block*> gPushed;
Block* gDelayed; // UI thread only, by due time, first queued first among equals

void Wake() {
  u64 one = 1;
  ssize_t n = write(MainQueueWakeFd(), &one, sizeof one);
  (void)n; // a full counter already means a pending wake-up
}

void Push(Block* block) {
  Block* head = gPushed.load(std::memory_order_relaxed);
  do {
    block->next = head;
  } while (!gPushed.compare_exchange_weak(head, block, std::memory_order_release,
                                          std::memory_order_relaxed));
  // Only the push onto an empty list wakes: the UI thread takes everything after a wake-up.
  if (!head) Wake();
}

Block* NewBlock(MainQueueFn fn, void* context, u64 due) {
  Block* block = (Block*)ZVMemAllocz(&gZVMemGPA, sizeof(Block));
  ZVExpectNotNull(block);
  block->fn = fn;
  block->context = context;
  block->due = due;
  return block;
}

void Run(Block* block) {
  if (block->syncFn) {
    block->result = block->syncFn(block->context);
    // The caller's frame may be gone as soon as it is woken.
    ZVSemaphoreSignal(&block->done, 1);
    return;
  }
  block->fn(block->context);
  ZVMemFree(&gZVMemGPA, block);
}

void InsertDelayed(Block* block) {
  Block** at = &gDelayed;
  while (*at && (*at)->due <= block->due)
    at = &(*at)->next;
  block->next = *at;
  *at = block;
}

} // namespace

void ThreadMarkUIThread(void) {
  gIsUIThread = true;
}

bool ThreadIsUIThread(void) {
  return gIsUIThread;
}

int MainQueueWakeFd(void) {
  static int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) RT_PANIC("main queue: eventfd: %s", ZVSysErrStr(ZVSysErrOfErrno(errno)));
  return fd;
}

void MainQueueAsync(MainQueueFn fn, void* context) {
  Push(NewBlock(fn, context, 0));
}

void MainQueueAfter(u64 delayNs, MainQueueFn fn, void* context) {
  u64 due;
  if (ZVCheckOverflowAdd(SysClockMonotonic(), delayNs, &due)) due = U64_MAX;
  Push(NewBlock(fn, context, due));
}

i64 MainQueueSync(MainQueueSyncFn fn, void* context) {
  if (ThreadIsUIThread()) return fn(context);
  Block block = {};
  block.syncFn = fn;
  block.context = context;
  Push(&block);
  ZVSemaphoreWait(&block.done);
  return block.result;
}

u64 MainQueueRun(void) {
  ZVExpectMsg(ThreadIsUIThread(), "main queue run off the UI thread");
  // Drained before the list is taken, so a push that follows the take still leaves a wake-up.
  u64 count;
  while (read(MainQueueWakeFd(), &count, sizeof count) == sizeof count) {
  }
  Block* taken = gPushed.exchange(nullptr, std::memory_order_acquire);
  Block* inOrder = nullptr;
  while (taken) {
    Block* next = taken->next;
    taken->next = inOrder;
    inOrder = taken;
    taken = next;
  }
  // Delayed blocks take their place by due time even when they are due already: blocks taken
  // together late still run in due order.
  while (inOrder) {
    Block* block = inOrder;
    inOrder = block->next;
    if (block->due != 0)
      InsertDelayed(block);
    else
      Run(block);
  }
  u64 now = SysClockMonotonic();
  while (gDelayed && gDelayed->due <= now) {
    Block* block = gDelayed;
    gDelayed = block->next;
    Run(block);
  }
  return gDelayed ? gDelayed->due : U64_MAX;
}

} // namespace zv
