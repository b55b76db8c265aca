// The worker pool: a FIFO of jobs under a mutex, a semaphore counting them, and a fixed number
// of threads started together by the first submission.
#include "worker_pool.h"

#include "rt_panic.h"
#include "zv/err.h"
#include "zv/panic.h"
#include "zv/mem.h"
#include "zv/mutex.h"

#include <pthread.h>

namespace zv {

namespace {

struct Job {
  Job* next;
  WorkerFn fn;
  void* context;
};

struct WorkerPool {
  ZVMutex lock; // guards the job list and the start
  Job* first;
  Job* last;
  ZVSemaphore jobs;
  bool started;
};
WorkerPool gPool;

Job* TakeJob() {
  ZVSemaphoreWait(&gPool.jobs);
  ZVMutexGuard lock(&gPool.lock);
  Job* job = gPool.first;
  gPool.first = job->next;
  if (!gPool.first) gPool.last = nullptr;
  return job;
}

void* WorkerMain(void*) {
  for (;;) {
    Job* job = TakeJob();
    job->fn(job->context);
    ZVMemFree(&gZVMemGPA, job);
  }
}

// Called with the lock held. The threads live as long as the process.
void StartThreads() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  for (u32 i = 0; i < kWorkerPoolThreads; i++) {
    pthread_t thread;
    int r = pthread_create(&thread, &attr, WorkerMain, nullptr);
    if (r != 0) RT_PANIC("worker pool: pthread_create: %s", ZVSysErrStr(ZVSysErrOfErrno(r)));
  }
  pthread_attr_destroy(&attr);
  gPool.started = true;
}

} // namespace

void WorkerPoolSubmit(WorkerFn fn, void* context) {
  Job* job = (Job*)ZVMemAlloc(&gZVMemGPA, sizeof(Job), 0);
  ZVExpectNotNull(job);
  *job = Job{nullptr, fn, context};
  {
    ZVMutexGuard lock(&gPool.lock);
    if (!gPool.started) StartThreads();
    if (gPool.last)
      gPool.last->next = job;
    else
      gPool.first = job;
    gPool.last = job;
  }
  ZVSemaphoreSignal(&gPool.jobs, 1);
}

} // namespace zv
