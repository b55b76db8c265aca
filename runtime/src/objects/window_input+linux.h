// Input on X11: the XInput 2 events of the runtime's windows become input records queued to each
// window's owner thread. Everything here runs on the UI thread, one event at a time.
#pragma once

#include "objects/window+linux.h"
#include "zv/syscall.h"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>

namespace zv {

// Whichever record an event gave.
union SysInputRecord {
  ZVSysInputHeader header;
  ZVSysPointerEvent pointer;
  ZVSysScrollEvent scroll;
  ZVSysGestureEvent gesture;
  ZVSysKeyEvent key;
};
// A pinch update that both scales and turns gives a magnify and a rotate record.
constexpr u32 kSysInputRecordsMax = 2;

// Once, after the display opens: XInput 2.4 (or what the server has), the keymap, and the notices
// of device and keymap changes. A server without XInput 2 gives windows no input (a warning says
// so); one without XKB gives keys no text.
void SysInputInit(Display* display);
// An XInput event (its data not yet fetched) or an XKB notice of the UI connection: handled and
// true, else false.
bool SysInputHandleXEvent(XEvent* event);

// Wakes the owners of the records queued since the last call; the UI loop calls it after each
// run of X events and main-queue blocks.
void SysInputWakeOwners(void);

// At a window's creation: selects the window's input.
void SysWindowInputStart(SysWindow* window);
// The window was mapped. Its first showing queues one entered record when it shows under the
// pointer; later ones are left to the crossings and the focus.
void SysWindowInputShown(SysWindow* window);
// At a window's destruction: forgets the keys held in it, whose releases no guest will hear of.
void SysWindowInputEnd(SysWindow* window);
// The window's keyboard focus came or went. Focus that arrives with the pointer inside enters;
// focus that leaves gives up every key still held in the window.
void SysWindowInputFocusChanged(SysWindow* window, bool focused);
// One XInput event of the window: the menu's key equivalents and the releases of keys the window
// saw no press of are dropped first, then its records are queued to the owner.
void SysWindowHandleXIEvent(SysWindow* window, const XIEvent* event);

// The translation alone: the records an event gives a window with this pointer state and object
// id, at most kSysInputRecordsMax; their number.
u32 SysInputTranslate(SysWindowPointer* pointer, u32 source, const XIEvent* event,
                      SysInputRecord* records);

// Pieces of the translation, open to tests.
// The key code of an X key code; 0 when the key has none.
ZVSysKeyCode SysInputKeyCode(u32 xkeycode);
// Stores the first 8 code points of UTF-8 text; their number.
u8 SysInputStoreText(const char* utf8, u32 codePoints[8]);
// X time (32 bits of the server's CLOCK_MONOTONIC in ms) as this machine's CLOCK_MONOTONIC ns,
// unwrapped against now (CLOCK_MONOTONIC ns); U64_MAX when it lies outside [now - 60 s, now + 1 s],
// as a remote server's does.
u64 SysInputUnwrapServerTime(u32 serverMs, u64 systemMonotonicNow);
// Replaces the keymap with one made from rule names; false when it cannot be made.
bool SysInputUseKeymapNames(const char* rules, const char* model, const char* layout,
                            const char* options = nullptr);
// Tests without a server: a device's scroll axes (valuator numbers, -1 for none, and increments),
// the kind of its scrolling and the values it reports for its axes, in place of the server's
// answer; the device is known, as it is once the pointer has entered a window, and measures from
// those values.
void SysInputSetScrollAxesForTest(i32 device, i32 vertical, f64 verticalIncrement, i32 horizontal,
                                  f64 horizontalIncrement, u8 kind = ZVSysScrollDevice_TRACKPAD,
                                  f64 verticalValue = 0, f64 horizontalValue = 0);
// Tests without a server: the values a known device reports for its axes from now on, which the
// next entering measures from.
void SysInputSetScrollValuesForTest(i32 device, f64 verticalValue, f64 horizontalValue);

// What a pointer device tells of its scrolling: its scroll class, its touches and its driver's
// properties.
struct SysInputPointerDevice {
  f64 scrollIncrement;  // of its vertical scroll axis, else its horizontal one
  bool touchpadTouches; // it reports touches that move the pointer
  bool libinput;        // the libinput driver, whose scroll methods follow
  bool fingerScrolling; // two-finger or edge scrolling is available
  bool buttonScrolling; // scrolling by moving with a button held is on
  bool synaptics;       // the synaptics touchpad driver
};
// How the device's scrolling is reported: ZVSysScrollDevice_WHEEL, whose detents are lines, or
// ZVSysScrollDevice_TRACKPAD, continuous and in points.
u8 SysInputScrollDeviceOf(const SysInputPointerDevice& device);

// A scroll record's device, unit and deltas.
struct SysInputScroll {
  u8 device;
  u16 unit;
  f32 dx, dy;
};
// The scroll of a motion of the axes, in increments (down and rightwards positive), on a device of
// this kind: ten points to an increment, or for a wheel one line, whole lines only, the fractions
// (down, right) carried to the next motion. Both deltas are 0 when it gives nothing yet.
SysInputScroll SysInputScrollOf(u8 kind, f64 down, f64 right, f64 carried[2]);

} // namespace zv
