// The application's presentation through the GUI object: the mapping between guest bits and the
// platform's options, and reads, changes and their signal in an application on a private Xvfb.
#include "application_support.h"

#include "zv/err.h"

#include "objects/gui.h"

#include <string>

using namespace zv;

// ---- The mapping. ----

namespace {

struct BitRow {
  u64 guest;
  u64 platform;
};
// Every guest bit with a meaning and its option.
const BitRow kBits[] = {
    {ZVSysGuiPresentation_HIDE_DOCK, 2},
    {ZVSysGuiPresentation_AUTO_HIDE_MENU_BAR, 4},
    {ZVSysGuiPresentation_HIDE_MENU_BAR, 8},
    {ZVSysGuiPresentation_DISABLE_PROCESS_SWITCHING, 32},
    {ZVSysGuiPresentation_DISABLE_FORCE_QUIT, 64},
    {ZVSysGuiPresentation_DISABLE_SESSION_TERMINATION, 128},
    {ZVSysGuiPresentation_DISABLE_CURSOR_LOCATION_ASSISTANCE, 4096},
    {ZVSysGuiPresentation_FULL_SCREEN, 1024},
};

} // namespace

TEST(GuiPresentationMapping, EachBitMapsToItsOptionAndBack) {
  for (const BitRow& row : kBits) {
    SCOPED_TRACE(row.guest);
    EXPECT_EQ(SysGuiPresentationFromPlatform(row.platform), row.guest);
    // Full screen is only reported: a set never passes it on.
    EXPECT_EQ(SysGuiPresentationToPlatform(row.guest),
              row.guest == ZVSysGuiPresentation_FULL_SCREEN ? 0 : row.platform);
  }
  // Every combination of the bits a set passes on comes back as it went.
  for (u64 guest = 0; guest < 0x100; guest += 2)
    EXPECT_EQ(SysGuiPresentationFromPlatform(SysGuiPresentationToPlatform(guest)), guest) << guest;
}

TEST(GuiPresentationMapping, BitsWithoutMeaningAreDropped) {
  u64 allGuest = 0, allPlatform = 0;
  for (const BitRow& row : kBits) {
    allGuest |= row.guest;
    allPlatform |= row.platform;
  }
  EXPECT_EQ(SysGuiPresentationToPlatform(~allGuest), 0u);      // bit 0 and bits above 8
  EXPECT_EQ(SysGuiPresentationFromPlatform(~allPlatform), 0u); // options guests have no bit for
  EXPECT_EQ(SysGuiPresentationToPlatform(~0ull), allPlatform & ~1024ull);
  EXPECT_EQ(SysGuiPresentationFromPlatform(~0ull), allGuest);
}

// ---- The system calls. ----

namespace {

// Change signals the handle sees: waits up to 1 s for a first and then for quiet of 200 ms.
int Pulses(u32 handle) {
  return CollectPulses(handle)[ZVSysGuiSignal_PRESENTATION_CHANGED];
}

} // namespace

TEST_F(WindowSuite, PresentationChangesAreReportedAndSignalledOnce) {
  struct Step {
    u64 set;
    i64 before; // what the set returns
    int pulses;
    i64 after; // what a get returns once the change is through
  };
  static const Step steps[] = {
      {0, 0, 0, 0},          // the current bits: nothing queued
      {256, 0, 0, 0},        // full screen alone is not set, so this is the current bits too
      {2 | 8, 0, 1, 10},     // hide dock, hide menu bar
      {10, 10, 0, 10},       // the same again
      {10 | 256, 10, 0, 10}, // and with the full-screen bit
      {1, 10, 1, 0},         // bit 0 means nothing: options become none
      {~0ull, 0, 1, 0xFE},   // every bit a set passes on
      {0x200, 0xFE, 1, 0},   // bits above 8 mean nothing either
  };
  ChildResult r = RunApplication([] {
    u32 gui = GuiHandle();
    CHILD_CHECK(Call(gui, ZVSysOp_ObjectObserve, ZVSysGuiSignal_PRESENTATION_CHANGED) == 0);
    fprintf(stderr, "at start %lld\n", (long long)Call(gui, ZVSysOp_GuiPresentationGet));
    for (const Step& s : steps) {
      i64 before = Call(gui, ZVSysOp_GuiPresentationSet, s.set);
      int pulses = Pulses(gui);
      fprintf(stderr, "set %#llx: %lld, %d pulses, then %lld\n", (unsigned long long)s.set,
              (long long)before, pulses, (long long)Call(gui, ZVSysOp_GuiPresentationGet));
    }
    // The UI thread looks again (as when a window enters or leaves full screen) and finds the
    // options as cached.
    MainQueueSync(
        [](void*) -> i64 {
          SysGuiPresentationChangedPlatform();
          return 0;
        },
        nullptr);
    fprintf(stderr, "looked again: %d pulses\n", Pulses(gui));
  });
  std::string expected = "at start 0\n";
  for (const Step& s : steps) {
    char line[128];
    snprintf(line, sizeof line, "set %#llx: %lld, %d pulses, then %lld\n",
             (unsigned long long)s.set, (long long)s.before, s.pulses, (long long)s.after);
    expected += line;
  }
  EXPECT_TRUE(ExitedWriting(r, expected + "looked again: 0 pulses\nwill terminate\n"));
}

TEST_F(WindowSuite, PresentationCallsNeedTheirRights) {
  ChildResult r = RunApplication([] {
    u32 gui = GuiHandle();
    CHILD_CHECK(Call(gui, ZVSysOp_ObjectObserve, ZVSysGuiSignal_PRESENTATION_CHANGED) == 0);
    i64 readOnly = Call(gui, ZVSysOp_HandleDuplicate, ZVSysRight_READ);
    i64 writeOnly = Call(gui, ZVSysOp_HandleDuplicate, ZVSysRight_WRITE);
    CHILD_CHECK(readOnly > 0 && writeOnly > 0);
    fprintf(stderr, "get without READ %lld\n",
            (long long)Call((u32)writeOnly, ZVSysOp_GuiPresentationGet));
    fprintf(stderr, "set without WRITE %lld\n",
            (long long)Call((u32)readOnly, ZVSysOp_GuiPresentationSet, 2));
    fprintf(stderr, "%d pulses, then %lld\n", Pulses(gui),
            (long long)Call(gui, ZVSysOp_GuiPresentationGet));
  });
  EXPECT_TRUE(ExitedWriting(r, "get without READ -11\nset without WRITE -11\n0 pulses, then 0\n"
                               "will terminate\n"));
}

// A window showing full screen adds the full-screen bit, which no set can clear or compare equal
// to; a set made meanwhile keeps it.
TEST_F(WindowSuite, PresentationSetsInFullScreenKeepReportingIt) {
  ChildResult r = RunApplication([] {
    u32 gui = GuiHandle();
    CHILD_CHECK(Call(gui, ZVSysOp_ObjectObserve, ZVSysGuiSignal_PRESENTATION_CHANGED) == 0);
    SysWindow* window = WindowOf(kDefaultWindow);
    // As the full-screen code does on the UI thread when the manager reports a change.
    auto showFullScreen = [window, gui](bool on) {
      struct Change {
        SysWindow* window;
        bool on;
      } change = {window, on};
      MainQueueSync(
          [](void* context) -> i64 {
            Change* c = (Change*)context;
            c->window->platform->fullScreen = c->on;
            SysGuiPresentationChangedPlatform();
            return 0;
          },
          &change);
      int pulses = Pulses(gui);
      fprintf(stderr, "full screen %d: %d pulses, then %lld\n", on, pulses,
              (long long)Call(gui, ZVSysOp_GuiPresentationGet));
    };
    auto set = [gui](u64 bits) {
      i64 before = Call(gui, ZVSysOp_GuiPresentationSet, bits);
      int pulses = Pulses(gui);
      fprintf(stderr, "set %llu: %lld, %d pulses, then %lld\n", (unsigned long long)bits,
              (long long)before, pulses, (long long)Call(gui, ZVSysOp_GuiPresentationGet));
    };
    showFullScreen(true);
    set(256);
    set(2);
    showFullScreen(false);
  });
  EXPECT_TRUE(ExitedWriting(r, "full screen 1: 1 pulses, then 256\n"
                               "set 256: 256, 0 pulses, then 256\n"
                               "set 2: 256, 1 pulses, then 258\n"
                               "full screen 0: 1 pulses, then 2\n"
                               "will terminate\n"));
}
