// Game controllers in an application on a private Xvfb: SDL virtual pads, mapped and raw, and what
// the guest's main thread is told about them.
#include "gamepad_support.h"

#include "zv/err.h"

#include <string>

namespace {

struct GameControllerSuite : WindowSuite {};

const char* kPadIdentity = "hid|Transport=Virtual|VendorID=1118|ProductID=654|Product=Virtual Pad";

} // namespace

TEST_F(GameControllerSuite, MappedPadConnectsAfter100msWithTheIdOfItsIdentity) {
  ChildResult r = RunApplication([] {
    WaitForControllerManager();
    u64 attached = (u64)Sys(0, ZVSysOp_MonotonicTime);
    Pad pad = AttachPad(PadSpec{});
    std::vector<ZVSysGamepadEvent> events = GamepadEvents();
    CHILD_CHECK(events.size() == 1);
    fprintf(stderr, "type %u after >= 100 ms: %d, id matches: %d\n", events[0].type,
            events[0].timestamp - attached >= 100000000,
            events[0].deviceId == IdOfIdentity(kPadIdentity));
    DetachPad(&pad);
  });
  EXPECT_TRUE(r.Exited(0)) << r;
  EXPECT_EQ(r.err, "type 15 after >= 100 ms: 1, id matches: 1\nwill terminate\n");
}
