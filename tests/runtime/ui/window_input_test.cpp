// Input translation from hand-made XInput 2 events and a keymap made from rule names (evdev,
// pc105, us, and options that move Caps Lock): the key table, key text and modifiers, the modifier
// keys and Caps Lock, pointer buttons and click counts, crossings, the wheel and what makes a
// device one, smooth scrolling, gestures, and the server's clock.
#include <gtest/gtest.h> // before Xlib, whose None macro it would trip over

#include "objects/clock.h"
#include "objects/window_input+linux.h"

#include <linux/input-event-codes.h>
#include <math.h>
#include <thread>
#include <time.h>

#include <vector>

using namespace zv;

namespace {

constexpr u32 kSource = 42;
constexpr u32 kXShift = ShiftMask, kXLock = LockMask, kXControl = ControlMask;

// Now on the server's clock, which is this machine's CLOCK_MONOTONIC in ms.
Time ServerNow() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (Time)(u32)((u64)now.tv_sec * 1000 + (u64)now.tv_nsec / 1000000);
}

struct WindowInputTest : ::testing::Test {
  SysWindowPointer pointer = {};
  Time time = ServerNow() - 10000; // clear of any click of an earlier test

  void SetUp() override { ASSERT_TRUE(SysInputUseKeymapNames("evdev", "pc105", "us")); }

  std::vector<SysInputRecord> Translate(const void* event) {
    SysInputRecord records[kSysInputRecordsMax];
    u32 n = SysInputTranslate(&pointer, kSource, (const XIEvent*)event, records);
    return std::vector<SysInputRecord>(records, records + n);
  }

  // A key event with X's modifier state before it.
  XIDeviceEvent Key(int type, u32 evdev, u32 mods = 0, u32 locked = 0, int flags = 0) {
    XIDeviceEvent e = {};
    e.evtype = type;
    e.time = time;
    e.detail = (int)(evdev + 8);
    e.flags = flags;
    e.mods.base = (int)mods;
    e.mods.locked = (int)locked;
    e.mods.effective = (int)(mods | locked);
    return e;
  }
  ZVSysKeyEvent KeyRecord(int type, u32 evdev, u32 mods = 0, u32 locked = 0, int flags = 0) {
    XIDeviceEvent e = Key(type, evdev, mods, locked, flags);
    std::vector<SysInputRecord> r = Translate(&e);
    EXPECT_EQ(r.size(), 1u) << "evdev " << evdev;
    return r.empty() ? ZVSysKeyEvent{} : r[0].key;
  }
};

std::u32string Text(const ZVSysKeyEvent& k) {
  return std::u32string((const char32_t*)k.text, k.textLength);
}

TEST_F(WindowInputTest, EveryKeyIsNamedByItsPlace) {
  struct Row {
    u32 evdev;
    ZVSysKeyCode code;
  };
  const Row rows[] = {{KEY_A, 'A'},
                      {KEY_S, 'S'},
                      {KEY_D, 'D'},
                      {KEY_F, 'F'},
                      {KEY_H, 'H'},
                      {KEY_G, 'G'},
                      {KEY_Z, 'Z'},
                      {KEY_X, 'X'},
                      {KEY_C, 'C'},
                      {KEY_V, 'V'},
                      {KEY_B, 'B'},
                      {KEY_Q, 'Q'},
                      {KEY_W, 'W'},
                      {KEY_E, 'E'},
                      {KEY_R, 'R'},
                      {KEY_Y, 'Y'},
                      {KEY_T, 'T'},
                      {KEY_O, 'O'},
                      {KEY_U, 'U'},
                      {KEY_I, 'I'},
                      {KEY_P, 'P'},
                      {KEY_L, 'L'},
                      {KEY_J, 'J'},
                      {KEY_K, 'K'},
                      {KEY_N, 'N'},
                      {KEY_M, 'M'},
                      {KEY_1, '1'},
                      {KEY_2, '2'},
                      {KEY_3, '3'},
                      {KEY_4, '4'},
                      {KEY_6, '6'},
                      {KEY_5, '5'},
                      {KEY_9, '9'},
                      {KEY_7, '7'},
                      {KEY_8, '8'},
                      {KEY_0, '0'},
                      {KEY_EQUAL, 0x3D},
                      {KEY_MINUS, 0x2D},
                      {KEY_RIGHTBRACE, 0x5D},
                      {KEY_LEFTBRACE, 0x5B},
                      {KEY_APOSTROPHE, 0x27},
                      {KEY_SEMICOLON, 0x3B},
                      {KEY_BACKSLASH, 0x5C},
                      {KEY_COMMA, 0x2C},
                      {KEY_SLASH, 0x2F},
                      {KEY_DOT, 0x2E},
                      {KEY_SPACE, 0x20},
                      {KEY_GRAVE, 0x60},
                      {KEY_ENTER, 0x23CE},
                      {KEY_TAB, 0x21E5},
                      {KEY_BACKSPACE, 0x232B},
                      {KEY_ESC, 0x238B},
                      {KEY_INSERT, 0x2380},
                      {KEY_HOME, 0x21F1},
                      {KEY_PAGEUP, 0x21DE},
                      {KEY_DELETE, 0x2326},
                      {KEY_END, 0x21F2},
                      {KEY_PAGEDOWN, 0x21DF},
                      {KEY_LEFT, 0x2190},
                      {KEY_RIGHT, 0x2192},
                      {KEY_DOWN, 0x2193},
                      {KEY_UP, 0x2191},
                      {KEY_LEFTMETA, 0x2318},
                      {KEY_LEFTSHIFT, 0x21E7},
                      {KEY_CAPSLOCK, 0x21EA},
                      {KEY_LEFTALT, 0x2325},
                      {KEY_LEFTCTRL, 0x2303},
                      {KEY_RIGHTSHIFT, 0xE300},
                      {KEY_RIGHTCTRL, 0xE301},
                      {KEY_RIGHTALT, 0xE302},
                      {KEY_RIGHTMETA, 0xE303},
                      {KEY_F1, 0xE100},
                      {KEY_F2, 0xE101},
                      {KEY_F3, 0xE102},
                      {KEY_F4, 0xE103},
                      {KEY_F5, 0xE104},
                      {KEY_F6, 0xE105},
                      {KEY_F7, 0xE106},
                      {KEY_F8, 0xE107},
                      {KEY_F9, 0xE108},
                      {KEY_F10, 0xE109},
                      {KEY_F11, 0xE10A},
                      {KEY_F12, 0xE10B},
                      {KEY_F13, 0xE10C},
                      {KEY_F14, 0xE10D},
                      {KEY_F15, 0xE10E},
                      {KEY_F16, 0xE10F},
                      {KEY_F17, 0xE110},
                      {KEY_F18, 0xE111},
                      {KEY_F19, 0xE112},
                      {KEY_F20, 0xE113},
                      {KEY_KP0, 0xE200},
                      {KEY_KP1, 0xE201},
                      {KEY_KP2, 0xE202},
                      {KEY_KP3, 0xE203},
                      {KEY_KP4, 0xE204},
                      {KEY_KP5, 0xE205},
                      {KEY_KP6, 0xE206},
                      {KEY_KP7, 0xE207},
                      {KEY_KP8, 0xE208},
                      {KEY_KP9, 0xE209},
                      {KEY_KPDOT, 0xE20A},
                      {KEY_KPSLASH, 0xE20B},
                      {KEY_KPASTERISK, 0xE20C},
                      {KEY_KPMINUS, 0xE20D},
                      {KEY_KPPLUS, 0xE20E},
                      {KEY_KPENTER, 0xE20F},
                      {KEY_KPEQUAL, 0xE210},
                      {KEY_NUMLOCK, 0xE211},
                      {KEY_VOLUMEUP, 0xE320},
                      {KEY_VOLUMEDOWN, 0xE321},
                      {KEY_MUTE, 0xE322},
                      // No code: the ISO key, a media key of no place, the last X key code.
                      {KEY_102ND, 0},
                      {KEY_PLAYPAUSE, 0},
                      {255 - 8, 0}};
  for (const Row& row : rows) {
    EXPECT_EQ(SysInputKeyCode(row.evdev + 8), row.code) << "evdev " << row.evdev;
    ZVSysKeyEvent down = KeyRecord(XI_KeyPress, row.evdev);
    XIDeviceEvent release = Key(XI_KeyRelease, row.evdev); // so that modifiers are let go
    Translate(&release);
    EXPECT_EQ(down.header.type, ZVSysEventType_KEY_DOWN) << "evdev " << row.evdev;
    EXPECT_EQ(down.keyCode, row.code) << "evdev " << row.evdev;
    EXPECT_EQ(down.nativeKeyCode, row.evdev + 8) << "evdev " << row.evdev;
  }
  EXPECT_EQ(SysInputKeyCode(0), 0);
  EXPECT_EQ(SysInputKeyCode(7), 0);
}

TEST_F(WindowInputTest, AKeyDownCarriesTheLayoutsTextAndAnUpNone) {
  struct Row {
    u32 evdev, mods;
    std::u32string text;
  };
  const Row rows[] = {
      {KEY_A, 0, U"a"},   {KEY_A, kXShift, U"A"}, {KEY_C, kXControl, U"\x03"},
      {KEY_LEFT, 0, U""}, {KEY_2, kXShift, U"@"}, {KEY_A, 0, U"a"}, // the same key, Shift gone
  };
  for (const Row& row : rows) {
    ZVSysKeyEvent down = KeyRecord(XI_KeyPress, row.evdev, row.mods);
    EXPECT_EQ(Text(down), row.text) << "evdev " << row.evdev << " mods " << row.mods;
    EXPECT_EQ(down.header.size, sizeof(ZVSysKeyEvent));
    EXPECT_EQ(down.header.source, kSource);
    EXPECT_EQ(down.autoRepeat, 0);
    ZVSysKeyEvent up = KeyRecord(XI_KeyRelease, row.evdev, row.mods);
    EXPECT_EQ(up.header.type, ZVSysEventType_KEY_UP);
    EXPECT_EQ(up.textLength, 0);
  }
  EXPECT_EQ(KeyRecord(XI_KeyPress, KEY_B, 0, 0, XIKeyRepeat).autoRepeat, 1);
  // Caps Lock locked: letters shift, and the record says so.
  ZVSysKeyEvent capsA = KeyRecord(XI_KeyPress, KEY_A, 0, kXLock);
  EXPECT_EQ(Text(capsA), U"A");
  EXPECT_EQ(capsA.header.modifiers, ZVSysModifier_CAPS_LOCK);
}

TEST_F(WindowInputTest, AKeymapChangeChangesTheTextOfKeysTypedBefore) {
  EXPECT_EQ(Text(KeyRecord(XI_KeyPress, KEY_Y)), U"y");
  ASSERT_TRUE(SysInputUseKeymapNames("evdev", "pc105", "de"));
  EXPECT_EQ(Text(KeyRecord(XI_KeyPress, KEY_Y)), U"z");
}

TEST(InputText, StoresTheFirstEightCodePoints) {
  u32 cp[8] = {};
  EXPECT_EQ(SysInputStoreText("\xF0\x9F\x98\x80", cp), 1); // U+1F600, outside the BMP
  EXPECT_EQ(cp[0], 0x1F600u);
  EXPECT_EQ(SysInputStoreText("0123456789", cp), 8);
  EXPECT_EQ(cp[7], (u32)'7');
  EXPECT_EQ(SysInputStoreText("", cp), 0);
}

TEST_F(WindowInputTest, ModifierKeysGoDownOnPressAndUpOnRelease) {
  ZVSysKeyEvent down = KeyRecord(XI_KeyPress, KEY_LEFTSHIFT);
  EXPECT_EQ(down.header.type, ZVSysEventType_KEY_DOWN);
  EXPECT_EQ(down.keyCode, ZVSysKeyCode_SHIFT);
  EXPECT_EQ(down.header.modifiers, ZVSysModifier_SHIFT); // the state after the key
  // The server repeats a held modifier: nothing new.
  XIDeviceEvent repeat = Key(XI_KeyPress, KEY_LEFTSHIFT, kXShift, 0, XIKeyRepeat);
  EXPECT_TRUE(Translate(&repeat).empty());
  ZVSysKeyEvent up = KeyRecord(XI_KeyRelease, KEY_LEFTSHIFT, kXShift);
  EXPECT_EQ(up.header.type, ZVSysEventType_KEY_UP);
  EXPECT_EQ(up.header.modifiers, 0);

  // A release missed while another client had the focus does not turn the next press into an up.
  KeyRecord(XI_KeyPress, KEY_LEFTCTRL);
  ZVSysKeyEvent again = KeyRecord(XI_KeyPress, KEY_LEFTCTRL);
  EXPECT_EQ(again.header.type, ZVSysEventType_KEY_DOWN);
  EXPECT_EQ(again.header.modifiers, ZVSysModifier_CONTROL);
  KeyRecord(XI_KeyRelease, KEY_LEFTCTRL, kXControl);

  // Releasing one Shift of two leaves Shift on.
  KeyRecord(XI_KeyPress, KEY_LEFTSHIFT);
  KeyRecord(XI_KeyPress, KEY_RIGHTSHIFT, kXShift);
  EXPECT_EQ(KeyRecord(XI_KeyRelease, KEY_RIGHTSHIFT, kXShift).header.modifiers,
            ZVSysModifier_SHIFT);
  EXPECT_EQ(KeyRecord(XI_KeyRelease, KEY_LEFTSHIFT, kXShift).header.modifiers, 0);

  // Alt is Option and the logo key Command.
  EXPECT_EQ(KeyRecord(XI_KeyPress, KEY_LEFTALT).header.modifiers, ZVSysModifier_OPTION);
  EXPECT_EQ(KeyRecord(XI_KeyPress, KEY_LEFTMETA, Mod1Mask).header.modifiers,
            ZVSysModifier_OPTION | ZVSysModifier_COMMAND);
}

TEST_F(WindowInputTest, CapsLockPressesAlternateDownAndUp) {
  ZVSysKeyEvent on = KeyRecord(XI_KeyPress, KEY_CAPSLOCK);
  EXPECT_EQ(on.header.type, ZVSysEventType_KEY_DOWN);
  EXPECT_EQ(on.header.modifiers, ZVSysModifier_CAPS_LOCK);
  XIDeviceEvent release = Key(XI_KeyRelease, KEY_CAPSLOCK, kXLock, kXLock);
  EXPECT_TRUE(Translate(&release).empty());
  // The server unlocks at the second release; its press already reads as the up.
  ZVSysKeyEvent off = KeyRecord(XI_KeyPress, KEY_CAPSLOCK, kXLock, kXLock);
  EXPECT_EQ(off.header.type, ZVSysEventType_KEY_UP);
  EXPECT_EQ(off.header.modifiers, 0);
  XIDeviceEvent unlock = Key(XI_KeyRelease, KEY_CAPSLOCK, kXLock, kXLock);
  EXPECT_TRUE(Translate(&unlock).empty());
}

// A layout may move Caps Lock to another key and give its key another part: what the layout makes
// of a key decides, and its key code still names its place.
TEST_F(WindowInputTest, WhatTheLayoutMakesOfAKeyDecidesItsDownsAndUps) {
  struct Press {
    u32 evdev;
    bool press;
    u32 mods, locked; // the server's state before the event
    int type;         // 0: no record
    ZVSysModifiers modifiers;
    std::u32string text;
  };
  struct Row {
    const char* options;
    std::vector<Press> presses;
  };
  const Row rows[] = {
      // Caps Lock is Control: it pairs down and up, and holds Control for the keys between.
      {"ctrl:nocaps",
       {{KEY_CAPSLOCK, true, 0, 0, ZVSysEventType_KEY_DOWN, ZVSysModifier_CONTROL, U""},
        {KEY_A, true, kXControl, 0, ZVSysEventType_KEY_DOWN, ZVSysModifier_CONTROL, U"\x01"},
        {KEY_CAPSLOCK, false, kXControl, 0, ZVSysEventType_KEY_UP, 0, U""},
        {KEY_CAPSLOCK, true, 0, 0, ZVSysEventType_KEY_DOWN, ZVSysModifier_CONTROL, U""},
        {KEY_CAPSLOCK, false, kXControl, 0, ZVSysEventType_KEY_UP, 0, U""}}},
      // Caps Lock and Control change parts: the Control key locks, the Caps Lock key holds.
      {"ctrl:swapcaps",
       {{KEY_LEFTCTRL, true, 0, 0, ZVSysEventType_KEY_DOWN, ZVSysModifier_CAPS_LOCK, U""},
        {KEY_LEFTCTRL, false, kXLock, kXLock, 0, 0, U""},
        {KEY_CAPSLOCK, true, 0, kXLock, ZVSysEventType_KEY_DOWN,
         ZVSysModifier_CONTROL | ZVSysModifier_CAPS_LOCK, U""},
        {KEY_CAPSLOCK, false, kXControl, kXLock, ZVSysEventType_KEY_UP, ZVSysModifier_CAPS_LOCK,
         U""},
        {KEY_LEFTCTRL, true, 0, kXLock, ZVSysEventType_KEY_UP, 0, U""}}},
      // Caps Lock is Escape: an ordinary key.
      {"caps:escape",
       {{KEY_CAPSLOCK, true, 0, 0, ZVSysEventType_KEY_DOWN, 0, U"\x1b"},
        {KEY_CAPSLOCK, false, 0, 0, ZVSysEventType_KEY_UP, 0, U""}}},
  };
  for (const Row& row : rows) {
    ASSERT_TRUE(SysInputUseKeymapNames("evdev", "pc105", "us", row.options)) << row.options;
    for (size_t i = 0; i < row.presses.size(); i++) {
      const Press& p = row.presses[i];
      XIDeviceEvent e = Key(p.press ? XI_KeyPress : XI_KeyRelease, p.evdev, p.mods, p.locked);
      std::vector<SysInputRecord> r = Translate(&e);
      std::string where = std::string(row.options) + " event " + std::to_string(i);
      if (p.type == 0) {
        EXPECT_TRUE(r.empty()) << where;
        continue;
      }
      ASSERT_EQ(r.size(), 1u) << where;
      EXPECT_EQ(r[0].key.header.type, p.type) << where;
      EXPECT_EQ(r[0].key.keyCode, SysInputKeyCode(p.evdev + 8)) << where;
      EXPECT_EQ(r[0].key.header.modifiers, p.modifiers) << where;
      EXPECT_EQ(Text(r[0].key), p.text) << where;
    }
  }
}

// Pointer events carry a button state and a valuator state; these hold them.
struct PointerEvent {
  XIDeviceEvent e = {};
  unsigned char buttonMask[4] = {};
  unsigned char valuatorMask[1] = {};
  double values[4] = {};
  int valueCount = 0;

  PointerEvent(int type, Time time, f64 x, f64 y, int detail = 0) {
    e.evtype = type;
    e.time = time;
    e.event_x = x;
    e.event_y = y;
    e.detail = detail;
    e.sourceid = 11;
    e.buttons = {(int)sizeof buttonMask, buttonMask};
    e.valuators = {(int)sizeof valuatorMask, valuatorMask, values};
  }
  PointerEvent& Held(int xbutton) {
    XISetMask(buttonMask, xbutton);
    return *this;
  }
  // Valuators must be added in increasing number.
  PointerEvent& Valuator(int number, double value) {
    XISetMask(valuatorMask, number);
    values[valueCount++] = value;
    return *this;
  }
};

TEST_F(WindowInputTest, ButtonsNumbersPressedSetsAndClickCounts) {
  const int xbuttons[] = {1, 3, 2, 8, 9, 10, 20};
  const u8 numbers[] = {0, 1, 2, 3, 4, 5, 15};
  for (int i = 0; i < 7; i++) {
    time += 1000;
    PointerEvent press(XI_ButtonPress, time, 10, 10, xbuttons[i]);
    std::vector<SysInputRecord> r = Translate(&press.e);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].pointer.header.type, ZVSysEventType_POINTER_DOWN);
    EXPECT_EQ(r[0].pointer.button, numbers[i]);
    EXPECT_EQ(r[0].pointer.buttons, 1u << numbers[i]); // the state before it, and the press
    PointerEvent release(XI_ButtonRelease, time, 10, 10, xbuttons[i]);
    release.Held(xbuttons[i]);
    r = Translate(&release.e);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].pointer.header.type, ZVSysEventType_POINTER_UP);
    EXPECT_EQ(r[0].pointer.button, numbers[i]);
    EXPECT_EQ(r[0].pointer.buttons, 0);
  }

  // A drag holds the left button in every moved record; the wheel's buttons never count.
  PointerEvent drag(XI_Motion, time, 12, 14);
  drag.Held(1).Held(4);
  std::vector<SysInputRecord> r = Translate(&drag.e);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].pointer.header.type, ZVSysEventType_POINTER_MOVED);
  EXPECT_EQ(r[0].pointer.buttons, 1);
  EXPECT_EQ(r[0].pointer.dx, 2);
  EXPECT_EQ(r[0].pointer.dy, 4);
  // Held together, up to X's button 20 (the record's last bit), which no later button reaches.
  PointerEvent many(XI_Motion, time, 12, 14);
  many.Held(3).Held(9).Held(20).Held(21).Held(31);
  r = Translate(&many.e);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].pointer.buttons, 1u << 1 | 1u << 4 | 1u << 15);

  // Soon and close by counts on; an up carries its down's count; far away starts again.
  struct Click {
    u32 afterMs;
    f64 x;
    u8 count;
  };
  const Click clicks[] = {{1000, 100, 1}, {300, 103, 2}, {399, 100, 3},
                          {401, 100, 1},  {100, 106, 1}, {100, 106, 2}};
  for (const Click& click : clicks) {
    time += click.afterMs;
    PointerEvent down(XI_ButtonPress, time, click.x, 50, 1);
    PointerEvent up(XI_ButtonRelease, time, click.x, 50, 1);
    up.Held(1);
    EXPECT_EQ(Translate(&down.e)[0].pointer.clickCount, click.count) << "after " << click.afterMs;
    EXPECT_EQ(Translate(&up.e)[0].pointer.clickCount, click.count) << "after " << click.afterMs;
  }
  // Another button does not continue the left button's count.
  PointerEvent right(XI_ButtonPress, time + 50, 106, 50, 3);
  EXPECT_EQ(Translate(&right.e)[0].pointer.clickCount, 1);
}

TEST_F(WindowInputTest, CrossingsAlternateWhileFocusedAndExitForgetsThePosition) {
  auto Crossing = [&](int type, f64 x, f64 y, int detail = XINotifyAncestor) {
    XIEnterEvent e = {};
    e.evtype = type;
    e.time = time;
    e.detail = detail;
    e.event_x = x;
    e.event_y = y;
    return Translate(&e);
  };
  auto Move = [&](f64 x, f64 y) {
    PointerEvent e(XI_Motion, time, x, y);
    return Translate(&e.e)[0].pointer;
  };
  EXPECT_TRUE(Crossing(XI_Enter, 5, 5).empty()); // not focused
  EXPECT_TRUE(pointer.inside);
  EXPECT_TRUE(Crossing(XI_Leave, 0, 5).empty()); // never entered
  pointer.focused = true;
  std::vector<SysInputRecord> r = Crossing(XI_Enter, 1, 2);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].pointer.header.type, ZVSysEventType_POINTER_ENTERED);
  EXPECT_EQ(r[0].pointer.x, 1);
  EXPECT_EQ(r[0].pointer.y, 2);
  EXPECT_EQ(r[0].pointer.pointerKind, ZVSysPointerKind_MOUSE);
  EXPECT_TRUE(Crossing(XI_Enter, 1, 2).empty());                     // no second entered
  EXPECT_TRUE(Crossing(XI_Leave, 30, 30, XINotifyInferior).empty()); // into a child: still in
  EXPECT_EQ(Move(4, 6).dx, 3);
  r = Crossing(XI_Leave, 8, 6);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].pointer.header.type, ZVSysEventType_POINTER_EXITED);
  EXPECT_EQ(r[0].pointer.dx, 4);
  ZVSysPointerEvent first = Move(20, 20);
  EXPECT_EQ(first.dx, 0);
  EXPECT_EQ(first.dy, 0);
  EXPECT_EQ(Move(21, 23).dy, 3);
}

// Another client's grab and its end (a window manager's click to focus takes one and replays the
// click) seem to take the pointer out of the window and bring it back, though it stays where it
// is: neither is an exit or an enter, and the next motion measures from the last position. A grab
// that ends with the pointer elsewhere is an exit, which shows when it comes back. Every crossing
// here is at the pointer's last position.
TEST_F(WindowInputTest, CrossingsOfAnotherClientsGrabLeaveThePointerInside) {
  struct Crossing {
    int type, mode;
  };
  struct Row {
    const char* name;
    std::vector<Crossing> crossings;
    const char* want; // records, then the next motion's delta
  };
  const Row rows[] = {
      {"grab and its end", {{XI_Leave, XINotifyGrab}, {XI_Enter, XINotifyUngrab}}, "moved dx 4"},
      {"passive grab and its end",
       {{XI_Leave, XINotifyPassiveGrab}, {XI_Enter, XINotifyPassiveUngrab}},
       "moved dx 4"},
      {"grab ending elsewhere, back later",
       {{XI_Leave, XINotifyGrab}, {XI_Enter, XINotifyNormal}},
       "exited entered moved dx 4"},
      {"left, and back at a grab's end",
       {{XI_Leave, XINotifyNormal}, {XI_Enter, XINotifyUngrab}},
       "exited entered moved dx 4"},
      {"grab on the window ending elsewhere", {{XI_Leave, XINotifyUngrab}}, "exited moved dx 0"},
  };
  for (const Row& row : rows) {
    pointer = {};
    pointer.focused = true;
    std::string got;
    auto Cross = [&](int type, int mode) {
      XIEnterEvent e = {};
      e.evtype = type;
      e.time = time;
      e.detail = XINotifyAncestor;
      e.mode = mode;
      e.event_x = 4;
      e.event_y = 6;
      for (const SysInputRecord& r : Translate(&e))
        got += r.header.type == ZVSysEventType_POINTER_ENTERED  ? "entered "
               : r.header.type == ZVSysEventType_POINTER_EXITED ? "exited "
                                                                : "other ";
    };
    Cross(XI_Enter, XINotifyNormal);
    PointerEvent first(XI_Motion, time, 4, 6);
    Translate(&first.e);
    got.clear();
    for (const Crossing& c : row.crossings)
      Cross(c.type, c.mode);
    PointerEvent next(XI_Motion, time, 8, 6);
    got += "moved dx " + std::to_string((int)Translate(&next.e)[0].pointer.dx);
    EXPECT_EQ(got, row.want) << row.name;
  }
}

TEST_F(WindowInputTest, WheelButtonsScrollByLines) {
  struct Row {
    int xbutton;
    f32 dx, dy;
  };
  const Row rows[] = {{4, 0, -1}, {5, 0, 1}, {6, 1, 0}, {7, -1, 0}};
  for (const Row& row : rows) {
    PointerEvent press(XI_ButtonPress, time, 7, 9, row.xbutton);
    std::vector<SysInputRecord> r = Translate(&press.e);
    ASSERT_EQ(r.size(), 1u);
    const ZVSysScrollEvent& s = r[0].scroll;
    EXPECT_EQ(s.header.type, ZVSysEventType_SCROLL);
    EXPECT_EQ(s.header.size, sizeof(ZVSysScrollEvent));
    EXPECT_EQ(s.device, ZVSysScrollDevice_WHEEL);
    EXPECT_EQ(s.unit, ZVSysScrollUnit_LINES);
    EXPECT_EQ(s.phase, 0);
    EXPECT_EQ(s.x, 7);
    EXPECT_EQ(s.y, 9);
    EXPECT_EQ(s.dx, row.dx) << "button " << row.xbutton;
    EXPECT_EQ(s.dy, row.dy) << "button " << row.xbutton;
    PointerEvent release(XI_ButtonRelease, time, 7, 9, row.xbutton);
    EXPECT_TRUE(Translate(&release.e).empty());
    PointerEvent emulated(XI_ButtonPress, time, 7, 9, row.xbutton);
    emulated.e.flags = XIPointerEmulated;
    EXPECT_TRUE(Translate(&emulated.e).empty());
  }
}

// Each motion measures from the axes' last values, the first from the values the device reports;
// entering takes them again from the device, whose axes may have moved while the pointer was
// elsewhere.
TEST_F(WindowInputTest, SmoothScrollingMeasuresFromTheValuesTheDeviceReportsAtEachEnter) {
  SysInputSetScrollAxesForTest(11, 2, 15, 3, -30, ZVSysScrollDevice_TRACKPAD, 92.5, 100);
  auto Scroll = [&](double vertical, double horizontal, int flags = 0) {
    PointerEvent e(XI_Motion, time, 40, 50);
    e.Valuator(2, vertical).Valuator(3, horizontal);
    e.e.flags = flags;
    return Translate(&e.e);
  };
  std::vector<SysInputRecord> r = Scroll(100, 130);
  ASSERT_EQ(r.size(), 1u);
  const ZVSysScrollEvent& s = r[0].scroll;
  EXPECT_EQ(s.device, ZVSysScrollDevice_TRACKPAD);
  EXPECT_EQ(s.unit, ZVSysScrollUnit_POINTS);
  EXPECT_EQ(s.phase, 0);
  EXPECT_FLOAT_EQ(s.dy, 5);  // half an increment down, kept as a fraction
  EXPECT_FLOAT_EQ(s.dx, 10); // an inverted axis: one increment leftwards
  EXPECT_EQ(s.x, 40);
  // Made up from a wheel's button: moves the bases, says nothing.
  EXPECT_TRUE(Scroll(115, 130, XIPointerEmulated).empty());
  r = Scroll(130, 130);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_FLOAT_EQ(r[0].scroll.dy, 10);

  SysInputSetScrollValuesForTest(11, 485, 130);
  XIEnterEvent enter = {};
  enter.evtype = XI_Enter;
  enter.time = time;
  Translate(&enter);
  r = Scroll(500, 130);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_FLOAT_EQ(r[0].scroll.dy, 10);
  EXPECT_FLOAT_EQ(Scroll(485, 130)[0].scroll.dy, -10);
  // Another client's grab took what the axes did meanwhile: its end measures from them again.
  XIEnterEvent grab = {};
  grab.evtype = XI_Leave;
  grab.mode = XINotifyGrab;
  Translate(&grab);
  SysInputSetScrollValuesForTest(11, 600, 130);
  enter.mode = XINotifyUngrab;
  Translate(&enter);
  EXPECT_FLOAT_EQ(Scroll(615, 130)[0].scroll.dy, 10);

  // A device without scroll axes only moves the pointer.
  PointerEvent plain(XI_Motion, time, 41, 50);
  plain.e.sourceid = 12;
  SysInputSetScrollAxesForTest(12, -1, 0, -1, 0);
  plain.Valuator(0, 41).Valuator(1, 50);
  EXPECT_EQ(Translate(&plain.e)[0].pointer.header.type, ZVSysEventType_POINTER_MOVED);
}

// Whether a device's scrolling is a wheel's, from what its scroll class and driver tell.
TEST(InputScroll, WheelsAreToldFromTouchpadsByTheirDevices) {
  constexpr u8 kWheel = ZVSysScrollDevice_WHEEL, kTrackpad = ZVSysScrollDevice_TRACKPAD;
  struct Row {
    const char* name;
    SysInputPointerDevice device;
    u8 kind;
  };
  const Row rows[] = {
      {"evdev mouse", {-1}, kWheel},
      {"evdev mouse's horizontal wheel", {1}, kWheel},
      {"evdev high-resolution wheel", {-120}, kWheel},
      {"libinput mouse", {15, false, true, false, false}, kWheel},
      {"libinput touchpad, two-finger or edge", {15, false, true, true, false}, kTrackpad},
      {"libinput pointing stick, on-button", {15, false, true, false, true}, kTrackpad},
      {"synaptics touchpad", {223, false, false, false, false, true}, kTrackpad},
      {"touchpad reporting touches", {1, true}, kTrackpad},
      {"libinput's smooth increment, no driver known", {15}, kTrackpad},
      {"unknown", {0.5}, kTrackpad},
  };
  for (const Row& row : rows)
    EXPECT_EQ(SysInputScrollDeviceOf(row.device), row.kind) << row.name;
}

// A wheel's motion in increments becomes whole lines, the rest kept for the next; continuous
// scrolling becomes points.
TEST(InputScroll, AWheelScrollsByWholeLinesAndATouchpadByPoints) {
  constexpr u8 kWheel = ZVSysScrollDevice_WHEEL, kTrackpad = ZVSysScrollDevice_TRACKPAD;
  struct Row {
    u8 kind;
    f64 down, right, carried[2];
    SysInputScroll scroll;
    f64 carriedAfter[2];
  };
  const Row rows[] = {
      {kWheel, 1, 0, {0, 0}, {kWheel, ZVSysScrollUnit_LINES, 0, 1}, {0, 0}},
      {kWheel, -1, 0, {0, 0}, {kWheel, ZVSysScrollUnit_LINES, 0, -1}, {0, 0}},
      {kWheel, 0, 1, {0, 0}, {kWheel, ZVSysScrollUnit_LINES, -1, 0}, {0, 0}},
      {kWheel, 3, -2, {0, 0}, {kWheel, ZVSysScrollUnit_LINES, 2, 3}, {0, 0}},
      // An eighth of a detent of a high-resolution wheel is kept until a line is full.
      {kWheel, 0.125, 0, {0, 0}, {kWheel, ZVSysScrollUnit_LINES, 0, 0}, {0.125, 0}},
      {kWheel, 0.125, 0, {0.875, 0}, {kWheel, ZVSysScrollUnit_LINES, 0, 1}, {0, 0}},
      {kWheel, -0.5, 0, {0.25, 0}, {kWheel, ZVSysScrollUnit_LINES, 0, 0}, {-0.25, 0}},
      {kWheel, 1.0 / 3, 0, {2.0 / 3, 0}, {kWheel, ZVSysScrollUnit_LINES, 0, 1}, {0, 0}},
      {kTrackpad, 0.5, 1, {0, 0}, {kTrackpad, ZVSysScrollUnit_POINTS, -10, 5}, {0, 0}},
  };
  for (size_t i = 0; i < std::size(rows); i++) {
    const Row& row = rows[i];
    f64 carried[2] = {row.carried[0], row.carried[1]};
    SysInputScroll s = SysInputScrollOf(row.kind, row.down, row.right, carried);
    EXPECT_EQ(s.device, row.scroll.device) << "row " << i;
    EXPECT_EQ(s.unit, row.scroll.unit) << "row " << i;
    EXPECT_EQ(s.dx, row.scroll.dx) << "row " << i;
    EXPECT_EQ(s.dy, row.scroll.dy) << "row " << i;
    EXPECT_NEAR(carried[0], row.carriedAfter[0], 1e-9) << "row " << i;
    EXPECT_NEAR(carried[1], row.carriedAfter[1], 1e-9) << "row " << i;
  }
}

// A wheel that reports through its scroll axes, as the evdev driver's does (its vertical axis
// counts upwards), gives the records of the wheel's buttons.
TEST_F(WindowInputTest, AWheelsScrollAxesGiveLineRecords) {
  SysInputSetScrollAxesForTest(13, 2, -1, 3, 1, ZVSysScrollDevice_WHEEL);
  f64 vertical = 0, horizontal = 0;
  auto Scroll = [&](f64 up, f64 right, int flags = 0) {
    vertical += up;
    horizontal += right;
    PointerEvent e(XI_Motion, time, 60, 70);
    e.e.sourceid = 13;
    e.e.flags = flags;
    e.Valuator(2, vertical).Valuator(3, horizontal);
    return Translate(&e.e);
  };
  // Its axes stand at 0, as the device reports: the first notch counts.
  struct Row {
    f64 up, right;
    f32 dx, dy;
  };
  const Row rows[] = {{1, 0, 0, -1}, {-1, 0, 0, 1}, {0, -1, 1, 0}, {0, 1, -1, 0}, {-2, 0, 0, 2}};
  for (const Row& row : rows) {
    std::vector<SysInputRecord> r = Scroll(row.up, row.right);
    ASSERT_EQ(r.size(), 1u) << "up " << row.up << " right " << row.right;
    const ZVSysScrollEvent& s = r[0].scroll;
    EXPECT_EQ(s.header.type, ZVSysEventType_SCROLL);
    EXPECT_EQ(s.device, ZVSysScrollDevice_WHEEL);
    EXPECT_EQ(s.unit, ZVSysScrollUnit_LINES);
    EXPECT_EQ(s.phase, 0);
    EXPECT_EQ(s.x, 60);
    EXPECT_EQ(s.y, 70);
    EXPECT_EQ(s.dx, row.dx) << "up " << row.up << " right " << row.right;
    EXPECT_EQ(s.dy, row.dy) << "up " << row.up << " right " << row.right;
  }
  // The server's motion made up from the wheel's buttons says nothing new.
  EXPECT_TRUE(Scroll(1, 0, XIPointerEmulated).empty());
  // Half a detent waits for the other half.
  EXPECT_TRUE(Scroll(0.5, 0).empty());
  std::vector<SysInputRecord> r = Scroll(0.5, 0);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].scroll.dy, -1);

  // Turned on while the pointer was elsewhere: the first notch after entering counts too.
  vertical += 5;
  SysInputSetScrollValuesForTest(13, vertical, horizontal);
  XIEnterEvent enter = {};
  enter.evtype = XI_Enter;
  enter.time = time;
  Translate(&enter);
  r = Scroll(-1, 0);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].scroll.dy, 1);
}

TEST_F(WindowInputTest, PinchesMagnifyAndRotateAndSwipesPan) {
  auto Pinch = [&](int type, double scale, double angle) {
    XIGesturePinchEvent e = {};
    e.evtype = type;
    e.time = time;
    e.event_x = 30;
    e.event_y = 40;
    e.scale = scale;
    e.delta_angle = angle;
    return Translate(&e);
  };
  EXPECT_TRUE(Pinch(XI_GesturePinchBegin, 1, 0).empty());
  std::vector<SysInputRecord> r = Pinch(XI_GesturePinchUpdate, 1.25, 0);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].gesture.header.type, ZVSysEventType_MAGNIFY);
  EXPECT_EQ(r[0].gesture.header.size, sizeof(ZVSysGestureEvent));
  EXPECT_FLOAT_EQ(r[0].gesture.scale, 1.25f);
  EXPECT_EQ(r[0].gesture.rotation, 0);
  EXPECT_EQ(r[0].gesture.x, 30);
  r = Pinch(XI_GesturePinchUpdate, 0.9375, 0);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_FLOAT_EQ(r[0].gesture.scale, 0.75f);
  r = Pinch(XI_GesturePinchUpdate, 0.9375, -90);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].gesture.header.type, ZVSysEventType_ROTATE);
  EXPECT_EQ(r[0].gesture.rotation, 1.57079637f);
  EXPECT_EQ(r[0].gesture.scale, 1.0f);
  r = Pinch(XI_GesturePinchUpdate, 1.875, 10); // both at once: two records
  ASSERT_EQ(r.size(), 2u);
  EXPECT_FLOAT_EQ(r[0].gesture.scale, 2);
  EXPECT_FLOAT_EQ(r[1].gesture.rotation, -10 * 0.017453292f);
  EXPECT_TRUE(Pinch(XI_GesturePinchEnd, 1.875, 0).empty());

  XIGestureSwipeEvent swipe = {};
  swipe.evtype = XI_GestureSwipeUpdate;
  swipe.time = time;
  swipe.delta_x = 3;
  swipe.delta_y = -4;
  r = Translate(&swipe);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].gesture.header.type, ZVSysEventType_PAN);
  EXPECT_EQ(r[0].gesture.dx, 3);
  EXPECT_EQ(r[0].gesture.dy, -4);
  EXPECT_EQ(r[0].gesture.scale, 1);
  swipe.evtype = XI_GestureSwipeBegin;
  EXPECT_TRUE(Translate(&swipe).empty());
}

TEST(InputTime, ServerTimeUnwrapsAgainstNow) {
  constexpr u64 kMs = 1000000, kWrap = 1ull << 32;
  struct Row {
    u64 nowMs;
    u32 serverMs;
    u64 expectedMs; // U64_MAX: not this machine's clock
  };
  const Row rows[] = {
      {5000, 4990, 4990},
      {kWrap + 100, 50, kWrap + 50},              // after the wrap
      {kWrap + 5, (u32)(kWrap - 10), kWrap - 10}, // just before it
      {kWrap - 5, 3, kWrap + 3},                  // a little ahead, across it
      {5000, 5000 + 1000, 6000},                  // a second ahead still counts
      {5000, 5000 + 1001, U64_MAX},
      {100000, 100000 - 60000, 40000}, // a minute old still counts
      {100000, 100000 - 60001, U64_MAX},
      {1000, (u32)(kWrap - 300), U64_MAX}, // before this machine started
  };
  for (const Row& row : rows) {
    u64 expected = row.expectedMs == U64_MAX ? U64_MAX : row.expectedMs * kMs;
    EXPECT_EQ(SysInputUnwrapServerTime(row.serverMs, row.nowMs * kMs), expected)
        << "now " << row.nowMs << " server " << row.serverMs;
  }
}

TEST_F(WindowInputTest, RecordsAreStampedOnTheRuntimesClock) {
  u64 before = SysClockMonotonic();
  time = ServerNow();
  ZVSysKeyEvent k = KeyRecord(XI_KeyPress, KEY_A);
  u64 after = SysClockMonotonic();
  // X time has whole milliseconds.
  EXPECT_GE(k.header.timestamp + 1000000, before);
  EXPECT_LE(k.header.timestamp, after);
  time = 12345; // another machine's server
  k = KeyRecord(XI_KeyPress, KEY_A);
  EXPECT_GE(k.header.timestamp, after);
  // An event stamped more than a second after the clocks were last read for a record, half a
  // second before it is translated.
  Time last = ServerNow();
  time = last;
  KeyRecord(XI_KeyPress, KEY_A);
  while (ServerNow() - last < 1600)
    std::this_thread::yield();
  before = SysClockMonotonic();
  time = ServerNow() - 500;
  k = KeyRecord(XI_KeyPress, KEY_A);
  after = SysClockMonotonic();
  EXPECT_GE(k.header.timestamp + 501000000, before);
  EXPECT_LE(k.header.timestamp + 499000000, after);
}

} // namespace
