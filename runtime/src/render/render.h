// A window's renderer: its status and the drawable size the window system gives it. The GPU side
// joins this record when the renderer draws.
#pragma once

#include "zv/mem.h"

#include <atomic>

struct SysWindow;

enum RendererStatus : i32 {
  RendererStatus_CLOSED = 0,
  RendererStatus_OPEN = 1,
  RendererStatus_SETTING_UP = 2,
  RendererStatus_SETUP_RESTART = 3,
  RendererStatus_READY = 4,
};

struct RendererSurfaceSize {
  u32 width;
  u32 height;
};

struct Renderer {
  SysWindow* window;
  const ZVMemAllocator* ma;
  RendererSurfaceSize surfaceSize; // pixels, each at least 1 once set
  u32 surfaceReconfigures;         // surface reconfigurations asked of the UI thread
  std::atomic<i32> status;
};

// "OPEN", "READY", "CLOSED", or "?" for any other status.
const char* RendererStatusStr(i32 status);

// On the owner thread at window open: 0 and status OPEN.
i32 RendererOpen(Renderer* renderer, const ZVMemAllocator* ma, SysWindow* window);
// On the owner thread at window close: nothing is drawn afterwards.
void RendererClose(Renderer* renderer);
// UI thread, taking the window's render lock: the drawable's size in pixels, each at least 1.
void RendererSetSurfaceSize(Renderer* renderer, u32 width, u32 height);
// Package write, render lock held: requests a frame and switches on the runtime's frame-sync vote.
void RendererScheduleFirstFrameIfNeeded(Renderer* renderer);
// From any thread but the UI thread: has the UI thread reconfigure the surface for the window's
// render flags.
void RendererReconfigureSurface(SysWindow* window);
