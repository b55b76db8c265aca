// The Linux run loop: epoll over an eventfd and the watched descriptors, plus a task FIFO.
#include "runloop.h"

#include "rt_panic.h"
#include "thread.h"
#include "zv/err.h"
#include "zv/mem.h"
#include "zv/mutex.h"

#include <errno.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

namespace zv {

struct SysPostedTask {
  SysPostedTask* next;
  SysTaskFn fn;
  SysThread* th;
  u64 a, b, c, d;
};

struct SysRunLoop {
  std::atomic<i32> refs;
  int epfd;
  int wakefd;
  // Where the loop's thread is, as wakers see it (WakeState): only a thread in its wait needs the
  // eventfd written; one that is awake finds the word set before it waits.
  std::atomic<u32> wakeState;
  std::atomic<bool> stopped;
  ZVMutex tasksLock;
  SysPostedTask* first;
  SysPostedTask* last;
};

namespace {

enum WakeState : u32 {
  WakeState_AWAKE,   // turning the loop; looks at this word before it waits
  WakeState_WAITING, // in its wait, or about to be: only the eventfd reaches it
  WakeState_WOKEN,   // woken, and not yet back in the loop to see to it
};

// A wake-up due within a few hundred nanoseconds (the next task of a poster that waits for each
// one to run) costs less caught by a look than by a sleep and a wake: the thread looks this many
// times before it waits.
constexpr int kLooksBeforeWait = 30;

// Distinguishes the wake-up descriptor from watchers in epoll's user data.
char gWakeMarker;

u32 EpollBits(u32 events) {
  return ((events & SysIOEvent_READ) ? (u32)EPOLLIN : 0u) |
         ((events & SysIOEvent_WRITE) ? (u32)EPOLLOUT : 0u);
}

// Arms the watcher for its enabled events; a watcher with none is kept out of epoll. INVALID when
// epoll refuses the descriptor (closed, or replaced by one it cannot watch): the watcher then
// counts as out of epoll with nothing enabled, and a later update tries again. Since a refused
// change may leave the old registration in place, an add that finds one modifies it instead.
i32 Arm(SysThreadIOWatcher* w) {
  if (w->enabled == 0) {
    if (w->registered) epoll_ctl(w->runloop->epfd, EPOLL_CTL_DEL, w->fd, nullptr);
    w->registered = 0;
    return 0;
  }
  epoll_event ev = {};
  ev.events = EpollBits(w->enabled) | EPOLLONESHOT;
  ev.data.ptr = w;
  int op = w->registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
  int r = epoll_ctl(w->runloop->epfd, op, w->fd, &ev);
  if (r != 0 && errno == (op == EPOLL_CTL_MOD ? ENOENT : EEXIST)) {
    op = op == EPOLL_CTL_MOD ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
    r = epoll_ctl(w->runloop->epfd, op, w->fd, &ev);
  }
  w->registered = r == 0;
  if (r == 0) return 0;
  w->enabled = 0;
  return ZVSysErr_INVALID;
}

SysPostedTask* TakeTasks(SysRunLoop* loop) {
  ZVMutexGuard lock(&loop->tasksLock);
  SysPostedTask* tasks = loop->first;
  loop->first = loop->last = nullptr;
  return tasks;
}

void RunTasks(SysPostedTask* task) {
  while (task) {
    SysPostedTask* next = task->next;
    task->fn(task->th, task->a, task->b, task->c, task->d);
    // Every posted task holds a reference to its thread until it has run.
    SysObjectRelease(&task->th->object);
    ZVMemFree(&gZVMemGPA, task);
    task = next;
  }
}

void FireWatcher(SysThreadIOWatcher* w, u32 epollEvents) {
  u32 fired = 0;
  if (epollEvents & (EPOLLIN | EPOLLHUP | EPOLLERR | EPOLLRDHUP)) fired |= SysIOEvent_READ;
  if (epollEvents & (EPOLLOUT | EPOLLHUP | EPOLLERR)) fired |= SysIOEvent_WRITE;
  // A one-shot registration is disarmed as a whole once anything fires.
  fired &= w->enabled;
  w->enabled = 0;
  if ((fired & w->wanted) && w->callback) w->callback(w, fired & w->wanted);
  if (w->active) {
    w->enabled = w->wanted & 3;
    Arm(w);
  }
}

} // namespace

SysRunLoop* SysRunLoopCreate(void) {
  SysRunLoop* loop = (SysRunLoop*)ZVMemAllocz(&gZVMemGPA, sizeof(SysRunLoop));
  if (!loop) return nullptr;
  loop->refs.store(1);
  loop->epfd = epoll_create1(EPOLL_CLOEXEC);
  loop->wakefd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event ev = {};
  // Edge-triggered: every write reports once, so the counter is never read back and a wake-up
  // costs the woken loop no system call beyond its wait.
  ev.events = EPOLLIN | EPOLLET;
  ev.data.ptr = &gWakeMarker;
  if (loop->epfd < 0 || loop->wakefd < 0 ||
      epoll_ctl(loop->epfd, EPOLL_CTL_ADD, loop->wakefd, &ev)) {
    if (loop->epfd >= 0) close(loop->epfd);
    if (loop->wakefd >= 0) close(loop->wakefd);
    ZVMemFree(&gZVMemGPA, loop);
    return nullptr;
  }
  return loop;
}

void SysRunLoopRetain(SysRunLoop* loop) {
  loop->refs.fetch_add(1);
}

void SysRunLoopRelease(SysRunLoop* loop) {
  if (loop->refs.fetch_sub(1) != 1) return;
  RunTasks(TakeTasks(loop));
  close(loop->epfd);
  close(loop->wakefd);
  ZVMemFree(&gZVMemGPA, loop);
}

void SysRunLoopWakeUp(SysRunLoop* loop) {
  // Acquire-release: the loop's exchange after its wait then sees all that was done before this.
  // Only the waker that finds the thread waiting writes; the thread is then woken once, by the
  // wake-up it needs, and no write is made while it runs.
  if (loop->wakeState.exchange(WakeState_WOKEN, std::memory_order_acq_rel) != WakeState_WAITING)
    return;
  u64 one = 1;
  if (write(loop->wakefd, &one, sizeof(one)) == sizeof(one)) return;
  // Only a counter about to overflow refuses a write: empty it, then write again.
  u64 count;
  ssize_t n = read(loop->wakefd, &count, sizeof(count));
  n = write(loop->wakefd, &one, sizeof(one));
  (void)n;
}

void SysRunLoopStop(SysRunLoop* loop) {
  loop->stopped.store(true);
  SysRunLoopWakeUp(loop);
}

bool SysRunLoopPost(SysRunLoop* loop, SysTaskFn fn, SysThread* th, u64 a, u64 b, u64 c, u64 d) {
  SysPostedTask* task = (SysPostedTask*)ZVMemAlloc(&gZVMemGPA, sizeof(SysPostedTask), 0);
  if (!task) return false;
  *task = SysPostedTask{nullptr, fn, th, a, b, c, d};
  SysObjectRetain(&th->object);
  {
    ZVMutexGuard lock(&loop->tasksLock);
    if (loop->last)
      loop->last->next = task;
    else
      loop->first = task;
    loop->last = task;
  }
  SysRunLoopWakeUp(loop);
  return true;
}

void SysRunLoopRunPendingTasks(SysRunLoop* loop) {
  for (SysPostedTask* tasks; (tasks = TakeTasks(loop));)
    RunTasks(tasks);
}

bool SysRunLoopHasTasks(SysRunLoop* loop) {
  ZVMutexGuard lock(&loop->tasksLock);
  return loop->first != nullptr;
}

SysRunLoopResult SysRunLoopRunOnce(SysRunLoop* loop, u64 timeoutNs) {
  if (loop->stopped.exchange(false)) return SysRunLoopResult_STOPPED;
  for (int i = 0; i < kLooksBeforeWait && timeoutNs != 0; i++) {
    if (loop->wakeState.load(std::memory_order_relaxed) == WakeState_WOKEN) break;
#if defined(__x86_64__)
    __builtin_ia32_pause();
#endif
  }
  // Wakers that come after this change write the eventfd; one that came before it (since the
  // last wait) makes this wait a look only. Either way no wake-up is lost.
  u32 awake = WakeState_AWAKE;
  if (!loop->wakeState.compare_exchange_strong(awake, WakeState_WAITING)) timeoutNs = 0;
  timespec timeout = {(time_t)(timeoutNs / 1000000000), (long)(timeoutNs % 1000000000)};
  // One descriptor per turn: a callback or task may remove a watcher whose event would follow.
  epoll_event event;
  int n;
  do {
    n = epoll_pwait2(loop->epfd, &event, 1, timeoutNs == U64_MAX ? nullptr : &timeout, nullptr);
  } while (n < 0 && errno == EINTR);
  if (n < 0) RT_PANIC("epoll_pwait2: %s", ZVSysErrStr(ZVSysErrOfErrno(errno)));
  // The word, not the eventfd, says whether a wake-up came: a write may land after the wait ended
  // for another reason, and is then reported by the next wait with nothing left to do. The
  // exchange makes what the wakers did before their wake-up visible to the tasks and the caller.
  bool woken =
      loop->wakeState.exchange(WakeState_AWAKE, std::memory_order_acq_rel) == WakeState_WOKEN;
  if (n == 1 && event.data.ptr != &gWakeMarker)
    FireWatcher((SysThreadIOWatcher*)event.data.ptr, event.events);
  if (woken) RunTasks(TakeTasks(loop));
  if (loop->stopped.exchange(false)) return SysRunLoopResult_STOPPED;
  return n > 0 || woken ? SysRunLoopResult_HANDLED : SysRunLoopResult_TIMED_OUT;
}

i32 SysRunLoopWatcherAdd(SysRunLoop* loop, SysThreadIOWatcher* w, u32 events) {
  w->runloop = loop;
  w->active = 0;
  w->wanted = 0;
  w->enabled = 0;
  w->registered = 0;
  // A descriptor epoll refuses (a regular file, a closed one) would never fire, so it is refused
  // here. With no event wanted yet it is added only to be tried, and taken out again.
  u32 enabled = events & 3;
  epoll_event ev = {};
  ev.events = EpollBits(enabled) | EPOLLONESHOT;
  ev.data.ptr = w;
  if (epoll_ctl(loop->epfd, EPOLL_CTL_ADD, w->fd, &ev) != 0) return ZVSysErr_INVALID;
  if (enabled == 0) epoll_ctl(loop->epfd, EPOLL_CTL_DEL, w->fd, nullptr);
  w->active = 1;
  w->wanted = (u8)events;
  w->enabled = (u8)enabled;
  w->registered = enabled != 0;
  return 0;
}

i32 SysRunLoopWatcherUpdate(SysThreadIOWatcher* w, u32 events) {
  w->wanted = (u8)events;
  if (!w->active) return 0;
  u8 enabled = (u8)(events & 3);
  if (enabled == w->enabled) return 0;
  w->enabled = enabled;
  return Arm(w);
}

void SysRunLoopWatcherRemove(SysThreadIOWatcher* w) {
  if (!w->active) return;
  w->active = 0;
  w->wanted = 0;
  w->enabled = 0;
  Arm(w);
}

} // namespace zv
