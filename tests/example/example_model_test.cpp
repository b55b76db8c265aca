// The example's package and event handling, without a window: the square in surface pixels at
// any display scale, the status lines left unscaled, the colour by present mode, the package's
// element sizes and commands, and which events ask for what.
#include "example_model.h"

#include <gtest/gtest.h>

#include <string.h>

#include <vector>

namespace {

// 16 bits per channel; each 8-bit value appears twice (0x11 → 0x1111), so this matches the 8-bit
// {17, 153, 17} green the end-to-end test looks for.
constexpr ZVArgb16 kGreen = 0xffff111199991111ull;
constexpr ZVArgb16 kBlue = 0xffff22225555aaaaull;
constexpr u32 kPlans[2] = {7, 9};

struct SquareCase {
  f32 x, y, dp;
  f32 bounds[4];
};

TEST(ExampleFrame, TheSquareIsFortyPointsAroundThePointerInSurfacePixels) {
  const SquareCase cases[] = {
      {100, 50, 2, {160, 60, 240, 140}},
      {100, 50, 1, {80, 30, 120, 70}},
      {0, 0, 1, {-20, -20, 20, 20}},
      {10.5f, 7.25f, 1.5f, {-14.25f, -19.125f, 45.75f, 40.875f}},
  };
  for (const SquareCase& c : cases) {
    ExampleFrame frame;
    ExampleFrameBuild(&frame, c.x, c.y, c.dp, 0, kPlans);
    SCOPED_TRACE(testing::Message() << "pointer " << c.x << "," << c.y << " scale " << c.dp);
    for (int i = 0; i < 4; i++)
      EXPECT_FLOAT_EQ(frame.shape.bounds[i], c.bounds[i]) << "bound " << i;
    EXPECT_EQ(frame.shape.opacity, 1.0f);
    // Everything but bounds, fill and opacity stays zero: no radii, stroke, blur or texture.
    ZVSysRenderNode rest = frame.shape;
    // The checked fields are cleared so the byte comparison against an all-zero node tests only
    // the rest.
    memset(rest.bounds, 0, sizeof rest.bounds);
    rest.fill_argb = 0;
    rest.opacity = 0;
    const ZVSysRenderNode zero = {};
    EXPECT_EQ(memcmp(&rest, &zero, sizeof zero), 0);
  }
}

TEST(ExampleFrame, TheSquareIsBlueOnlyWhilePresentingImmediately) {
  const struct {
    u64 renderFlags;
    ZVArgb16 fill;
  } cases[] = {{0, kGreen}, {1, kBlue}, {2, kGreen}, {3, kBlue}};
  for (const auto& c : cases) {
    ExampleFrame frame;
    ExampleFrameBuild(&frame, 100, 50, 1, c.renderFlags, kPlans);
    EXPECT_EQ(frame.shape.fill_argb, c.fill) << "flags " << c.renderFlags;
  }
}

TEST(ExampleFrame, TheStatusLinesStayInSurfacePixelsAtAnyScale) {
  for (f32 dp : {1.0f, 2.0f, 3.0f}) {
    ExampleFrame frame;
    ExampleFrameBuild(&frame, 100, 50, dp, 1, kPlans);
    // The same boxes at every dp: the lines are 48 pixels apart (16→64 and 64→112), at the x and y
    // the end-to-end test draws them.
    const f32 want[2][4] = {{16, 16, 500, 64}, {16, 64, 500, 112}};
    for (int i = 0; i < 2; i++) {
      const ZVSysRenderTextItem& item = frame.texts[i];
      SCOPED_TRACE(testing::Message() << "scale " << dp << " item " << i);
      EXPECT_EQ(item.x0, want[i][0]);
      EXPECT_EQ(item.y0, want[i][1]);
      EXPECT_EQ(item.x1, want[i][2]);
      EXPECT_EQ(item.y1, want[i][3]);
      EXPECT_EQ(item.textplan, kPlans[i]);
      EXPECT_EQ(item.color, 0u); // the plan's own colour
      EXPECT_EQ(item.flags, 0u);
      EXPECT_EQ(item.pad0 | item.pad1, 0u);
    }
  }
}

TEST(ExampleFrame, ThePackageNamesItsArraysAndTheirElementSizes) {
  ExampleFrame frame;
  ExampleFrameBuild(&frame, 1, 2, 1, 0, kPlans);
  const ZVSysRendererPackage& p = frame.package;
  // Fixed 72-byte layout, with element sizes 112, 40, 8 and 16 for shapes, texts, commands and
  // clips.
  EXPECT_EQ(sizeof p, 72u);
  EXPECT_EQ(p.bgColor, 0xffffccccccccccccull);
  // The package holds the addresses of frame's own members, so a copy of frame would still point
  // at the original.
  EXPECT_EQ(p.shapes, (u64)(uintptr_t)&frame.shape);
  EXPECT_EQ(p.shapesCount, 1u);
  EXPECT_EQ(p.shapesElemSize, 112u);
  EXPECT_EQ(p.texts, (u64)(uintptr_t)frame.texts);
  EXPECT_EQ(p.textsCount, 2u);
  EXPECT_EQ(p.textsElemSize, 40u);
  EXPECT_EQ(p.commands, (u64)(uintptr_t)frame.commands);
  EXPECT_EQ(p.commandsCount, 2u);
  EXPECT_EQ(p.commandsElemSize, 8u);
  // No clip array is given, yet its element size is still set to 16.
  EXPECT_EQ(p.clips, 0u);
  EXPECT_EQ(p.clipsCount, 0u);
  EXPECT_EQ(p.clipsElemSize, 16u);
  // Shapes first, then both text items over them.
  EXPECT_EQ(frame.commands[0].kind, (u32)ZVSysRenderCommand_DRAW_SHAPES);
  // Each command's value is the number of items it draws: 1 shape, then 2 text items.
  EXPECT_EQ(frame.commands[0].value, 1u);
  EXPECT_EQ(frame.commands[1].kind, (u32)ZVSysRenderCommand_DRAW_TEXTS);
  EXPECT_EQ(frame.commands[1].value, 2u);
}

TEST(ExampleFrame, TheStatusLinesNameTheModes) {
  EXPECT_STREQ(ExamplePresentModeLabel(0), "presentMode: fifo (P)");
  EXPECT_STREQ(ExamplePresentModeLabel(1), "presentMode: immediate (P)");
  EXPECT_STREQ(ExampleFrameSyncLabel(1), "frame sync: on (F)");
  EXPECT_STREQ(ExampleFrameSyncLabel(0), "frame sync: off (F)");
}

// ---- Events, as the guest library's poll hands them out. ----

constexpr u32 kWindow = 9;

std::vector<u8> Signal(u32 handle, u32 signals) {
  // Built as raw bytes, the way the poll hands events out; kWindow or another handle goes in as
  // the signalling object.
  ZVSysSignalEvent e = {sizeof e, ZVSysEventType_SIGNAL, 0, handle, signals, 0, 6, 0};
  return std::vector<u8>((u8*)&e, (u8*)&e + sizeof e);
}

std::vector<u8> Pointer(u16 type, f32 x, f32 y) {
  ZVSysPointerEvent e = {};
  e.header.size = sizeof e;
  e.header.type = type;
  e.x = x;
  e.y = y;
  // The deltas are nonzero and differ from x and y, so a handler that read them as the position
  // would fail the 5, 6 check.
  e.dx = 3;
  e.dy = 4;
  return std::vector<u8>((u8*)&e, (u8*)&e + sizeof e);
}

// A scroll's offsets 44 and 48 hold its deltas, not a position.
std::vector<u8> Scroll() {
  ZVSysScrollEvent e = {};
  e.header.size = sizeof e;
  e.header.type = ZVSysEventType_SCROLL;
  // A position is set, yet the scroll must report no move, so x and y must stay at their −1 start.
  e.x = 11;
  e.y = 12;
  e.dx = 0;
  e.dy = -1;
  return std::vector<u8>((u8*)&e, (u8*)&e + sizeof e);
}

std::vector<u8> Key(u16 type, ZVSysKeyCode code) {
  ZVSysKeyEvent e = {};
  e.header.size = sizeof e;
  e.header.type = type;
  e.keyCode = code;
  return std::vector<u8>((u8*)&e, (u8*)&e + sizeof e);
}

TEST(ExampleEvents, EachEventAsksForWhatTheProgramDoesWithIt) {
  const struct {
    const char* name;
    std::vector<u8> event;
    ExampleAction action;
  } cases[] = {
      {"frame signal", Signal(kWindow, ZVSysWindowSignal_FRAME), ExampleAction_DRAW},
      {"frame with resize", Signal(kWindow, ZVSysWindowSignal_FRAME | 1), ExampleAction_DRAW},
      {"resize only", Signal(kWindow, ZVSysWindowSignal_RESIZED), ExampleAction_NONE},
      {"move only", Signal(kWindow, ZVSysWindowSignal_MOVED), ExampleAction_NONE},
      {"focus", Signal(kWindow, ZVSysWindowSignal_FOCUSED), ExampleAction_NONE},
      {"another object's frame bit", Signal(kWindow + 1, 4), ExampleAction_NONE},
      {"pointer entered", Pointer(ZVSysEventType_POINTER_ENTERED, 5, 6), ExampleAction_MOVE},
      {"pointer moved", Pointer(ZVSysEventType_POINTER_MOVED, 5, 6), ExampleAction_MOVE},
      {"pointer down", Pointer(ZVSysEventType_POINTER_DOWN, 5, 6), ExampleAction_NONE},
      {"pointer up", Pointer(ZVSysEventType_POINTER_UP, 5, 6), ExampleAction_NONE},
      {"pointer exited", Pointer(ZVSysEventType_POINTER_EXITED, 5, 6), ExampleAction_NONE},
      {"scroll", Scroll(), ExampleAction_NONE},
      {"P down", Key(ZVSysEventType_KEY_DOWN, 'P'), ExampleAction_TOGGLE_PRESENT_MODE},
      {"F down", Key(ZVSysEventType_KEY_DOWN, 'F'), ExampleAction_TOGGLE_FRAME_SYNC},
      {"P up", Key(ZVSysEventType_KEY_UP, 'P'), ExampleAction_NONE},
      {"F up", Key(ZVSysEventType_KEY_UP, 'F'), ExampleAction_NONE},
      {"another key", Key(ZVSysEventType_KEY_DOWN, 'Q'), ExampleAction_NONE},
      {"lower-case code", Key(ZVSysEventType_KEY_DOWN, 'p'), ExampleAction_NONE},
      {"timer", {32, 0, 0x00, 0x80, 0, 0, 0, 0}, ExampleAction_NONE},
  };
  for (const auto& c : cases) {
    std::vector<u8> event = c.event;
    // Padded to at least 128 bytes, so the handler may read past a short event as it could inside
    // the poll's buffer.
    event.resize(std::max<size_t>(event.size(), 128)); // the poll's buffer goes on
    // −1 marks "not written": only a move may overwrite it.
    f32 x = -1, y = -1;
    ExampleAction action = ExampleEventAction((const ZVEvent*)event.data(), kWindow, &x, &y);
    EXPECT_EQ(action, c.action) << c.name;
    // Only a move says where the pointer is; every other event leaves the position alone.
    if (c.action == ExampleAction_MOVE) {
      EXPECT_EQ(x, 5);
      EXPECT_EQ(y, 6);
    } else {
      EXPECT_EQ(x, -1) << c.name;
      EXPECT_EQ(y, -1) << c.name;
    }
  }
}

} // namespace
