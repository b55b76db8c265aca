// The application menu table: items, titles with the application's name, key equivalents, tags,
// and the lookup from a key press.
#include "app_menu.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <sys/prctl.h>

#include <string>
#include <vector>

using namespace zv;

namespace {

// The key-equivalent modifiers the table gives its plain command items; lookups in the key-press
// test use the separate AppMenuKey_ flags instead.
constexpr u32 kCmd = kAppMenuModifierCommand;
// The modifiers the table gives its second variants: Hide Others, Paste and Match Style, and Find
// and Replace.
constexpr u32 kCmdOpt = 0x180000;

// One flattened menu item. The defaulted == compares every field, so a wrong action, key, modifier
// or tag fails the row. A separator becomes "-" with empty action and key.
struct Row {
  std::string path; // titles of the menus holding the item, joined by '/'
  std::string title;
  std::string action;
  std::string key;
  u32 modifiers;
  i32 tag;
  bool operator==(const Row&) const = default;
};

// Lets a failing row comparison print readably, with the modifiers in hex so they read like the
// constants above.
std::ostream& operator<<(std::ostream& out, const Row& r) {
  return out << r.path << " | " << r.title << " | " << r.action << " | " << r.key << " | "
             << std::hex << r.modifiers << std::dec << " | " << r.tag;
}

// Walks depth first and appends each item's row just before the rows of its submenu. Expected
// lists rows in exactly that order. An item with no title is a separator, but its modifiers and
// tag are still recorded, so a stray value on one shows up.
void Flatten(const AppMenu* menu, const std::string& path, std::vector<Row>* out) {
  for (u32 i = 0; i < menu->count; i++) {
    const AppMenuItem& item = menu->items[i];
    if (!item.title) {
      out->push_back({path, "-", "", "", item.modifiers, item.tag});
      continue;
    }
    // A null action becomes an empty string so that Row can be built from it and compared.
    out->push_back(
        {path, item.title, item.action ? item.action : "", item.key, item.modifiers, item.tag});
    if (item.submenu) {
      // A submenu's own title must equal its item's title, which is also what the path is extended
      // with.
      EXPECT_STREQ(item.submenu->title, item.title) << "a submenu is titled like its item";
      Flatten(item.submenu, path + "/" + item.submenu->title, out);
    }
  }
}

// The whole table for one application name. Paths are built the way Flatten joins them, so the
// name appears in the application menu's path and in its own row, the About, Hide and Quit titles,
// and the Help item.
std::vector<Row> Expected(const std::string& app) {
  const std::string m = "Main Menu", a = m + "/" + app, e = m + "/Edit", f = e + "/Find",
                    sp = e + "/Spelling and Grammar", su = e + "/Substitutions",
                    tr = e + "/Transformations", sh = e + "/Speech", w = m + "/Window",
                    h = m + "/Help";
  return {
      {m, app, "", "", 0, 0},
      {a, "About " + app, "orderFrontStandardAboutPanel:", "", 0, 1000},
      {a, "-", "", "", 0, 0},
      {a, "Services", "", "", 0, 0},
      {a, "-", "", "", 0, 0},
      {a, "Hide " + app, "hide:", "h", kCmd, 0},
      {a, "Hide Others", "hideOtherApplications:", "h", kCmdOpt, 0},
      {a, "Show All", "unhideAllApplications:", "", 0, 0},
      {a, "-", "", "", 0, 0},
      {a, "Quit " + app, "terminate:", "q", kCmd, 0},
      {m, "Edit", "", "", 0, 0},
      {e, "Undo", "undo:", "z", kCmd, 0},
      {e, "Redo", "redo:", "Z", kCmd, 0},
      {e, "-", "", "", 0, 0},
      {e, "Cut", "cut:", "x", kCmd, 0},
      {e, "Copy", "copy:", "c", kCmd, 0},
      {e, "Paste", "paste:", "v", kCmd, 0},
      {e, "Paste and Match Style", "pasteAsPlainText:", "V", kCmdOpt, 0},
      {e, "Delete", "delete:", "", 0, 0},
      {e, "Select All", "selectAll:", "a", kCmd, 0},
      {e, "-", "", "", 0, 0},
      {e, "Find", "", "", 0, 0},
      {f, "Find\u2026", "performFindPanelAction:", "f", kCmd, 1},
      {f, "Find and Replace\u2026", "performFindPanelAction:", "f", kCmdOpt, 12},
      {f, "Find Next", "performFindPanelAction:", "g", kCmd, 2},
      {f, "Find Previous", "performFindPanelAction:", "G", kCmd, 3},
      {f, "Use Selection for Find", "performFindPanelAction:", "e", kCmd, 7},
      {f, "Jump to Selection", "centerSelectionInVisibleArea:", "j", kCmd, 0},
      {e, "Spelling and Grammar", "", "", 0, 0},
      {sp, "Show Spelling and Grammar", "showGuessPanel:", ":", kCmd, 0},
      {sp, "Check Document Now", "checkSpelling:", ";", kCmd, 0},
      {sp, "-", "", "", 0, 0},
      {sp, "Check Spelling While Typing", "toggleContinuousSpellChecking:", "", 0, 0},
      {sp, "Check Grammar With Spelling", "toggleGrammarChecking:", "", 0, 0},
      {sp, "Correct Spelling Automatically", "toggleAutomaticSpellingCorrection:", "", 0, 0},
      {e, "Substitutions", "", "", 0, 0},
      {su, "Show Substitutions", "orderFrontSubstitutionsPanel:", "", 0, 0},
      {su, "-", "", "", 0, 0},
      {su, "Smart Copy/Paste", "toggleSmartInsertDelete:", "", 0, 0},
      {su, "Smart Quotes", "toggleAutomaticQuoteSubstitution:", "", 0, 0},
      {su, "Smart Dashes", "toggleAutomaticDashSubstitution:", "", 0, 0},
      {su, "Smart Links", "toggleAutomaticLinkDetection:", "", 0, 0},
      {su, "Data Detectors", "toggleAutomaticDataDetection:", "", 0, 0},
      {su, "Text Replacement", "toggleAutomaticTextReplacement:", "", 0, 0},
      {e, "Transformations", "", "", 0, 0},
      {tr, "Make Upper Case", "uppercaseWord:", "", 0, 0},
      {tr, "Make Lower Case", "lowercaseWord:", "", 0, 0},
      {tr, "Capitalize", "capitalizeWord:", "", 0, 0},
      {e, "Speech", "", "", 0, 0},
      {sh, "Start Speaking", "startSpeaking:", "", 0, 0},
      {sh, "Stop Speaking", "stopSpeaking:", "", 0, 0},
      {m, "Window", "", "", 0, 0},
      {w, "Minimize", "performMiniaturize:", "m", kCmd, 0},
      {w, "Zoom", "performZoom:", "", 0, 0},
      {w, "-", "", "", 0, 0},
      {w, "Bring All to Front", "arrangeInFront:", "", 0, 0},
      {m, "Help", "", "", 0, 0},
      {h, app + " Help", "showHelp:", "?", kCmd, 0},
  };
}

// ASSERT here only returns from this helper; the calling test keeps going. The sizes are checked
// first so the row loop cannot index past either vector.
void ExpectMenuFor(const std::string& app) {
  const AppMenuBar* bar = AppMenuGetBar();
  ASSERT_NE(bar->main, nullptr);
  EXPECT_STREQ(bar->main->title, "Main Menu");
  std::vector<Row> rows;
  Flatten(bar->main, bar->main->title, &rows);
  std::vector<Row> expected = Expected(app);
  ASSERT_EQ(rows.size(), expected.size());
  for (size_t i = 0; i < rows.size(); i++)
    EXPECT_EQ(rows[i], expected[i]) << "row " << i;
  // The bar also keeps direct pointers to some menus. Services is expected to be there but empty.
  EXPECT_STREQ(bar->services->title, "Services");
  EXPECT_EQ(bar->services->count, 0u);
  EXPECT_EQ(bar->app->title, std::string(app));
  EXPECT_STREQ(bar->windows->title, "Window");
  EXPECT_STREQ(bar->help->title, "Help");
}

// Null, empty, and two names holding byte sequences the table rejects all fall back to the
// process's invocation name.
TEST(AppMenu, TheTableNamesTheProcessWhenNoNameIsGiven) {
  std::string process = program_invocation_short_name;
  ASSERT_FALSE(process.empty());
  for (const char* name : {(const char*)nullptr, "", "bad\xC0\xAF", "bad\xED\xA0\x80"}) {
    AppMenuCreateStandard(name);
    ExpectMenuFor(process);
  }
}

// Saves both names, then clears the invocation name so the kernel's thread name is used. An empty
// kernel name then gives "Zorvan". Both names are restored at the end for later tests.
TEST(AppMenu, WithoutAnInvocationNameTheKernelsNameThenZorvan) {
  char* invocation = program_invocation_short_name;
  // PR_GET_NAME writes up to 16 bytes including the terminator, which is why the buffer has that
  // size.
  char comm[16] = {};
  ASSERT_EQ(prctl(PR_GET_NAME, comm), 0);
  program_invocation_short_name = (char*)"";
  ASSERT_EQ(prctl(PR_SET_NAME, "zv-menu-name"), 0);
  AppMenuCreateStandard(nullptr);
  ExpectMenuFor("zv-menu-name");
  ASSERT_EQ(prctl(PR_SET_NAME, ""), 0);
  AppMenuCreateStandard(nullptr);
  ExpectMenuFor("Zorvan");
  prctl(PR_SET_NAME, comm);
  program_invocation_short_name = invocation;
}

TEST(AppMenu, TheTableNamesAGivenName) {
  AppMenuCreateStandard("Zebra Café");
  ExpectMenuFor("Zebra Café");
  // A name too long for the title buffers is cut at a character boundary.
  std::string longName(254, 'x');
  // 254 'x' plus the two bytes of é make 256 bytes. The expected title is the 254 x's alone, so
  // the é is dropped whole rather than half kept.
  longName += "é";
  AppMenuCreateStandard(longName.c_str());
  ExpectMenuFor(std::string(254, 'x'));
}

// Shift decides between the paired items, not letter case. "z" with Shift finds Redo, "Z" without
// it finds Undo, and an extra Shift or Option on Quit finds nothing. An empty key or a
// two-character key matches no item.
TEST(AppMenu, KeyPressesFindTheirItems) {
  AppMenuCreateStandard("Test");
  constexpr u32 S = AppMenuKey_SHIFT, C = AppMenuKey_CONTROL, A = AppMenuKey_ALT;
  struct Case {
    const char* key;
    u32 modifiers;
    const char* action; // null: no item
    i32 tag;
  } cases[] = {
      {"q", C, "terminate:", 0},
      {"h", C, "hide:", 0},
      {"h", C | A, "hideOtherApplications:", 0},
      {"z", C, "undo:", 0},
      {"Z", C | S, "redo:", 0},
      {"z", C | S, "redo:", 0},
      {"Z", C, "undo:", 0}, // Caps Lock without Shift
      {"V", C | A | S, "pasteAsPlainText:", 0},
      {"f", C, "performFindPanelAction:", 1},
      {"f", C | A, "performFindPanelAction:", 12},
      {"G", C | S, "performFindPanelAction:", 3},
      {"e", C, "performFindPanelAction:", 7},
      {"j", C, "centerSelectionInVisibleArea:", 0},
      {":", C | S, "showGuessPanel:", 0},
      {";", C, "checkSpelling:", 0},
      {"?", C | S, "showHelp:", 0},
      {"m", C, "performMiniaturize:", 0},
      {"q", 0, nullptr, 0},
      {"q", A, nullptr, 0},
      {"q", C | A, nullptr, 0},
      {"q", C | S, nullptr, 0},
      {"w", C, nullptr, 0},
      {"", C, nullptr, 0},
      {"qq", C, nullptr, 0},
  };
  for (const Case& c : cases) {
    const AppMenuItem* item = AppMenuFindKeyEquivalent(c.key, c.modifiers);
    if (!c.action) {
      // The streamed message is only built when the check fails, that is when item is non-null, so
      // item->title is reached only then.
      EXPECT_EQ(item, nullptr) << c.key << " " << c.modifiers << " found " << item->title;
      continue;
    }
    // ASSERT ends the test here, so a missing item's action and tag are never read through null.
    ASSERT_NE(item, nullptr) << c.key << " " << c.modifiers;
    EXPECT_STREQ(item->action, c.action) << c.key << " " << c.modifiers;
    EXPECT_EQ(item->tag, c.tag) << c.key << " " << c.modifiers;
  }
  // The item found for a key is the one holding the name given to AppMenuCreateStandard.
  EXPECT_STREQ(AppMenuFindKeyEquivalent("q", C)->title, "Quit Test");
}

} // namespace
