// Game controllers for tests of the application: SDL virtual joysticks that the UI thread attaches,
// moves and detaches, each change followed at once by a pass of the controller pump, and the
// controller records that reach the guest's main thread.
#pragma once

#include "application_support.h"

#include "game_controller.h"
#include "zv/hash.h"

#include <SDL.h>

#include <vector>

using namespace zv;

// What a pad looks like to SDL. A GAMECONTROLLER pad with 15 buttons and 6 axes gets SDL's own
// layout: a b x y back guide start leftstick rightstick leftshoulder rightshoulder dpup dpdown
// dpleft dpright are buttons 0-14; leftx lefty rightx righty and the triggers axes 0-5.
struct PadSpec {
  SDL_JoystickType type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
  const char* name = "Virtual Pad";
  u16 vendor = 0x045e;
  u16 product = 0x028e;
  int buttons = 15;
  int axes = 6;
  int hats = 0;
  bool rumble = false;
};

inline PadSpec RawJoystick() {
  PadSpec spec;
  spec.type = SDL_JOYSTICK_TYPE_UNKNOWN;
  spec.name = "Raw Stick";
  spec.buttons = 16;
  spec.hats = 1;
  return spec;
}

// The player indices SDL handed to virtual pads, in order (UI thread only).
inline std::vector<int> gPadPlayerIndices;

// A pad the test holds: SDL's instance id and the test's own reference to its joystick.
struct Pad {
  SDL_JoystickID instanceId = -1;
  SDL_Joystick* joystick = nullptr;
};

// Runs fn on the UI thread and then one pump pass there.
template <typename Fn> void OnUIThreadThenPump(Fn fn) {
  struct Call {
    Fn* fn;
  } call = {&fn};
  MainQueueSync(
      [](void* c) -> i64 {
        (*((Call*)c)->fn)();
        GamepadInputPump();
        return 0;
      },
      &call);
}

// Waits until the manager exists: its creation is queued at start-up and runs before this.
inline void WaitForControllerManager() {
  DrainMainQueue();
}

inline Pad AttachPad(const PadSpec& spec) {
  Pad pad;
  OnUIThreadThenPump([&] {
    SDL_VirtualJoystickDesc desc;
    SDL_zero(desc);
    desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
    desc.type = (Uint16)spec.type;
    desc.naxes = (Uint16)spec.axes;
    desc.nbuttons = (Uint16)spec.buttons;
    desc.nhats = (Uint16)spec.hats;
    desc.vendor_id = spec.vendor;
    desc.product_id = spec.product;
    desc.name = spec.name;
    if (spec.rumble) desc.Rumble = [](void*, Uint16, Uint16) { return 0; };
    desc.SetPlayerIndex = [](void*, int index) { gPadPlayerIndices.push_back(index); };
    int index = SDL_JoystickAttachVirtualEx(&desc);
    CHILD_CHECK(index >= 0);
    pad.instanceId = SDL_JoystickGetDeviceInstanceID(index);
  });
  // The pass above opened it for the manager; this opens the same joystick for the test.
  OnUIThreadThenPump([&] {
    for (int i = 0; i < SDL_NumJoysticks(); i++)
      if (SDL_JoystickGetDeviceInstanceID(i) == pad.instanceId) pad.joystick = SDL_JoystickOpen(i);
    CHILD_CHECK(pad.joystick != nullptr);
  });
  return pad;
}

inline void DetachPad(Pad* pad) {
  OnUIThreadThenPump([&] {
    for (int i = 0; i < SDL_NumJoysticks(); i++)
      if (SDL_JoystickGetDeviceInstanceID(i) == pad->instanceId)
        CHILD_CHECK(SDL_JoystickDetachVirtual(i) == 0);
    SDL_JoystickClose(pad->joystick);
  });
  *pad = Pad{};
}

// Changes that land in one pump pass: set them inside one call.
inline void SetAxis(const Pad& pad, int axis, i16 value) {
  CHILD_CHECK(SDL_JoystickSetVirtualAxis(pad.joystick, axis, value) == 0);
}
inline void SetButton(const Pad& pad, int button, bool down) {
  CHILD_CHECK(SDL_JoystickSetVirtualButton(pad.joystick, button, down ? 1 : 0) == 0);
}
inline void SetHat(const Pad& pad, int hat, u8 value) {
  CHILD_CHECK(SDL_JoystickSetVirtualHat(pad.joystick, hat, value) == 0);
}

// The calling thread's handle to the HID object.
inline u32 HidHandle() {
  return HandleOfType(ZVSysObjectType_Hid);
}

// Appends the controller records of one poll of the calling thread's events, which waits until
// deadline at most; true when it brought any. A poll may end early (one of the thread's own timers
// fired), so callers poll again until their deadline has passed.
inline bool PollGamepadEvents(u64 deadline, std::vector<ZVSysGamepadEvent>* events) {
  alignas(8) u8 buf[4096];
  size_t before = events->size();
  i64 n = Call(0, ZVSysOp_EventPoll, (u64)(uintptr_t)buf, sizeof buf, deadline);
  u64 at = 0;
  for (i64 i = 0; i < n; i++) {
    const ZVSysEvent* e = (const ZVSysEvent*)(buf + at);
    at += e->size;
    if (e->type < ZVSysEventType_GAMEPAD_CONNECTED || e->type > ZVSysEventType_GAMEPAD_AXIS)
      continue;
    CHILD_CHECK(e->size == sizeof(ZVSysGamepadEvent));
    ZVSysGamepadEvent g;
    memcpy(&g, e, sizeof g);
    events->push_back(g);
  }
  return events->size() > before;
}

inline u64 MonotonicNow() {
  return (u64)Call(0, ZVSysOp_MonotonicTime);
}

// The controller records that reach the calling (main) thread until none came for quietNs.
inline std::vector<ZVSysGamepadEvent> GamepadEvents(u64 quietNs = 200000000) {
  std::vector<ZVSysGamepadEvent> events;
  for (u64 deadline = MonotonicNow() + quietNs; MonotonicNow() < deadline;)
    if (PollGamepadEvents(deadline, &events)) deadline = MonotonicNow() + quietNs;
  return events;
}

// The controller records that reach the calling (main) thread until the count-th of the given
// type came (with the rest of its batch), or until timeoutNs passed: a wait for delayed connects
// that ends when they come.
inline std::vector<ZVSysGamepadEvent> GamepadEventsThrough(u16 type, size_t count = 1,
                                                           u64 timeoutNs = 3000000000) {
  std::vector<ZVSysGamepadEvent> events;
  size_t found = 0;
  for (u64 deadline = MonotonicNow() + timeoutNs; MonotonicNow() < deadline;) {
    size_t seen = events.size();
    PollGamepadEvents(deadline, &events);
    for (size_t i = seen; i < events.size(); i++)
      found += events[i].type == type;
    if (found >= count) return events;
  }
  return events;
}

// One line per record, for comparing what a child printed: "17 d=1 c=0 v=1 x=0 y=0", where d is
// the record's device id as a short name the test gives it.
inline std::string Describe(const ZVSysGamepadEvent& e, const char* device) {
  char line[128];
  snprintf(line, sizeof line, "%u %s c=%u v=%g x=%g y=%g\n", e.type, device, e.control,
           (double)e.value, (double)e.x, (double)e.y);
  return line;
}

// The low 32 bits of the identity's hash, 0 and 1 taken as 1.
inline u32 IdOfIdentity(const std::string& identity) {
  u32 id = (u32)ZVHashRapidHash(identity.data(), identity.size());
  return id <= 1 ? 1 : id;
}
