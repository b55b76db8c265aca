// The application menu as data: the same menus, titles, actions, key equivalents and tags a
// desktop application's menu bar has, looked up by key press since X11 shows no menu bar.
#include "app_menu.h"

#include "process_name.h"
#include "zv/str.h"

#include <stdio.h>
#include <string.h>

namespace zv {

namespace {

constexpr u32 kCommand = kAppMenuModifierCommand;
constexpr u32 kCommandOption = kAppMenuModifierCommand | kAppMenuModifierOption;

// The titles that carry the application's name, rewritten by each build.
constexpr size_t kNameCap = 256;
// Holds the titles that carry the application's name. The item tables point at these arrays, so
// rewriting a buffer renames the item in place. The four prefixed titles get 8 spare bytes: for
// example "About " plus a 255-byte name plus the terminator needs 262 of their 264.
struct AppTitles {
  char app[kNameCap];
  char about[kNameCap + 8];
  char hide[kNameCap + 8];
  char quit[kNameCap + 8];
  char help[kNameCap + 8];
};
// Zero-initialised static storage, so every title reads as an empty string until
// AppMenuCreateStandard first fills it.
AppTitles gTitles;
// Zero-initialised, so the bar's pointers stay null until the first build. Until then
// AppMenuFindKeyEquivalent finds nothing.
AppMenuBar gBar;

constexpr AppMenuItem Item(const char* title, const char* action, const char* key = "",
                           u32 modifiers = 0, i32 tag = 0) {
  return {title, action, key, modifiers, tag, nullptr};
}
// The null title is what makes FindIn skip a separator.
constexpr AppMenuItem Separator() {
  return {nullptr, nullptr, "", 0, 0, nullptr};
}
// Copies the menu's title pointer. For the application menu that pointer is gTitles.app, so the
// holding item follows the rebuilt name.
constexpr AppMenuItem Holding(const AppMenu& menu) {
  return {menu.title, nullptr, "", 0, 0, &menu};
}
// N is the item array's length, deduced from the array itself, so count can never disagree with
// the table.
template <u32 N> constexpr AppMenu Menu(const char* title, const AppMenuItem (&items)[N]) {
  return {title, items, N};
}

// No items and a count of 0, so a key search passes through it without looking at anything.
constexpr AppMenu kServicesMenu = {"Services", nullptr, 0};

constexpr AppMenuItem kAppItems[] = {
    Item(gTitles.about, "orderFrontStandardAboutPanel:", "", 0, 1000),
    Separator(),
    Holding(kServicesMenu),
    Separator(),
    Item(gTitles.hide, "hide:", "h", kCommand),
    Item("Hide Others", "hideOtherApplications:", "h", kCommandOption),
    Item("Show All", "unhideAllApplications:"),
    Separator(),
    Item(gTitles.quit, "terminate:", "q", kCommand),
};
constexpr AppMenu kAppMenu = Menu(gTitles.app, kAppItems);

constexpr AppMenuItem kFindItems[] = {
    Item("Find…", "performFindPanelAction:", "f", kCommand, 1),
    Item("Find and Replace…", "performFindPanelAction:", "f", kCommandOption, 12),
    Item("Find Next", "performFindPanelAction:", "g", kCommand, 2),
    Item("Find Previous", "performFindPanelAction:", "G", kCommand, 3),
    Item("Use Selection for Find", "performFindPanelAction:", "e", kCommand, 7),
    Item("Jump to Selection", "centerSelectionInVisibleArea:", "j", kCommand),
};
constexpr AppMenu kFindMenu = Menu("Find", kFindItems);

constexpr AppMenuItem kSpellingItems[] = {
    Item("Show Spelling and Grammar", "showGuessPanel:", ":", kCommand),
    Item("Check Document Now", "checkSpelling:", ";", kCommand),
    Separator(),
    Item("Check Spelling While Typing", "toggleContinuousSpellChecking:"),
    Item("Check Grammar With Spelling", "toggleGrammarChecking:"),
    Item("Correct Spelling Automatically", "toggleAutomaticSpellingCorrection:"),
};
constexpr AppMenu kSpellingMenu = Menu("Spelling and Grammar", kSpellingItems);

constexpr AppMenuItem kSubstitutionsItems[] = {
    Item("Show Substitutions", "orderFrontSubstitutionsPanel:"),
    Separator(),
    Item("Smart Copy/Paste", "toggleSmartInsertDelete:"),
    Item("Smart Quotes", "toggleAutomaticQuoteSubstitution:"),
    Item("Smart Dashes", "toggleAutomaticDashSubstitution:"),
    Item("Smart Links", "toggleAutomaticLinkDetection:"),
    Item("Data Detectors", "toggleAutomaticDataDetection:"),
    Item("Text Replacement", "toggleAutomaticTextReplacement:"),
};
constexpr AppMenu kSubstitutionsMenu = Menu("Substitutions", kSubstitutionsItems);

constexpr AppMenuItem kTransformationsItems[] = {
    Item("Make Upper Case", "uppercaseWord:"),
    Item("Make Lower Case", "lowercaseWord:"),
    Item("Capitalize", "capitalizeWord:"),
};
constexpr AppMenu kTransformationsMenu = Menu("Transformations", kTransformationsItems);

constexpr AppMenuItem kSpeechItems[] = {
    Item("Start Speaking", "startSpeaking:"),
    Item("Stop Speaking", "stopSpeaking:"),
};
constexpr AppMenu kSpeechMenu = Menu("Speech", kSpeechItems);

// Undo's "z" requires Shift off and Redo's "Z" requires Shift on. One letter key therefore reaches
// both items without a clash.
constexpr AppMenuItem kEditItems[] = {
    Item("Undo", "undo:", "z", kCommand),
    Item("Redo", "redo:", "Z", kCommand),
    Separator(),
    Item("Cut", "cut:", "x", kCommand),
    Item("Copy", "copy:", "c", kCommand),
    Item("Paste", "paste:", "v", kCommand),
    Item("Paste and Match Style", "pasteAsPlainText:", "V", kCommandOption),
    Item("Delete", "delete:"),
    Item("Select All", "selectAll:", "a", kCommand),
    Separator(),
    Holding(kFindMenu),
    Holding(kSpellingMenu),
    Holding(kSubstitutionsMenu),
    Holding(kTransformationsMenu),
    Holding(kSpeechMenu),
};
constexpr AppMenu kEditMenu = Menu("Edit", kEditItems);

constexpr AppMenuItem kWindowItems[] = {
    Item("Minimize", "performMiniaturize:", "m", kCommand),
    Item("Zoom", "performZoom:"),
    Separator(),
    Item("Bring All to Front", "arrangeInFront:"),
};
constexpr AppMenu kWindowMenu = Menu("Window", kWindowItems);

constexpr AppMenuItem kHelpItems[] = {
    Item(gTitles.help, "showHelp:", "?", kCommand),
};
constexpr AppMenu kHelpMenu = Menu("Help", kHelpItems);

// The search order: FindIn walks these menus depth-first and returns the first match. An earlier
// menu wins when two items share a key equivalent.
constexpr AppMenuItem kMainItems[] = {
    Holding(kAppMenu),
    Holding(kEditMenu),
    Holding(kWindowMenu),
    Holding(kHelpMenu),
};
constexpr AppMenu kMainMenu = Menu("Main Menu", kMainItems);

bool IsUtf8(const char* text) {
  return ZVUtf8IsValid(text, strlen(text));
}

// Copies the name, cut at a character boundary when it does not fit.
void CopyName(char out[kNameCap], const char* name) {
  size_t len = strlen(name);
  if (len >= kNameCap) {
    len = kNameCap - 1;
    while (len > 0 && ((u8)name[len] & 0xC0) == 0x80)
      len--;
  }
  memcpy(out, name, len);
  out[len] = 0;
}

// The process's name: the invocation's last path component, else the kernel's command name.
void ProcessName(char out[kNameCap]) {
  // Starts empty so that every failing path leaves an empty name, which the caller replaces with
  // its default.
  out[0] = 0;
  const char* invoked = ProcessInvocationName();
  if (invoked && IsUtf8(invoked)) {
    CopyName(out, invoked);
    // An invocation name that copies to nothing falls through to the kernel's command name.
    if (out[0]) return;
  }
  ProcessCommandName(out, kNameCap);
  // A command name that is not UTF-8 is dropped, leaving the caller's fallback to name the
  // application.
  if (!IsUtf8(out)) out[0] = 0;
}

bool IsAsciiLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
char AsciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? (char)(c - 'A' + 'a') : c;
}

bool KeyMatches(const AppMenuItem& item, const char* key, u32 keyModifiers) {
  if (!item.key[0]) return false;
  bool command = (item.modifiers & kAppMenuModifierCommand) != 0;
  bool option = (item.modifiers & kAppMenuModifierOption) != 0;
  // The modifier states must be equal, not merely included. For example, Control+Alt+h matches
  // only Hide Others and never Hide.
  if (command != ((keyModifiers & AppMenuKey_CONTROL) != 0)) return false;
  if (option != ((keyModifiers & AppMenuKey_ALT) != 0)) return false;
  // A letter's case is the Shift state; any other key's text already shows it.
  if (IsAsciiLetter(item.key[0]) && !item.key[1]) {
    bool shift = item.key[0] >= 'A' && item.key[0] <= 'Z';
    return IsAsciiLetter(key[0]) && !key[1] && AsciiLower(key[0]) == AsciiLower(item.key[0]) &&
           shift == ((keyModifiers & AppMenuKey_SHIFT) != 0);
  }
  // Any other key needs the exact text, and the Shift bit is ignored. For example, Help's "?"
  // matches "?" with CONTROL whether or not SHIFT is set.
  return strcmp(item.key, key) == 0;
}

const AppMenuItem* FindIn(const AppMenu* menu, const char* key, u32 keyModifiers) {
  for (u32 i = 0; i < menu->count; i++) {
    const AppMenuItem& item = menu->items[i];
    // An item holding a submenu is only searched through, never matched itself.
    if (item.submenu) {
      if (const AppMenuItem* found = FindIn(item.submenu, key, keyModifiers)) return found;
    } else if (item.title && KeyMatches(item, key, keyModifiers)) {
      return &item;
    }
  }
  return nullptr;
}

} // namespace

void AppMenuCreateStandard(const char* name) {
  // A given name wins only when it is non-empty valid UTF-8. It is cut to 255 bytes at a character
  // boundary like any other name.
  if (name && name[0] && IsUtf8(name))
    CopyName(gTitles.app, name);
  else
    ProcessName(gTitles.app);
  if (!gTitles.app[0]) CopyName(gTitles.app, "Zorvan");
  snprintf(gTitles.about, sizeof gTitles.about, "About %s", gTitles.app);
  snprintf(gTitles.hide, sizeof gTitles.hide, "Hide %s", gTitles.app);
  snprintf(gTitles.quit, sizeof gTitles.quit, "Quit %s", gTitles.app);
  snprintf(gTitles.help, sizeof gTitles.help, "%s Help", gTitles.app);
  // Assigned after the titles are written, so the bar is only set once its menus carry the new
  // name.
  gBar = {&kMainMenu, &kServicesMenu, &kAppMenu, &kWindowMenu, &kHelpMenu};
}

const AppMenuBar* AppMenuGetBar(void) {
  return &gBar;
}

const AppMenuItem* AppMenuFindKeyEquivalent(const char* key, u32 keyModifiers) {
  // A null key, or a search before the first build, finds nothing.
  if (!gBar.main || !key) return nullptr;
  return FindIn(gBar.main, key, keyModifiers);
}

} // namespace zv
