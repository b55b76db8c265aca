/* What the example draws and what each event asks of it, as pure functions: the program in
   example.c holds the state and makes the system calls, and tests call these directly. */
#pragma once

#include "zv/guest.h"

ZV_BEGIN_C

/* The one render package the example writes, with the arrays it points into. The package's
   addresses point into the record itself, so a built frame is written where it was built. */
typedef struct ExampleFrame {
  ZVSysRendererPackage package;
  ZVSysRenderNode shape;
  ZVSysRenderTextItem texts[2];
  ZVSysRenderCommand commands[2];
} ExampleFrame;

/* Grey background; a 40-point square centred on the pointer (x, y), scaled by dp into surface
   pixels, blue while bit 0 of renderFlags (immediate presentation) is set, else green; the two
   status-line plans at fixed surface pixels. */
void ExampleFrameBuild(ExampleFrame* frame, f32 x, f32 y, f32 dp, u64 renderFlags,
                       const u32 textPlan[2]);

/* The two status lines. */
const char* ExamplePresentModeLabel(u64 renderFlags);
const char* ExampleFrameSyncLabel(u8 frameSync);

typedef enum ExampleAction {
  ExampleAction_NONE,
  ExampleAction_DRAW,                /* the window's frame signal */
  ExampleAction_MOVE,                /* the pointer entered or moved: *x and *y are set */
  ExampleAction_TOGGLE_PRESENT_MODE, /* P went down */
  ExampleAction_TOGGLE_FRAME_SYNC,   /* F went down */
} ExampleAction;

/* What one event of the guest library's poll asks for; window is the example's window handle. */
ExampleAction ExampleEventAction(const ZVEvent* event, u32 window, f32* x, f32* y);

ZV_END_C
