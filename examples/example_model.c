/* What the example draws and what each event asks of it (see example_model.h). */
#include "example_model.h"

#include <string.h>

/* 16 bits a channel, alpha first. */
static const ZVArgb16 kBackground = 0xffffccccccccccccull; /* 0.8 grey */
static const ZVArgb16 kGreen = 0xffff111199991111ull;
static const ZVArgb16 kBlue = 0xffff22225555aaaaull;

static const f32 kHalfSquare = 20; /* points */
static const f32 kTextLeft = 16, kTextRight = 500, kLineHeight = 48, kFirstLineTop = 16;

void ExampleFrameBuild(ExampleFrame* frame, f32 x, f32 y, f32 dp, u64 renderFlags,
                       const u32 textPlan[2]) {
  memset(frame, 0, sizeof *frame);
  ZVSysRenderNode* shape = &frame->shape;
  shape->bounds[0] = (x - kHalfSquare) * dp;
  shape->bounds[1] = (y - kHalfSquare) * dp;
  shape->bounds[2] = (x + kHalfSquare) * dp;
  shape->bounds[3] = (y + kHalfSquare) * dp;
  shape->fill_argb = (renderFlags & ZVSysWindowRenderFlag_IMMEDIATE) ? kBlue : kGreen;
  shape->opacity = 1;

  /* Text stays in surface pixels whatever the scale: colour 0 and flags 0 draw each plan in its
     own colour. */
  for (u32 i = 0; i < 2; i++) {
    ZVSysRenderTextItem* item = &frame->texts[i];
    item->x0 = kTextLeft;
    item->y0 = kFirstLineTop + (f32)i * kLineHeight;
    item->x1 = kTextRight;
    item->y1 = item->y0 + kLineHeight;
    item->textplan = textPlan[i];
  }

  frame->commands[0] = (ZVSysRenderCommand){ZVSysRenderCommand_DRAW_SHAPES, 1};
  frame->commands[1] = (ZVSysRenderCommand){ZVSysRenderCommand_DRAW_TEXTS, 2};

  ZVSysRendererPackage* p = &frame->package;
  p->bgColor = kBackground;
  p->shapes = (u64)(uintptr_t)&frame->shape;
  p->shapesCount = 1;
  p->shapesElemSize = sizeof(ZVSysRenderNode);
  p->texts = (u64)(uintptr_t)frame->texts;
  p->textsCount = 2;
  p->textsElemSize = sizeof(ZVSysRenderTextItem);
  p->commands = (u64)(uintptr_t)frame->commands;
  p->commandsCount = 2;
  p->commandsElemSize = sizeof(ZVSysRenderCommand);
  p->clipsElemSize = sizeof(ZVSysRenderClip); /* no clips: a null array of none */
}

const char* ExamplePresentModeLabel(u64 renderFlags) {
  return (renderFlags & ZVSysWindowRenderFlag_IMMEDIATE) ? "presentMode: immediate (P)"
                                                         : "presentMode: fifo (P)";
}

const char* ExampleFrameSyncLabel(u8 frameSync) {
  return frameSync ? "frame sync: on (F)" : "frame sync: off (F)";
}

ExampleAction ExampleEventAction(const ZVEvent* event, u32 window, f32* x, f32* y) {
  /* The guest library's records are at least as long as their type's record, with every field
     at its runtime offset. */
  switch (event->type) {
  case ZVSysEventType_SIGNAL: {
    ZVSysSignalEvent signal;
    memcpy(&signal, event, sizeof signal);
    bool frame = signal.handleId == window && (signal.signals & ZVSysWindowSignal_FRAME);
    return frame ? ExampleAction_DRAW : ExampleAction_NONE;
  }
  case ZVSysEventType_POINTER_ENTERED:
  case ZVSysEventType_POINTER_MOVED: {
    ZVSysPointerEvent pointer;
    memcpy(&pointer, event, sizeof pointer);
    *x = pointer.x;
    *y = pointer.y;
    return ExampleAction_MOVE;
  }
  case ZVSysEventType_KEY_DOWN: {
    ZVSysKeyEvent key;
    memcpy(&key, event, sizeof key);
    if (key.keyCode == 'P') return ExampleAction_TOGGLE_PRESENT_MODE;
    if (key.keyCode == 'F') return ExampleAction_TOGGLE_FRAME_SYNC;
    return ExampleAction_NONE;
  }
  default:
    return ExampleAction_NONE;
  }
}
