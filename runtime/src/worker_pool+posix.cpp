// The worker queues: a FIFO of jobs under a mutex, a semaphore counting them, and a fixed number
// of threads started together by the first submission.
#include "worker_pool.h"

#include "rt_panic.h"
#include "zv/err.h"
#include "zv/panic.h"
#include "zv/mem.h"

#include <pthread.h>

namespace zv {

struct WorkerJob {
  WorkerJob* next;
  WorkerFn fn;
  void* context;
};

namespace {

WorkerQueue gPool = {.threads = kWorkerPoolThreads};

WorkerJob* TakeJob(WorkerQueue* queue) {
  ZVSemaphoreWait(&queue->jobs);
  ZVMutexGuard lock(&queue->lock);
  WorkerJob* job = queue->first;
  queue->first = job->next;
  if (!queue->first) queue->last = nullptr;
  return job;
}

void* WorkerMain(void* queue) {
  for (;;) {
    WorkerJob* job = TakeJob((WorkerQueue*)queue);
    job->fn(job->context);
    ZVMemFree(&gZVMemGPA, job);
  }
}

// Called with the queue's lock held. The threads live as long as the process.
void StartThreads(WorkerQueue* queue) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  for (u32 i = 0; i < queue->threads; i++) {
    pthread_t thread;
    int r = pthread_create(&thread, &attr, WorkerMain, queue);
    if (r != 0) RT_PANIC("worker pool: pthread_create: %s", ZVSysErrStr(ZVSysErrOfErrno(r)));
  }
  pthread_attr_destroy(&attr);
  queue->started = true;
}

} // namespace

void WorkerQueueSubmit(WorkerQueue* queue, WorkerFn fn, void* context) {
  WorkerJob* job = (WorkerJob*)ZVMemAlloc(&gZVMemGPA, sizeof(WorkerJob), 0);
  ZVExpectNotNull(job);
  *job = WorkerJob{nullptr, fn, context};
  {
    ZVMutexGuard lock(&queue->lock);
    if (!queue->started) StartThreads(queue);
    if (queue->last)
      queue->last->next = job;
    else
      queue->first = job;
    queue->last = job;
  }
  ZVSemaphoreSignal(&queue->jobs, 1);
}

void WorkerPoolSubmit(WorkerFn fn, void* context) {
  WorkerQueueSubmit(&gPool, fn, context);
}

} // namespace zv
