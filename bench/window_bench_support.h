// What the window and renderer benchmarks share: the UI thread on a private Xvfb, started once,
// and windows opened and closed through the system call.
#pragma once

#include "runtime_thread.h"
#include "ui_thread.h"

#include <benchmark/benchmark.h>

using namespace zv;

// Starts the UI thread once; false when its Xvfb did not start.
inline bool UIReady() {
  static bool ready = UIThreadStart();
  return ready;
}

inline ZVSysWindowConfig WindowConfig(f32 x, f32 y, f32 width, f32 height) {
  ZVSysWindowConfig config = {};
  config.x = x;
  config.y = y;
  config.width = width;
  config.height = height;
  return config;
}

// Opens a window owned by the calling thread: its handle, or a negative result.
inline i64 OpenWindow(const ZVSysWindowConfig& config) {
  return zv_syscall(ZVSysHandle_SELF_THREAD, ZVSysOp_ThreadWindowCreate, (u64)(uintptr_t)&config, 0,
                    0, 0, 0, 0);
}

inline void CloseWindow(i64 window) {
  zv_syscall((u32)window, ZVSysOp_HandleClose, 0, 0, 0, 0, 0, 0);
}

// A package header of shapes and the commands that draw them, every element size the record's.
inline ZVSysRendererPackage ShapesPackage(const ZVSysRenderNode* shapes, u32 shapesCount,
                                          const ZVSysRenderCommand* commands, u32 commandsCount) {
  ZVSysRendererPackage p = {};
  p.shapes = (u64)(uintptr_t)shapes;
  p.shapesCount = shapesCount;
  p.shapesElemSize = sizeof(ZVSysRenderNode);
  p.textsElemSize = sizeof(ZVSysRenderTextItem);
  p.commands = (u64)(uintptr_t)commands;
  p.commandsCount = commandsCount;
  p.commandsElemSize = sizeof(ZVSysRenderCommand);
  p.clipsElemSize = sizeof(ZVSysRenderClip);
  return p;
}

inline i64 WritePackage(i64 window, const ZVSysRendererPackage& package) {
  return zv_syscall((u32)window, ZVSysOp_WindowRendererPackageWrite, (u64)(uintptr_t)&package,
                    sizeof package, 0, 0, 0, 0);
}
