// Game controllers: one pass of the manager's pump over four SDL virtual pads, idle and with 100
// axis changes, beside SDL's own pump and a drain of its queue with the same pads and changes
// (Base_); and the device-information call (HidDeviceInfoGet) from a guest thread beside an empty
// hop to the UI thread from the same thread.
#include "game_controller.h"
#include "main_queue.h"
#include "thread.h"
#include "ui_thread.h"
#include "zv/guest.h"

#include <benchmark/benchmark.h>

#include <SDL.h>
#include <string.h>

#include <chrono>

using namespace zv;

namespace {

constexpr u32 kPads = 4;
// SDL's virtual joysticks report an axis's latest value once a pass, so two changes of one axis
// before a pass are one: 100 changes need 100 axes. The first 6 of each pad are its layout's
// sticks and triggers, which the manager reports; the others reach it as raw joystick events of
// a mapped pad, which it drops.
constexpr int kPadAxes = 25;
constexpr u32 kChanges = kPads * (u32)kPadAxes;
// Every axis swings between these each pass; a trigger crosses half its travel both ways.
constexpr i16 kLow = -20000, kHigh = 20000;
// Per pass with the changes, per pad: both sticks' pairs (4), both triggers' axes (2) and their
// presses or releases (2).
constexpr u32 kRecordsPerChangedPass = kPads * 8;

struct Controllers {
  u32 hid = 0;                         // the guest main thread's HID handle
  u32 deviceIds[kPads] = {};           // as the connection records told them
  u32 connected = 0;                   // connection records seen
  SDL_Joystick* joysticks[kPads] = {}; // the benchmark's own references, for the changes
  SDL_JoystickID instanceIds[kPads] = {};
  bool attachFailed = false;
};

Controllers gControllers;
// Which way the axes swing next; kept across runs so that every pass changes every axis.
u32 gSwing;

// UI thread: attaches the pads and has the manager open them, then takes references of its own.
i64 AttachPads(void*) {
  Controllers* c = &gControllers;
  for (u32 p = 0; p < kPads; p++) {
    SDL_VirtualJoystickDesc desc;
    SDL_zero(desc);
    desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
    desc.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
    desc.naxes = kPadAxes;
    desc.nbuttons = 15;
    desc.vendor_id = 0x045e;
    desc.product_id = 0x028e;
    desc.name = "Bench Pad";
    int index = SDL_JoystickAttachVirtualEx(&desc);
    if (index < 0) {
      c->attachFailed = true;
      return 0;
    }
    c->instanceIds[p] = SDL_JoystickGetDeviceInstanceID(index);
  }
  GamepadInputPump();
  for (u32 p = 0; p < kPads; p++)
    for (int i = 0; i < SDL_NumJoysticks(); i++)
      if (SDL_JoystickGetDeviceInstanceID(i) == c->instanceIds[p])
        c->joysticks[p] = SDL_JoystickOpen(i);
  for (u32 p = 0; p < kPads; p++)
    c->attachFailed |= c->joysticks[p] == nullptr;
  return 0;
}

i64 Nothing(void*) {
  return 0;
}

// The guest main thread (the benchmark's thread) takes every record queued to it, as its event
// loop would, and notes the device ids of the pads' connections. While a pad has not connected it
// waits for records until the deadline (monotonic ns); 0 only takes what is there.
void TakeRecords(u64 deadline = 0) {
  Controllers* c = &gControllers;
  alignas(8) static u8 buffer[16384];
  for (;;) {
    u64 until = c->connected < kPads ? deadline : 0;
    i64 n = zv_syscall(0, ZVSysOp_EventPoll, (u64)(uintptr_t)buffer, sizeof buffer, until, 0, 0, 0);
    if (n <= 0) return;
    u64 at = 0;
    for (i64 i = 0; i < n; i++) {
      const ZVSysEvent* e = (const ZVSysEvent*)(buffer + at);
      at += e->size;
      if (e->type != ZVSysEventType_GAMEPAD_CONNECTED || c->connected == kPads) continue;
      ZVSysGamepadEvent g;
      memcpy(&g, e, sizeof g);
      c->deviceIds[c->connected++] = g.deviceId;
    }
  }
}

u32 HidHandle() {
  ZVSysHandleInfo handles[32];
  i64 n = ZVHandleList(handles, 32);
  for (i64 i = 0; i < n; i++)
    if (handles[i].objectType == ZVSysObjectType_Hid) return handles[i].handleId;
  return 0;
}

// Once per process: the UI loop on a private Xvfb, this thread as the guest's main thread, the
// manager and the four pads, connected. Null, or what went wrong.
const char* SetUp() {
  Controllers* c = &gControllers;
  if (!UIThreadStart()) return "Xvfb did not start";
  zv_syscall(0, ZVSysOp_ThreadEnterMain, kSysThreadFlagHeadless, 0, 0, 0, 0, 0);
  if (!SysThreadSetupOnOSThread(SysThreadMainThread())) return "no run loop for the main thread";
  c->hid = HidHandle();
  if (!c->hid) return "the main thread has no HID handle";
  // The manager's creation is queued ahead of the pads' attachment.
  SysGameControllerInit();
  MainQueueSync(AttachPads, nullptr);
  if (c->attachFailed) return "the virtual pads could not be attached";
  TakeRecords((u64)zv_syscall(0, ZVSysOp_MonotonicTime, 0, 0, 0, 0, 0, 0) + 2000000000);
  if (c->connected != kPads) return "the pads did not connect";
  for (u32 p = 0; p < kPads; p++) {
    ZVSysHidDeviceInfo info = {};
    if (zv_syscall(c->hid, ZVSysOp_HidDeviceInfoGet, c->deviceIds[p], (u64)(uintptr_t)&info,
                   sizeof info, 0, 0, 0) != 0 ||
        !(info.flags & ZVSysHidDeviceFlag_MAPPED))
      return "a pad has no controller layout";
  }
  return nullptr;
}

const char* Ready() {
  static const char* error = SetUp();
  return error;
}

// ---- One pump pass ----

struct PassCall {
  bool manager;  // the manager's pass, else SDL's pump and a plain drain
  bool changes;  // 100 axis changes before the pass
  u64 ns;        // the changes and the pass
  u64 sdlEvents; // what the plain drain took
  bool changeFailed;
};

u64 PumpAndDrainSDL() {
  SDL_PumpEvents();
  SDL_Event events[64];
  u64 taken = 0;
  int n;
  while ((n = SDL_PeepEvents(events, 64, SDL_GETEVENT, SDL_FIRSTEVENT, SDL_LASTEVENT)) > 0) {
    benchmark::DoNotOptimize(events);
    taken += (u64)n;
  }
  return taken;
}

// UI thread: times the changes and the pass alone, without the hop that brings it here.
i64 PassOnUIThread(void* context) {
  PassCall* call = (PassCall*)context;
  i16 value = gSwing % 2 ? kHigh : kLow;
  if (call->changes) gSwing++;
  auto start = std::chrono::steady_clock::now();
  if (call->changes)
    for (u32 p = 0; p < kPads; p++)
      for (int a = 0; a < kPadAxes; a++)
        call->changeFailed |= SDL_JoystickSetVirtualAxis(gControllers.joysticks[p], a, value) != 0;
  if (call->manager)
    GamepadInputPump();
  else
    call->sdlEvents = PumpAndDrainSDL();
  call->ns = (u64)std::chrono::duration_cast<std::chrono::nanoseconds>(
                 std::chrono::steady_clock::now() - start)
                 .count();
  return 0;
}

// Each iteration is one pass on the UI thread, timed there. The records the pass pushes to the
// main thread's queue are taken by the guest main thread after it, outside the measured time,
// as its event loop would between passes; so every pass starts with an empty queue. The
// manager's own timer keeps pumping between the iterations of both variants: it finds nothing
// new, since the changes and their pass run in one block.
void RunPass(benchmark::State& state, bool manager, bool changes) {
  if (const char* error = Ready()) return state.SkipWithError(error);
  SysThread* main = SysThreadMainThread();
  // A pass first, unmeasured, that brings the axes and the manager's view of them (which the
  // other variant's passes leave behind) to one end of their swing: from then on each pass moves
  // every axis and takes every trigger across half its travel.
  PassCall warmUp = {};
  warmUp.manager = manager;
  warmUp.changes = changes;
  MainQueueSync(PassOnUIThread, &warmUp);
  TakeRecords();
  u64 records = 0, sdlEvents = 0;
  bool changeFailed = warmUp.changeFailed;
  for (auto _ : state) {
    PassCall call = {};
    call.manager = manager;
    call.changes = changes;
    u64 pushed = main->pushed.load();
    MainQueueSync(PassOnUIThread, &call);
    records += main->pushed.load() - pushed;
    sdlEvents += call.sdlEvents;
    changeFailed |= call.changeFailed;
    state.SetIterationTime((f64)call.ns * 1e-9);
    TakeRecords();
  }
  f64 passes = (f64)state.iterations();
  if (manager)
    state.counters["records_per_pass"] = passes ? (f64)records / passes : 0;
  else
    state.counters["sdl_events_per_pass"] = passes ? (f64)sdlEvents / passes : 0;
  if (changeFailed) return state.SkipWithError("an axis could not be set");
  // What each pass must have handled, so that both variants did the work they are named for.
  if (manager && records != (changes ? kRecordsPerChangedPass : 0) * (u64)state.iterations())
    return state.SkipWithError("the passes pushed other records than expected");
  if (!manager && changes && sdlEvents < kChanges * (u64)state.iterations())
    return state.SkipWithError("the changes did not all reach SDL's queue");
}

void Zv_PumpIdle(benchmark::State& state) {
  RunPass(state, true, false);
}
void Base_PumpIdle(benchmark::State& state) {
  RunPass(state, false, false);
}
void Zv_Pump100AxisChanges(benchmark::State& state) {
  RunPass(state, true, true);
}
void Base_Pump100AxisChanges(benchmark::State& state) {
  RunPass(state, false, true);
}
BENCHMARK(Zv_PumpIdle)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(Base_PumpIdle)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(Zv_Pump100AxisChanges)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(Base_Pump100AxisChanges)->UseManualTime()->Unit(benchmark::kMicrosecond);

// ---- The device-information call ----

void Zv_HidDeviceInfoGet(benchmark::State& state) {
  if (const char* error = Ready()) return state.SkipWithError(error);
  ZVSysHidDeviceInfo info = {};
  for (auto _ : state) {
    i64 r = zv_syscall(gControllers.hid, ZVSysOp_HidDeviceInfoGet, gControllers.deviceIds[0],
                       (u64)(uintptr_t)&info, sizeof info, 0, 0, 0);
    if (r != 0) return state.SkipWithError("the call failed");
    benchmark::DoNotOptimize(info);
  }
}
void Base_HidDeviceInfoGet(benchmark::State& state) {
  if (const char* error = Ready()) return state.SkipWithError(error);
  for (auto _ : state)
    MainQueueSync(Nothing, nullptr);
}
BENCHMARK(Zv_HidDeviceInfoGet)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(Base_HidDeviceInfoGet)->UseRealTime()->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
