// A window's renderer: its connection to the GPU. Set-up is a chain of adapter and device
// requests on the window's owner thread, their callbacks delivered by polling the outstanding
// futures on a thread timer; the UI thread configures the surface, then the pipelines are built
// and the renderer is READY. A lost device starts set-up again.
//
// Threads: set-up, polling, the device callbacks and close run on the owner thread; the UI thread
// sizes and configures the surface. Both take the window's render lock for the surface; the owner
// never holds it while it waits for the UI thread.
#pragma once

#include "render/webgpu.h"
#include "zv/array.h"
#include "zv/mem.h"

#include <atomic>

struct SysWindow;
struct Renderer;

enum RendererStatus : i32 {
  RendererStatus_CLOSED = 0, // closed, or shut down after a fatal GPU problem
  RendererStatus_OPEN = 1,   // no set-up running: never started, or the last attempt failed
  RendererStatus_SETTING_UP = 2,
  RendererStatus_SETUP_RESTART = 3, // setting up, and another attempt follows this one
  RendererStatus_READY = 4,
};

struct RendererSurfaceSize {
  u32 width;
  u32 height;
};

// Every pipeline record begins with this head.
struct RenderPipeline {
  Renderer* renderer;
  WGPURenderPipeline pipeline;
};
struct TestRenderPass {
  RenderPipeline head;
};
struct ShapesRenderPipeline {
  RenderPipeline head;
  const ZVMemAllocator* ma;
  f32 viewportSize[2];
  bool viewportDirty;
};
struct TextRenderPipeline {
  RenderPipeline head;
};

struct ClipStackEntry {
  f32 x0, y0, x1, y1;
};

struct RendererFutures {
  WGPUFutureWaitInfo* items; // in the order they were added
  u32 count;
  u32 capacity;
};

struct RendererPollTimer {
  bool running;
  u64 timerId;
};

struct Renderer {
  SysWindow* window;
  const ZVMemAllocator* ma; // futures, clip stack, compilation-message records
  WGPUInstance wgpu;
  WGPUAdapter adapter;
  WGPUDevice device; // null until set-up has one, and again after its loss
  WGPUQueue queue;
  u32 setupGeneration; // each request's callback carries the value it was issued with
  WGPUSurface surface;
  RendererSurfaceSize surfaceSize; // pixels, each at least 1 once set
  RendererFutures futures;
  RendererPollTimer pollTimer;
  bool pollingActive;
  bool workInFlight;
  bool revealed;
  u64 clockOrigin;
  u64 spare;
  f32 time;
  i32 setupInFlightTasks; // steps outstanding in the running attempt; -1 when none runs
  bool firstFrameRequested;
  std::atomic<i32> status;
  std::atomic<u8> frameRequested;
  std::atomic<u64> framesRequested;
  std::atomic<u64> framesPresented;
  ZVAnyArray clipStack; // of ClipStackEntry
  TestRenderPass testPass;
  ShapesRenderPipeline shapesPipeline;
  TextRenderPipeline textPipeline;
  // The last surface configuration (under the render lock), and how many were made.
  WGPUPresentMode presentMode;
  u32 surfaceConfigures;
  bool surfaceConfigured; // the current surface has been configured at least once
};

// "OPEN", "READY", "CLOSED", or "?" for any other status.
const char* RendererStatusStr(i32 status);

// On the owner thread at window open: 0 and status OPEN, or NO_MEM when no GPU instance can be
// made.
i32 RendererOpen(Renderer* renderer, const ZVMemAllocator* ma, SysWindow* window);
// On the owner thread at window close: every GPU object is released (the surface before the
// native window goes) and nothing is drawn afterwards.
void RendererClose(Renderer* renderer);
// UI thread: the drawable's size in pixels, each at least 1. The first size starts set-up.
void RendererSetSurfaceSize(Renderer* renderer, u32 width, u32 height);
// From any thread but the UI thread: has the UI thread reconfigure a READY renderer's surface for
// the window's render flags.
void RendererReconfigureSurface(SysWindow* window);
// Render lock held: configures the surface from the size and the render flags.
void RendererConfigureSurfaceLocked(Renderer* renderer);
// Owner thread: starts a set-up attempt, or, while one runs, asks for another after it.
void RenderSetupBegin(Renderer* renderer);
// Package write, render lock held: requests a frame and switches on the runtime's frame-sync vote.
void RendererScheduleFirstFrameIfNeeded(Renderer* renderer);

// Futures (render_poll.cpp), on the owner thread. Their callbacks run only inside
// RendererEventPollCallback, which polls them once without blocking; while any is outstanding a
// timer polls about 15 times a second.
void RendererAddFuture(Renderer* renderer, WGPUFuture future);
void RendererEventPollCallback(Renderer* renderer);
void RendererEventPollSuspend(Renderer* renderer);

// Shader modules (render_shader.cpp), on the owner thread with a device.
WGPUShaderModule RendererCreateShaderModule(Renderer* renderer, const char* source, u64 length,
                                            const char* label, u64 labelLength);
// Asks for the module's compilation messages; filter(name, nameLength, success, user1, user2)
// decides whether they are printed.
typedef bool (*RendererShaderMessageFilter)(const char* name, u32 nameLength, bool success,
                                            void* user1, void* user2);
void RendererRequestShaderCompilationInfo(Renderer* renderer, WGPUShaderModule module,
                                          const char* name, u32 nameLength,
                                          RendererShaderMessageFilter filter, void* user1,
                                          void* user2);

// Replaces the head's pipeline, releasing the one it held.
void RenderPipelineSetWGPUPipeline(RenderPipeline* head, WGPURenderPipeline pipeline);

// The test pass (test_render_pass.cpp): a triangle pipeline built at set-up and never drawn with.
i32 TestRenderPassConfigure(TestRenderPass* pass);
bool TestRenderPassShaderCompilationInfo(const char* name, u32 nameLength, bool success,
                                         void* user1, void* user2);

// The platform's surface for the window's native window (window+linux.cpp), on the UI thread.
WGPUSurface SysWindowWGPUCreateSurface(SysWindow* window, WGPUInstance instance);
