// Window cursors as the X server shows them with the pointer inside the window: each kind's shape
// from the Adwaita theme, hiding and showing again, the refused arguments, and a hidden window's
// close. The probe warps the pointer and reads the shown cursor back through XFixes.
#include "application_support.h"

#include "zv/err.h"

#include <X11/Xlib.h>
#include <X11/cursorfont.h>
#include <X11/extensions/Xfixes.h>

#include <stdlib.h>

#include <string>
#include <vector>

using namespace zv;

namespace {

struct CursorSuite : WindowSuite {
  void SetUp() override {
    WindowSuite::SetUp();
    setenv("XCURSOR_THEME", "Adwaita", 1); // inherited by the children
  }
  void TearDown() override { unsetenv("XCURSOR_THEME"); }
};

// The root window's cursor, by serial: what shows where no window has a cursor of its own.
unsigned long gRootSerial;

// The shown cursor: "root", the theme's name for it, "blank" when every pixel is clear.
std::string Shown() {
  XFixesCursorImage* image = XFixesGetCursorImage(Probe());
  CHILD_CHECK(image != nullptr);
  std::string shown;
  if (image->cursor_serial == gRootSerial) {
    shown = "root";
  } else if (image->name && *image->name) {
    shown = image->name;
  } else {
    shown = "blank";
    for (int i = 0; i < image->width * image->height; i++)
      if (image->pixels[i] >> 24) shown = "unnamed";
  }
  XFree(image);
  return shown;
}

void WarpPointer(int x, int y) {
  XWarpPointer(Probe(), None, DefaultRootWindow(Probe()), 0, 0, 0, 0, x, y);
  XSync(Probe(), False);
}

// Notes the root's cursor with the pointer outside every window, then maps the window from the
// probe (it would show only after its first frame) and moves the pointer into its middle.
void PointInto(Window xwindow) {
  WarpPointer(1439, 899);
  XFixesCursorImage* image = XFixesGetCursorImage(Probe());
  CHILD_CHECK(image != nullptr);
  gRootSerial = image->cursor_serial;
  XFree(image);
  XMapWindow(Probe(), xwindow);
  XSync(Probe(), False);
  CHILD_CHECK(WaitUntil([&] { return Geometry(xwindow).mapState == IsViewable; }));
  ProbeGeometry g = Geometry(xwindow);
  WarpPointer(g.x + g.width / 2, g.y + g.height / 2);
}

// Everything queued so far has run and its requests have reached the server: a second turn of
// the UI loop follows the flush of the first.
void Settle() {
  DrainMainQueue();
  DrainMainQueue();
  XSync(Probe(), False);
}

i64 SetCursor(u32 handle, u64 kind, u64 hidden) {
  return Call(handle, ZVSysOp_WindowSetCursor, kind, 0, hidden);
}

struct Step {
  u64 kind;
  u64 hidden;
  i64 result;
  const char* shown;
};

// Runs the steps on the default window and prints a line for each; before each step, a burst of
// calls of every kind, hidden and shown, which the step's call must overrule.
void RunSteps(const Step* steps, size_t count, u32 burst = 0) {
  PointInto(WindowOf(kDefaultWindow)->platform->xwindow);
  for (size_t i = 0; i < count; i++) {
    const Step& s = steps[i];
    for (u32 n = 0; n < burst; n++)
      SetCursor(kDefaultWindow, n % 21, n % 2);
    i64 result = SetCursor(kDefaultWindow, s.kind, s.hidden);
    Settle();
    WaitUntil([&] { return Shown() == s.shown; });
    fprintf(stderr, "%llu/%llu: %lld %s\n", (unsigned long long)s.kind,
            (unsigned long long)s.hidden, (long long)result, Shown().c_str());
  }
}

std::string Expected(const Step* steps, size_t count) {
  std::string text;
  for (size_t i = 0; i < count; i++) {
    char line[128];
    snprintf(line, sizeof line, "%llu/%llu: %lld %s\n", (unsigned long long)steps[i].kind,
             (unsigned long long)steps[i].hidden, (long long)steps[i].result, steps[i].shown);
    text += line;
  }
  return text + "will terminate\n";
}

// The shown cursor's size, hot spot and pixels.
std::vector<unsigned long> Image() {
  XFixesCursorImage* image = XFixesGetCursorImage(Probe());
  CHILD_CHECK(image != nullptr);
  std::vector<unsigned long> pixels = {image->width, image->height, image->xhot, image->yhot};
  pixels.insert(pixels.end(), image->pixels, image->pixels + image->width * image->height);
  XFree(image);
  return pixels;
}

// With no cursor theme to be found the window shows the core cursor font's glyphs.
struct CursorSuiteWithoutTheme : WindowSuite {
  char empty[32] = "/tmp/zv-no-cursors-XXXXXX";
  void SetUp() override {
    WindowSuite::SetUp();
    ASSERT_NE(mkdtemp(empty), nullptr);
    setenv("XCURSOR_PATH", empty, 1);
  }
  void TearDown() override {
    unsetenv("XCURSOR_PATH");
    rmdir(empty);
  }
};

} // namespace

TEST_F(CursorSuite, EachKindShowsItsThemeShape) {
  static const Step steps[] = {
      {0, 0, 0, "default"},
      {1, 0, 0, "default"},
      {2, 0, 0, "text"},
      {3, 0, 0, "vertical-text"},
      {4, 0, 0, "pointer"},
      {5, 0, 0, "grabbing"},
      {6, 0, 0, "grab"},
      {7, 0, 0, "w-resize"},
      {8, 0, 0, "e-resize"},
      {9, 0, 0, "ew-resize"},
      {10, 0, 0, "n-resize"},
      {11, 0, 0, "s-resize"},
      {12, 0, 0, "ns-resize"},
      {13, 0, 0, "crosshair"},
      {14, 0, 0, "default"},
      {15, 0, 0, "not-allowed"},
      {16, 0, 0, "alias"},
      {17, 0, 0, "copy"},
      {18, 0, 0, "context-menu"},
      {19, 0, ZVSysErr_NOT_SUPPORTED, "context-menu"}, // refused, nothing changes
      {20, 0, 0, "root"},                              // none of its own
      {0x10002, 0, 0, "text"},                         // only the low 16 bits name the kind
      {0xFFFF, 0, 0, "root"},
  };
  ChildResult r = RunApplication([] { RunSteps(steps, std::size(steps)); });
  EXPECT_TRUE(ExitedWriting(r, Expected(steps, std::size(steps))));
}

// A hidden cursor stays hidden through kind changes and refused calls, and shows again, once,
// with the kind of the call that unhides it.
TEST_F(CursorSuite, HidingShowsABlankCursorUntilUnhidden) {
  static const Step steps[] = {
      {2, 0, 0, "text"},
      {2, 1, 0, "blank"},
      {4, 1, 0, "blank"},                       // stored, not shown
      {4, 2, ZVSysErr_NOT_SUPPORTED, "blank"},  // refused, nothing changes
      {19, 0, ZVSysErr_NOT_SUPPORTED, "blank"}, // refused: not unhidden either
      {2, 0, 0, "text"},
      {2, 0, 0, "text"}, // a second unhide changes nothing
      {4, 2, ZVSysErr_NOT_SUPPORTED, "text"},
      {20, 1, 0, "blank"},
      {20, 0, 0, "root"},
  };
  ChildResult r = RunApplication([] { RunSteps(steps, std::size(steps)); });
  EXPECT_TRUE(ExitedWriting(r, Expected(steps, std::size(steps))));
}

// Calls that come faster than the UI thread applies them end on the last one's cursor.
TEST_F(CursorSuite, TheLastOfABurstOfCallsShows) {
  static const Step steps[] = {
      {4, 0, 0, "pointer"},
      {2, 1, 0, "blank"},
      {20, 0, 0, "root"},
      {13, 0, 0, "crosshair"},
  };
  ChildResult r = RunApplication([] { RunSteps(steps, std::size(steps), 2000); });
  EXPECT_TRUE(ExitedWriting(r, Expected(steps, std::size(steps))));
}

// A window that hid the pointer takes the blank cursor with it: where it was the desktop's cursor
// shows, and another window's own cursor is untouched.
TEST_F(CursorSuite, ClosingAWindowThatHidTheCursorLeavesNoBlankCursor) {
  ChildResult r = RunApplication([] {
    CHILD_CHECK(SetCursor(kDefaultWindow, 2, 0) == 0);
    auto [h, window, xwindow] = OpenOrStop(Config(0, 0, 150, 50));
    PointInto(xwindow);
    CHILD_CHECK(SetCursor(h, 4, 1) == 0);
    Settle();
    CHILD_CHECK(WaitUntil([] { return Shown() == "blank"; }));
    CHILD_CHECK(Call(h, ZVSysOp_HandleClose) == 0);
    CHILD_CHECK(WaitUntil([&] { return Geometry(xwindow).mapState == -1; }));
    WaitUntil([] { return Shown() == "root"; });
    fprintf(stderr, "where it was: %s\n", Shown().c_str());
    Window other = WindowOf(kDefaultWindow)->platform->xwindow;
    XMapWindow(Probe(), other);
    CHILD_CHECK(WaitUntil([&] { return Geometry(other).mapState == IsViewable; }));
    ProbeGeometry g = Geometry(other);
    WarpPointer(g.x + 10, g.y + 10);
    WaitUntil([] { return Shown() == "text"; });
    fprintf(stderr, "in the other window: %s\n", Shown().c_str());
  });
  EXPECT_TRUE(ExitedWriting(r, "where it was: root\nin the other window: text\nwill terminate\n"));
}

TEST_F(CursorSuiteWithoutTheme, KindsFallBackToTheCoreCursorFont) {
  struct Row {
    const char* name;
    u64 kind;
    unsigned int glyph;
    const char* want = "core glyph";
  };
  static const Row rows[] = {{"I-beam", ZVSysCursor_IBEAM, XC_xterm},
                             {"pointing hand", ZVSysCursor_POINTING_HAND, XC_hand2},
                             {"crosshair", ZVSysCursor_CROSSHAIR, XC_crosshair},
                             {"drag link", ZVSysCursor_DRAG_LINK, XC_left_ptr}};
  ChildResult r = RunApplication([] {
    Display* d = Probe();
    // The probe's own window with a core glyph shows what the window should match.
    Window reference = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 50, 50, 0, 0, 0);
    XMapWindow(d, reference);
    XSync(d, False);
    CHILD_CHECK(WaitUntil([&] { return Geometry(reference).mapState == IsViewable; }));
    Window xwindow = WindowOf(kDefaultWindow)->platform->xwindow;
    PointInto(xwindow);
    ProbeGeometry g = Geometry(xwindow);
    for (const Row& row : rows) {
      XDefineCursor(d, reference, XCreateFontCursor(d, row.glyph));
      WarpPointer(25, 25);
      std::vector<unsigned long> expected = Image();
      WarpPointer(g.x + g.width / 2, g.y + g.height / 2);
      CHILD_CHECK(SetCursor(kDefaultWindow, row.kind, 0) == 0);
      Settle();
      bool same = WaitUntil([&] { return Image() == expected; });
      fprintf(stderr, "%s: %s\n", row.name, same ? "core glyph" : "other");
    }
  });
  EXPECT_TRUE(ExitedWriting(r, RowLines(rows) + "will terminate\n"));
}
