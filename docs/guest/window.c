/* A window: the main thread starts with one. With frame sync on, the window pulses its FRAME
   signal on every display frame; each one here draws a package with one rectangle. Returning
   from main ends the process. */
#include <stdio.h>

#include "zv/guest.h"
#include "zv/window.h"

int main(void) {
  u32 window = ZVWindowMain(); /* 0 under ZV_DEVELOPMENT_DISABLE_GUI=1 */
  if (window == ZVSysHandle_INVALID) return 1;
  ZVSysRenderNode box = {
      .bounds = {40, 40, 200, 120},       /* x0, y0, x1, y1 in pixels, y down */
      .fill_argb = 0xFFFF00000000FFFFull, /* 16 bits each: alpha, red, green, blue */
      .opacity = 1,
  };
  ZVSysRenderCommand draw = {ZVSysRenderCommand_DRAW_SHAPES, 1};
  ZVSysRendererPackage package = {
      .bgColor = 0xFFFFC000C000C000ull,
      .shapes = (u64)(uintptr_t)&box,
      .shapesCount = 1,
      .shapesElemSize = sizeof box,
      .commands = (u64)(uintptr_t)&draw,
      .commandsCount = 1,
      .commandsElemSize = sizeof draw,
      /* Every element size is given, also of the arrays left empty: else the write is refused. */
      .textsElemSize = sizeof(ZVSysRenderTextItem),
      .clipsElemSize = sizeof(ZVSysRenderClip),
  };

  ZVSysWindowFrameSyncEnable(window, 1);
  ZVObserve(window, ZVSysWindowSignal_FRAME);
  int frames = 0, drawn = 0;
  _Alignas(8) u8 event[16384]; /* holds any record */
  while (frames < 3 && ZVEventPoll(event, sizeof event, 1) > 0) {
    const ZVSysSignalEvent* signal = (const ZVSysSignalEvent*)event;
    if (signal->type != ZVSysEventType_SIGNAL || !(signal->signals & ZVSysWindowSignal_FRAME))
      continue;
    if (ZVSysWindowRendererPackageWrite(window, &package, sizeof package) == 0) drawn++;
    frames++;
  }
  printf("drew %d of %d frames\n", drawn, frames);
  return 0;
}
