// Input translation: 10,000 XInput events queued up front with XTest on a connection of the
// benchmark's own, then read and turned into records queued to a runtime window's owner thread
// (Zv_), beside the bare read of the same events: XNextEvent, XGetEventData, XFreeEventData
// (Base_). Motion and keys (press and release pairs) are measured apart.
#include "handle.h"
#include "main_queue.h"
#include "objects/clock.h"
#include "objects/window.h"
#include "objects/window_input+linux.h"
#include "runtime_thread.h"
#include "thread.h"
#include "ui_thread.h"

#include <benchmark/benchmark.h>

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <type_traits>

using namespace zv;

namespace {

constexpr u32 kEvents = 10000;
constexpr u32 kWarmUpEvents = 100;
// The benchmark's X window, where the pointer moves; the runtime window lies apart from it.
constexpr int kSourceWidth = 640, kSourceHeight = 400;
constexpr f32 kTargetX = 900, kTargetY = 500;

bool UIReady() {
  static bool ready = UIThreadStart();
  return ready;
}

// ---- Allocations made while translating.

thread_local bool tCounting;

// The bytes the event queue asks for when a record finds no preallocated node.
constexpr u64 QueueNodeBytes(u64 recordSize) {
  return (recordSize + sizeof(SysEventNode) + 63) & ~(u64)63;
}

// Stands in for the owner's allocators and counts the allocations and resizes the UI thread
// makes through them while it translates the measured events (the only writer of the counts): the
// queue's own nodes apart from the rest. The owner's frees of consumed nodes happen on its own
// thread and are not counted.
struct CountingAllocator {
  ZVMemAllocator ma{Impl};
  u64 queueNodes;
  u64 others;

  static void* Impl(const ZVMemAllocator* ma, void* block, u64* size, u32 flags) {
    if (tCounting && size && *size) {
      auto* self = reinterpret_cast<CountingAllocator*>(const_cast<ZVMemAllocator*>(ma));
      bool node = !block && flags == 0 &&
                  (*size == QueueNodeBytes(sizeof(ZVSysPointerEvent)) ||
                   *size == QueueNodeBytes(sizeof(ZVSysKeyEvent)));
      (node ? self->queueNodes : self->others)++;
    }
    return gZVMemGPA.impl(&gZVMemGPA, block, size, flags);
  }
};
static_assert(std::is_standard_layout_v<CountingAllocator>, "ma must be at offset 0");

CountingAllocator gCounting;

// ---- The runtime side: a window whose records the owner drains.

// A runtime thread on an OS thread of its own opens a window, which stays hidden (nothing draws
// into it), and drains its queue with the event poll until told to stop. The window is only the
// target of the records: its object id, pointer state and owner queue. The UI thread translates
// for it, in a block of its main queue: the translation's state is the UI thread's alone.
struct InputTarget {
  std::thread thread;
  std::atomic<bool> stop{false};
  ZVSemaphore ready = {};
  SysThread* owner = nullptr;
  SysWindow* window = nullptr; // null when the window did not open
};

void OwnerMain(InputTarget* t) {
  SysThread* th = RuntimeThreadStart();
  ZVSysWindowConfig config = {};
  config.x = kTargetX;
  config.y = kTargetY;
  config.width = 320;
  config.height = 240;
  i64 handle = zv_syscall(ZVSysHandle_SELF_THREAD, ZVSysOp_ThreadWindowCreate,
                          (u64)(uintptr_t)&config, 0, 0, 0, 0, 0);
  const ZVMemAllocator* ownerAllocator = th->ma;
  const ZVMemAllocator* queueAllocator = th->queue.ma;
  if (handle >= 0) {
    t->owner = th;
    t->window = SysWindowOfObject(SysThreadHandleGet(th, (u32)handle)->object);
    th->ma = th->queue.ma = &gCounting.ma;
  }
  ZVSemaphoreSignal(&t->ready, 1);
  alignas(8) static thread_local u8 buffer[32768];
  while (handle >= 0 && !t->stop.load()) {
    u64 deadline = SysClockMonotonic() + 20000000; // the stop flag is looked at this often
    zv_syscall(0, ZVSysOp_EventPoll, (u64)(uintptr_t)buffer, sizeof buffer, deadline, 0, 0, 0);
  }
  th->ma = ownerAllocator;
  th->queue.ma = queueAllocator;
  if (handle >= 0) zv_syscall((u32)handle, ZVSysOp_HandleClose, 0, 0, 0, 0, 0, 0);
  RuntimeThreadEnd(th);
}

bool TargetStart(InputTarget* t) {
  t->thread = std::thread(OwnerMain, t);
  ZVSemaphoreWait(&t->ready);
  return t->window != nullptr;
}

// Returns once the UI thread has run the blocks queued so far and handled what the server sent
// its connection until now: the rest of a window's creation, and the keymap and device notices
// that the first injected events bring, which change the translation's state.
void UISettle() {
  MainQueueSync(
      [](void*) -> i64 {
        XSync(UIAppDisplay(), False);
        return 0;
      },
      nullptr);
  // The loop handles the events that round trip brought in before it runs blocks again.
  MainQueueSync([](void*) -> i64 { return 0; }, nullptr);
}

void TargetStop(InputTarget* t) {
  t->stop.store(true);
  t->thread.join();
}

// Waits (up to 1 s) until the owner has taken every record queued to it.
void TargetAwaitDrained(InputTarget* t) {
  u64 until = SysClockMonotonic() + 1000000000;
  while (t->owner->consumed.load() < t->owner->pushed.load() && SysClockMonotonic() < until)
    std::this_thread::yield();
}

// ---- The X side: the benchmark's connection and window, and the events injected into it.

enum InputKind { InputKind_MOTION, InputKind_KEYS };

struct InputSource {
  Display* display = nullptr;
  Window window = 0;
  int xiOpcode = 0;
  KeyCode key = 0;
  u32 moves = 0; // motion events injected so far, for positions that always change
};

// The window takes motion and key events of the master devices and the input focus; an error
// text, or null.
const char* SourceOpen(InputSource* s) {
  Display* d = s->display = XOpenDisplay(nullptr);
  if (!d) return "no X connection";
  int event, error, major = 2, minor = 2;
  if (!XQueryExtension(d, "XInputExtension", &s->xiOpcode, &event, &error) ||
      XIQueryVersion(d, &major, &minor) != Success)
    return "no XInput 2";
  if (!XTestQueryExtension(d, &event, &error, &major, &minor)) return "no XTest";
  s->window =
      XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, kSourceWidth, kSourceHeight, 0, 0, 0);
  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(bits, XI_Motion);
  XISetMask(bits, XI_KeyPress);
  XISetMask(bits, XI_KeyRelease);
  XIEventMask mask = {XIAllMasterDevices, (int)sizeof bits, bits};
  XISelectEvents(d, s->window, &mask, 1);
  XMapRaised(d, s->window);
  XSync(d, False);
  XWindowAttributes attributes = {};
  for (int i = 0; i < 100; i++) { // up to 1 s
    XGetWindowAttributes(d, s->window, &attributes);
    if (attributes.map_state == IsViewable) break;
    usleep(10000);
  }
  if (attributes.map_state != IsViewable) return "the benchmark's window was not shown";
  // Key events go to the focus window.
  XSetInputFocus(d, s->window, RevertToParent, CurrentTime);
  s->key = XKeysymToKeycode(d, XK_a);
  if (!s->key) return "no key for 'a'";
  // The first key from XTest's keyboard brings the mapping notice of a device switch; that and
  // the first events are dropped here.
  XTestFakeMotionEvent(d, -1, 10, 10, CurrentTime);
  XTestFakeKeyEvent(d, s->key, True, CurrentTime);
  XTestFakeKeyEvent(d, s->key, False, CurrentTime);
  XSync(d, True);
  return nullptr;
}

void SourceClose(InputSource* s) {
  if (!s->display) return;
  XCloseDisplay(s->display);
  s->display = nullptr;
}

bool WindowShown(Display* d, Window w) {
  XWindowAttributes attributes = {};
  return XGetWindowAttributes(d, w, &attributes) && attributes.map_state == IsViewable;
}

// Queues count events of the kind on the connection; false when they did not all arrive (in
// 5 s). XTest's input is processed as its requests are, so a round trip brings the events in.
bool Inject(InputSource* s, InputKind kind, u32 count) {
  Display* d = s->display;
  for (u32 i = 0; i < count; i++) {
    if (kind == InputKind_MOTION) {
      u32 n = s->moves++;
      XTestFakeMotionEvent(d, -1, 20 + (int)(n % 600), 20 + (int)(n / 600 % 360), CurrentTime);
    } else {
      XTestFakeKeyEvent(d, s->key, i % 2 == 0, CurrentTime);
    }
  }
  u64 until = SysClockMonotonic() + 5000000000;
  do
    XSync(d, False);
  while ((u32)XQLength(d) < count && SysClockMonotonic() < until);
  return (u32)XQLength(d) >= count;
}

bool Expected(InputKind kind, int evtype) {
  return kind == InputKind_MOTION ? evtype == XI_Motion
                                  : evtype == XI_KeyPress || evtype == XI_KeyRelease;
}

// Reads count events, handing each XInput event to the window when there is one; how many were
// of the kind injected.
u32 Drain(InputSource* s, InputKind kind, u32 count, SysWindow* window) {
  Display* d = s->display;
  u32 matched = 0;
  for (u32 i = 0; i < count; i++) {
    XEvent event;
    XNextEvent(d, &event);
    XGenericEventCookie* cookie = &event.xcookie;
    if (!XGetEventData(d, cookie)) continue;
    if (cookie->extension == s->xiOpcode) {
      matched += Expected(kind, cookie->evtype);
      if (window) SysWindowHandleXIEvent(window, (const XIEvent*)cookie->data);
    }
    benchmark::DoNotOptimize(cookie->data);
    XFreeEventData(d, cookie);
  }
  // As the UI loop does after each run of events.
  if (window) SysInputWakeOwners();
  return matched;
}

// Drain on the UI thread, where the translation runs; both variants read there alike.
u32 DrainOnUIThread(InputSource* s, InputKind kind, u32 count, SysWindow* window) {
  struct Call {
    InputSource* s;
    InputKind kind;
    u32 count;
    SysWindow* window;
    u32 matched;
  } call = {s, kind, count, window, 0};
  MainQueueSync(
      [](void* context) -> i64 {
        Call* c = (Call*)context;
        tCounting = c->window != nullptr;
        c->matched = Drain(c->s, c->kind, c->count, c->window);
        tCounting = false;
        return 0;
      },
      &call);
  return call.matched;
}

// One run of either variant: the runtime's (translate) or the bare read.
void Run(benchmark::State& state, InputKind kind, bool translate) {
  if (!UIReady()) return state.SkipWithError("Xvfb did not start");
  InputSource source;
  if (const char* error = SourceOpen(&source)) {
    SourceClose(&source);
    return state.SkipWithError(error);
  }
  InputTarget target;
  if (translate && !TargetStart(&target)) {
    TargetStop(&target);
    SourceClose(&source);
    return state.SkipWithError("the runtime window did not open");
  }
  SysWindow* window = translate ? target.window : nullptr;
  Window targetXWindow = translate ? (Window)window->platform->xwindow : 0;
  UISettle();
  // The first motion of a device has the translation ask the server for the device's scroll
  // axes (on the UI connection, which Xlib locks); a short batch first keeps that out of the
  // timing, for both variants alike.
  const char* error = nullptr;
  if (!Inject(&source, kind, kWarmUpEvents) ||
      DrainOnUIThread(&source, kind, kWarmUpEvents, window) != kWarmUpEvents)
    state.SkipWithError("the warm-up events did not come in as injected"); // no iterations run
  u64 records = 0;
  gCounting.queueNodes = gCounting.others = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (translate) TargetAwaitDrained(&target);
    bool injected = Inject(&source, kind, kEvents);
    u64 pushedBefore = translate ? target.owner->pushed.load() : 0;
    state.ResumeTiming();
    if (!injected) {
      error = "the injected events did not all arrive";
      break;
    }
    u32 matched = DrainOnUIThread(&source, kind, kEvents, window);
    if (translate) records += target.owner->pushed.load() - pushedBefore;
    if (matched != kEvents) {
      error = "events of another kind came in";
      break;
    }
  }
  // The window must have stayed hidden for the UI thread to have left it alone.
  if (translate && WindowShown(source.display, targetXWindow))
    error = "the runtime window was shown while it was translated for";
  if (translate) {
    f64 events = (f64)state.iterations() * kEvents;
    state.counters["records_per_event"] = events ? (f64)records / events : 0;
    state.counters["allocs_per_record"] = records ? (f64)gCounting.others / (f64)records : 0;
    state.counters["queue_nodes_per_record"] =
        records ? (f64)gCounting.queueNodes / (f64)records : 0;
    TargetStop(&target);
  }
  SourceClose(&source);
  state.SetItemsProcessed((i64)state.iterations() * kEvents);
  if (error) state.SkipWithError(error);
}

void Zv_InputMotion(benchmark::State& state) {
  Run(state, InputKind_MOTION, true);
}
void Base_InputMotion(benchmark::State& state) {
  Run(state, InputKind_MOTION, false);
}
void Zv_InputKeys(benchmark::State& state) {
  Run(state, InputKind_KEYS, true);
}
void Base_InputKeys(benchmark::State& state) {
  Run(state, InputKind_KEYS, false);
}
BENCHMARK(Zv_InputMotion)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(Base_InputMotion)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(Zv_InputKeys)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(Base_InputKeys)->UseRealTime()->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
