// Input from end to end: XTest presses keys and moves and clicks the pointer on a private Xvfb,
// and the guest's event poll must hand over the records a window's input gives: keys with their
// text, modifiers and repeats, modifier keys released while the window had no focus, the menu's
// key equivalents, crossings, motion, buttons, clicks, drags and wheel turns, each stamped on the
// runtime's clock. Under a layout that makes Caps Lock a Control key, that key is a Control key.
#include "application_support.h"

#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <spawn.h>

#include <atomic>
#include <deque>
#include <iterator>
#include <string>
#include <vector>

using namespace zv;

namespace {

// ---- Input made by the probe. ----

void KeyAt(KeyCode code, bool down) {
  XTestFakeKeyEvent(Probe(), code, down, CurrentTime);
  XSync(Probe(), False);
}

void Key(KeySym sym, bool down) {
  KeyCode code = XKeysymToKeycode(Probe(), sym);
  CHILD_CHECK(code != 0);
  KeyAt(code, down);
}

void Tap(KeySym sym) {
  Key(sym, true);
  Key(sym, false);
}

void Button(unsigned button, bool down) {
  XTestFakeButtonEvent(Probe(), button, down, CurrentTime);
  XSync(Probe(), False);
}

void Click(unsigned button) {
  Button(button, true);
  Button(button, false);
}

// In root coordinates.
void MoveTo(int x, int y) {
  XTestFakeMotionEvent(Probe(), -1, x, y, CurrentTime);
  XSync(Probe(), False);
}

bool Focused(SysWindow* window) {
  return window->object.state.load() & ZVSysWindowSignal_FOCUSED;
}

// Reveals the window as its first frame would and waits until it is shown and has the focus.
void Show(SysWindow* window) {
  SysWindowReveal(window);
  CHILD_CHECK(
      WaitUntil([&] { return Geometry(window->platform->xwindow).mapState == IsViewable; }));
  CHILD_CHECK(WaitUntil([&] { return Focused(window); }));
}

void FocusOn(Window window) {
  XSetInputFocus(Probe(), window, RevertToParent, CurrentTime);
  XSync(Probe(), False);
}

// A key and a focus change in one batch, which the server handles back to back: a key held across
// the change does not repeat on the way.
void KeyThenFocusOn(KeySym sym, bool down, Window window) {
  XTestFakeKeyEvent(Probe(), XKeysymToKeycode(Probe(), sym), down, CurrentTime);
  FocusOn(window);
}

void FocusOnThenKey(Window window, KeySym sym, bool down) {
  XSetInputFocus(Probe(), window, RevertToParent, CurrentTime);
  Key(sym, down);
}

// The window under test and the probe's own, which steps move the focus between.
Window gWindow, gOther;

// ---- Records as the guest receives them. ----

union Record {
  ZVSysInputHeader header;
  ZVSysPointerEvent pointer;
  ZVSysScrollEvent scroll;
  ZVSysKeyEvent key;
};

void AppendUtf8(std::string* out, u32 c) {
  if (c < 0x20 || c == 0x7F) {
    char escaped[16];
    snprintf(escaped, sizeof escaped, "\\u%04X", c);
    *out += escaped;
  } else if (c < 0x80) {
    *out += (char)c;
  } else if (c < 0x800) {
    *out += (char)(0xC0 | c >> 6);
    *out += (char)(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    *out += (char)(0xE0 | c >> 12);
    *out += (char)(0x80 | (c >> 6 & 0x3F));
    *out += (char)(0x80 | (c & 0x3F));
  } else {
    *out += (char)(0xF0 | c >> 18);
    *out += (char)(0x80 | (c >> 12 & 0x3F));
    *out += (char)(0x80 | (c >> 6 & 0x3F));
    *out += (char)(0x80 | (c & 0x3F));
  }
}

// One line per record: what a test expects to read.
//   key:     down A/38 "a" m0 r0 (key code as its ASCII or in hex / X key code, text, modifiers,
//            auto-repeat); an up has no r
//   pointer: down 110,105 d0,0 b1 #0 c1 m0 (position, delta, pressed buttons, and for a down or
//            up its button number and click count); an exit is "exited"
//   scroll:  scroll 200,150 d0,-1 dev1 unit4 phase0 m0
std::string Describe(const Record& r, bool withText = true) {
  char line[256];
  const ZVSysInputHeader& h = r.header;
  switch (h.type) {
  case ZVSysEventType_KEY_DOWN:
  case ZVSysEventType_KEY_UP: {
    const ZVSysKeyEvent& k = r.key;
    bool down = h.type == ZVSysEventType_KEY_DOWN;
    char code[16];
    if (k.keyCode > 0x20 && k.keyCode < 0x7F)
      snprintf(code, sizeof code, "%c", k.keyCode);
    else
      snprintf(code, sizeof code, "0x%04X", k.keyCode);
    std::string text;
    if (withText) {
      text = " \"";
      for (u32 i = 0; i < k.textLength && i < 8; i++)
        AppendUtf8(&text, k.text[i]);
      text += k.textLength > 8 ? "\" (more than 8)" : "\"";
    }
    snprintf(line, sizeof line, "%s %s/%u%s m%u", down ? "down" : "up", code, k.nativeKeyCode,
             text.c_str(), h.modifiers);
    std::string s = line;
    if (down) s += " r" + std::to_string(k.autoRepeat);
    return s;
  }
  case ZVSysEventType_POINTER_EXITED:
    return "exited";
  case ZVSysEventType_POINTER_ENTERED:
  case ZVSysEventType_POINTER_DOWN:
  case ZVSysEventType_POINTER_UP:
  case ZVSysEventType_POINTER_MOVED: {
    const ZVSysPointerEvent& p = r.pointer;
    const char* name = h.type == ZVSysEventType_POINTER_ENTERED ? "entered"
                       : h.type == ZVSysEventType_POINTER_DOWN  ? "down"
                       : h.type == ZVSysEventType_POINTER_UP    ? "up"
                                                                : "moved";
    int n =
        snprintf(line, sizeof line, "%s %g,%g d%g,%g b%u", name, p.x, p.y, p.dx, p.dy, p.buttons);
    if (h.type == ZVSysEventType_POINTER_DOWN || h.type == ZVSysEventType_POINTER_UP)
      n += snprintf(line + n, sizeof line - n, " #%u c%u", p.button, p.clickCount);
    snprintf(line + n, sizeof line - n, " m%u", h.modifiers);
    return line;
  }
  case ZVSysEventType_SCROLL: {
    const ZVSysScrollEvent& s = r.scroll;
    snprintf(line, sizeof line, "scroll %g,%g d%g,%g dev%u unit%u phase%u m%u", s.x, s.y, s.dx,
             s.dy, s.device, s.unit, s.phase, h.modifiers);
    return line;
  }
  default:
    snprintf(line, sizeof line, "type %u", h.type);
    return line;
  }
}

u64 Now() {
  return (u64)Call(0, ZVSysOp_MonotonicTime);
}

// The input records of one window, in order, with their stamps checked: each must lie between a
// clock read made before the input was injected and one made after its record arrived. The server
// stamps whole milliseconds, and one that reads the kernel's coarse clock lags it by up to one
// more, so the lower bound is the read before, less 2 ms.
struct InputLog {
  u32 source;
  u64 since = 0;
  std::deque<Record> pending;

  explicit InputLog(SysWindow* window) : source(window->object.id) {}

  // Call before injecting input.
  void Begin() { since = Now(); }

  // One poll, waiting until deadline at most; false when nothing came.
  bool PollOnce(u64 deadline) {
    alignas(8) static u8 buffer[8192];
    i64 n = Call(0, ZVSysOp_EventPoll, (u64)(uintptr_t)buffer, sizeof buffer, deadline);
    u64 after = Now();
    u64 at = 0;
    for (i64 i = 0; i < n; i++) {
      const ZVSysEvent* e = (const ZVSysEvent*)(buffer + at);
      at += e->size;
      if (e->type < ZVSysEventType_POINTER_ENTERED || e->type > ZVSysEventType_KEY_UP ||
          e->source != source)
        continue;
      Record r = {};
      memcpy(&r, e, e->size < sizeof r ? e->size : sizeof r);
      u64 stamp = r.header.timestamp;
      if (stamp + 2000000 < since || stamp > after)
        fprintf(stderr, "stamp outside the input's time: %s at %lld ns from the injection\n",
                Describe(r).c_str(), (long long)(stamp - since));
      pending.push_back(r);
    }
    return n > 0;
  }

  // The next record, waiting up to 5 s; false when none came.
  bool Next(Record* r) {
    u64 deadline = Now() + 5000000000;
    while (pending.empty() && Now() < deadline)
      PollOnce(deadline);
    if (pending.empty()) return false;
    *r = pending.front();
    pending.pop_front();
    return true;
  }

  // Records whose lines are kept until the line `last` arrives, runs of identical auto-repeated
  // key downs shown once as "... (repeated)"; "(timed out)" ends them when it does not come.
  std::vector<std::string> Until(const std::string& last, bool withText = true) {
    std::vector<std::string> lines;
    std::string previous;
    for (;;) {
      Record r;
      if (!Next(&r)) {
        lines.push_back("(timed out)");
        return lines;
      }
      std::string line = Describe(r, withText);
      bool repeat = r.header.type == ZVSysEventType_KEY_DOWN && r.key.autoRepeat;
      if (repeat && line == previous) {
        if (lines.back().find(" (repeated)") == std::string::npos) lines.back() += " (repeated)";
      } else {
        lines.push_back(line);
      }
      previous = line;
      if (line == last) return lines;
    }
  }

  // What has already arrived, without waiting.
  std::vector<Record> Drain() {
    while (PollOnce(0)) {
    }
    std::vector<Record> records(pending.begin(), pending.end());
    pending.clear();
    return records;
  }

  // The lines of what has already arrived, "; " between them.
  std::string DrainLines() {
    std::string lines;
    for (const Record& record : Drain())
      lines += (lines.empty() ? "" : "; ") + Describe(record);
    return lines;
  }
};

std::string Joined(const std::vector<std::string>& lines) {
  std::string s;
  for (const std::string& line : lines)
    s += (s.empty() ? "" : "; ") + line;
  return s;
}

// A step of input and the records it must give, "; " between them; the last one ends the step.
struct Step {
  const char* name;
  void (*input)();
  const char* records;
};

std::string LastOf(const char* records) {
  std::string all = records;
  size_t at = all.rfind("; ");
  return at == std::string::npos ? all : all.substr(at + 2);
}

// Child: makes each step's input and prints "name: records" for it, up to the first step whose
// records do not all come.
void RunSteps(InputLog* received, const Step* steps, size_t count, bool withText = true) {
  for (size_t i = 0; i < count; i++) {
    received->Begin();
    steps[i].input();
    std::vector<std::string> lines = received->Until(LastOf(steps[i].records), withText);
    fprintf(stderr, "%s: %s\n", steps[i].name, Joined(lines).c_str());
    if (lines.back() == "(timed out)") return;
  }
}

// Parent: what RunSteps prints when every step gives its records.
std::string Expected(const Step* steps, size_t count) {
  std::string s;
  for (size_t i = 0; i < count; i++)
    s += std::string(steps[i].name) + ": " + steps[i].records + "\n";
  return s;
}

// Native key codes of Xvfb's default (evdev) map: a 38, b 56, c 54, q 24, Shift_L 50,
// Control_L 37, Caps_Lock 66.
const Step kKeySteps[] = {
    {"a", [] { Tap(XK_a); }, "down A/38 \"a\" m0 r0; up A/38 \"\" m0"},
    {"shift+a",
     [] {
       Key(XK_Shift_L, true);
       Tap(XK_a);
       Key(XK_Shift_L, false);
     },
     "down 0x21E7/50 \"\" m1 r0; down A/38 \"A\" m1 r0; up A/38 \"\" m1; up 0x21E7/50 \"\" m0"},
    // Caps lock is down from its first press to its second; its releases give nothing.
    {"caps a caps",
     [] {
       Tap(XK_Caps_Lock);
       Tap(XK_a);
       Tap(XK_Caps_Lock);
     },
     "down 0x21EA/66 \"\" m16 r0; down A/38 \"A\" m16 r0; up A/38 \"\" m16; up 0x21EA/66 \"\" m0"},
    // The server repeats a held key: repeated downs, and one up at the end.
    {"hold b",
     [] {
       Key(XK_b, true);
       usleep(1000000);
       Key(XK_b, false);
     },
     "down B/56 \"b\" m0 r0; down B/56 \"b\" m0 r1 (repeated); up B/56 \"\" m0"},
};

// The Caps Lock key of Xvfb's map, by its place: a layout may give it another keysym.
constexpr KeyCode kCapsLockKey = 66;

// Under ctrl:nocaps the Caps Lock key is a Control key: down on its press, up on its release, with
// Control while it is held; nothing is locked.
const Step kNoCapsSteps[] = {
    {"caps",
     [] {
       KeyAt(kCapsLockKey, true);
       KeyAt(kCapsLockKey, false);
     },
     "down 0x21EA/66 \"\" m2 r0; up 0x21EA/66 \"\" m0"},
    {"caps+a",
     [] {
       KeyAt(kCapsLockKey, true);
       Tap(XK_a);
       KeyAt(kCapsLockKey, false);
     },
     "down 0x21EA/66 \"\" m2 r0; down A/38 \"\\u0001\" m2 r0; up A/38 \"\" m2; "
     "up 0x21EA/66 \"\" m0"},
    {"a", [] { Tap(XK_a); }, "down A/38 \"a\" m0 r0; up A/38 \"\" m0"},
};

// The content's corner of the window the pointer tests open, in root coordinates.
constexpr int kLeft = 100, kTop = 50;

// The pointer starts inside the window, at 50,30 of its content.
const Step kPointerSteps[] = {
    {"out", [] { MoveTo(50, 300); }, "exited"},
    // Back in, the position has no predecessor to take a delta from.
    {"in", [] { MoveTo(kLeft + 100, kTop + 100); },
     "entered 100,100 d0,0 b0 m0; moved 100,100 d0,0 b0 m0"},
    {"move", [] { MoveTo(kLeft + 110, kTop + 105); }, "moved 110,105 d10,5 b0 m0"},
    // A second click within 5 px is a double click; its up carries the count.
    {"click", [] { Click(1); }, "down 110,105 d0,0 b1 #0 c1 m0; up 110,105 d0,0 b0 #0 c1 m0"},
    {"second click 3 px on",
     [] {
       MoveTo(kLeft + 113, kTop + 105);
       Click(1);
     },
     "moved 113,105 d3,0 b0 m0; down 113,105 d0,0 b1 #0 c2 m0; up 113,105 d0,0 b0 #0 c2 m0"},
    {"click 27 px on",
     [] {
       MoveTo(kLeft + 140, kTop + 105);
       Click(1);
     },
     "moved 140,105 d27,0 b0 m0; down 140,105 d0,0 b1 #0 c1 m0; up 140,105 d0,0 b0 #0 c1 m0"},
    // Another button's click at the same place is no double click.
    {"buttons 3 2 8 9",
     [] {
       for (unsigned b : {3, 2, 8, 9})
         Click(b);
     },
     "down 140,105 d0,0 b2 #1 c1 m0; up 140,105 d0,0 b0 #1 c1 m0; "
     "down 140,105 d0,0 b4 #2 c1 m0; up 140,105 d0,0 b0 #2 c1 m0; "
     "down 140,105 d0,0 b8 #3 c1 m0; up 140,105 d0,0 b0 #3 c1 m0; "
     "down 140,105 d0,0 b16 #4 c1 m0; up 140,105 d0,0 b0 #4 c1 m0"},
    {"drag",
     [] {
       MoveTo(kLeft + 160, kTop + 120);
       Button(1, true);
       MoveTo(kLeft + 180, kTop + 135);
       MoveTo(kLeft + 200, kTop + 150);
       Button(1, false);
     },
     "moved 160,120 d20,15 b0 m0; down 160,120 d0,0 b1 #0 c1 m0; moved 180,135 d20,15 b1 m0; "
     "moved 200,150 d20,15 b1 m0; up 200,150 d0,0 b0 #0 c1 m0"},
    // Wheel buttons give scroll records and no pointer records; the move after them shows that
    // nothing else came, and that a scroll leaves the position for the next delta.
    {"wheel 4 5 6 7",
     [] {
       for (unsigned b : {4, 5, 6, 7})
         Click(b);
       MoveTo(kLeft + 201, kTop + 150);
     },
     "scroll 200,150 d0,-1 dev1 unit4 phase0 m0; scroll 200,150 d0,1 dev1 unit4 phase0 m0; "
     "scroll 200,150 d1,0 dev1 unit4 phase0 m0; scroll 200,150 d-1,0 dev1 unit4 phase0 m0; "
     "moved 201,150 d1,0 b0 m0"},
};

// The application runs the steps in its default window, shown and focused.
ChildResult RunStepsInWindow(const Step* steps, size_t count) {
  return RunApplication([steps, count] {
    SysWindow* window = WindowOf(kDefaultWindow);
    InputLog received(window);
    Show(window);
    received.Drain(); // the pointer's crossings of the window
    RunSteps(&received, steps, count);
  });
}

// ---- The end of the application by its menu's Quit. ----

// 1 once the application terminates; 2 once the guest has taken what was queued before that.
std::atomic<int> gLastPoll;

} // namespace

// The tests of a suite share its server: the keys and buttons a test left held, by ending the
// application while they were or by failing, go up before the next test.
void ReleaseHeldInput() {
  Display* d = XOpenDisplay(WindowSuite::server.display.c_str());
  if (!d) return;
  char keys[32];
  XQueryKeymap(d, keys);
  for (int code = 0; code < 256; code++)
    if (keys[code / 8] >> (code % 8) & 1) XTestFakeKeyEvent(d, code, False, CurrentTime);
  Window root, child;
  int rootX, rootY, x, y;
  unsigned mask = 0;
  XQueryPointer(d, DefaultRootWindow(d), &root, &child, &rootX, &rootY, &x, &y, &mask);
  for (unsigned button = 1; button <= 5; button++)
    if (mask & Button1Mask << (button - 1)) XTestFakeButtonEvent(d, button, False, CurrentTime);
  XSync(d, False);
  XCloseDisplay(d);
}

struct InputSuite : WindowSuite {
  void TearDown() override { ReleaseHeldInput(); }
};
struct InputSuiteManaged : WindowSuiteManaged {
  void TearDown() override { ReleaseHeldInput(); }
};

// The server's keymap with an XKB option added by setxkbmap; false when it could not be set.
bool AddKeymapOption(const std::string& display, const char* option) {
  const char* argv[] = {"setxkbmap", "-display", display.c_str(), "-option", option, nullptr};
  pid_t pid;
  if (posix_spawnp(&pid, "setxkbmap", nullptr, nullptr, (char**)argv, environ) != 0) return false;
  int status;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A server of its own whose layout makes Caps Lock a Control key.
struct InputSuiteNoCaps : WindowSuite {
  static inline bool optionSet = false;
  static void SetUpTestSuite() {
    StartServer(false);
    optionSet = !server.display.empty() && AddKeymapOption(server.display, "ctrl:nocaps");
  }
  void SetUp() override {
    WindowSuite::SetUp();
    ASSERT_TRUE(optionSet) << "setxkbmap -option ctrl:nocaps failed";
  }
  void TearDown() override { ReleaseHeldInput(); }
};

// Keys in one window: the key code, the X key code, text only on downs, the modifiers after the
// key, caps lock that toggles, and the server's repeats of a held key.
TEST_F(InputSuite, KeysGiveTheirCodesTextModifiersAndRepeats) {
  ChildResult r = RunStepsInWindow(kKeySteps, std::size(kKeySteps));
  EXPECT_TRUE(ExitedWriting(r, Expected(kKeySteps, std::size(kKeySteps)) + "will terminate\n"));
}

TEST_F(InputSuiteNoCaps, ACapsLockKeyMadeControlGoesDownAndUpAsControl) {
  ChildResult r = RunStepsInWindow(kNoCapsSteps, std::size(kNoCapsSteps));
  EXPECT_TRUE(
      ExitedWriting(r, Expected(kNoCapsSteps, std::size(kNoCapsSteps)) + "will terminate\n"));
}

// Shift released while another window had the focus: the window gave it up as the focus left,
// the next press is a down, and the keys after it carry no stale shift.
TEST_F(InputSuite, AModifierReleasedElsewhereIsDownAgainWithItsNextPress) {
  static const Step held[] = {
      {"shift down", [] { Key(XK_Shift_L, true); }, "down 0x21E7/50 \"\" m1 r0"},
      {"focus elsewhere", [] { FocusOn(gOther); }, "up 0x21E7/50 \"\" m0"},
  };
  static const Step back[] = {
      {"shift again",
       [] {
         Key(XK_Shift_L, true);
         Key(XK_Shift_L, false);
       },
       "down 0x21E7/50 \"\" m1 r0; up 0x21E7/50 \"\" m0"},
      {"a", [] { Tap(XK_a); }, "down A/38 \"a\" m0 r0; up A/38 \"\" m0"},
  };
  ChildResult r = RunApplication([] {
    SysWindow* window = WindowOf(kDefaultWindow);
    InputLog received(window);
    gOther = ShowProbeWindow();
    Show(window);
    received.Drain();
    RunSteps(&received, held, std::size(held));
    Key(XK_Shift_L, false);
    FocusOn(window->platform->xwindow);
    CHILD_CHECK(WaitUntil([&] { return Focused(window); }));
    // Whatever the focus changes gave is queued by now.
    received.Drain();
    RunSteps(&received, back, std::size(back));
  });
  EXPECT_TRUE(ExitedWriting(r, Expected(held, std::size(held)) + Expected(back, std::size(back)) +
                                   "will terminate\n"));
}

// Control with a key the menu does not take reaches the guest; Control+Q is the menu's Quit: the
// application ends with status 0 and the q press is never queued.
TEST_F(InputSuite, ControlKeysReachTheGuestExceptTheMenusQuit) {
  static const Step steps[] = {
      {"ctrl+c",
       [] {
         Key(XK_Control_L, true);
         Tap(XK_c);
         Key(XK_Control_L, false);
       },
       "down 0x2303/37 m2 r0; down C/54 m2 r0; up C/54 m2; up 0x2303/37 m0"},
      {"ctrl", [] { Key(XK_Control_L, true); }, "down 0x2303/37 m2 r0"},
  };
  ChildResult r = RunApplication([] {
    // The application's end waits until the guest has polled once more: a record queued before
    // the end would be seen.
    UIAppAddWillTerminateHook(
        [](void*) {
          gLastPoll.store(1);
          for (int i = 0; i < 500 && gLastPoll.load() != 2; i++)
            usleep(10000);
        },
        nullptr);
    SysWindow* window = WindowOf(kDefaultWindow);
    InputLog received(window);
    Show(window);
    received.Drain();
    RunSteps(&received, steps, std::size(steps), false);
    received.Begin();
    Key(XK_q, true);
    u64 deadline = Now() + 5000000000;
    while (Now() < deadline) {
      bool ending = gLastPoll.load() == 1;
      received.PollOnce(ending ? 0 : Now() + 10000000);
      for (const Record& record : received.Drain())
        fprintf(stderr, "after q: %s\n", Describe(record, false).c_str());
      if (ending) {
        fprintf(stderr, "last poll\n");
        gLastPoll.store(2);
        sleep(5);
      }
    }
    fprintf(stderr, "still running\n");
  });
  EXPECT_TRUE(ExitedWriting(r, Expected(steps, std::size(steps)) + "will terminate\nlast poll\n"));
}

// Control+H hides the application and Control+M minimises its window: the press is the menu's,
// and its release goes to whatever has the focus then. A later press of the same key, back in
// the window, goes down and up.
TEST_F(InputSuiteManaged, AKeyPressedAfterTheMenuHidTheWindowGoesDownAndUp) {
  struct Row {
    KeySym key;
    Step afterwards;
  };
  static const Row rows[] = {
      {XK_h, {"h after control+h", [] { Tap(XK_h); }, "down H/43 \"h\" m0 r0; up H/43 \"\" m0"}},
      {XK_m, {"m after control+m", [] { Tap(XK_m); }, "down M/58 \"m\" m0 r0; up M/58 \"\" m0"}},
  };
  ChildResult r = RunApplication([] {
    MoveTo(5, 5); // off the window: its focus coming back gives no entered record
    SysWindow* window = WindowOf(kDefaultWindow);
    InputLog received(window);
    Show(window);
    for (const Row& row : rows) {
      Key(XK_Control_L, true);
      Key(row.key, true);
      CHILD_CHECK(WaitUntil([&] {
        return !Focused(window) && Geometry(window->platform->xwindow).mapState == IsUnmapped;
      }));
      Key(row.key, false);
      Key(XK_Control_L, false);
      ActivateWindow(window->platform->xwindow);
      CHILD_CHECK(WaitUntil([&] { return Focused(window); }));
      received.Drain(); // the control key's down
      RunSteps(&received, &row.afterwards, 1);
    }
  });
  std::string expected;
  for (const Row& row : rows)
    expected += Expected(&row.afterwards, 1);
  EXPECT_TRUE(ExitedWriting(r, expected + "will terminate\n"));
}

// Control+M minimises the focused window and the manager gives the focus to another window of
// the application, where the release of the M the menu took goes: no guest hears of it. Nor of
// Control's: the first window gave it up as it lost the focus, and the second never saw it go
// down.
TEST_F(InputSuiteManaged, TheReleaseOfAKeyTheMenuTookReachesNoOtherWindowOfTheApplication) {
  static const Step released = {"m and control released, then a",
                                [] {
                                  Key(XK_m, false);
                                  Key(XK_Control_L, false);
                                  Tap(XK_a);
                                },
                                "down A/38 \"a\" m0 r0; up A/38 \"\" m0"};
  ChildResult r = RunApplication([] {
    MoveTo(5, 5); // off the windows: the focus moving gives no entered record
    SysWindow* first = WindowOf(kDefaultWindow);
    auto [h, second, xwindow] = OpenOrStop(Config(400, 300, 200, 150));
    InputLog received(second);
    Show(second);
    Show(first); // focused last, so the manager gives the focus back to the second
    Key(XK_Control_L, true);
    Key(XK_m, true);
    CHILD_CHECK(WaitUntil([&] { return Focused(second); }));
    received.Drain();
    RunSteps(&received, &released, 1);
  });
  EXPECT_TRUE(ExitedWriting(r, Expected(&released, 1) + "will terminate\n"));
}

// Stamps follow the order of the input, also within one of the server's milliseconds: a record
// stamped before the one ahead of it would give a guest a negative interval, and a double click
// in one millisecond a count of 1.
TEST_F(InputSuite, StampsFollowTheOrderOfTheInput) {
  ChildResult r = RunApplication([] {
    SysWindow* window = WindowOf(kDefaultWindow);
    InputLog received(window);
    Show(window);
    received.Drain();
    received.Begin();
    MoveTo(700, 400); // inside the window, which covers the screen's middle
    Record record;
    while (received.Next(&record) && record.header.type != ZVSysEventType_POINTER_MOVED) {
    }
    received.Begin();
    constexpr int kRounds = 10;
    for (int i = 0; i < kRounds; i++) {
      Tap(XK_a);
      Click(3);
    }
    int count = 0, backwards = 0;
    u64 previous = 0;
    while (count < 4 * kRounds && received.Next(&record)) {
      count++;
      if (record.header.timestamp < previous) {
        if (!backwards++)
          fprintf(stderr, "%s stamped %llu ns before the record ahead of it\n",
                  Describe(record).c_str(),
                  (unsigned long long)(previous - record.header.timestamp));
      } else {
        previous = record.header.timestamp;
      }
    }
    fprintf(stderr, "%d records, %d stamped before the one ahead\n", count, backwards);
  });
  EXPECT_TRUE(ExitedWriting(r, "40 records, 0 stamped before the one ahead\nwill terminate\n"));
}

// The pointer: inside the window when it opens, which gives one entered record (its mapping gives
// none more); out and in again; motion; buttons with their numbers; clicks and double clicks;
// drags; and the wheel. Positions are the content's, from its top-left corner.
TEST_F(InputSuite, PointerCrossingsMotionButtonsClicksAndWheel) {
  ChildResult r = RunApplication([] {
    MoveTo(kLeft + 50, kTop + 30);
    u64 beforeOpen = Now();
    auto [h, window, xwindow] = OpenOrStop(Config(kLeft, kTop, 300, 200));
    InputLog received(window);
    received.since = beforeOpen;
    Show(window);
    // The pointer was inside all along: whatever the mapping gave is queued by now.
    fprintf(stderr, "open: %s\n", received.DrainLines().c_str());
    RunSteps(&received, kPointerSteps, std::size(kPointerSteps));
  });
  EXPECT_TRUE(ExitedWriting(r, "open: entered 50,30 d0,0 b0 m0\n" +
                                   Expected(kPointerSteps, std::size(kPointerSteps)) +
                                   "will terminate\n"));
}

// Under a window manager, which frames the window and gives it the focus itself, positions are
// still the content's and keys still arrive.
TEST_F(InputSuiteManaged, PositionsAreTheContentsAndKeysArrive) {
  static const Step steps[] = {
      {"in", [] { MoveTo(kLeft + 50, kTop + 30); },
       "entered 50,30 d0,0 b0 m0; moved 50,30 d0,0 b0 m0"},
      {"click", [] { Click(1); }, "down 50,30 d0,0 b1 #0 c1 m0; up 50,30 d0,0 b0 #0 c1 m0"},
      {"a", [] { Tap(XK_a); }, "down A/38 \"a\" m0 r0; up A/38 \"\" m0"},
  };
  ChildResult r = RunApplication([] {
    MoveTo(kLeft + 500, kTop + 500);
    auto [h, window, xwindow] = OpenOrStop(Config(kLeft, kTop, 300, 200));
    InputLog received(window);
    Show(window);
    CHILD_CHECK(WaitUntil([&] {
      ProbeGeometry g = Geometry(xwindow);
      return g.x == kLeft && g.y == kTop;
    }));
    received.Drain();
    RunSteps(&received, steps, std::size(steps));
  });
  EXPECT_TRUE(ExitedWriting(r, Expected(steps, std::size(steps)) + "will terminate\n"));
}

// Keys held in the window go up as the focus leaves it, whether another window takes the focus or
// another client grabs the keyboard as a window manager's shortcut does; their releases, which go
// elsewhere or come back later, give nothing. Neither does the release of a key pressed while
// another window had the focus. Each row ends with a tap of a, which shows that nothing else came.
TEST_F(InputSuite, KeysHeldAsTheFocusLeavesGoUpAndKeysNotSeenGoingDownNeverGoUp) {
  static const Step steps[] = {
      {"alt and a held, focus taken",
       [] {
         Key(XK_Alt_L, true);
         KeyThenFocusOn(XK_a, true, gOther);
       },
       "down 0x2325/64 \"\" m4 r0; down A/38 \"a\" m4 r0; up A/38 \"\" m4; up 0x2325/64 \"\" m0"},
      {"a released elsewhere, focus back, alt released, a",
       [] {
         Key(XK_a, false);
         FocusOnThenKey(gWindow, XK_Alt_L, false);
         Tap(XK_a);
       },
       "down A/38 \"a\" m0 r0; up A/38 \"\" m0"},
      {"alt held, keyboard grabbed",
       [] {
         Key(XK_Alt_L, true);
         CHILD_CHECK(XGrabKeyboard(Probe(), DefaultRootWindow(Probe()), False, GrabModeAsync,
                                   GrabModeAsync, CurrentTime) == GrabSuccess);
         XSync(Probe(), False);
       },
       "down 0x2325/64 \"\" m4 r0; up 0x2325/64 \"\" m0"},
      {"tab, alt released, grab ended, a",
       [] {
         Tap(XK_Tab);
         Key(XK_Alt_L, false);
         XUngrabKeyboard(Probe(), CurrentTime);
         Tap(XK_a);
       },
       "down A/38 \"a\" m0 r0; up A/38 \"\" m0"},
      {"c pressed elsewhere, released here, a",
       [] {
         FocusOn(gOther);
         Key(XK_c, true);
         FocusOnThenKey(gWindow, XK_c, false);
         Tap(XK_a);
       },
       "down A/38 \"a\" m0 r0; up A/38 \"\" m0"},
      {"shift pressed elsewhere, released here, a",
       [] {
         FocusOn(gOther);
         Key(XK_Shift_L, true);
         FocusOnThenKey(gWindow, XK_Shift_L, false);
         Tap(XK_a);
       },
       "down A/38 \"a\" m0 r0; up A/38 \"\" m0"},
  };
  ChildResult r = RunApplication([] {
    MoveTo(700, 850); // off the windows: the focus coming back gives no entered record
    SysWindow* window = WindowOf(kDefaultWindow);
    InputLog received(window);
    gOther = ShowProbeWindow();
    gWindow = window->platform->xwindow;
    Show(window);
    received.Drain();
    RunSteps(&received, steps, std::size(steps));
  });
  EXPECT_TRUE(ExitedWriting(r, Expected(steps, std::size(steps)) + "will terminate\n"));
}

// A window closed while a modifier key is held in it: the key's release comes to no window of
// the application, and the keys pressed after it carry nothing of it.
TEST_F(InputSuite, AWindowClosedWithAModifierHeldLeavesNoModifierBehind) {
  static const Step held = {"shift held", [] { Key(XK_Shift_L, true); },
                            "down 0x21E7/50 \"\" m1 r0"};
  static const Step after = {"right shift tapped in the other window",
                             [] {
                               Key(XK_Shift_R, true);
                               Key(XK_Shift_R, false);
                             },
                             "down 0xE300/62 \"\" m1 r0; up 0xE300/62 \"\" m0"};
  ChildResult r = RunApplication([] {
    MoveTo(700, 850); // off the windows: where the keys go while neither has the focus
    SysWindow* first = WindowOf(kDefaultWindow);
    InputLog receivedFirst(first);
    Show(first);
    auto [h, second, xwindow] = OpenOrStop(Config(50, 500, 300, 200));
    InputLog receivedSecond(second);
    Show(second);
    RunSteps(&receivedSecond, &held, 1);
    CHILD_CHECK(Call(h, ZVSysOp_HandleClose) == 0);
    CHILD_CHECK(WaitUntil([&] { return Geometry(xwindow).mapState == -1; }));
    Key(XK_Shift_L, false);
    FocusOn(first->platform->xwindow);
    CHILD_CHECK(WaitUntil([&] { return Focused(first); }));
    receivedFirst.Drain();
    RunSteps(&receivedFirst, &after, 1);
  });
  EXPECT_TRUE(ExitedWriting(r, Expected(&held, 1) + Expected(&after, 1) + "will terminate\n"));
}

// The pointer rests at 720,450. A window opened under it and moved away before it is shown is not
// entered until the pointer comes to it; one opened elsewhere and moved under it is entered as it
// shows, once. Positions are the content's; without a manager the frame is the content.
TEST_F(InputSuite, AWindowMovedBeforeItIsShownIsEnteredWhereItShows) {
  struct Row {
    const char* name;
    ZVPoint opened, moved; // the content's corner
    const char* shown;     // the records that showing gives
    Step then;
  };
  static const Row rows[] = {
      {"opened under the pointer, moved away",
       {600, 400},
       {100, 50},
       "",
       {"pointer in", [] { MoveTo(120, 60); }, "entered 20,10 d0,0 b0 m0; moved 20,10 d0,0 b0 m0"}},
      {"opened elsewhere, moved under the pointer",
       {100, 50},
       {600, 400},
       "entered 120,50 d0,0 b0 m0",
       {"pointer on", [] { MoveTo(725, 455); }, "moved 125,55 d0,0 b0 m0"}},
  };
  ChildResult r = RunApplication([] {
    for (const Row& row : rows) {
      MoveTo(720, 450);
      auto [h, window, xwindow] = OpenOrStop(Config(row.opened.x, row.opened.y, 300, 200));
      CHILD_CHECK(SetRect(h, row.moved.x, row.moved.y, 300, 200, 0) == 0);
      InputLog received(window);
      Show(window);
      // The record of the showing is queued before the focus comes.
      fprintf(stderr, "%s: %s\n", row.name, received.DrainLines().c_str());
      RunSteps(&received, &row.then, 1);
    }
  });
  std::string expected;
  for (const Row& row : rows)
    expected += std::string(row.name) + ": " + row.shown + "\n" + Expected(&row.then, 1);
  EXPECT_TRUE(ExitedWriting(r, expected + "will terminate\n"));
}

// Focus that comes to the window the pointer is in enters it with the buttons held then: a click
// that gives the focus is under way.
TEST_F(InputSuite, FocusThatComesWhileAButtonIsHeldEntersWithTheButton) {
  static const Step steps[] = {
      {"in, unfocused", [] { MoveTo(kLeft + 100, kTop + 100); }, "moved 100,100 d0,0 b0 m0"},
      {"button down", [] { Button(1, true); }, "down 100,100 d0,0 b1 #0 c1 m0"},
      {"focus back", [] { FocusOn(gWindow); }, "entered 100,100 d0,0 b1 m0"},
      {"button up", [] { Button(1, false); }, "up 100,100 d0,0 b0 #0 c1 m0"},
  };
  ChildResult r = RunApplication([] {
    MoveTo(kLeft + 500, kTop + 500);
    auto [h, window, xwindow] = OpenOrStop(Config(kLeft, kTop, 300, 200));
    InputLog received(window);
    gOther = ShowProbeWindow();
    gWindow = xwindow;
    Show(window);
    FocusOn(gOther);
    CHILD_CHECK(WaitUntil([&] { return !Focused(window); }));
    received.Drain();
    RunSteps(&received, steps, std::size(steps));
  });
  EXPECT_TRUE(ExitedWriting(r, Expected(steps, std::size(steps)) + "will terminate\n"));
}
