// The application menu: the standard menus of a desktop application as a table of items. X11 has
// no menu bar, so nothing is shown; the table gives key equivalents their actions.
#pragma once

#include "zv/base.h"

namespace zv {

// Modifier masks of key equivalents.
constexpr u32 kAppMenuModifierOption = 1u << 19;
constexpr u32 kAppMenuModifierCommand = 1u << 20;

// Modifier state of a key press as the keyboard reports it; Control stands for Command and Alt
// for Option.
enum : u32 {
  AppMenuKey_SHIFT = 1,
  AppMenuKey_CONTROL = 2,
  AppMenuKey_ALT = 4,
};

struct AppMenu;

// A separator has a null title. An item that holds a submenu has no action.
struct AppMenuItem {
  const char* title;
  const char* action; // the action's selector name, such as "terminate:"
  const char* key;    // "" when the item has no key equivalent; upper case implies Shift
  u32 modifiers;      // kAppMenuModifier* bits
  i32 tag;
  const AppMenu* submenu;
};

struct AppMenu {
  const char* title;
  const AppMenuItem* items;
  u32 count;
};

// The installed menus, as an application's menu bar records them.
struct AppMenuBar {
  const AppMenu* main;
  const AppMenu* services;
  const AppMenu* app;
  const AppMenu* windows;
  const AppMenu* help;
};

// Builds the menus once on the UI thread: titles name the application after name when it is
// non-empty UTF-8, else after the process, else "Zorvan".
void AppMenuCreateStandard(const char* name);
// The menus built last; all null before the first build.
const AppMenuBar* AppMenuGetBar(void);
// The item whose key equivalent a key press matches, or null. key is the text the key gives with
// Shift applied and Control and Alt not applied (for example "Z" for Control+Shift+z).
const AppMenuItem* AppMenuFindKeyEquivalent(const char* key, u32 keyModifiers);

} // namespace zv
