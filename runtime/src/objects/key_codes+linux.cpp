// Key codes of X keys: each evdev key (an X key code less 8) named by its place on the keyboard,
// whatever the layout prints on it, and the modifier keys among them.
#include "objects/window_input+linux.h"

#include <linux/input-event-codes.h>

namespace zv {

namespace {

constexpr u32 kEvdevOffset = 8; // X key codes are evdev codes plus 8
constexpr u32 kEvdevKeys = 256;

struct KeyName {
  u16 evdev;
  ZVSysKeyCode code;
};

// Keys not listed have no code: among them the ISO key beside the left Shift (KEY_102ND).
constexpr KeyName kKeyNames[] = {
    // Letters.
    {KEY_A, 'A'},
    {KEY_B, 'B'},
    {KEY_C, 'C'},
    {KEY_D, 'D'},
    {KEY_E, 'E'},
    {KEY_F, 'F'},
    {KEY_G, 'G'},
    {KEY_H, 'H'},
    {KEY_I, 'I'},
    {KEY_J, 'J'},
    {KEY_K, 'K'},
    {KEY_L, 'L'},
    {KEY_M, 'M'},
    {KEY_N, 'N'},
    {KEY_O, 'O'},
    {KEY_P, 'P'},
    {KEY_Q, 'Q'},
    {KEY_R, 'R'},
    {KEY_S, 'S'},
    {KEY_T, 'T'},
    {KEY_U, 'U'},
    {KEY_V, 'V'},
    {KEY_W, 'W'},
    {KEY_X, 'X'},
    {KEY_Y, 'Y'},
    {KEY_Z, 'Z'},
    // Digits.
    {KEY_1, '1'},
    {KEY_2, '2'},
    {KEY_3, '3'},
    {KEY_4, '4'},
    {KEY_5, '5'},
    {KEY_6, '6'},
    {KEY_7, '7'},
    {KEY_8, '8'},
    {KEY_9, '9'},
    {KEY_0, '0'},
    // Punctuation.
    {KEY_EQUAL, '='},
    {KEY_MINUS, '-'},
    {KEY_RIGHTBRACE, ']'},
    {KEY_LEFTBRACE, '['},
    {KEY_APOSTROPHE, '\''},
    {KEY_SEMICOLON, ';'},
    {KEY_BACKSLASH, '\\'},
    {KEY_COMMA, ','},
    {KEY_SLASH, '/'},
    {KEY_DOT, '.'},
    {KEY_SPACE, ' '},
    {KEY_GRAVE, '`'},
    // Named keys; Insert sits where the Help key does.
    {KEY_ENTER, ZVSysKeyCode_RETURN},
    {KEY_TAB, ZVSysKeyCode_TAB},
    {KEY_BACKSPACE, ZVSysKeyCode_DELETE},
    {KEY_ESC, ZVSysKeyCode_ESCAPE},
    {KEY_INSERT, ZVSysKeyCode_HELP},
    {KEY_HOME, ZVSysKeyCode_HOME},
    {KEY_PAGEUP, ZVSysKeyCode_PAGE_UP},
    {KEY_DELETE, ZVSysKeyCode_FORWARD_DELETE},
    {KEY_END, ZVSysKeyCode_END},
    {KEY_PAGEDOWN, ZVSysKeyCode_PAGE_DOWN},
    {KEY_LEFT, ZVSysKeyCode_LEFT},
    {KEY_RIGHT, ZVSysKeyCode_RIGHT},
    {KEY_DOWN, ZVSysKeyCode_DOWN},
    {KEY_UP, ZVSysKeyCode_UP},
    // Modifiers: Alt is Option, the logo key Command.
    {KEY_LEFTMETA, ZVSysKeyCode_COMMAND},
    {KEY_LEFTSHIFT, ZVSysKeyCode_SHIFT},
    {KEY_CAPSLOCK, ZVSysKeyCode_CAPS_LOCK},
    {KEY_LEFTALT, ZVSysKeyCode_OPTION},
    {KEY_LEFTCTRL, ZVSysKeyCode_CONTROL},
    {KEY_RIGHTSHIFT, ZVSysKeyCode_RIGHT_SHIFT},
    {KEY_RIGHTCTRL, ZVSysKeyCode_RIGHT_CONTROL},
    {KEY_RIGHTALT, ZVSysKeyCode_RIGHT_OPTION},
    {KEY_RIGHTMETA, ZVSysKeyCode_RIGHT_COMMAND},
    // Function keys.
    {KEY_F1, ZVSysKeyCode_F1 + 0},
    {KEY_F2, ZVSysKeyCode_F1 + 1},
    {KEY_F3, ZVSysKeyCode_F1 + 2},
    {KEY_F4, ZVSysKeyCode_F1 + 3},
    {KEY_F5, ZVSysKeyCode_F1 + 4},
    {KEY_F6, ZVSysKeyCode_F1 + 5},
    {KEY_F7, ZVSysKeyCode_F1 + 6},
    {KEY_F8, ZVSysKeyCode_F1 + 7},
    {KEY_F9, ZVSysKeyCode_F1 + 8},
    {KEY_F10, ZVSysKeyCode_F1 + 9},
    {KEY_F11, ZVSysKeyCode_F1 + 10},
    {KEY_F12, ZVSysKeyCode_F1 + 11},
    {KEY_F13, ZVSysKeyCode_F1 + 12},
    {KEY_F14, ZVSysKeyCode_F1 + 13},
    {KEY_F15, ZVSysKeyCode_F1 + 14},
    {KEY_F16, ZVSysKeyCode_F1 + 15},
    {KEY_F17, ZVSysKeyCode_F1 + 16},
    {KEY_F18, ZVSysKeyCode_F1 + 17},
    {KEY_F19, ZVSysKeyCode_F1 + 18},
    {KEY_F20, ZVSysKeyCode_F1 + 19},
    // Keypad; Num Lock sits where the keypad's Clear does.
    {KEY_KP0, ZVSysKeyCode_KEYPAD_0 + 0},
    {KEY_KP1, ZVSysKeyCode_KEYPAD_0 + 1},
    {KEY_KP2, ZVSysKeyCode_KEYPAD_0 + 2},
    {KEY_KP3, ZVSysKeyCode_KEYPAD_0 + 3},
    {KEY_KP4, ZVSysKeyCode_KEYPAD_0 + 4},
    {KEY_KP5, ZVSysKeyCode_KEYPAD_0 + 5},
    {KEY_KP6, ZVSysKeyCode_KEYPAD_0 + 6},
    {KEY_KP7, ZVSysKeyCode_KEYPAD_0 + 7},
    {KEY_KP8, ZVSysKeyCode_KEYPAD_0 + 8},
    {KEY_KP9, ZVSysKeyCode_KEYPAD_0 + 9},
    {KEY_KPDOT, ZVSysKeyCode_KEYPAD_DECIMAL},
    {KEY_KPSLASH, ZVSysKeyCode_KEYPAD_DIVIDE},
    {KEY_KPASTERISK, ZVSysKeyCode_KEYPAD_MULTIPLY},
    {KEY_KPMINUS, ZVSysKeyCode_KEYPAD_MINUS},
    {KEY_KPPLUS, ZVSysKeyCode_KEYPAD_PLUS},
    {KEY_KPENTER, ZVSysKeyCode_KEYPAD_ENTER},
    {KEY_KPEQUAL, ZVSysKeyCode_KEYPAD_EQUALS},
    {KEY_NUMLOCK, ZVSysKeyCode_KEYPAD_CLEAR},
    // Media keys.
    {KEY_VOLUMEUP, ZVSysKeyCode_VOLUME_UP},
    {KEY_VOLUMEDOWN, ZVSysKeyCode_VOLUME_DOWN},
    {KEY_MUTE, ZVSysKeyCode_MUTE},
};

struct KeyTable {
  ZVSysKeyCode codes[kEvdevKeys];
};

constexpr KeyTable MakeKeyTable() {
  KeyTable table = {};
  for (const KeyName& name : kKeyNames)
    table.codes[name.evdev] = name.code;
  return table;
}
constexpr KeyTable kKeyTable = MakeKeyTable();

} // namespace

ZVSysKeyCode SysInputKeyCode(u32 xkeycode) {
  if (xkeycode < kEvdevOffset || xkeycode - kEvdevOffset >= kEvdevKeys) return 0;
  return kKeyTable.codes[xkeycode - kEvdevOffset];
}

} // namespace zv
