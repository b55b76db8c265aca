/* The example guest: a square that follows the pointer and two status lines on a grey
   background; P switches the window between fifo and immediate presentation, F turns the
   window's frame signal on and off. Closing the window ends it. */
#include <string.h>

#include "example_model.h"
#include "zv/err.h"
#include "zv/guest.h"
#include "zv/panic.h"
#include "zv/textplan.h"
#include "zv/window.h"

static f32 x, y;        /* last pointer position, content points from the top-left */
static f32 dp = 1.0f;   /* the window's display scale */
static u64 renderFlags; /* bit 0: immediate presentation */
static u8 frameSync;    /* 1 while the window sends its frame signal */
static u32 textPlan[2]; /* the status lines' plans; 0 before the first */
static u32 window;

static void draw(void) {
  ExampleFrame frame;
  ExampleFrameBuild(&frame, x, y, dp, renderFlags, textPlan);
  i64 r = ZVSysWindowRendererPackageWrite(window, &frame.package, sizeof(frame.package));
  if (r < 0)
    ZVPanic("ZVSysWindowRendererPackageWrite(window, &package, sizeof(package)) failed with error "
            "%s (%d)",
            ZVSysErrStr((i32)r), (int)r);
}

static void update_status_labels(void) {
  /* The package last written holds the old plans itself, so their handles can go now. */
  if (textPlan[0] != 0) {
    ZVSysHandleClose(textPlan[0]);
    ZVSysHandleClose(textPlan[1]);
  }
  const char* label1 = ExamplePresentModeLabel(renderFlags);
  const char* label2 = ExampleFrameSyncLabel(frameSync);
  i64 r =
      ZVSysWindowTextplanCreate(window, label1, (u32)strlen(label1), 0, 40 * 64, 500, 0x000000FF);
  if (r < 0)
    ZVPanic("ZVSysWindowTextplanCreate( window, (const u8*)label1, strlen(label1), 0, 40 * 64, "
            "500, 0x000000FF) failed with error %s (%d)",
            ZVSysErrStr((i32)r), (int)r);
  textPlan[0] = (u32)r;
  r = ZVSysWindowTextplanCreate(window, label2, (u32)strlen(label2), 0, 40 * 64, 500, 0x000000FF);
  if (r < 0)
    ZVPanic("ZVSysWindowTextplanCreate( window, (const u8*)label2, strlen(label2), 0, 40 * 64, "
            "500, 0x000000FF) failed with error %s (%d)",
            ZVSysErrStr((i32)r), (int)r);
  textPlan[1] = (u32)r;
  r = ZVSysTextplanLayout(textPlan[0], ZVTextPlanLayout_ONE_LINE, 0, 0);
  if (r < 0)
    ZVPanic("ZVSysTextplanLayout(textPlan[0], ZVTextPlanLayout_ONE_LINE, 0, 0) failed with error "
            "%s (%d)",
            ZVSysErrStr((i32)r), (int)r);
  r = ZVSysTextplanLayout(textPlan[1], ZVTextPlanLayout_ONE_LINE, 0, 0);
  if (r < 0)
    ZVPanic("ZVSysTextplanLayout(textPlan[1], ZVTextPlanLayout_ONE_LINE, 0, 0) failed with error "
            "%s (%d)",
            ZVSysErrStr((i32)r), (int)r);
}

static void toggle_frame_sync(void) {
  frameSync ^= 1;
  i64 r = ZVSysWindowFrameSyncEnable(window, frameSync ? 1 : 0);
  if (r < 0)
    ZVPanic("ZVSysWindowFrameSyncEnable(window, frameSync ? 1 : 0) failed with error %s (%d)",
            ZVSysErrStr((i32)r), (int)r);
}

static void toggle_render_present_mode(void) {
  renderFlags = ~(u32)renderFlags & ZVSysWindowRenderFlag_IMMEDIATE;
  i64 r = ZVSysWindowSetRenderFlags(window, renderFlags);
  if (r < 0)
    ZVPanic("ZVSysWindowSetRenderFlags(window, renderFlags) failed with error %s (%d)",
            ZVSysErrStr((i32)r), (int)r);
}

int main(void) {
  /* Headless there is no window: the first call on handle 0 stops the program. */
  window = ZVWindowMain();
  dp = ZVWindowScaleFactor(window);
  toggle_frame_sync();
  update_status_labels();
  ZVObserve(window, 0xffffff); /* every runtime signal bit */
  draw();

  _Alignas(8) u8 buffer[16384];
  for (;;) {
    /* A buffer this size holds any record: only the thread's end returns no event. */
    if (ZVEventPoll(buffer, sizeof buffer, 1) <= 0) return 0;
    switch (ExampleEventAction((const ZVEvent*)buffer, window, &x, &y)) {
    case ExampleAction_NONE:
      break;
    case ExampleAction_DRAW:
    case ExampleAction_MOVE:
      draw();
      break;
    case ExampleAction_TOGGLE_PRESENT_MODE:
      toggle_render_present_mode();
      update_status_labels();
      draw();
      break;
    case ExampleAction_TOGGLE_FRAME_SYNC:
      toggle_frame_sync();
      update_status_labels();
      draw();
      break;
    }
  }
}
