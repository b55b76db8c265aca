// Input translation on X11: XInput 2 pointer, wheel, smooth-scroll, gesture and key events of a
// window become input records on its owner's event queue. Key text comes from xkbcommon's view
// of the server's keymap; click counts, the modifier-key state and the keys held in each window
// are kept here.
#include "objects/window_input+linux.h"

#include "app_menu.h"
#include "objects/clock.h"
#include "objects/window+linux.h"
#include "rt_panic.h"
#include "text/unicode/breaking.h"
#include "thread.h"
#include "ui_app.h"
#include "zv/array.h"
#include "zv/mem.h"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib-xcb.h>
#include <math.h>
#include <string.h>
#include <time.h>
#include <xkbcommon/xkbcommon-x11.h>
#include <xkbcommon/xkbcommon.h>

namespace zv {

namespace {

constexpr u64 kMsNs = 1000000;
constexpr u32 kDoubleClickMs = 400;
constexpr f32 kDoubleClickDistance = 5;
constexpr f32 kDegreesToRadians = 0.017453292f;
// Smooth scrolling reports increments; records carry points, ten to an increment.
constexpr f64 kPointsPerScrollIncrement = 10;
constexpr u32 kClickButtons = 32;
constexpr u32 kMaxOwnersToWake = 16;
constexpr u32 kXKeyCodes = 256;

// X's core modifier masks, which XInput reports and xkbcommon's first eight modifiers match.
constexpr u32 kXShift = 1u << 0, kXLock = 1u << 1, kXControl = 1u << 2, kXMod1 = 1u << 3,
              kXMod4 = 1u << 6;

// A source device's smooth-scroll axes, and the values the next deltas are measured from.
struct ScrollAxis {
  i32 number; // valuator number; -1 when the device has no such axis
  f64 increment;
  f64 base;
  bool baseValid;
  f64 valueForTest; // without a server: the value the device reports
};
struct ScrollDevice {
  i32 id;
  u8 kind; // ZVSysScrollDevice_WHEEL or _TRACKPAD
  ScrollAxis vertical, horizontal;
  f64 carried[2]; // a wheel's fractions of a line, down and right, not yet reported
};

// What the layout makes of a key, found when the keymap changes: a key that sets modifiers while
// it is held, one that locks Caps Lock (X keeps the lock), or any other.
enum class KeyRole : u8 { ORDINARY, MODIFIER, CAPS_LOCK };
struct KeyKind {
  KeyRole role;
  u8 mods; // the X modifiers the key sets while it is held, by itself
};

// The modifiers and groups the xkbcommon state was last set to, and each key's text under them,
// so that keys under unchanged modifiers neither set the state again nor ask xkbcommon for text.
struct StoredKeyText {
  u64 generation; // the cache's when the text was read
  u8 length;
  u32 codePoints[8];
};
struct KeyTextCache {
  u64 generation; // moves on whenever the state or the keymap changes
  bool stateKnown;
  u32 state[6]; // depressed, latched and locked modifiers, then groups
  StoredKeyText keys[kXKeyCodes];
};

// The system clock read once for a run of events, and that time on the runtime's clock: each
// record's server time converts against them, which keeps reading the clocks out of every record.
struct RunClock {
  u64 systemNow; // CLOCK_MONOTONIC ns; 0 until read in this run
  u64 runtimeNow;
};

struct ClickState {
  u32 window; // object id of the window of the last down
  u8 button;
  u32 time; // X time of the last down
  ZVPoint at;
  u8 count;
  u8 downCounts[kClickButtons]; // the count of each button's last down, for its up
};

// UI thread only.
struct InputState {
  Display* display;
  int xiOpcode;     // 0 without XInput 2
  bool gestures;    // the server speaks XInput 2.4
  int xkbEventBase; // -1 without XKB
  xkb_context* context;
  xkb_keymap* keymap;
  xkb_state* state; // the event's own state, for its text
  KeyTextCache text;
  KeyKind keys[kXKeyCodes];         // by X key code
  bool modifierKeyDown[kXKeyCodes]; // by X key code
  u32 capsLock;     // kXLock while the last key record showed Caps Lock locked, else 0
  u32 swallowedKey; // X key code of a key equivalent, whose release is dropped; 0 for none
  ClickState click;
  f64 pinchScale;           // X's pinch scale is cumulative from the pinch's begin
  ZVAnyArray scrollDevices; // ScrollDevice
  RunClock clock;
  u32 toWakeCount;
  SysThread* toWake[kMaxOwnersToWake]; // owners with records queued since the last wake, retained
};
InputState gInput = {nullptr, 0, false, -1};

// ---- Time, modifiers and positions ----

u64 SystemMonotonicNow() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (u64)now.tv_sec * 1000000000ull + (u64)now.tv_nsec;
}

void ReadRunClock() {
  RunClock* c = &gInput.clock;
  c->systemNow = SystemMonotonicNow();
  c->runtimeNow = SysClockFromSystemMonotonic(c->systemNow);
}

// A system time on the runtime's clock, as the clocks stood when last read.
u64 RuntimeTimeOf(u64 systemNs) {
  const RunClock& c = gInput.clock;
  if (systemNs >= c.systemNow) return c.runtimeNow + (systemNs - c.systemNow);
  u64 earlier = c.systemNow - systemNs;
  return c.runtimeNow > earlier ? c.runtimeNow - earlier : 0;
}

u64 Timestamp(Time serverTime) {
  if (!gInput.clock.systemNow) ReadRunClock();
  u64 at = SysInputUnwrapServerTime((u32)serverTime, gInput.clock.systemNow);
  // An event stamped after the clocks were read, or out of range against them, reads them again:
  // the run may have outlasted the range, or the machine slept and the clocks parted meanwhile.
  if (at == U64_MAX || at > gInput.clock.systemNow) {
    ReadRunClock();
    at = SysInputUnwrapServerTime((u32)serverTime, gInput.clock.systemNow);
  }
  return at == U64_MAX ? SysClockMonotonic() : RuntimeTimeOf(at);
}

ZVSysModifiers ModifiersOf(u32 x) {
  ZVSysModifiers m = 0;
  if (x & kXShift) m |= ZVSysModifier_SHIFT;
  if (x & kXControl) m |= ZVSysModifier_CONTROL;
  if (x & kXMod1) m |= ZVSysModifier_OPTION;
  if (x & kXMod4) m |= ZVSysModifier_COMMAND;
  if (x & kXLock) m |= ZVSysModifier_CAPS_LOCK;
  return m;
}

// A record stamped at a time on the runtime's clock.
void BeginAt(SysInputRecord* record, u32 size, u32 type, u32 source, u64 timestamp, u32 xmods) {
  memset(record, 0, size);
  record->header.size = (u16)size;
  record->header.type = (u16)type;
  record->header.source = source;
  record->header.timestamp = timestamp;
  record->header.modifiers = ModifiersOf(xmods);
}

void Begin(SysInputRecord* record, u32 size, u32 type, u32 source, Time time, u32 xmods) {
  BeginAt(record, size, type, source, Timestamp(time), xmods);
}

// X buttons 1, 3 and 2 are left, right and middle; 4 to 7 the wheel; 8 and 9 back and forward.
// -1 for the wheel's.
int ButtonNumber(int xbutton) {
  switch (xbutton) {
  case 1:
    return 0;
  case 3:
    return 1;
  case 2:
    return 2;
  case 8:
    return 3;
  case 9:
    return 4;
  default:
    return xbutton >= 10 ? xbutton - 5 : -1;
  }
}

// Visits the set bits only: every motion carries the mask, which is mostly empty.
u16 PressedButtons(const XIButtonState& state) {
  constexpr int kLastReported = 20; // numbered 15: the last of the record's 16 bits
  u16 pressed = 0;
  int bytes = state.mask_len < kLastReported / 8 + 1 ? state.mask_len : kLastReported / 8 + 1;
  for (int byte = 0; byte < bytes; byte++) {
    for (u32 bits = state.mask[byte]; bits; bits &= bits - 1) {
      int x = byte * 8 + __builtin_ctz(bits);
      int n = x >= 1 && x <= kLastReported ? ButtonNumber(x) : -1;
      if (n >= 0 && n < 16) pressed |= (u16)(1u << n);
    }
  }
  return pressed;
}

bool IsWheel(int xbutton) {
  return xbutton >= 4 && xbutton <= 7;
}

// Every record with a position moves the previous one, for the next pointer record's delta.
void TakePosition(SysWindowPointer* pointer, f32 x, f32 y) {
  pointer->last = {x, y};
  pointer->lastValid = true;
}

// The mouse's fields of a pointer record whose header is written.
ZVSysPointerEvent* MousePointer(SysInputRecord* record, f64 x, f64 y, u16 buttons) {
  ZVSysPointerEvent* p = &record->pointer;
  p->pointerKind = ZVSysPointerKind_MOUSE;
  p->pointerId = 1;
  p->primary = 1;
  p->buttons = buttons;
  p->x = (f32)x;
  p->y = (f32)y;
  return p;
}

u32 PointerRecord(SysWindowPointer* pointer, u32 source, u32 type, Time time, u32 xmods, f64 x,
                  f64 y, u16 buttons, SysInputRecord* record) {
  Begin(record, sizeof(ZVSysPointerEvent), type, source, time, xmods);
  ZVSysPointerEvent* p = MousePointer(record, x, y, buttons);
  if (pointer->lastValid) {
    p->dx = p->x - pointer->last.x;
    p->dy = p->y - pointer->last.y;
  }
  TakePosition(pointer, p->x, p->y);
  return 1;
}

// ---- Pointer ----

// Our own click count: the same button again, soon and close by, counts on.
u8 ClickCount(u32 source, u8 button, u32 time, ZVPoint at) {
  ClickState& c = gInput.click;
  f32 dx = at.x - c.at.x, dy = at.y - c.at.y;
  bool again = c.count && c.window == source && c.button == button &&
               time - c.time <= kDoubleClickMs && // X time wraps, as the difference does
               dx * dx + dy * dy <= kDoubleClickDistance * kDoubleClickDistance;
  c.count = again && c.count < 255 ? (u8)(c.count + 1) : 1;
  c.window = source;
  c.button = button;
  c.time = time;
  c.at = at;
  if (button < kClickButtons) c.downCounts[button] = c.count;
  return c.count;
}

// A scroll record at the event's position, which the next pointer record's delta starts from.
ZVSysScrollEvent* ScrollRecord(SysWindowPointer* pointer, u32 source, const XIDeviceEvent* e,
                               u8 device, u16 unit, SysInputRecord* record) {
  Begin(record, sizeof(ZVSysScrollEvent), ZVSysEventType_SCROLL, source, e->time,
        (u32)e->mods.effective);
  ZVSysScrollEvent* s = &record->scroll;
  s->device = device;
  s->unit = unit;
  s->x = (f32)e->event_x;
  s->y = (f32)e->event_y;
  TakePosition(pointer, s->x, s->y);
  return s;
}

u32 TranslateWheel(SysWindowPointer* pointer, u32 source, const XIDeviceEvent* e,
                   SysInputRecord* record) {
  // Releases, and the buttons the server makes up from smooth scrolling, say nothing new.
  if (e->evtype != XI_ButtonPress || (e->flags & XIPointerEmulated)) return 0;
  ZVSysScrollEvent* s =
      ScrollRecord(pointer, source, e, ZVSysScrollDevice_WHEEL, ZVSysScrollUnit_LINES, record);
  switch (e->detail) {
  case 4:
    s->dy = -1;
    break;
  case 5:
    s->dy = 1;
    break;
  case 6:
    s->dx = 1;
    break;
  default:
    s->dx = -1;
    break;
  }
  return 1;
}

u32 TranslateButton(SysWindowPointer* pointer, u32 source, const XIDeviceEvent* e,
                    SysInputRecord* record) {
  if (IsWheel(e->detail)) return TranslateWheel(pointer, source, e, record);
  bool down = e->evtype == XI_ButtonPress;
  int n = ButtonNumber(e->detail);
  // The event's button state is the one before it.
  u16 buttons = PressedButtons(e->buttons);
  if (n < 16) buttons = down ? (u16)(buttons | 1u << n) : (u16)(buttons & ~(1u << n));
  PointerRecord(pointer, source, down ? ZVSysEventType_POINTER_DOWN : ZVSysEventType_POINTER_UP,
                e->time, (u32)e->mods.effective, e->event_x, e->event_y, buttons, record);
  ZVSysPointerEvent* p = &record->pointer;
  p->button = (u8)n;
  if (down)
    p->clickCount = ClickCount(source, p->button, (u32)e->time, {p->x, p->y});
  else
    p->clickCount = p->button < kClickButtons ? gInput.click.downCounts[p->button] : 1;
  return 1;
}

// ---- Smooth scrolling ----

// The whole lines of a wheel's motion, towards zero; a hair short of a line, left by the
// division of the valuator's value by its increment, counts as the line.
f64 WholeLines(f64 lines) {
  constexpr f64 kSlack = 1e-6;
  return lines >= 0 ? floor(lines + kSlack) : ceil(lines - kSlack);
}

ScrollDevice* ScrollDevices() {
  return (ScrollDevice*)gInput.scrollDevices.ptr;
}

ScrollDevice* FindScrollDevice(i32 id) {
  for (u64 i = 0; i < gInput.scrollDevices.len; i++)
    if (ScrollDevices()[i].id == id) return &ScrollDevices()[i];
  return nullptr;
}

ScrollDevice* AddScrollDevice(i32 id) {
  ScrollDevice device = {
      id, ZVSysScrollDevice_TRACKPAD, {-1, 0, 0, false, 0}, {-1, 0, 0, false, 0}};
  ZVExpect(ZVAnyArrayInsert(&gInput.scrollDevices, sizeof device, &gZVMemGPA,
                            gInput.scrollDevices.len, &device, 1));
  return &ScrollDevices()[gInput.scrollDevices.len - 1];
}

// The first count values of an 8-bit device property; false when the device has no such
// property.
bool DeviceFlags(i32 id, const char* name, u8* values, u32 count) {
  Atom property = XInternAtom(gInput.display, name, True);
  if (property == None) return false;
  Atom type;
  int format;
  unsigned long got, after;
  unsigned char* data = nullptr;
  bool found = XIGetProperty(gInput.display, id, property, 0, count, False, XA_INTEGER, &type,
                             &format, &got, &after, &data) == Success &&
               type == XA_INTEGER && format == 8 && got >= count;
  if (found) memcpy(values, data, count);
  if (data) XFree(data);
  return found;
}

bool HasDeviceProperty(i32 id, const char* name) {
  Atom property = XInternAtom(gInput.display, name, True);
  if (property == None) return false;
  int count = 0;
  Atom* properties = XIListProperties(gInput.display, id, &count);
  bool found = false;
  for (int i = 0; i < count && !found; i++)
    found = properties[i] == property;
  if (properties) XFree(properties);
  return found;
}

// What the driver's properties tell of the device's scrolling.
void DescribeDriver(i32 id, SysInputPointerDevice* description) {
  enum { kTwoFinger, kEdge, kButton };
  u8 available[3], enabled[3];
  description->libinput = DeviceFlags(id, "libinput Scroll Methods Available", available, 3) &&
                          DeviceFlags(id, "libinput Scroll Method Enabled", enabled, 3);
  if (description->libinput) {
    description->fingerScrolling = available[kTwoFinger] || available[kEdge];
    description->buttonScrolling = enabled[kButton];
  }
  description->synaptics = HasDeviceProperty(id, "Synaptics Scrolling Distance");
}

// A device's scroll axes and the kind of its scrolling, from the server's answer about it.
void DescribeScrollDevice(ScrollDevice* device, const XIDeviceInfo& info) {
  SysInputPointerDevice description = {};
  for (int i = 0; i < info.num_classes; i++) {
    const XIAnyClassInfo* any = info.classes[i];
    if (any->type == XITouchClass)
      description.touchpadTouches = ((const XITouchClassInfo*)any)->mode == XIDependentTouch;
    if (any->type != XIScrollClass) continue;
    const XIScrollClassInfo* scroll = (const XIScrollClassInfo*)any;
    bool vertical = scroll->scroll_type == XIScrollTypeVertical;
    ScrollAxis* axis = vertical ? &device->vertical : &device->horizontal;
    axis->number = scroll->number;
    axis->increment = scroll->increment;
    if (vertical || description.scrollIncrement == 0)
      description.scrollIncrement = scroll->increment;
  }
  if (description.scrollIncrement != 0) {
    DescribeDriver(info.deviceid, &description);
    device->kind = SysInputScrollDeviceOf(description);
  }
}

bool HasScrollClass(const XIDeviceInfo& info) {
  for (int i = 0; i < info.num_classes; i++)
    if (info.classes[i]->type == XIScrollClass) return true;
  return false;
}

// The next motion measures each axis from its value in the server's answer, when it has one
// there, else from the motion's own value.
void TakeScrollBases(ScrollDevice* device, const XIDeviceInfo& info) {
  device->vertical.baseValid = device->horizontal.baseValid = false;
  device->carried[0] = device->carried[1] = 0;
  for (int i = 0; i < info.num_classes; i++) {
    if (info.classes[i]->type != XIValuatorClass) continue;
    const XIValuatorClassInfo* valuator = (const XIValuatorClassInfo*)info.classes[i];
    for (ScrollAxis* axis : {&device->vertical, &device->horizontal}) {
      if (axis->number != valuator->number) continue;
      axis->base = valuator->value;
      axis->baseValid = true;
    }
  }
}

// The pointer entered a window, and the axes may have moved while it was elsewhere: every
// device's bases are taken from what it reports now, so that the first motion after entering
// scrolls. Devices not seen before become known, and their first motion scrolls too.
void TakeScrollBasesOnEnter() {
  if (!gInput.display) {
    for (u64 i = 0; i < gInput.scrollDevices.len; i++) {
      ScrollDevice* d = &ScrollDevices()[i];
      d->carried[0] = d->carried[1] = 0;
      for (ScrollAxis* axis : {&d->vertical, &d->horizontal}) {
        axis->base = axis->valueForTest;
        axis->baseValid = true;
      }
    }
    return;
  }
  int count = 0;
  XIDeviceInfo* info = XIQueryDevice(gInput.display, XIAllDevices, &count);
  for (int i = 0; i < count; i++) {
    // A master's events name the device they came from, whose axes they carry.
    if (info[i].use == XIMasterPointer || !HasScrollClass(info[i])) continue;
    ScrollDevice* device = FindScrollDevice(info[i].deviceid);
    if (!device) {
      device = AddScrollDevice(info[i].deviceid);
      DescribeScrollDevice(device, info[i]);
    }
    TakeScrollBases(device, info[i]);
  }
  if (info) XIFreeDeviceInfo(info);
}

// The device's scroll axes and the kind of its scrolling, asked of the server the first time the
// device is seen. Its axes' values then are no bases: its first motion may be in them already.
ScrollDevice* ScrollDeviceOf(i32 id) {
  if (ScrollDevice* known = FindScrollDevice(id)) return known;
  ScrollDevice* device = AddScrollDevice(id);
  if (!gInput.display) return device;
  int count = 0;
  XIDeviceInfo* info = XIQueryDevice(gInput.display, id, &count);
  if (info) {
    DescribeScrollDevice(device, info[0]);
    XIFreeDeviceInfo(info);
  }
  return device;
}

// The valuator's value when the event carries it.
bool ValuatorValue(const XIValuatorState& state, i32 number, f64* value) {
  if (number < 0 || number >= state.mask_len * 8 || !XIMaskIsSet(state.mask, number)) return false;
  int at = 0;
  for (i32 i = 0; i < number; i++)
    if (XIMaskIsSet(state.mask, i)) at++;
  *value = state.values[at];
  return true;
}

// How far the axis moved in increments since its base; a first value without a base only sets it.
bool AxisMoved(ScrollAxis* axis, const XIValuatorState& state, f64* moved) {
  f64 value;
  *moved = 0;
  if (!ValuatorValue(state, axis->number, &value)) return false;
  if (axis->baseValid && axis->increment != 0) *moved = (value - axis->base) / axis->increment;
  axis->base = value;
  axis->baseValid = true;
  return true;
}

// -1 when the motion carries no scroll axis (it is the pointer's), else the records it gives.
i32 TranslateSmoothScroll(SysWindowPointer* pointer, u32 source, const XIDeviceEvent* e,
                          SysInputRecord* record) {
  ScrollDevice* device = ScrollDeviceOf(e->sourceid);
  f64 v, h;
  bool vertical = AxisMoved(&device->vertical, e->valuators, &v);
  bool horizontal = AxisMoved(&device->horizontal, e->valuators, &h);
  if (!vertical && !horizontal) return -1;
  // A wheel's buttons are reported as they are; their made-up scrolling only moves the bases.
  if ((e->flags & XIPointerEmulated) || (v == 0 && h == 0)) return 0;
  SysInputScroll scroll = SysInputScrollOf(device->kind, v, h, device->carried);
  if (scroll.dx == 0 && scroll.dy == 0) return 0;
  ZVSysScrollEvent* s = ScrollRecord(pointer, source, e, scroll.device, scroll.unit, record);
  s->dx = scroll.dx;
  s->dy = scroll.dy;
  return 1;
}

u32 TranslateMotion(SysWindowPointer* pointer, u32 source, const XIDeviceEvent* e,
                    SysInputRecord* record) {
  i32 scrolled = TranslateSmoothScroll(pointer, source, e, record);
  if (scrolled >= 0) return (u32)scrolled;
  return PointerRecord(pointer, source, ZVSysEventType_POINTER_MOVED, e->time,
                       (u32)e->mods.effective, e->event_x, e->event_y, PressedButtons(e->buttons),
                       record);
}

// ---- Crossings ----

// Entered and exited alternate: the pointer enters a focused window, or focus comes to the window
// it is in; it exits when it leaves after that.
u32 Cross(SysWindowPointer* pointer, u32 source, bool enter, const XIEnterEvent* e, f64 x, f64 y,
          SysInputRecord* record) {
  pointer->inside = enter;
  if (enter) TakeScrollBasesOnEnter();
  if (enter == pointer->entered || (enter && !pointer->focused)) return 0;
  pointer->entered = enter;
  PointerRecord(pointer, source,
                enter ? ZVSysEventType_POINTER_ENTERED : ZVSysEventType_POINTER_EXITED, e->time,
                (u32)e->mods.effective, x, y, PressedButtons(e->buttons), record);
  if (!enter) pointer->lastValid = false;
  return 1;
}

// Another client's grab (a window manager's click to focus takes one and replays the click) seems
// to take the pointer out of the window, and its end to bring it back, though the pointer stays
// where it is. A grab that ends with the pointer elsewhere tells this window nothing: the next
// crossing here, one that is no grab's end, shows that the pointer had left.
u32 TranslateCrossing(SysWindowPointer* pointer, u32 source, const XIEnterEvent* e,
                      SysInputRecord* records) {
  if (e->detail == XINotifyInferior) return 0; // to or from a child: still inside
  bool enter = e->evtype == XI_Enter;
  if (e->mode == XINotifyGrab || e->mode == XINotifyPassiveGrab) {
    if (!enter && pointer->inside) pointer->grabbedInside = true;
    return 0;
  }
  bool ungrab = e->mode == XINotifyUngrab || e->mode == XINotifyPassiveUngrab;
  bool grabbedInside = pointer->grabbedInside;
  pointer->grabbedInside = false;
  if (grabbedInside && enter && ungrab) {
    TakeScrollBasesOnEnter(); // the grab took whatever the axes did meanwhile
    return 0;
  }
  u32 count = 0;
  if (grabbedInside && enter)
    count = Cross(pointer, source, false, e, pointer->last.x, pointer->last.y, records);
  return count + Cross(pointer, source, enter, e, e->event_x, e->event_y, &records[count]);
}

// ---- Gestures ----

u32 GestureRecord(SysWindowPointer* pointer, u32 source, u32 type, Time time, u32 xmods, f64 x,
                  f64 y, SysInputRecord* record) {
  Begin(record, sizeof(ZVSysGestureEvent), type, source, time, xmods);
  ZVSysGestureEvent* g = &record->gesture;
  g->x = (f32)x;
  g->y = (f32)y;
  g->scale = 1;
  TakePosition(pointer, g->x, g->y);
  return 1;
}

u32 TranslatePinch(SysWindowPointer* pointer, u32 source, const XIGesturePinchEvent* e,
                   SysInputRecord* records) {
  if (e->evtype == XI_GesturePinchBegin) gInput.pinchScale = e->scale;
  if (e->evtype != XI_GesturePinchUpdate) return 0;
  u32 count = 0;
  f64 previous = gInput.pinchScale;
  gInput.pinchScale = e->scale;
  if (previous > 0 && e->scale != previous) {
    count += GestureRecord(pointer, source, ZVSysEventType_MAGNIFY, e->time, (u32)e->mods.effective,
                           e->event_x, e->event_y, &records[count]);
    records[count - 1].gesture.scale = (f32)(e->scale / previous);
  }
  if (e->delta_angle != 0) {
    count += GestureRecord(pointer, source, ZVSysEventType_ROTATE, e->time, (u32)e->mods.effective,
                           e->event_x, e->event_y, &records[count]);
    // Clockwise degrees here; counter-clockwise radians in the record.
    records[count - 1].gesture.rotation = (f32)(-e->delta_angle) * kDegreesToRadians;
  }
  return count;
}

u32 TranslateSwipe(SysWindowPointer* pointer, u32 source, const XIGestureSwipeEvent* e,
                   SysInputRecord* record) {
  if (e->evtype != XI_GestureSwipeUpdate) return 0;
  GestureRecord(pointer, source, ZVSysEventType_PAN, e->time, (u32)e->mods.effective, e->event_x,
                e->event_y, record);
  record->gesture.dx = (f32)e->delta_x;
  record->gesture.dy = (f32)e->delta_y;
  return 1;
}

// ---- Keys ----

// What the other modifier keys still down set, so that releasing one Shift of two keeps Shift.
u32 ModifiersOfOtherKeysDown(u32 xkeycode) {
  u32 mods = 0;
  for (u32 k = 0; k < kXKeyCodes; k++)
    if (k != xkeycode && gInput.modifierKeyDown[k]) mods |= gInput.keys[k].mods;
  return mods;
}

// Sets the modifiers and groups (depressed, latched, locked) that key text is read with.
void SetState(u32 baseMods, u32 latchedMods, u32 lockedMods, const XIGroupState& group) {
  KeyTextCache* cache = &gInput.text;
  const u32 state[6] = {baseMods,        latchedMods,        lockedMods,
                        (u32)group.base, (u32)group.latched, (u32)group.locked};
  if (cache->stateKnown && memcmp(cache->state, state, sizeof state) == 0) return;
  xkb_state_update_mask(gInput.state, state[0], state[1], state[2], state[3], state[4], state[5]);
  memcpy(cache->state, state, sizeof state);
  cache->stateKnown = true;
  cache->generation++;
}

// Every key's text is read again, under whatever state comes next.
void ForgetKeyTexts() {
  gInput.text.stateKnown = false;
  gInput.text.generation++;
}

u32 KeyText(u32 xkeycode, const XIDeviceEvent* e, u32 codePoints[8]) {
  if (!gInput.state) return 0;
  SetState((u32)e->mods.base, (u32)e->mods.latched, (u32)e->mods.locked, e->group);
  KeyTextCache* cache = &gInput.text;
  StoredKeyText uncached;
  StoredKeyText* text = xkeycode < kXKeyCodes ? &cache->keys[xkeycode] : &uncached;
  if (text == &uncached || text->generation != cache->generation) {
    char utf8[64];
    xkb_state_key_get_utf8(gInput.state, xkeycode, utf8, sizeof utf8);
    text->generation = cache->generation;
    text->length = SysInputStoreText(utf8, text->codePoints);
  }
  memcpy(codePoints, text->codePoints, text->length * sizeof(u32));
  return text->length;
}

u32 KeyRecord(u32 source, u32 type, const XIDeviceEvent* e, u32 xmods, SysInputRecord* record) {
  Begin(record, sizeof(ZVSysKeyEvent), type, source, e->time, xmods);
  ZVSysKeyEvent* k = &record->key;
  k->keyCode = SysInputKeyCode((u32)e->detail);
  k->nativeKeyCode = (u16)e->detail;
  return 1;
}

// A modifier key: its press is a down and its release an up, repeats aside.
u32 TranslateModifierKey(u32 source, const XIDeviceEvent* e, SysInputRecord* record) {
  bool press = e->evtype == XI_KeyPress;
  if (press && (e->flags & XIKeyRepeat)) return 0;
  u32 xkeycode = (u32)e->detail;
  u32 before = (u32)e->mods.effective;
  u32 keyMods = gInput.keys[xkeycode].mods;
  gInput.modifierKeyDown[xkeycode] = press;
  if (press) {
    KeyRecord(source, ZVSysEventType_KEY_DOWN, e, before | keyMods, record);
    record->key.textLength = (u8)KeyText(xkeycode, e, record->key.text);
    return 1;
  }
  u32 after = before & ~(keyMods & ~ModifiersOfOtherKeysDown(xkeycode));
  return KeyRecord(source, ZVSysEventType_KEY_UP, e, after, record);
}

// Caps Lock's press finding the lock off turns it on (a down), finding it on turns it off (an up),
// and its releases say nothing.
u32 TranslateCapsLock(u32 source, const XIDeviceEvent* e, SysInputRecord* record) {
  if (e->evtype != XI_KeyPress || (e->flags & XIKeyRepeat)) return 0;
  u32 before = (u32)e->mods.effective;
  bool on = !(before & kXLock);
  KeyRecord(source, on ? ZVSysEventType_KEY_DOWN : ZVSysEventType_KEY_UP, e,
            on ? before | kXLock : before & ~kXLock, record);
  if (on) record->key.textLength = (u8)KeyText((u32)e->detail, e, record->key.text);
  return 1;
}

u32 TranslateKey(u32 source, const XIDeviceEvent* e, SysInputRecord* record) {
  u32 xkeycode = (u32)e->detail;
  KeyRole role = xkeycode < kXKeyCodes ? gInput.keys[xkeycode].role : KeyRole::ORDINARY;
  if (role == KeyRole::MODIFIER) return TranslateModifierKey(source, e, record);
  if (role == KeyRole::CAPS_LOCK) return TranslateCapsLock(source, e, record);
  if (e->evtype == XI_KeyRelease)
    return KeyRecord(source, ZVSysEventType_KEY_UP, e, (u32)e->mods.effective, record);
  KeyRecord(source, ZVSysEventType_KEY_DOWN, e, (u32)e->mods.effective, record);
  record->key.textLength = (u8)KeyText(xkeycode, e, record->key.text);
  record->key.autoRepeat = (e->flags & XIKeyRepeat) ? 1 : 0;
  return 1;
}

// ---- Key equivalents ----

// A press the application menu takes (its key equivalent has an action here) reaches no guest,
// and neither does its release, which may come to another of the application's windows. The
// action may hide the window, and the release then goes to another client: a fresh press of the
// key shows that the release that was taken will not come.
bool TakenByMenu(const XIDeviceEvent* e) {
  u32 xkeycode = (u32)e->detail;
  if (e->evtype == XI_KeyRelease) {
    if (xkeycode != gInput.swallowedKey) return false;
    gInput.swallowedKey = 0;
    return true;
  }
  if (xkeycode == gInput.swallowedKey && !(e->flags & XIKeyRepeat)) gInput.swallowedKey = 0;
  // Every key equivalent holds Control, the menu's Command.
  u32 mods = (u32)e->mods.effective;
  if (!(mods & kXControl) || !gInput.state) return false;
  // The text with Shift applied and nothing else, as the menu's keys are written.
  SetState((u32)e->mods.base & kXShift, (u32)e->mods.latched & kXShift, 0, e->group);
  char key[16];
  xkb_state_key_get_utf8(gInput.state, xkeycode, key, sizeof key);
  u32 keyModifiers = AppMenuKey_CONTROL;
  if (mods & kXShift) keyModifiers |= AppMenuKey_SHIFT;
  if (mods & kXMod1) keyModifiers |= AppMenuKey_ALT;
  if (!UIAppHandleKeyEquivalent(key, keyModifiers)) return false;
  gInput.swallowedKey = xkeycode;
  return true;
}

// ---- Keymap and devices ----

void FreeKeymap() {
  xkb_state_unref(gInput.state);
  xkb_keymap_unref(gInput.keymap);
  gInput.state = nullptr;
  gInput.keymap = nullptr;
  ForgetKeyTexts();
  memset(gInput.keys, 0, sizeof gInput.keys);
}

// A key pressed alone: a modifier key when it sets modifiers and locks none, Caps Lock when it
// locks the Lock modifier, whatever its place (a layout may make Caps Lock a Control key, or
// Control a Caps Lock). Keys that lock other modifiers (Num Lock) are ordinary keys.
KeyKind KindOfKey(xkb_state* scratch, u32 xkeycode) {
  xkb_state_update_mask(scratch, 0, 0, 0, 0, 0, 0);
  xkb_state_update_key(scratch, xkeycode, XKB_KEY_DOWN);
  u32 held = xkb_state_serialize_mods(scratch, XKB_STATE_MODS_DEPRESSED);
  u32 locked = xkb_state_serialize_mods(scratch, XKB_STATE_MODS_LOCKED);
  xkb_state_update_key(scratch, xkeycode, XKB_KEY_UP);
  if (locked & kXLock) return {KeyRole::CAPS_LOCK, (u8)held};
  if (held && !locked) return {KeyRole::MODIFIER, (u8)held};
  return {KeyRole::ORDINARY, 0};
}

// Every key's kind, once per keymap, so that a key event only looks it up.
bool FindKeyKinds(xkb_keymap* keymap) {
  xkb_state* scratch = xkb_state_new(keymap);
  if (!scratch) return false;
  u32 last = xkb_keymap_max_keycode(keymap);
  for (u32 k = xkb_keymap_min_keycode(keymap); k <= last && k < kXKeyCodes; k++)
    gInput.keys[k] = KindOfKey(scratch, k);
  xkb_state_unref(scratch);
  return true;
}

bool UseKeymap(xkb_keymap* keymap) {
  if (!keymap) return false;
  FreeKeymap();
  gInput.keymap = keymap;
  gInput.state = xkb_state_new(keymap);
  return gInput.state && FindKeyKinds(keymap);
}

bool EnsureContext() {
  if (!gInput.context) gInput.context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
  return gInput.context != nullptr;
}

void LoadServerKeymap() {
  xcb_connection_t* connection = XGetXCBConnection(gInput.display);
  i32 device = xkb_x11_get_core_keyboard_device_id(connection);
  if (device < 0 || !EnsureContext() ||
      !UseKeymap(xkb_x11_keymap_new_from_device(gInput.context, connection, device,
                                                XKB_KEYMAP_COMPILE_NO_FLAGS)))
    RTPrintf("warning: cannot read the keyboard map: keys give no text (in %s)\n", __func__);
}

void InitKeyboard() {
  int opcode, error, major = XkbMajorVersion, minor = XkbMinorVersion;
  if (!XkbQueryExtension(gInput.display, &opcode, &gInput.xkbEventBase, &error, &major, &minor) ||
      !xkb_x11_setup_xkb_extension(XGetXCBConnection(gInput.display), XKB_X11_MIN_MAJOR_XKB_VERSION,
                                   XKB_X11_MIN_MINOR_XKB_VERSION,
                                   XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr, nullptr,
                                   nullptr)) {
    gInput.xkbEventBase = -1;
    RTPrintf("warning: the X server has no XKB: keys give no text (in %s)\n", __func__);
    return;
  }
  constexpr unsigned long kNotices = XkbNewKeyboardNotifyMask | XkbMapNotifyMask;
  XkbSelectEvents(gInput.display, XkbUseCoreKbd, kNotices, kNotices);
  LoadServerKeymap();
}

void InitXInput() {
  int event, error, major = 2, minor = 4;
  if (!XQueryExtension(gInput.display, "XInputExtension", &gInput.xiOpcode, &event, &error) ||
      XIQueryVersion(gInput.display, &major, &minor) != Success || major < 2) {
    gInput.xiOpcode = 0;
    RTPrintf("warning: the X server has no XInput 2: windows get no input (in %s)\n", __func__);
    return;
  }
  gInput.gestures = minor >= 4;
  // A device's classes change when a master switches slaves: scroll axes are asked again.
  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(bits, XI_DeviceChanged);
  XIEventMask mask = {XIAllDevices, (int)sizeof bits, bits};
  XISelectEvents(gInput.display, DefaultRootWindow(gInput.display), &mask, 1);
}

void OnDeviceChanged() {
  gInput.scrollDevices.len = 0; // asked again, with fresh bases, at their next use
}

Window EventWindow(const XIEvent* event) {
  switch (event->evtype) {
  case XI_KeyPress:
  case XI_KeyRelease:
  case XI_ButtonPress:
  case XI_ButtonRelease:
  case XI_Motion:
    return ((const XIDeviceEvent*)event)->event;
  case XI_Enter:
  case XI_Leave:
    return ((const XIEnterEvent*)event)->event;
  case XI_GesturePinchBegin:
  case XI_GesturePinchUpdate:
  case XI_GesturePinchEnd:
    return ((const XIGesturePinchEvent*)event)->event;
  case XI_GestureSwipeBegin:
  case XI_GestureSwipeUpdate:
  case XI_GestureSwipeEnd:
    return ((const XIGestureSwipeEvent*)event)->event;
  default:
    return None;
  }
}

// Records are queued as they come and their owners woken once a run of X events is through:
// a wake-up is a system call, which would cost more than the translation itself.
void Push(SysWindow* window, const SysInputRecord* records, u32 count) {
  if (count == 0) return;
  SysThread* owner = window->owner;
  for (u32 i = 0; i < count; i++)
    SysThreadEventQueuePushQuietly(owner, (const ZVSysEvent*)&records[i]);
  for (u32 i = 0; i < gInput.toWakeCount; i++)
    if (gInput.toWake[i] == owner) return;
  if (gInput.toWakeCount == kMaxOwnersToWake) SysInputWakeOwners();
  SysObjectRetain(&owner->object);
  gInput.toWake[gInput.toWakeCount++] = owner;
}

// The child of the root that holds the window: the window itself, or the outermost of the frames
// a manager put it in; 0 when the window cannot be read.
Window TopLevelOf(Window xwindow) {
  constexpr int kMaxDepth = 16; // managers nest a frame or two
  Window at = xwindow;
  for (int depth = 0; depth < kMaxDepth; depth++) {
    Window root, parent, *children = nullptr;
    unsigned count;
    if (!XQueryTree(gInput.display, at, &root, &parent, &children, &count)) return 0;
    if (children) XFree(children);
    if (parent == root) return at;
    at = parent;
  }
  return 0;
}

// Where the pointer is in the window's content, and the buttons held; false when it is not over
// the content, or another window is on top there.
bool PointerInContent(SysWindow* window, int* x, int* y, u16* buttons) {
  Display* display = gInput.display;
  int device;
  if (!gInput.xiOpcode || !XIGetClientPointer(display, None, &device)) return false;
  Window root = DefaultRootWindow(display), rootReturned, over, child;
  f64 rootX, rootY, inRootX, inRootY;
  XIButtonState held = {};
  XIModifierState mods;
  XIGroupState group;
  bool sameScreen = XIQueryPointer(display, device, root, &rootReturned, &over, &rootX, &rootY,
                                   &inRootX, &inRootY, &held, &mods, &group);
  *buttons = PressedButtons(held);
  XFree(held.mask);
  Window xwindow = window->platform->xwindow;
  if (!sameScreen || over != TopLevelOf(xwindow) ||
      !XTranslateCoordinates(display, root, xwindow, (int)rootX, (int)rootY, x, y, &child))
    return false;
  ZVMutexGuard lock(&window->renderLock);
  const ZVRect& content = window->contentRect;
  return *x >= 0 && *y >= 0 && (f32)*x < content.width && (f32)*y < content.height;
}

// An entered record for the pointer found inside outside the event stream: now, with the buttons
// held (a click that gave the focus may be under way) and no modifiers.
void EnterIfInside(SysWindow* window) {
  int x, y;
  u16 buttons;
  if (!PointerInContent(window, &x, &y, &buttons)) return;
  SysWindowPointer* pointer = &window->platform->pointer;
  pointer->inside = pointer->entered = true;
  SysInputRecord record;
  BeginAt(&record, sizeof(ZVSysPointerEvent), ZVSysEventType_POINTER_ENTERED, window->object.id,
          SysClockMonotonic(), 0);
  MousePointer(&record, x, y, buttons);
  Push(window, &record, 1);
}

// ---- Keys held in a window ----

// A key goes up for the guest only after it went down for it: the release of a key pressed while
// another window, or another client's grab, had the keyboard pairs with no down, and a key that
// was down when the focus left has gone up already. Key codes past X's 255 are never held.
bool KeyDown(const SysWindowKeys& keys, u32 xkeycode) {
  return xkeycode < kXKeyCodes && (keys.down[xkeycode / 64] >> (xkeycode % 64) & 1);
}

void SetKeyDown(SysWindowKeys* keys, u32 xkeycode, bool down) {
  if (xkeycode >= kXKeyCodes) return;
  u64* word = &keys->down[xkeycode / 64];
  u64 bit = 1ull << (xkeycode % 64);
  *word = down ? *word | bit : *word & ~bit;
}

// The menu's key equivalents reach no guest, and neither do the releases of keys that never went
// down for it.
bool KeyReachesGuest(const SysWindowKeys& keys, const XIDeviceEvent* e) {
  if (TakenByMenu(e)) return false;
  return e->evtype == XI_KeyPress || KeyDown(keys, (u32)e->detail);
}

// A key record the guest is given: a down holds its key in the window, an up frees it. A repeat's
// down holds it too, so that a key held while the focus came to the window pairs its release
// with the repeats. Caps Lock's records tell of the lock, not of the key, which is never held.
void NoteKeyRecord(SysWindowKeys* keys, const ZVSysKeyEvent& k) {
  gInput.capsLock = (k.header.modifiers & ZVSysModifier_CAPS_LOCK) ? kXLock : 0;
  u32 xkeycode = k.nativeKeyCode;
  if (xkeycode < kXKeyCodes && gInput.keys[xkeycode].role == KeyRole::CAPS_LOCK) return;
  SetKeyDown(keys, xkeycode, k.header.type == ZVSysEventType_KEY_DOWN);
}

// What the modifier keys held in the window set.
u32 ModifiersOfKeysHeld(const SysWindowKeys& keys) {
  u32 mods = 0;
  for (u32 word = 0; word < kXKeyCodes / 64; word++)
    for (u64 bits = keys.down[word]; bits; bits &= bits - 1)
      mods |= gInput.keys[word * 64 + __builtin_ctzll(bits)].mods;
  return mods;
}

// Forgets every key held in the window, queuing an up for each when the guest is told: ordinary
// keys first, then the modifier keys, each up with the modifiers of the keys held after it.
void ReleaseKeysHeld(SysWindow* window, bool tell) {
  SysWindowKeys* keys = &window->platform->keys;
  for (bool modifiers : {false, true}) {
    for (u32 k = 0; k < kXKeyCodes; k++) {
      KeyRole role = gInput.keys[k].role;
      if (!KeyDown(*keys, k) || (role == KeyRole::MODIFIER) != modifiers) continue;
      SetKeyDown(keys, k, false);
      gInput.modifierKeyDown[k] = false;
      if (!tell || role == KeyRole::CAPS_LOCK) continue;
      SysInputRecord record;
      BeginAt(&record, sizeof(ZVSysKeyEvent), ZVSysEventType_KEY_UP, window->object.id,
              SysClockMonotonic(), ModifiersOfKeysHeld(*keys) | gInput.capsLock);
      record.key.keyCode = SysInputKeyCode(k);
      record.key.nativeKeyCode = (u16)k;
      Push(window, &record, 1);
    }
  }
}

} // namespace

u64 SysInputUnwrapServerTime(u32 serverMs, u64 systemMonotonicNow) {
  constexpr u64 kWrap = 1ull << 32, kHalf = kWrap / 2;
  constexpr u64 kPastNs = 60000 * kMsNs, kFutureNs = 1000 * kMsNs;
  u64 nowMs = systemMonotonicNow / kMsNs;
  u64 ms = (nowMs & ~(kWrap - 1)) | serverMs;
  if (ms > nowMs + kHalf && ms >= kWrap)
    ms -= kWrap;
  else if (ms + kHalf < nowMs)
    ms += kWrap;
  u64 ns = ms * kMsNs;
  if (ns + kPastNs < systemMonotonicNow || ns > systemMonotonicNow + kFutureNs) return U64_MAX;
  return ns;
}

u8 SysInputStoreText(const char* utf8, u32 codePoints[8]) {
  u64 length = strlen(utf8), at = 0;
  u8 count = 0;
  while (at < length && count < 8) {
    codePoints[count++] = UnicodeUTF8Decode(utf8, length, at);
    at = UnicodeMoveByUTF8Codepoint(utf8, length, at, false);
  }
  return count;
}

bool SysInputUseKeymapNames(const char* rules, const char* model, const char* layout,
                            const char* options) {
  if (!EnsureContext()) return false;
  xkb_rule_names names = {rules, model, layout, nullptr, options};
  return UseKeymap(xkb_keymap_new_from_names(gInput.context, &names, XKB_KEYMAP_COMPILE_NO_FLAGS));
}

void SysInputSetScrollAxesForTest(i32 device, i32 vertical, f64 verticalIncrement, i32 horizontal,
                                  f64 horizontalIncrement, u8 kind, f64 verticalValue,
                                  f64 horizontalValue) {
  ScrollDevice* d = ScrollDeviceOf(device);
  d->kind = kind;
  d->vertical = {vertical, verticalIncrement, verticalValue, true, verticalValue};
  d->horizontal = {horizontal, horizontalIncrement, horizontalValue, true, horizontalValue};
  d->carried[0] = d->carried[1] = 0;
}

void SysInputSetScrollValuesForTest(i32 device, f64 verticalValue, f64 horizontalValue) {
  ScrollDevice* d = ScrollDeviceOf(device);
  d->vertical.valueForTest = verticalValue;
  d->horizontal.valueForTest = horizontalValue;
}

u8 SysInputScrollDeviceOf(const SysInputPointerDevice& device) {
  if (device.touchpadTouches || device.synaptics) return ZVSysScrollDevice_TRACKPAD;
  // On a touchpad fingers scroll; a pointing stick scrolls while its middle button is held.
  if (device.libinput)
    return device.fingerScrolling || device.buttonScrolling ? ZVSysScrollDevice_TRACKPAD
                                                            : ZVSysScrollDevice_WHEEL;
  // The evdev driver's wheels count detents, or 120ths of one on a high-resolution wheel.
  f64 increment = fabs(device.scrollIncrement);
  return increment == 1 || increment == 120 ? ZVSysScrollDevice_WHEEL : ZVSysScrollDevice_TRACKPAD;
}

SysInputScroll SysInputScrollOf(u8 kind, f64 down, f64 right, f64 carried[2]) {
  if (kind != ZVSysScrollDevice_WHEEL)
    return {ZVSysScrollDevice_TRACKPAD, ZVSysScrollUnit_POINTS,
            (f32)(-kPointsPerScrollIncrement * right), (f32)(kPointsPerScrollIncrement * down)};
  f64 lines[2] = {down, right};
  for (int i = 0; i < 2; i++) {
    carried[i] += lines[i];
    lines[i] = WholeLines(carried[i]);
    carried[i] -= lines[i];
  }
  // Leftwards is positive in the record, as the wheel's left button says.
  return {ZVSysScrollDevice_WHEEL, ZVSysScrollUnit_LINES, (f32)-lines[1], (f32)lines[0]};
}

u32 SysInputTranslate(SysWindowPointer* pointer, u32 source, const XIEvent* event,
                      SysInputRecord* records) {
  switch (event->evtype) {
  case XI_KeyPress:
  case XI_KeyRelease:
    return TranslateKey(source, (const XIDeviceEvent*)event, records);
  case XI_ButtonPress:
  case XI_ButtonRelease:
    return TranslateButton(pointer, source, (const XIDeviceEvent*)event, records);
  case XI_Motion:
    return TranslateMotion(pointer, source, (const XIDeviceEvent*)event, records);
  case XI_Enter:
  case XI_Leave:
    return TranslateCrossing(pointer, source, (const XIEnterEvent*)event, records);
  case XI_GesturePinchBegin:
  case XI_GesturePinchUpdate:
  case XI_GesturePinchEnd:
    return TranslatePinch(pointer, source, (const XIGesturePinchEvent*)event, records);
  case XI_GestureSwipeBegin:
  case XI_GestureSwipeUpdate:
  case XI_GestureSwipeEnd:
    return TranslateSwipe(pointer, source, (const XIGestureSwipeEvent*)event, records);
  default:
    return 0;
  }
}

void SysInputWakeOwners(void) {
  for (u32 i = 0; i < gInput.toWakeCount; i++) {
    SysThreadWakeUp(gInput.toWake[i]);
    SysObjectRelease(&gInput.toWake[i]->object);
  }
  gInput.toWakeCount = 0;
  gInput.clock.systemNow = 0; // the next run reads the clocks again
}

void SysInputInit(Display* display) {
  gInput.display = display;
  InitXInput();
  InitKeyboard();
}

bool SysInputHandleXEvent(XEvent* event) {
  if (gInput.xkbEventBase >= 0 && event->type == gInput.xkbEventBase) {
    int kind = ((XkbEvent*)event)->any.xkb_type;
    if (kind == XkbNewKeyboardNotify || kind == XkbMapNotify) LoadServerKeymap();
    return true;
  }
  XGenericEventCookie* cookie = &event->xcookie;
  if (!gInput.xiOpcode || cookie->type != GenericEvent || cookie->extension != gInput.xiOpcode)
    return false;
  if (!XGetEventData(gInput.display, cookie)) return true;
  const XIEvent* xi = (const XIEvent*)cookie->data;
  if (xi->evtype == XI_DeviceChanged)
    OnDeviceChanged();
  else if (SysWindow* window = SysWindowFindByXID(EventWindow(xi)))
    SysWindowHandleXIEvent(window, xi);
  XFreeEventData(gInput.display, cookie);
  return true;
}

void SysWindowInputStart(SysWindow* window) {
  if (gInput.xiOpcode) {
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    for (int type : {XI_KeyPress, XI_KeyRelease, XI_ButtonPress, XI_ButtonRelease, XI_Motion,
                     XI_Enter, XI_Leave})
      XISetMask(bits, type);
    if (gInput.gestures)
      for (int type = XI_GesturePinchBegin; type <= XI_GestureSwipeEnd; type++)
        XISetMask(bits, type);
    XIEventMask mask = {XIAllMasterDevices, (int)sizeof bits, bits};
    XISelectEvents(gInput.display, window->platform->xwindow, &mask, 1);
  }
}

// Where the window shows is known only once it does: a guest may move it before, and a manager
// may place it elsewhere.
void SysWindowInputShown(SysWindow* window) {
  SysWindowPointer* pointer = &window->platform->pointer;
  if (pointer->shown) return;
  pointer->shown = true;
  EnterIfInside(window);
}

void SysWindowInputEnd(SysWindow* window) {
  ReleaseKeysHeld(window, false);
}

// A manager's shortcut grabs the keyboard, which takes the focus: the releases of the keys held
// then go to the manager, or to the window it gives the focus to.
void SysWindowInputFocusChanged(SysWindow* window, bool focused) {
  SysWindowPointer* pointer = &window->platform->pointer;
  pointer->focused = focused;
  if (!focused) ReleaseKeysHeld(window, true);
  if (focused && pointer->inside && !pointer->entered) EnterIfInside(window);
}

void SysWindowHandleXIEvent(SysWindow* window, const XIEvent* event) {
  SysWindowKeys* keys = &window->platform->keys;
  bool key = event->evtype == XI_KeyPress || event->evtype == XI_KeyRelease;
  if (key && !KeyReachesGuest(*keys, (const XIDeviceEvent*)event)) return;
  SysInputRecord records[kSysInputRecordsMax];
  u32 count = SysInputTranslate(&window->platform->pointer, window->object.id, event, records);
  if (key && count) NoteKeyRecord(keys, records[0].key);
  Push(window, records, count);
}

} // namespace zv
