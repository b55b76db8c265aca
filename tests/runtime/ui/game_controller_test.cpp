// Game controllers in an application on a private Xvfb: SDL virtual pads, mapped and raw, and what
// the guest's main thread is told about them.
#include "gamepad_support.h"

#include "zv/err.h"

#include <signal.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <initializer_list>
#include <span>
#include <string>
#include <vector>

using namespace zv;

namespace {

struct GameControllerSuite : WindowSuite {};

const char* kPadIdentity = "hid|Transport=Virtual|VendorID=1118|ProductID=654|Product=Virtual Pad";
const char* kRawIdentity = "hid|Transport=Virtual|VendorID=1118|ProductID=654|Product=Raw Stick";

constexpr u64 kMs = 1000000;
// Records of a change arrive within the pump pass that follows it; this only catches stragglers.
constexpr u64 kStepQuietNs = 20 * kMs;

struct Named {
  u32 id;
  const char* name;
};

// Describe's lines for the records, each device by its name in the list ("?" for any other). A
// negative zero prints as 0: the expectations are about numbers.
std::string Lines(const std::vector<ZVSysGamepadEvent>& events,
                  std::initializer_list<Named> names) {
  std::string text;
  for (ZVSysGamepadEvent e : events) {
    const char* name = "?";
    for (const Named& n : names)
      if (n.id == e.deviceId) name = n.name;
    e.value += 0.0f;
    e.x += 0.0f;
    e.y += 0.0f;
    text += Describe(e, name);
  }
  return text;
}

// The lines of one pad's records, the pad named "p".
std::string PadLines(const std::vector<ZVSysGamepadEvent>& events,
                     u32 id = IdOfIdentity(kPadIdentity)) {
  return Lines(events, {{id, "p"}});
}

// The same lines, sorted: for records whose order among themselves is not the point.
std::string SortedPadLines(const std::vector<ZVSysGamepadEvent>& events, u32 id) {
  std::vector<std::string> lines;
  for (const ZVSysGamepadEvent& e : events)
    lines.push_back(PadLines({e}, id));
  std::sort(lines.begin(), lines.end());
  std::string text;
  for (const std::string& line : lines)
    text += line;
  return text;
}

// One change to a pad, made in one pump pass, and the records it must bring.
struct Step {
  const char* name;
  void (*change)(const Pad&);
  const char* expect;
};

// Runs the steps on a pad in the child and prints each step's name and the records it brought.
void RunSteps(const Pad& pad, u32 id, std::span<const Step> steps) {
  for (const Step& step : steps) {
    OnUIThreadThenPump([&] { step.change(pad); });
    fprintf(stderr, "%s:\n%s", step.name, PadLines(GamepadEvents(kStepQuietNs), id).c_str());
  }
}

std::string ExpectedSteps(std::span<const Step> steps) {
  std::string text;
  for (const Step& step : steps)
    text += std::string(step.name) + ":\n" + step.expect;
  return text;
}

// A joystick button of the pad and the button it is reported as, -1 for none.
struct ButtonRow {
  int joystickButton;
  int button;
};

// Presses and releases each button in the child, printing what each brought.
void PressEach(const Pad& pad, u32 id, std::span<const ButtonRow> rows) {
  for (const ButtonRow& row : rows) {
    OnUIThreadThenPump([&] { SetButton(pad, row.joystickButton, true); });
    OnUIThreadThenPump([&] { SetButton(pad, row.joystickButton, false); });
    // SDL holds back the guide button's release of an Xbox pad for a moment: wait for releases.
    std::vector<ZVSysGamepadEvent> events;
    if (row.button >= 0) events = GamepadEventsThrough(ZVSysEventType_GAMEPAD_BUTTON_UP);
    for (const ZVSysGamepadEvent& e : GamepadEvents(kStepQuietNs))
      events.push_back(e);
    fprintf(stderr, "button %d:\n%s", row.joystickButton, PadLines(events, id).c_str());
  }
}

std::string ExpectedPresses(std::span<const ButtonRow> rows) {
  std::string text;
  char line[128];
  for (const ButtonRow& row : rows) {
    snprintf(line, sizeof line, "button %d:\n", row.joystickButton);
    text += line;
    if (row.button < 0) continue;
    for (int down = 1; down >= 0; down--) {
      snprintf(line, sizeof line, "%d p c=%d v=%d x=0 y=0\n", down ? 17 : 18, row.button, down);
      text += line;
    }
  }
  return text;
}

} // namespace

TEST_F(GameControllerSuite, MappedPadConnectsAfter100msWithTheIdOfItsIdentity) {
  ChildResult r = RunApplication([] {
    WaitForControllerManager();
    u64 attached = MonotonicNow();
    Pad pad = AttachPad(PadSpec{});
    std::vector<ZVSysGamepadEvent> events = GamepadEventsThrough(ZVSysEventType_GAMEPAD_CONNECTED);
    for (const ZVSysGamepadEvent& e : GamepadEvents())
      events.push_back(e);
    CHILD_CHECK(events.size() == 1);
    fprintf(stderr, "type %u after >= 100 ms: %d, id matches: %d\n", events[0].type,
            events[0].timestamp - attached >= 100000000,
            events[0].deviceId == IdOfIdentity(kPadIdentity));
    DetachPad(&pad);
  });
  EXPECT_TRUE(ExitedWriting(r, "type 15 after >= 100 ms: 1, id matches: 1\nwill terminate\n"));
}

// A joystick without a layout is connected only after 500 ms, and what it did before that is not
// reported, not even as the release of a button pressed then.
TEST_F(GameControllerSuite, RawJoystickConnectsAfter500msAndDropsEarlierInput) {
  ChildResult r = RunApplication([] {
    WaitForControllerManager();
    // A loaded machine may stall the child past the delay before its early input: then again.
    for (int attempt = 0;; attempt++) {
      CHILD_CHECK(attempt < 5);
      u64 attached = MonotonicNow();
      Pad pad = AttachPad(RawJoystick());
      OnUIThreadThenPump([&] {
        SetButton(pad, 0, true);
        SetAxis(pad, 0, 16384);
        SetHat(pad, 0, SDL_HAT_UP);
      });
      bool early = MonotonicNow() - attached < 500 * kMs;
      std::vector<ZVSysGamepadEvent> events =
          GamepadEventsThrough(ZVSysEventType_GAMEPAD_CONNECTED);
      CHILD_CHECK(!events.empty());
      if (!early) {
        DetachPad(&pad);
        GamepadEvents(kStepQuietNs);
        continue;
      }
      fprintf(stderr, "%zu record(s), type %u after >= 500 ms: %d, id matches: %d\n", events.size(),
              events[0].type, events[0].timestamp - attached >= 500 * kMs,
              events[0].deviceId == IdOfIdentity(kRawIdentity));
      OnUIThreadThenPump([&] { SetButton(pad, 0, false); });
      fprintf(stderr, "after the release: %zu record(s)\n", GamepadEvents(kStepQuietNs).size());
      DetachPad(&pad);
      return;
    }
  });
  EXPECT_TRUE(ExitedWriting(r, "1 record(s), type 15 after >= 500 ms: 1, id matches: 1\n"
                               "after the release: 0 record(s)\nwill terminate\n"));
}

// Pulled before its delay is up, a pad was never there for the guest: neither connected nor
// disconnected, also when its delayed connect comes after it is gone.
struct PulledEarly {
  PadSpec spec;
  u64 heldNs;  // from plugging in to pulling out
  u64 delayNs; // of its connect
};

TEST_F(GameControllerSuite, PadsPulledBeforeTheirDelayAreNeverReported) {
  ChildResult r = RunApplication([] {
    WaitForControllerManager();
    for (const PulledEarly& row :
         {PulledEarly{RawJoystick(), 100 * kMs, 500 * kMs}, PulledEarly{PadSpec{}, 0, 100 * kMs}}) {
      // Only a pull inside the delay tells; a loaded machine may stall the child past it.
      for (int attempt = 0;; attempt++) {
        CHILD_CHECK(attempt < 5);
        u64 attached = MonotonicNow();
        Pad pad = AttachPad(row.spec);
        std::vector<ZVSysGamepadEvent> events = GamepadEvents(row.heldNs);
        DetachPad(&pad);
        bool inTime = MonotonicNow() - attached < row.delayNs;
        for (const ZVSysGamepadEvent& e : GamepadEvents(row.delayNs + 100 * kMs))
          events.push_back(e);
        if (!inTime) continue;
        fprintf(stderr, "%s: %zu record(s)\n", row.spec.name, events.size());
        break;
      }
    }
  });
  EXPECT_TRUE(
      ExitedWriting(r, "Raw Stick: 0 record(s)\nVirtual Pad: 0 record(s)\nwill terminate\n"));
}

TEST_F(GameControllerSuite, APadPluggedInAgainKeepsItsId) {
  ChildResult r = RunApplication([] {
    WaitForControllerManager();
    Pad pad = AttachPad(PadSpec{});
    fprintf(stderr, "attached:\n%s",
            PadLines(GamepadEventsThrough(ZVSysEventType_GAMEPAD_CONNECTED)).c_str());
    DetachPad(&pad);
    fprintf(stderr, "detached:\n%s", PadLines(GamepadEvents()).c_str());
    pad = AttachPad(PadSpec{});
    fprintf(stderr, "attached again:\n%s",
            PadLines(GamepadEventsThrough(ZVSysEventType_GAMEPAD_CONNECTED)).c_str());
    DetachPad(&pad);
  });
  EXPECT_TRUE(ExitedWriting(r, "attached:\n15 p c=0 v=0 x=0 y=0\n"
                               "detached:\n16 p c=0 v=0 x=0 y=0\n"
                               "attached again:\n15 p c=0 v=0 x=0 y=0\nwill terminate\n"));
}

// Identical pads share an identity: the first holds its id, the others take numbered ones, and
// the id a pad leaves free goes to the next one plugged in.
TEST_F(GameControllerSuite, IdenticalPadsTakeNumberedIdsAndTheFirstKeepsItsOwn) {
  ChildResult r = RunApplication([] {
    WaitForControllerManager();
    std::string base = kPadIdentity;
    auto lines = [&](const std::vector<ZVSysGamepadEvent>& events) {
      return Lines(events, {{IdOfIdentity(base), "base"},
                            {IdOfIdentity(base + "#2"), "#2"},
                            {IdOfIdentity(base + "#3"), "#3"}});
    };
    Pad first = AttachPad(PadSpec{});
    Pad second = AttachPad(PadSpec{});
    Pad third = AttachPad(PadSpec{});
    std::vector<ZVSysGamepadEvent> events =
        GamepadEventsThrough(ZVSysEventType_GAMEPAD_CONNECTED, 3);
    for (const ZVSysGamepadEvent& e : GamepadEvents(kStepQuietNs))
      events.push_back(e);
    fprintf(stderr, "three attached:\n%s", lines(events).c_str());
    DetachPad(&first);
    fprintf(stderr, "first detached:\n%s", lines(GamepadEvents(kStepQuietNs)).c_str());
    first = AttachPad(PadSpec{});
    fprintf(stderr, "first attached again:\n%s",
            lines(GamepadEventsThrough(ZVSysEventType_GAMEPAD_CONNECTED)).c_str());
    DetachPad(&second);
    fprintf(stderr, "second detached:\n%s", lines(GamepadEvents(kStepQuietNs)).c_str());
    DetachPad(&first);
    DetachPad(&third);
  });
  EXPECT_TRUE(
      ExitedWriting(r, "three attached:\n"
                       "15 base c=0 v=0 x=0 y=0\n15 #2 c=0 v=0 x=0 y=0\n15 #3 c=0 v=0 x=0 y=0\n"
                       "first detached:\n16 base c=0 v=0 x=0 y=0\n"
                       "first attached again:\n15 base c=0 v=0 x=0 y=0\n"
                       "second detached:\n16 #2 c=0 v=0 x=0 y=0\nwill terminate\n"));
}

// The virtual pad's layout: a b x y back guide start leftstick rightstick leftshoulder
// rightshoulder are joystick buttons 0-10.
constexpr ButtonRow kMappedButtons[] = {{0, 0},  {1, 1}, {2, 2}, {3, 3}, {4, 11}, {5, 12},
                                        {6, 10}, {7, 8}, {8, 9}, {9, 4}, {10, 5}};

// Joystick axes 0-5: leftx lefty rightx righty lefttrigger righttrigger (the triggers rest at
// -32768); buttons 11-14: d-pad up, down, left, right.
constexpr Step kMappedSteps[] = {
    {"left stick up", [](const Pad& p) { SetAxis(p, 1, -32768); },
     "19 p c=0 v=0 x=0 y=1\n19 p c=1 v=1 x=0 y=1\n"},
    {"left stick centred", [](const Pad& p) { SetAxis(p, 1, 0); },
     "19 p c=0 v=0 x=0 y=0\n19 p c=1 v=0 x=0 y=0\n"},
    // Two axes in one pass: the pair once, with where the stick ended up.
    {"left stick right and up",
     [](const Pad& p) {
       SetAxis(p, 0, 32767);
       SetAxis(p, 1, -32768);
     },
     "19 p c=0 v=1 x=1 y=1\n19 p c=1 v=1 x=1 y=1\n"},
    {"left stick centred from the corner",
     [](const Pad& p) {
       SetAxis(p, 0, 0);
       SetAxis(p, 1, 0);
     },
     "19 p c=0 v=0 x=0 y=0\n19 p c=1 v=0 x=0 y=0\n"},
    {"right stick left and down",
     [](const Pad& p) {
       SetAxis(p, 2, -32768);
       SetAxis(p, 3, 32767);
     },
     "19 p c=2 v=-1 x=-1 y=-1\n19 p c=3 v=-1 x=-1 y=-1\n"},
    {"left trigger pressed", [](const Pad& p) { SetAxis(p, 4, 32767); },
     "19 p c=6 v=1 x=0 y=0\n17 p c=6 v=1 x=0 y=0\n"},
    {"left trigger released", [](const Pad& p) { SetAxis(p, 4, -32768); },
     "19 p c=6 v=0 x=0 y=0\n18 p c=6 v=0 x=0 y=0\n"},
    {"right trigger pressed", [](const Pad& p) { SetAxis(p, 5, 32767); },
     "19 p c=7 v=1 x=0 y=0\n17 p c=7 v=1 x=0 y=0\n"},
    {"right trigger released", [](const Pad& p) { SetAxis(p, 5, -32768); },
     "19 p c=7 v=0 x=0 y=0\n18 p c=7 v=0 x=0 y=0\n"},
    {"d-pad up", [](const Pad& p) { SetButton(p, 11, true); },
     "19 p c=4 v=0 x=0 y=1\n19 p c=5 v=1 x=0 y=1\n"},
    {"d-pad up and right", [](const Pad& p) { SetButton(p, 14, true); },
     "19 p c=4 v=1 x=1 y=1\n19 p c=5 v=1 x=1 y=1\n"},
    {"d-pad right", [](const Pad& p) { SetButton(p, 11, false); },
     "19 p c=4 v=1 x=1 y=0\n19 p c=5 v=0 x=1 y=0\n"},
    {"d-pad released", [](const Pad& p) { SetButton(p, 14, false); },
     "19 p c=4 v=0 x=0 y=0\n19 p c=5 v=0 x=0 y=0\n"},
    {"d-pad down", [](const Pad& p) { SetButton(p, 12, true); },
     "19 p c=4 v=0 x=0 y=-1\n19 p c=5 v=-1 x=0 y=-1\n"},
    {"d-pad down and left", [](const Pad& p) { SetButton(p, 13, true); },
     "19 p c=4 v=-1 x=-1 y=-1\n19 p c=5 v=-1 x=-1 y=-1\n"},
};

// A trigger part-way down: the button goes down past half its travel and up below it, each time
// with the travel the axis reports.
TEST_F(GameControllerSuite, TriggerButtonsCarryTheTravel) {
  ChildResult r = RunApplication([] {
    WaitForControllerManager();
    Pad pad = AttachPad(PadSpec{});
    CHILD_CHECK(GamepadEventsThrough(ZVSysEventType_GAMEPAD_CONNECTED).size() == 1);
    for (i16 value : {13107, 26214, -13107}) {
      OnUIThreadThenPump([&] { SetAxis(pad, 4, value); });
      std::vector<ZVSysGamepadEvent> events = GamepadEvents(kStepQuietNs);
      CHILD_CHECK(!events.empty() && events[0].type == ZVSysEventType_GAMEPAD_AXIS &&
                  events[0].control == 6);
      f32 travel = events[0].value;
      fprintf(stderr, "%.2f:", (double)travel);
      for (size_t i = 1; i < events.size(); i++)
        fprintf(stderr, " %s c=%u same value %d", events[i].type == 17 ? "down" : "up",
                events[i].control, events[i].value == travel);
      fprintf(stderr, "\n");
    }
    DetachPad(&pad);
  });
  EXPECT_TRUE(ExitedWriting(r, "0.70: down c=6 same value 1\n0.90:\n0.30: up c=6 same value 1\n"
                               "will terminate\n"));
}

// Raw buttons are numbered as the button usages one up from them.
constexpr ButtonRow kRawButtons[] = {{0, 0},  {1, 1},  {2, 2},   {3, 3},  {4, 4},
                                     {5, 5},  {6, 6},  {7, 7},   {8, 10}, {9, 11},
                                     {10, 8}, {11, 9}, {12, -1}, {15, -1}};

constexpr Step kRawSteps[] = {
    {"hat right-up", [](const Pad& p) { SetHat(p, 0, SDL_HAT_RIGHTUP); },
     "19 p c=4 v=1 x=1 y=1\n19 p c=5 v=1 x=1 y=1\n"},
    {"hat centred", [](const Pad& p) { SetHat(p, 0, SDL_HAT_CENTERED); },
     "19 p c=4 v=0 x=0 y=0\n19 p c=5 v=0 x=0 y=0\n"},
    {"hat left-down", [](const Pad& p) { SetHat(p, 0, SDL_HAT_LEFTDOWN); },
     "19 p c=4 v=-1 x=-1 y=-1\n19 p c=5 v=-1 x=-1 y=-1\n"},
    {"hat down", [](const Pad& p) { SetHat(p, 0, SDL_HAT_DOWN); },
     "19 p c=4 v=0 x=0 y=-1\n19 p c=5 v=-1 x=0 y=-1\n"},
    // Axes k = 0-5 are usages X, Y, Z, Rx, Ry, Rz; y grows downwards.
    {"axis 0 half right", [](const Pad& p) { SetAxis(p, 0, 16384); }, "19 p c=0 v=0.5 x=0.5 y=0\n"},
    {"axis 0 right", [](const Pad& p) { SetAxis(p, 0, 32767); },
     "19 p c=0 v=0.999969 x=0.999969 y=0\n"},
    {"axis 1 up", [](const Pad& p) { SetAxis(p, 1, -32768); }, "19 p c=1 v=1 x=0 y=1\n"},
    {"axis 2 left", [](const Pad& p) { SetAxis(p, 2, -32768); }, "19 p c=2 v=-1 x=-1 y=0\n"},
    {"axis 3 half right", [](const Pad& p) { SetAxis(p, 3, 16384); }, "19 p c=2 v=0.5 x=0.5 y=0\n"},
    {"axis 4 half down", [](const Pad& p) { SetAxis(p, 4, 16384); },
     "19 p c=3 v=-0.5 x=0 y=-0.5\n"},
    {"axis 5 up", [](const Pad& p) { SetAxis(p, 5, -32768); }, "19 p c=3 v=1 x=0 y=1\n"},
    {"axis 1 centred", [](const Pad& p) { SetAxis(p, 1, 0); }, "19 p c=1 v=0 x=0 y=0\n"},
};

namespace {

// A kind of pad and what each of its controls brings.
struct Layout {
  const char* name;
  PadSpec spec;
  const char* identity;
  std::span<const ButtonRow> buttons;
  std::span<const Step> steps;
};

void PrintTo(const Layout& layout, std::ostream* os) {
  *os << layout.name;
}

const Layout kLayouts[] = {
    {"MappedPad", PadSpec{}, kPadIdentity, kMappedButtons, kMappedSteps},
    {"RawJoystick", RawJoystick(), kRawIdentity, kRawButtons, kRawSteps},
};

struct GameControllerLayoutSuite : GameControllerSuite, ::testing::WithParamInterface<Layout> {};

} // namespace

INSTANTIATE_TEST_SUITE_P(Layouts, GameControllerLayoutSuite, ::testing::ValuesIn(kLayouts),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(GameControllerLayoutSuite, ButtonsSticksTriggersHatsAndDpad) {
  const Layout& layout = GetParam();
  ChildResult r = RunApplication([&] {
    WaitForControllerManager();
    Pad pad = AttachPad(layout.spec);
    CHILD_CHECK(GamepadEventsThrough(ZVSysEventType_GAMEPAD_CONNECTED).size() == 1);
    u32 id = IdOfIdentity(layout.identity);
    PressEach(pad, id, layout.buttons);
    RunSteps(pad, id, layout.steps);
    DetachPad(&pad);
  });
  EXPECT_TRUE(ExitedWriting(r, ExpectedPresses(layout.buttons) + ExpectedSteps(layout.steps) +
                                   "will terminate\n"));
}

namespace {

// What SDL releases and recentres when a pad goes away reaches the guest before the disconnect,
// so that nothing is left held down.
struct HeldAtRemoval {
  PadSpec spec;
  const char* identity;
  void (*hold)(const Pad&);
  const char* released; // sorted
};

const HeldAtRemoval kHeldAtRemoval[] = {
    {PadSpec{}, kPadIdentity,
     [](const Pad& p) {
       SetButton(p, 0, true);
       SetAxis(p, 0, 32767);
       SetAxis(p, 4, 32767);
       SetButton(p, 11, true);
     },
     "18 p c=0 v=0 x=0 y=0\n18 p c=6 v=0 x=0 y=0\n19 p c=0 v=0 x=0 y=0\n"
     "19 p c=1 v=0 x=0 y=0\n19 p c=4 v=0 x=0 y=0\n19 p c=5 v=0 x=0 y=0\n"
     "19 p c=6 v=0 x=0 y=0\n"},
    {RawJoystick(), kRawIdentity,
     [](const Pad& p) {
       SetButton(p, 0, true);
       SetAxis(p, 0, 16384);
       SetHat(p, 0, SDL_HAT_UP);
     },
     "18 p c=0 v=0 x=0 y=0\n19 p c=0 v=0 x=0 y=0\n19 p c=4 v=0 x=0 y=0\n"
     "19 p c=5 v=0 x=0 y=0\n"},
};

} // namespace

TEST_F(GameControllerSuite, RemovalReleasesWhatIsHeldBeforeTheDisconnect) {
  ChildResult r = RunApplication([] {
    WaitForControllerManager();
    for (const HeldAtRemoval& row : kHeldAtRemoval) {
      Pad pad = AttachPad(row.spec);
      CHILD_CHECK(GamepadEventsThrough(ZVSysEventType_GAMEPAD_CONNECTED).size() == 1);
      OnUIThreadThenPump([&] { row.hold(pad); });
      GamepadEvents(kStepQuietNs);
      DetachPad(&pad);
      std::vector<ZVSysGamepadEvent> events = GamepadEvents(kStepQuietNs);
      CHILD_CHECK(!events.empty());
      u32 id = IdOfIdentity(row.identity);
      ZVSysGamepadEvent last = events.back();
      events.pop_back();
      fprintf(stderr, "%s:\n%sthen\n%s", row.spec.name, SortedPadLines(events, id).c_str(),
              PadLines({last}, id).c_str());
    }
  });
  std::string expected;
  for (const HeldAtRemoval& row : kHeldAtRemoval)
    expected += std::string(row.spec.name) + ":\n" + row.released + "then\n16 p c=0 v=0 x=0 y=0\n";
  EXPECT_TRUE(ExitedWriting(r, expected + "will terminate\n"));
}

// SDL starts without its signal handlers and without video: the guest keeps SIGINT and SIGTERM,
// and the windows stay with the runtime's own X connection.
TEST_F(GameControllerSuite, TheManagerLeavesSignalsAndVideoAlone) {
  // The child starts from the default dispositions, which SDL would otherwise replace.
  struct sigaction defaults = {};
  defaults.sa_handler = SIG_DFL;
  struct sigaction savedInt, savedTerm;
  sigaction(SIGINT, &defaults, &savedInt);
  sigaction(SIGTERM, &defaults, &savedTerm);
  ChildResult r = RunApplication([] {
    WaitForControllerManager();
    Pad pad = AttachPad(PadSpec{});
    for (int signal : {SIGINT, SIGTERM}) {
      struct sigaction now;
      CHILD_CHECK(sigaction(signal, nullptr, &now) == 0);
      fprintf(stderr, "%s %s\n", strsignal(signal),
              now.sa_handler == SIG_DFL && !(now.sa_flags & SA_SIGINFO) ? "default" : "changed");
    }
    u32 video = 1, controllers = 0;
    OnUIThreadThenPump([&] {
      video = SDL_WasInit(SDL_INIT_VIDEO);
      controllers = SDL_WasInit(SDL_INIT_GAMECONTROLLER);
    });
    fprintf(stderr, "video %u, controllers %d\n", video, controllers == SDL_INIT_GAMECONTROLLER);
    DetachPad(&pad);
  });
  sigaction(SIGINT, &savedInt, nullptr);
  sigaction(SIGTERM, &savedTerm, nullptr);
  EXPECT_TRUE(ExitedWriting(r, std::string(strsignal(SIGINT)) + " default\n" + strsignal(SIGTERM) +
                                   " default\nvideo 0, controllers 1\nwill terminate\n"));
}

namespace {
std::atomic<bool> gChildDone;
Pad gChildPad;
} // namespace

// A child guest thread plugs a pad in and presses a button: the records go to the main thread
// all the same.
TEST_F(GameControllerSuite, ChangesMadeWhileAChildThreadCallsReachTheMainThread) {
  ChildResult r = RunApplication([] {
    WaitForControllerManager();
    ZVSysThreadConfig config = {};
    config.entry = (u64)(uintptr_t) + [](u64, u64) -> u64 {
      gChildPad = AttachPad(PadSpec{});
      OnUIThreadThenPump([] { SetButton(gChildPad, 0, true); });
      OnUIThreadThenPump([] { SetButton(gChildPad, 0, false); });
      gChildDone = true;
      return 0;
    };
    config.rights = -1;
    CHILD_CHECK(Call(ZVSysHandle_SELF_THREAD, ZVSysOp_ThreadStart, 0, (u64)(uintptr_t)&config) > 0);
    for (int i = 0; i < 500 && !gChildDone; i++)
      usleep(10000);
    CHILD_CHECK(gChildDone);
    std::vector<ZVSysGamepadEvent> events = GamepadEventsThrough(ZVSysEventType_GAMEPAD_CONNECTED);
    DetachPad(&gChildPad);
    for (const ZVSysGamepadEvent& e : GamepadEvents(kStepQuietNs))
      events.push_back(e);
    // The connect comes 100 ms after the pad appeared, which a slow child may take for its press.
    fprintf(stderr, "%s", SortedPadLines(events, IdOfIdentity(kPadIdentity)).c_str());
  });
  EXPECT_TRUE(ExitedWriting(r, "15 p c=0 v=0 x=0 y=0\n16 p c=0 v=0 x=0 y=0\n17 p c=0 v=1 x=0 y=0\n"
                               "18 p c=0 v=0 x=0 y=0\nwill terminate\n"));
}

// A raw reading in -1 to 1 from its logical range, including ranges as wide as i64 and readings
// outside their range.
TEST(GameControllerNormalization, RangesMapOntoMinusOneToOne) {
  struct Row {
    i64 v, min, max;
    f32 expect, tolerance;
  };
  const Row rows[] = {
      {0, 0, 255, -1, 0},
      {255, 0, 255, 1, 0},
      {128, 0, 255, 0.0039216f, 1e-6f},
      {-127, -127, 127, -1, 0},
      {127, -127, 127, 1, 0},
      {0, -127, 127, 0, 0},
      {-128, -128, 127, -1, 0},
      {127, -128, 127, 0.9921875f, 1e-6f},
      {-32768, -32768, 32767, -1, 0},
      {16384, -32768, 32767, 0.5f, 0},
      {7, 7, 7, 0, 0},
      {0, -3, -3, 0, 0},
      {0xFFFFFFFF, 0, 0xFFFFFFFF, 1, 0},
      {-200, -255, 0, -0.5686275f, 1e-6f},
      // Outside the range: the nearer end.
      {300, 0, 255, 1, 0},
      {-1, 0, 255, -1, 0},
      {-40000, -32768, 32767, -1, 0},
      {40000, -32768, 32767, 1, 0},
      // The widest ranges: halves and spans past i64.
      {INT64_MIN, INT64_MIN, INT64_MAX, -1, 0},
      {0, INT64_MIN, INT64_MAX, 0, 0},
      {INT64_MAX, INT64_MIN, INT64_MAX, 1, 0},
      {INT64_MIN / 2, INT64_MIN, 5, -0.5f, 1e-6f},
      {-1, INT64_MIN, 0, 1, 1e-6f},
      {INT64_MIN / 2, INT64_MIN, -1, 0, 1e-6f},
      {INT64_MAX, 0, INT64_MAX, 1, 0},
      {INT64_MIN, 0, 255, -1, 0},
      {INT64_MAX, -255, -1, 1, 0},
  };
  for (const Row& row : rows)
    EXPECT_NEAR(GamepadNormalizedHIDValue(row.v, row.min, row.max), row.expect, row.tolerance)
        << row.v << " in " << row.min << " to " << row.max;
}
