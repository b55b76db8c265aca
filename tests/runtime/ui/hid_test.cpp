// The HID system calls (HidDeviceSetPlayerIndex, HidDeviceName, HidDeviceInfoGet) on virtual pads
// in an application on a private Xvfb, and headless, where no controller manager exists.
#include "gamepad_support.h"
#include "thread_stacks.h"

#include "zv/err.h"

#include <string.h>
#include <unistd.h>

#include <string>

using namespace zv;

namespace {

struct HidCalls : WindowSuite {};

i64 Info(u32 hid, u32 device, void* record, u64 size, u64 reserved = 0) {
  return Call(hid, ZVSysOp_HidDeviceInfoGet, device, (u64)(uintptr_t)record, size, reserved);
}
i64 Name(u32 hid, u32 device, void* buffer, u64 capacity, u64 reserved = 0) {
  return Call(hid, ZVSysOp_HidDeviceName, device, (u64)(uintptr_t)buffer, capacity, reserved);
}
i64 PlayerIndex(u32 hid, u32 device, u64 index, u64 reserved = 0) {
  return Call(hid, ZVSysOp_HidDeviceSetPlayerIndex, device, index, reserved, 0);
}

// The id of the pad the next connected record names; a raw joystick's comes after 500 ms.
u32 ConnectedId() {
  for (const ZVSysGamepadEvent& e : GamepadEvents(700000000))
    if (e.type == ZVSysEventType_GAMEPAD_CONNECTED) return e.deviceId;
  CHILD_CHECK(!"a pad connected");
  return 0;
}

// A pad attached, with the id its connected record gave.
struct ConnectedPad {
  Pad pad;
  u32 id;
};
ConnectedPad AttachConnected(const PadSpec& spec) {
  Pad pad = AttachPad(spec);
  return {pad, ConnectedId()};
}

// A call's buffer or record: the handle with or without the call's right, a null or a real
// pointer, its size, the reserved argument.
// A call with a buffer, and the line it writes after "<name>: ".
struct BufferCase {
  const char* name;
  bool withoutRight;
  bool null;
  u64 size;
  u64 reserved;
  std::string want;
};

// Starts a child thread that runs entry with the handle moved into its table.
void StartWithHandle(u32 handle, u64 (*entry)(u64, u64)) {
  ZVSysThreadConfig config = {};
  config.entry = (u64)(uintptr_t)entry;
  config.rights = -1;
  config.transferHandles = (u64)(uintptr_t)&handle;
  config.transferCount = 1;
  CHILD_CHECK(Call(ZVSysHandle_SELF_THREAD, ZVSysOp_ThreadStart, 0, (u64)(uintptr_t)&config) > 0);
}

u32 Duplicate(u32 handle, u32 rights) {
  i64 h = Call(handle, ZVSysOp_HandleDuplicate, rights);
  CHILD_CHECK(h > 0);
  return (u32)h;
}

// The player indices SDL was asked for since the last call, read on the UI thread.
std::string TakePlayerIndices() {
  std::string text;
  MainQueueSync(
      [](void* t) -> i64 {
        for (int index : gPadPlayerIndices)
          *(std::string*)t += " " + std::to_string(index);
        gPadPlayerIndices.clear();
        return 0;
      },
      &text);
  return text;
}

constexpr u32 kUnknownDevice = 12345;

} // namespace

TEST_F(HidCalls, InformationWritesTwentyBytesOrRefusesTheRecord) {
  const std::string full = "0, kind 1 flags 3 axes 0xff buttons 0x1fff haptics 31, tail abababab";
  const BufferCase cases[] = {
      {"size 24", false, false, 24, 0, full},
      {"size 20", false, false, 20, 0, full},
      {"size 19", false, false, 19, 0, "-1, 0 bytes written"},
      {"null", false, true, 24, 0, "-1, 0 bytes written"},
      {"reserved 1", false, false, 24, 1, "-1, 0 bytes written"},
      {"without READ", true, false, 24, 0, "-11, 0 bytes written"},
      {"size 2^32 + 4", false, false, (1ull << 32) + 4, 0, full},
  };
  ChildResult r = RunApplication([&] {
    u32 hid = HidHandle();
    WaitForControllerManager();
    PadSpec spec;
    spec.rumble = true;
    auto [pad, id] = AttachConnected(spec);
    u32 writeOnly = Duplicate(hid, ZVSysRight_WRITE);
    for (const BufferCase& c : cases) {
      u8 record[24];
      memset(record, 0xAB, sizeof record);
      i64 result =
          Info(c.withoutRight ? writeOnly : hid, id, c.null ? nullptr : record, c.size, c.reserved);
      int written = 0;
      for (u8 b : record)
        written += b != 0xAB;
      ZVSysHidDeviceInfo info;
      memcpy(&info, record, sizeof info);
      fprintf(stderr, "%s: %lld", c.name, (long long)result);
      if (result == 0)
        fprintf(stderr, ", kind %u flags %u axes %#x buttons %#x haptics %u, tail %02x%02x%02x%02x",
                info.kind, info.flags, info.axisMask, info.buttonMask, info.hapticsLocalityMask,
                record[20], record[21], record[22], record[23]);
      else
        fprintf(stderr, ", %d bytes written", written);
      fprintf(stderr, "\n");
    }
    ZVSysHidDeviceInfo unknown;
    fprintf(stderr, "unknown: %lld\n", (long long)Info(hid, kUnknownDevice, &unknown, 20));
    DetachPad(&pad);
  });
  EXPECT_TRUE(ExitedWriting(r, RowLines(cases) + "unknown: -5\nwill terminate\n"));
}

// Raw joysticks report their masks from their buttons, axes and hats; only mapped pads have
// haptics.
TEST_F(HidCalls, InformationOfPadsWithAndWithoutLayoutOrHaptics) {
  ChildResult r = RunApplication([] {
    u32 hid = HidHandle();
    WaitForControllerManager();
    PadSpec plain;
    PadSpec few = RawJoystick();
    few.buttons = 9;
    few.axes = 3;
    few.hats = 0;
    for (const PadSpec& spec : {plain, RawJoystick(), few}) {
      auto [pad, id] = AttachConnected(spec);
      ZVSysHidDeviceInfo info;
      CHILD_CHECK(Info(hid, id, &info, sizeof info) == 0);
      fprintf(stderr, "%s %d/%d/%d: kind %u flags %u axes %#x buttons %#x haptics %u\n", spec.name,
              spec.buttons, spec.axes, spec.hats, info.kind, info.flags, info.axisMask,
              info.buttonMask, info.hapticsLocalityMask);
      DetachPad(&pad);
      GamepadEvents();
    }
  });
  EXPECT_TRUE(
      ExitedWriting(r, "Virtual Pad 15/6/0: kind 1 flags 1 axes 0xff buttons 0x1fff haptics 0\n"
                       "Raw Stick 16/6/1: kind 1 flags 0 axes 0x3f buttons 0xfff haptics 0\n"
                       // buttons 0-8 are usages 1-9: 0-7 and menu (10); axes x, y, z (right x)
                       "Raw Stick 9/3/0: kind 1 flags 0 axes 0x7 buttons 0x4ff haptics 0\n"
                       "will terminate\n"));
}

TEST_F(HidCalls, NameCopiesWhatFitsAndReturnsItsFullLength) {
  const BufferCase cases[] = {
      {"capacity 4", false, false, 4, 0, "11 \"Virt..........\""},
      {"capacity 0, null", false, true, 0, 0, "11 \"..............\""},
      {"capacity 256", false, false, 256, 0, "11 \"Virtual Pad...\""},
      {"capacity 300", false, false, 300, 0, "11 \"Virtual Pad...\""},
      {"capacity 1, null", false, true, 1, 0, "-16 \"..............\""},
      {"reserved 1", false, false, 300, 1, "-1 \"..............\""},
      {"without READ", true, false, 300, 0, "-11 \"..............\""},
  };
  ChildResult r = RunApplication([&] {
    u32 hid = HidHandle();
    WaitForControllerManager();
    auto [pad, id] = AttachConnected(PadSpec{});
    u32 writeOnly = Duplicate(hid, ZVSysRight_WRITE);
    for (const BufferCase& c : cases) {
      char buffer[300];
      memset(buffer, '.', sizeof buffer);
      i64 result =
          Name(c.withoutRight ? writeOnly : hid, id, c.null ? nullptr : buffer, c.size, c.reserved);
      fprintf(stderr, "%s: %lld \"%.14s\"\n", c.name, (long long)result, buffer);
    }
    fprintf(stderr, "unknown: %lld\n", (long long)Name(hid, kUnknownDevice, nullptr, 0));
    DetachPad(&pad);
  });
  EXPECT_TRUE(ExitedWriting(r, RowLines(cases) + "unknown: -5\nwill terminate\n"));
}

TEST_F(HidCalls, PlayerIndexReachesTheControllerAndIsRefusedOtherwise) {
  enum Device { MAPPED, RAW, UNKNOWN };
  struct Case {
    const char* name;
    bool withoutWrite;
    Device device;
    u64 index;
    u64 reserved;
    const char* want;
  };
  // Only the low 32 bits of the index count.
  static const Case cases[] = {
      {"index 0", false, MAPPED, 0, 0, "0, SDL asked for: -1"},
      {"index 3", false, MAPPED, 3, 0, "0, SDL asked for: 2"},
      {"index 5", false, MAPPED, 5, 0, "-1, SDL asked for:"},
      {"index 2^32 + 1", false, MAPPED, (1ull << 32) + 1, 0, "0, SDL asked for: 0"},
      {"reserved 1", false, MAPPED, 1, 1, "-1, SDL asked for:"},
      {"raw", false, RAW, 1, 0, "-8, SDL asked for:"},
      {"unknown", false, UNKNOWN, 1, 0, "-5, SDL asked for:"},
      {"without WRITE", true, MAPPED, 1, 0, "-11, SDL asked for:"},
  };
  ChildResult r = RunApplication([] {
    u32 hid = HidHandle();
    WaitForControllerManager();
    auto [mapped, mappedId] = AttachConnected(PadSpec{});
    auto [raw, rawId] = AttachConnected(RawJoystick());
    TakePlayerIndices(); // those of the attach and the open
    u32 readOnly = Duplicate(hid, ZVSysRight_READ);
    const u32 devices[] = {mappedId, rawId, kUnknownDevice};
    for (const Case& c : cases) {
      i64 result =
          PlayerIndex(c.withoutWrite ? readOnly : hid, devices[c.device], c.index, c.reserved);
      fprintf(stderr, "%s: %lld, SDL asked for:%s\n", c.name, (long long)result,
              TakePlayerIndices().c_str());
    }
    DetachPad(&mapped);
    DetachPad(&raw);
  });
  EXPECT_TRUE(ExitedWriting(r, RowLines(cases) + "will terminate\n"));
}

// Calls from several threads at once run one at a time on the UI thread, and all get answers.
TEST_F(HidCalls, CallsFromChildThreadsAreAnswered) {
  ChildResult r = RunApplication([] {
    u32 hid = HidHandle();
    WaitForControllerManager();
    static ConnectedPad pad;
    pad = AttachConnected(PadSpec{});
    constexpr int kThreads = 4;
    int done[2];
    CHILD_CHECK(pipe(done) == 0);
    static int doneFd;
    doneFd = done[1];
    for (int t = 0; t < kThreads; t++) {
      StartWithHandle(Duplicate(hid, ZVSysRight_READ | ZVSysRight_WRITE), [](u64, u64) -> u64 {
        u32 handle = HidHandle();
        u8 ok = 1;
        for (int i = 0; i < 200; i++) {
          ZVSysHidDeviceInfo info;
          char name[16];
          ok &= Info(handle, pad.id, &info, sizeof info) == 0 && info.buttonMask == 0x1fff;
          ok &= Name(handle, pad.id, name, sizeof name) == 11;
          ok &= PlayerIndex(handle, pad.id, (u64)(i % 5)) == 0;
        }
        CHILD_CHECK(write(doneFd, &ok, 1) == 1);
        return 0;
      });
    }
    int oks = 0;
    for (int t = 0; t < kThreads; t++) {
      u8 ok = 0;
      CHILD_CHECK(read(done[0], &ok, 1) == 1);
      oks += ok;
    }
    fprintf(stderr, "%d of %d threads got every answer\n", oks, kThreads);
    DetachPad(&pad.pad);
  });
  EXPECT_TRUE(ExitedWriting(r, "4 of 4 threads got every answer\nwill terminate\n"));
}

// Headless there is no UI loop to ask: a child thread's calls answer AGAIN at once while the main
// thread is busy elsewhere, as the main thread's own do.
TEST(HidCallsHeadless, EveryCallAnswersAgainAtOnce) {
  ChildResult r = RunChild([] {
    AbortWithStacksAfter(20); // a call that waits for a UI loop would wait for ever
    unsetenv("DISPLAY");
    setenv("ZV_DEVELOPMENT_DISABLE_GUI", "1", 1);
    zv_syscall(0, ZVSysOp_ThreadEnterMain, 0, 0, 0, 0, 0, 0);
    ZVSysNativeMain(
        ZVMainThread,
        [] {
          u32 hid = HidHandle();
          static int done[2];
          CHILD_CHECK(pipe(done) == 0);
          static auto calls = [](const char* who) {
            u32 handle = HidHandle();
            ZVSysHidDeviceInfo info;
            char name[16];
            fprintf(stderr, "%s: info %lld name %lld player %lld\n", who,
                    (long long)Info(handle, 7, &info, sizeof info),
                    (long long)Name(handle, 7, name, sizeof name),
                    (long long)PlayerIndex(handle, 7, 1));
          };
          calls("main");
          StartWithHandle(Duplicate(hid, ZVSysRight_READ | ZVSysRight_WRITE), [](u64, u64) -> u64 {
            calls("child");
            CHILD_CHECK(write(done[1], "x", 1) == 1);
            return 0;
          });
          char byte;
          CHILD_CHECK(read(done[0], &byte, 1) == 1); // blocked outside any event poll
          return 0;
        },
        0, nullptr);
  });
  EXPECT_TRUE(ExitedWriting(
      r, "main: info -12 name -12 player -12\nchild: info -12 name -12 player -12\n"));
}
