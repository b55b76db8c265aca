// The game-controller manager on Linux: SDL's game-controller subsystem, pumped by a timer on the
// UI loop. Each SDL joystick is one device. A joystick with a known controller layout (mapped)
// reports through SDL's controller events from the moment it is opened and is connected after
// 100 ms; any other reports its raw buttons, axes and hats, only once connected, 500 ms after it
// appeared. Everything here runs on the UI thread; guest threads come in through MainQueueSync.
#include "game_controller.h"

#include "event_queue.h"
#include "main_queue.h"
#include "monotonic_clock.h"
#include "rt_panic.h"
#include "runloop.h"
#include "sdl+linux.h"
#include "thread.h"
#include "ui_app.h"
#include "zv/array.h"
#include "zv/err.h"
#include "zv/fmt.h"
#include "zv/hash.h"
#include "zv/mem.h"

#include <SDL.h>
#include <errno.h>
#include <stdarg.h>
#include <string.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <atomic>

namespace zv {

namespace {

constexpr u16 kButtonNone = 13;
constexpr u16 kAxisNone = 8;
constexpr u64 kMappedConnectDelayNs = 100000000;
constexpr u64 kUnmappedConnectDelayNs = 500000000;
// Input is read every 4 ms while a controller is open; otherwise only new ones are looked for.
constexpr u64 kActivePumpNs = 4000000;
constexpr u64 kIdlePumpNs = 250000000;
// Raw buttons beyond this many have no bit to remember their state in.
constexpr u32 kRawButtonCount = 32;
constexpr u32 kRawAxisCount = 6;

enum DpadBit : u8 { kDpadUp = 1, kDpadDown = 2, kDpadLeft = 4, kDpadRight = 8 };

struct GamepadDevice {
  SDL_JoystickID instanceId;      // SDL's, unique for the life of the process
  SDL_GameController* controller; // a mapped device's; null for a raw one
  SDL_Joystick* joystick;         // the controller's joystick, or the raw device itself
  u32 deviceId;                   // the id the guest sees, never 0
  u32 hidButtonMask;              // raw devices: bit n while button n is down
  u32 infoFlags;                  // ZVSysHidDeviceFlag_*
  u32 gamepadAxisMask;
  u32 gamepadButtonMask;
  u32 hapticsLocalityMask;
  bool connected; // the guest has been told
  // Mapped devices, between the events of one pass.
  i16 stick[4];   // left x, left y, right x, right y, as SDL reports them
  u8 sticksMoved; // bit 0 the left stick, bit 1 the right one
  u8 dpad;        // DpadBit
  bool triggerDown[2];
};

struct GamepadInput {
  ZVAnyArray devices; // GamepadDevice*, in discovery order
  int timerFd;
  bool activePump;
};

GamepadInput* gGamepadInput;
std::atomic<bool> gGamepadInputInitStarted;
// Records are queued without a wake-up each; a pump pass or a delayed connect wakes the main
// thread once when it has queued any.
bool gRecordsQueued;

GamepadDevice** Devices(GamepadInput* input) {
  return (GamepadDevice**)input->devices.ptr;
}

GamepadDevice* DeviceForInstance(GamepadInput* input, SDL_JoystickID instanceId) {
  for (u64 i = 0; i < input->devices.len; i++)
    if (Devices(input)[i]->instanceId == instanceId) return Devices(input)[i];
  return nullptr;
}

GamepadDevice* DeviceForDeviceId(GamepadInput* input, u32 deviceId) {
  for (u64 i = 0; i < input->devices.len; i++)
    if (Devices(input)[i]->deviceId == deviceId) return Devices(input)[i];
  return nullptr;
}

// ---- Events ----

void PushEvent(u16 type, const GamepadDevice* device, u16 control, f32 value, f32 x, f32 y) {
  ZVSysGamepadEvent event = {};
  event.size = sizeof event;
  event.type = type;
  event.timestamp = SysClockMonotonic();
  event.deviceId = device->deviceId;
  event.control = control;
  event.value = value;
  event.x = x;
  event.y = y;
  SysThreadEventQueuePushQuietly(SysThreadMainThread(), (const ZVSysEvent*)&event);
  gRecordsQueued = true;
}

void WakeMainThreadForRecords() {
  if (!gRecordsQueued) return;
  gRecordsQueued = false;
  SysThreadWakeUp(SysThreadMainThread());
}

void PushButton(const GamepadDevice* device, u16 button, bool down, f32 value) {
  PushEvent(down ? ZVSysEventType_GAMEPAD_BUTTON_DOWN : ZVSysEventType_GAMEPAD_BUTTON_UP, device,
            button, value, 0, 0);
}

// Both axes of a pair, x first, each carrying the pair.
void PushPair(const GamepadDevice* device, u16 axisX, f32 x, f32 y) {
  PushEvent(ZVSysEventType_GAMEPAD_AXIS, device, axisX, x, x, y);
  PushEvent(ZVSysEventType_GAMEPAD_AXIS, device, (u16)(axisX + 1), y, x, y);
}

void Connect(GamepadDevice* device) {
  if (device->connected) return;
  device->connected = true;
  PushEvent(ZVSysEventType_GAMEPAD_CONNECTED, device, 0, 0, 0, 0);
}

void Disconnect(GamepadDevice* device) {
  if (!device->connected) return;
  device->connected = false;
  PushEvent(ZVSysEventType_GAMEPAD_DISCONNECTED, device, 0, 0, 0, 0);
}

// ---- Mapped devices: SDL's controller events ----

f32 Clamp(f32 v) {
  return v < -1 ? -1 : v > 1 ? 1 : v;
}
f32 StickValue(i16 v) {
  return Clamp((f32)v / 32767.0f);
}

// SDL's controller buttons A, B, X, Y, back, guide, start, left and right stick, left and right
// shoulder; the d-pad's four follow and are read as a pair of axes.
constexpr u16 kMappedButton[] = {0, 1, 2, 3, 11, 12, 10, 8, 9, 4, 5};
static_assert(sizeof kMappedButton / sizeof kMappedButton[0] == SDL_CONTROLLER_BUTTON_DPAD_UP);

u8 DpadBitOf(u8 sdlButton) {
  switch (sdlButton) {
  case SDL_CONTROLLER_BUTTON_DPAD_UP:
    return kDpadUp;
  case SDL_CONTROLLER_BUTTON_DPAD_DOWN:
    return kDpadDown;
  case SDL_CONTROLLER_BUTTON_DPAD_LEFT:
    return kDpadLeft;
  case SDL_CONTROLLER_BUTTON_DPAD_RIGHT:
    return kDpadRight;
  default:
    return 0;
  }
}

void MappedButton(GamepadDevice* device, u8 sdlButton, bool down) {
  if (u8 bit = DpadBitOf(sdlButton)) {
    u8 dpad = down ? (u8)(device->dpad | bit) : (u8)(device->dpad & ~bit);
    if (dpad == device->dpad) return;
    device->dpad = dpad;
    f32 x = (f32)((dpad & kDpadRight ? 1 : 0) - (dpad & kDpadLeft ? 1 : 0));
    f32 y = (f32)((dpad & kDpadUp ? 1 : 0) - (dpad & kDpadDown ? 1 : 0));
    PushPair(device, 4, x, y);
    return;
  }
  if (sdlButton >= SDL_CONTROLLER_BUTTON_DPAD_UP) return;
  PushButton(device, kMappedButton[sdlButton], down, down ? 1 : 0);
}

void MappedAxis(GamepadDevice* device, u8 sdlAxis, i16 value) {
  if (sdlAxis < 4) {
    device->stick[sdlAxis] = value;
    device->sticksMoved |= (u8)(1 << (sdlAxis / 2));
    return;
  }
  if (sdlAxis > SDL_CONTROLLER_AXIS_TRIGGERRIGHT) return;
  // A trigger is an axis and also a button, pressed past half its travel.
  u32 which = sdlAxis - SDL_CONTROLLER_AXIS_TRIGGERLEFT;
  f32 travel = StickValue(value);
  PushEvent(ZVSysEventType_GAMEPAD_AXIS, device, (u16)(6 + which), travel, 0, 0);
  bool down = travel > 0.5f;
  if (down == device->triggerDown[which]) return;
  device->triggerDown[which] = down;
  PushButton(device, (u16)(6 + which), down, travel);
}

// A stick that moved during the pass reports once, with where it ended up, up positive.
void FlushSticks(GamepadDevice* device) {
  for (u32 stick = 0; stick < 2; stick++) {
    if (!(device->sticksMoved & (1 << stick))) continue;
    PushPair(device, (u16)(2 * stick), StickValue(device->stick[2 * stick]),
             -StickValue(device->stick[2 * stick + 1]));
  }
  device->sticksMoved = 0;
}

// ---- Raw devices: buttons as HID button usages, axes as HID generic-desktop usages ----

// a - b, exact in i64 when it fits there; a range may span more than i64 holds, or a reading lie
// that far outside it.
f32 Difference(i64 a, i64 b) {
  i64 d;
  return ZVCheckOverflowSub(a, b, &d) ? (f32)((f64)a - (f64)b) : (f32)d;
}

u16 ButtonForHIDUsage(u32 usage) {
  constexpr u16 kButtons[] = {0, 1, 2, 3, 4, 5, 6, 7, 10, 11, 8, 9};
  return usage >= 1 && usage <= 12 ? kButtons[usage - 1] : kButtonNone;
}

u16 AxisForHIDUsage(u32 usage) {
  switch (usage) {
  case 0x30:
    return 0;
  case 0x31:
    return 1;
  case 0x32:
  case 0x33:
    return 2;
  case 0x34:
  case 0x35:
    return 3;
  default:
    return kAxisNone;
  }
}

// Raw axis k is taken for the k-th generic-desktop usage from X, as the kernel numbers them.
u32 UsageOfRawAxis(u32 k) {
  return 0x30 + k;
}

void RawButton(GamepadDevice* device, u8 n, bool down) {
  if (n >= kRawButtonCount) return;
  u32 bit = 1u << n;
  if (((device->hidButtonMask & bit) != 0) == down) return;
  device->hidButtonMask ^= bit;
  u16 button = ButtonForHIDUsage(n + 1u);
  if (button != kButtonNone) PushButton(device, button, down, down ? 1 : 0);
}

void RawAxis(GamepadDevice* device, u8 k, i16 value) {
  if (k >= kRawAxisCount) return;
  u16 axis = AxisForHIDUsage(UsageOfRawAxis(k));
  f32 v = GamepadNormalizedHIDValue(value, SDL_JOYSTICK_AXIS_MIN, SDL_JOYSTICK_AXIS_MAX);
  // HID's y grows downwards.
  if (axis == 1 || axis == 3)
    PushEvent(ZVSysEventType_GAMEPAD_AXIS, device, axis, -v, 0, -v);
  else
    PushEvent(ZVSysEventType_GAMEPAD_AXIS, device, axis, v, v, 0);
}

void RawHat(GamepadDevice* device, u8 hat) {
  f32 x = (f32)((hat & SDL_HAT_RIGHT ? 1 : 0) - (hat & SDL_HAT_LEFT ? 1 : 0));
  f32 y = (f32)((hat & SDL_HAT_UP ? 1 : 0) - (hat & SDL_HAT_DOWN ? 1 : 0));
  PushPair(device, 4, x, y);
}

// ---- Devices come and go ----

void SetMappedMasks(GamepadDevice* device) {
  SDL_GameController* gc = device->controller;
  for (u32 b = 0; b < SDL_CONTROLLER_BUTTON_DPAD_UP; b++)
    if (SDL_GameControllerHasButton(gc, (SDL_GameControllerButton)b))
      device->gamepadButtonMask |= 1u << kMappedButton[b];
  for (u32 b = SDL_CONTROLLER_BUTTON_DPAD_UP; b <= SDL_CONTROLLER_BUTTON_DPAD_RIGHT; b++)
    if (SDL_GameControllerHasButton(gc, (SDL_GameControllerButton)b))
      device->gamepadAxisMask |= 1u << 4 | 1u << 5;
  for (u32 a = 0; a < 4; a++)
    if (SDL_GameControllerHasAxis(gc, (SDL_GameControllerAxis)a))
      device->gamepadAxisMask |= 1u << a;
  for (u32 t = 0; t < 2; t++) {
    if (!SDL_GameControllerHasAxis(gc,
                                   (SDL_GameControllerAxis)(SDL_CONTROLLER_AXIS_TRIGGERLEFT + t)))
      continue;
    device->gamepadAxisMask |= 1u << (6 + t);
    device->gamepadButtonMask |= 1u << (6 + t);
  }
}

void SetRawMasks(GamepadDevice* device) {
  int axes = SDL_JoystickNumAxes(device->joystick);
  for (int k = 0; k < axes && k < (int)kRawAxisCount; k++)
    device->gamepadAxisMask |= 1u << AxisForHIDUsage(UsageOfRawAxis((u32)k));
  if (SDL_JoystickNumHats(device->joystick) > 0) device->gamepadAxisMask |= 1u << 4 | 1u << 5;
  int buttons = SDL_JoystickNumButtons(device->joystick);
  for (int n = 0; n < buttons && n < (int)kRawButtonCount; n++) {
    u16 button = ButtonForHIDUsage((u32)n + 1);
    if (button != kButtonNone) device->gamepadButtonMask |= 1u << button;
  }
}

struct IdentityText {
  char bytes[1024];
  i32 len;
};

void Append(IdentityText* text, const char* fmt, ...) ZV_PRINTF(2, 3);
void Append(IdentityText* text, const char* fmt, ...) {
  i32 room = (i32)sizeof text->bytes - text->len;
  va_list args;
  va_start(args, fmt);
  i32 n = ZVVsnprintf(text->bytes + text->len, room, fmt, args);
  va_end(args);
  // A cut identity is still the same every time.
  text->len += n < room ? n : room - 1;
}

// What tells this controller from others, the same every time it is plugged in.
void Identity(SDL_Joystick* joystick, IdentityText* text) {
  SDL_JoystickGUID guid = SDL_JoystickGetGUID(joystick);
  u16 bus = (u16)(guid.data[0] | guid.data[1] << 8);
  Append(text, "hid|Transport=");
  switch (bus) {
  case 0x03:
    Append(text, "USB");
    break;
  case 0x05:
    Append(text, "Bluetooth");
    break;
  case 0xFF:
    Append(text, "Virtual");
    break;
  default:
    Append(text, "0x%04x", bus);
  }
  if (u16 vendor = SDL_JoystickGetVendor(joystick))
    Append(text, "|VendorID=%lld", (long long)vendor);
  if (u16 product = SDL_JoystickGetProduct(joystick))
    Append(text, "|ProductID=%lld", (long long)product);
  if (const char* name = SDL_JoystickName(joystick)) Append(text, "|Product=%s", name);
  const char* serial = SDL_JoystickGetSerial(joystick);
  if (serial && *serial) Append(text, "|SerialNumber=%s", serial);
}

u32 IdOfText(const IdentityText& text) {
  u32 id = (u32)ZVHashRapidHash(text.bytes, (u64)text.len);
  return id <= 1 ? 1 : id;
}

// Identical controllers have one identity: while one of them holds its id, the next takes the
// identity with "#2", "#3", ... appended, so each is reported and the first keeps the stable id.
u32 UniqueDeviceId(GamepadInput* input, SDL_Joystick* joystick) {
  IdentityText text = {};
  Identity(joystick, &text);
  i32 base = text.len;
  for (u32 k = 1;; k++) {
    text.len = base;
    if (k > 1) Append(&text, "#%u", k);
    u32 id = IdOfText(text);
    if (!DeviceForDeviceId(input, id)) return id;
  }
}

void ConnectLater(void* context) {
  GamepadInput* input = gGamepadInput;
  // The instance id, not the device: the device may be gone, and its id may belong to another
  // that came after it.
  GamepadDevice* device =
      input ? DeviceForInstance(input, (SDL_JoystickID)(intptr_t)context) : nullptr;
  if (device) Connect(device);
  WakeMainThreadForRecords();
}

void OpenDevice(GamepadInput* input, int index) {
  GamepadDevice* device = (GamepadDevice*)ZVMemAllocz(&gZVMemGPA, sizeof(GamepadDevice));
  ZVExpectNotNull(device);
  if (SDL_IsGameController(index)) {
    device->controller = SDL_GameControllerOpen(index);
    device->joystick =
        device->controller ? SDL_GameControllerGetJoystick(device->controller) : nullptr;
  } else {
    device->joystick = SDL_JoystickOpen(index);
  }
  if (!device->joystick) {
    ZVMemFree(&gZVMemGPA, device);
    return;
  }
  device->instanceId = SDL_JoystickInstanceID(device->joystick);
  device->deviceId = UniqueDeviceId(input, device->joystick);
  if (device->controller) {
    device->infoFlags = ZVSysHidDeviceFlag_MAPPED;
    SetMappedMasks(device);
    // SDL hands out player indices at attach; a controller starts without one here.
    SDL_GameControllerSetPlayerIndex(device->controller, -1);
  } else {
    SetRawMasks(device);
  }
  ZVExpect(
      ZVAnyArrayInsert(&input->devices, sizeof device, &gZVMemGPA, input->devices.len, &device, 1));
  MainQueueAfter(device->controller ? kMappedConnectDelayNs : kUnmappedConnectDelayNs, ConnectLater,
                 (void*)(intptr_t)device->instanceId);
}

void OpenNewDevices(GamepadInput* input) {
  int count = SDL_NumJoysticks();
  for (int i = 0; i < count; i++) {
    SDL_JoystickID instanceId = SDL_JoystickGetDeviceInstanceID(i);
    if (instanceId >= 0 && !DeviceForInstance(input, instanceId)) OpenDevice(input, i);
  }
}

void RemoveDevice(GamepadInput* input, SDL_JoystickID instanceId) {
  for (u64 i = 0; i < input->devices.len; i++) {
    GamepadDevice* device = Devices(input)[i];
    if (device->instanceId != instanceId) continue;
    FlushSticks(device);
    Disconnect(device);
    if (device->controller)
      SDL_GameControllerClose(device->controller);
    else
      SDL_JoystickClose(device->joystick);
    ZVAnyArrayRemove(&input->devices, sizeof device, i, 1);
    ZVMemFree(&gZVMemGPA, device);
    return;
  }
}

// ---- The pump ----

// One SDL event. The queue is the whole process's: other kinds are dropped with the rest.
void HandleEvent(GamepadInput* input, const SDL_Event& e, bool* added) {
  GamepadDevice* device;
  switch (e.type) {
  case SDL_JOYDEVICEADDED:
    *added = true;
    return;
  case SDL_JOYDEVICEREMOVED:
    RemoveDevice(input, e.jdevice.which);
    return;
  case SDL_CONTROLLERBUTTONDOWN:
  case SDL_CONTROLLERBUTTONUP:
    device = DeviceForInstance(input, e.cbutton.which);
    if (device && device->controller)
      MappedButton(device, e.cbutton.button, e.cbutton.state == SDL_PRESSED);
    return;
  case SDL_CONTROLLERAXISMOTION:
    device = DeviceForInstance(input, e.caxis.which);
    if (device && device->controller) MappedAxis(device, e.caxis.axis, e.caxis.value);
    return;
  }
  // A raw device reports nothing before it is connected.
  auto raw = [input](SDL_JoystickID which) {
    GamepadDevice* d = DeviceForInstance(input, which);
    return d && !d->controller && d->connected ? d : nullptr;
  };
  switch (e.type) {
  case SDL_JOYBUTTONDOWN:
  case SDL_JOYBUTTONUP:
    if ((device = raw(e.jbutton.which)))
      RawButton(device, e.jbutton.button, e.jbutton.state == SDL_PRESSED);
    return;
  case SDL_JOYAXISMOTION:
    if ((device = raw(e.jaxis.which))) RawAxis(device, e.jaxis.axis, e.jaxis.value);
    return;
  case SDL_JOYHATMOTION:
    if ((device = raw(e.jhat.which))) RawHat(device, e.jhat.value);
    return;
  }
}

void SetPumpInterval(GamepadInput* input, bool active) {
  u64 ns = active ? kActivePumpNs : kIdlePumpNs;
  itimerspec spec = {};
  spec.it_interval.tv_sec = (time_t)(ns / 1000000000);
  spec.it_interval.tv_nsec = (long)(ns % 1000000000);
  spec.it_value = spec.it_interval;
  if (timerfd_settime(input->timerFd, 0, &spec, nullptr) != 0)
    RT_PANIC("game controllers: timerfd_settime: %s", ZVSysErrStr(ZVSysErrOfErrno(errno)));
  input->activePump = active;
}

void PumpTimerFired(void* context, u32) {
  GamepadInput* input = (GamepadInput*)context;
  u64 expirations;
  ssize_t n = read(input->timerFd, &expirations, sizeof expirations);
  (void)n; // nothing to read only when a pass already ran since the last expiry
  GamepadInputPump();
}

void CreateManager(void*) {
  if (RTSdlInitSubSystem(SDL_INIT_GAMECONTROLLER) != 0) {
    RTPrintf("warning: SDL game controllers unavailable: %s\n", SDL_GetError());
    return;
  }
  GamepadInput* input = (GamepadInput*)ZVMemAllocz(&gZVMemGPA, sizeof(GamepadInput));
  ZVExpectNotNull(input);
  input->timerFd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (input->timerFd < 0)
    RT_PANIC("game controllers: timerfd_create: %s", ZVSysErrStr(ZVSysErrOfErrno(errno)));
  SetPumpInterval(input, false);
  ZVExpect(UIAppWatchFd(input->timerFd, SysIOEvent_READ, PumpTimerFired, input) == 0);
  gGamepadInput = input;
}

// ---- The calls from guest threads ----

// Runs fn on the UI thread. Without a UI loop nothing would ever run it: no manager, AGAIN.
i32 CallManager(MainQueueSyncFn fn, void* context) {
  if (!gGamepadInputInitStarted.load(std::memory_order_acquire)) return ZVSysErr_AGAIN;
  return (i32)MainQueueSync(fn, context);
}

struct InfoCall {
  u32 deviceId;
  ZVSysHidDeviceInfo* info;
};

// Rumble motors sit in the handles; trigger motors in the triggers.
void UpdateHaptics(GamepadDevice* device) {
  constexpr u32 kHandles = ZVSysHapticsLocality_DEFAULT | ZVSysHapticsLocality_ALL |
                           ZVSysHapticsLocality_HANDLES | ZVSysHapticsLocality_LEFT_HANDLE |
                           ZVSysHapticsLocality_RIGHT_HANDLE;
  constexpr u32 kTriggers = ZVSysHapticsLocality_TRIGGERS | ZVSysHapticsLocality_LEFT_TRIGGER |
                            ZVSysHapticsLocality_RIGHT_TRIGGER;
  u32 mask = 0;
  if (SDL_GameControllerHasRumble(device->controller)) mask |= kHandles;
  if (SDL_GameControllerHasRumbleTriggers(device->controller)) mask |= kTriggers;
  device->hapticsLocalityMask = mask;
  device->infoFlags &= ~(u32)ZVSysHidDeviceFlag_HAPTICS;
  if (mask) device->infoFlags |= ZVSysHidDeviceFlag_HAPTICS;
}

// On the UI thread, the device a guest's call names: 0, AGAIN without a manager, or NOT_FOUND.
i32 CalledDevice(u32 deviceId, GamepadDevice** device) {
  if (!gGamepadInput) return ZVSysErr_AGAIN;
  *device = DeviceForDeviceId(gGamepadInput, deviceId);
  return *device ? 0 : ZVSysErr_NOT_FOUND;
}

i64 DeviceInfoOnUIThread(void* context) {
  InfoCall* call = (InfoCall*)context;
  GamepadDevice* device;
  if (i32 r = CalledDevice(call->deviceId, &device)) return r;
  if (device->controller) UpdateHaptics(device);
  call->info->kind = ZVSysHidDeviceKind_GAMEPAD;
  call->info->flags = device->infoFlags;
  call->info->axisMask = device->gamepadAxisMask;
  call->info->buttonMask = device->gamepadButtonMask;
  call->info->hapticsLocalityMask = device->hapticsLocalityMask;
  return 0;
}

struct NameCall {
  u32 deviceId;
  u8* buffer;
  u32 capacity;
};

i64 DeviceNameOnUIThread(void* context) {
  NameCall* call = (NameCall*)context;
  GamepadDevice* device;
  if (i32 r = CalledDevice(call->deviceId, &device)) return r;
  const char* name = device->controller ? SDL_GameControllerName(device->controller) : nullptr;
  if (!name || !*name) name = SDL_JoystickName(device->joystick);
  if (!name) return 0;
  size_t length = strlen(name);
  if (length > (size_t)I32_MAX) return ZVSysErr_TOO_LARGE;
  if (call->capacity > 0)
    memcpy(call->buffer, name, length < call->capacity ? length : call->capacity);
  return (i64)length;
}

struct PlayerIndexCall {
  u32 deviceId;
  u32 index;
};

i64 SetPlayerIndexOnUIThread(void* context) {
  PlayerIndexCall* call = (PlayerIndexCall*)context;
  GamepadDevice* device;
  if (i32 r = CalledDevice(call->deviceId, &device)) return r;
  if (!device->controller) return ZVSysErr_NOT_SUPPORTED;
  if (call->index > 4) return ZVSysErr_INVALID;
  // SDL counts players from 0 and has -1 for none.
  SDL_GameControllerSetPlayerIndex(device->controller, (int)call->index - 1);
  return 0;
}

} // namespace

void SysGameControllerInit(void) {
  if (gGamepadInputInitStarted.exchange(true, std::memory_order_acq_rel)) return;
  MainQueueAsync(CreateManager, nullptr);
}

void GamepadInputPump(void) {
  ZVExpect(ThreadIsUIThread());
  GamepadInput* input = gGamepadInput;
  if (!input) return;
  SDL_PumpEvents();
  // Taken without pumping again for every event, which SDL_PollEvent would do.
  SDL_Event events[64];
  bool added = false;
  int n;
  while ((n = SDL_PeepEvents(events, 64, SDL_GETEVENT, SDL_FIRSTEVENT, SDL_LASTEVENT)) > 0)
    for (int i = 0; i < n; i++)
      HandleEvent(input, events[i], &added);
  for (u64 i = 0; i < input->devices.len; i++)
    FlushSticks(Devices(input)[i]);
  WakeMainThreadForRecords();
  // Opened after the drain: SDL reports an open joystick's values from its next pass.
  if (added) OpenNewDevices(input);
  bool active = input->devices.len > 0;
  if (active != input->activePump) SetPumpInterval(input, active);
}

f32 GamepadNormalizedHIDValue(i64 v, i64 min, i64 max) {
  if (min == max) return 0;
  f32 r;
  if (min < 0 && max > 0)
    r = (f32)v / (min < -max ? Difference(0, min) : (f32)max);
  else
    r = Difference(v, min) / Difference(max, min) * 2 - 1;
  return Clamp(r);
}

i32 SysGameControllerDeviceInfoGet(u32 deviceId, ZVSysHidDeviceInfo* info) {
  InfoCall call = {deviceId, info};
  return CallManager(DeviceInfoOnUIThread, &call);
}

i32 SysGameControllerDeviceName(u32 deviceId, u8* buffer, u32 capacity) {
  NameCall call = {deviceId, buffer, capacity};
  return CallManager(DeviceNameOnUIThread, &call);
}

i32 SysGameControllerSetPlayerIndex(u32 deviceId, u32 index) {
  PlayerIndexCall call = {deviceId, index};
  return CallManager(SetPlayerIndexOnUIThread, &call);
}

} // namespace zv
