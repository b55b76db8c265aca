// A window's renderer: its connection to the GPU. Set-up is a chain of adapter and device
// requests on the window's owner thread, their callbacks delivered by polling the outstanding
// futures on a thread timer; the UI thread configures the surface, then the pipelines are built
// and the renderer is READY. A lost device starts set-up again.
//
// Threads: set-up, polling, the device callbacks and close run on the owner thread; the UI thread
// sizes and configures the surface. Both take the host's render lock for the surface; the owner
// never holds it while it waits for the UI thread. What the renderer needs of its window comes
// through the host (render_host.h).
#pragma once

#include "render/render_host.h"
#include "render/webgpu.h"
#include "zv/array.h"
#include "zv/mem.h"

#include <atomic>

namespace zv {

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
struct ViewportData {
  f32 size[2]; // pixels
  f32 time;    // seconds since the renderer's clock origin
};
constexpr u32 kShapesTextureSamplerCount = 8;
// Draws the package's shapes as instanced quads from a storage buffer. Bind group 1 (a texture
// and its sampler) is shared with textures, which build theirs on textureBindGroupLayout.
// One storage buffer of shapes, and group 0: that buffer with the viewport.
struct ShapesNodeChunk {
  WGPUBuffer buffer;
  WGPUBindGroup bindGroup0;
};
struct ShapesRenderPipeline {
  RenderPipeline head;
  bool viewportDirty;
  const ZVMemAllocator* ma;
  // The frame's shapes, nodesPerChunk to a buffer (the last may hold fewer): no binding reaches
  // past the device's limits. Null until the first frame with shapes.
  ShapesNodeChunk* nodeChunks;
  u64 nodeChunkCount;
  u64 nodesPerChunk;
  u64 nodeCapacity; // shapes the buffers hold together
  ViewportData viewport;
  WGPUBuffer viewportUBO;
  WGPUBindGroupLayout bindGroupLayout;
  WGPUPipelineLayout pipelineLayout;
  // Index bits: 1 nearest filtering, 2 repeat in U, 4 repeat in V; 0 is linear and clamped.
  WGPUSampler textureSamplers[kShapesTextureSamplerCount];
  WGPUBindGroupLayout textureBindGroupLayout;
  WGPUTexture defaultTexture; // 2 x 2 opaque white
  WGPUTextureView defaultTextureView;
  WGPUBindGroup defaultTextureBindGroup;
};
struct TextSurface;
// Draws glyph quads from the atlases the text engine fills (text_render_pipeline.h).
struct TextRenderPipeline {
  RenderPipeline head;
  WGPUSampler sampler;
  WGPUBindGroupLayout bindGroupLayout; // group 0: atlas texture and sampler
  TextSurface* currentAtlas;           // whose glyphs are being batched; null when none
  WGPUBindGroup currentBindGroup;      // the current atlas's group on this device, retained
  f32* vertexData;                     // pending vertices, 8 floats each, from gZVMemGPA
  u64 vertexLength;                    // floats
  u64 vertexCapacity;
  u64 batchFloatLimit;        // the device's largest vertex buffer, in whole glyphs; 0 until known
  WGPURenderPassEncoder pass; // only during TextRenderPipelineEncode
  u64 glyphPin;               // the glyph cache's pin of the frame being encoded; 0 when none
  u64 pinnedGlyphs;           // glyph quads recorded under the pin and not yet submitted
};

struct ClipStackEntry {
  f32 x0, y0, x1, y1;
};

struct RendererFutures {
  WGPUFutureWaitInfo* items; // in the order they were added
  u32 count;
  u32 capacity;
};

struct FramePass; // render_pass.cpp

// A rectangle of the surface in pixels, as the GPU's scissor takes it.
struct ScissorRect {
  u32 x, y, width, height;
};

struct RendererPollTimer {
  bool running;
  u64 timerId;
};

struct Renderer {
  RendererHost host;
  const ZVMemAllocator* ma; // futures, clip stack, compilation-message records
  WGPUInstance wgpu;
  WGPUAdapter adapter;
  WGPUDevice device; // null until set-up has one, and again after its loss
  WGPUQueue queue;
  u32 setupGeneration; // each request's callback carries the value it was issued with
  WGPUSurface surface;
  RendererSurfaceSize surfaceSize; // pixels, each at least 1 once set
  u32 maxSurfaceSide; // the device's largest texture side, under the render lock; 0 before one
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
  // The last surface configuration (under the render lock): what it was made from, its present
  // mode, and how many were made.
  RendererSurfaceSize configuredSize;
  u8 configuredRenderFlags;
  WGPUPresentMode presentMode;
  u32 surfaceConfigures;
  bool surfaceConfigured; // the current surface has been configured at least once
  bool redrawRequested;   // the window lost what was presented: draw the last package again
  FramePass* frame;       // the frame being encoded (render lock held); null between frames
  // Tests only: a texture drawn into in place of the surface, which is then not presented.
  WGPUTexture testRenderTarget;
};

// What a render did. Only OK presented a frame; the others leave a requested frame requested.
enum RenderResult : i32 {
  RenderResult_OK = 0,
  RenderResult_NO_FRAME_REQUESTED = 1,
  RenderResult_NOT_READY = 2,
  RenderResult_WAITING_ON_WORKQ = 3, // the previous frame's GPU work has not completed
  RenderResult_SURFACE_ERROR = 4,
  RenderResult_CANCELED = 5, // the surface texture was suboptimal; the frame was skipped
};

// "OPEN", "READY", "CLOSED", or "?" for any other status.
const char* RendererStatusStr(i32 status);

// On the owner thread at window open, with the host the window filled in: 0 and status OPEN, or
// NO_MEM when no GPU instance can be made.
i32 RendererOpen(Renderer* renderer, const ZVMemAllocator* ma, const RendererHost* host);
// On the owner thread at window close: every GPU object is released (the surface before the
// native window goes) and nothing is drawn afterwards.
void RendererClose(Renderer* renderer);
// UI thread: the drawable's size in pixels, each at least 1. The first size starts set-up.
void RendererSetSurfaceSize(Renderer* renderer, u32 width, u32 height);
// From any thread but the UI thread: has the UI thread reconfigure a READY renderer's surface for
// the host's render flags.
void RendererReconfigureSurface(Renderer* renderer);
// Render lock held: configures the surface from the size and the render flags.
void RendererConfigureSurfaceLocked(Renderer* renderer);
// Owner thread: starts a set-up attempt, or, while one runs, asks for another after it.
void RenderSetupBegin(Renderer* renderer);
// Package write, render lock held: requests a frame and switches on the runtime's frame-sync vote;
// the first request is drawn at once when READY, else when set-up completes.
void RendererScheduleFirstFrameIfNeeded(Renderer* renderer);

// Frames (render_pass.cpp), on the owner thread with the render lock held: draws the package
// written last and presents it. frameTime (monotonic ns) drives the shaders' clock.
i32 RendererRenderLocked(Renderer* renderer, u64 now, u64 frameTime);
// "NO_FRAME_REQUESTED" and so on; "" for OK and "?" for anything else.
const char* RenderResultName(i32 result);
// While a frame is encoded, render lock held: submits what the frame has drawn so far and goes on
// in a new pass over the same target, with the same scissor and texture bound; the new pass, or
// null outside a frame.
WGPURenderPassEncoder RendererSubmitFrameSoFarLocked(Renderer* renderer);
// Render lock held: where the frame being encoded draws now, the clips pushed within the surface;
// the whole surface outside a frame.
ScissorRect RendererFrameScissorLocked(const Renderer* renderer);
// READY with a frame requested: renders on the owner thread, at once or through a posted task.
void PerformFirstRenderOnApproriateThread(Renderer* renderer);
// Owner thread: the native window lost its pixels. Once a frame has been presented, the last
// package is drawn again at the next render unless a new one comes first.
void RendererRequestRedraw(Renderer* renderer);

// Futures (render_poll.cpp), on the owner thread. Their callbacks run only inside
// RendererEventPollCallback, which polls them once without blocking; while any is outstanding a
// timer polls about 15 times a second.
void RendererAddFuture(Renderer* renderer, WGPUFuture future);
void RendererEventPollCallback(Renderer* renderer);
void RendererEventPollSuspend(Renderer* renderer);
// From any thread: waits until no set-up attempt runs and returns the status then: READY,
// CLOSED, or OPEN when set-up never started or failed (only a later resize tries again). The
// owner polls the futures meanwhile; every caller turns its own run loop, a little at a time.
i32 RendererAwaitDevice(Renderer* renderer);

// Pipeline creation, on the owner thread with a device: every device error between the two calls
// is caught rather than reported as uncaptured, and a pipeline made meanwhile is kept only when
// there was none (otherwise it is released and the result is null).
void RendererBeginErrorCapture(Renderer* renderer);
WGPURenderPipeline RendererEndErrorCapture(Renderer* renderer, WGPURenderPipeline pipeline);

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

// What tells one pipeline's set-up from another's (render_pipeline_setup.cpp).
struct RenderPipelineShape {
  WGPUShaderModule module; // both stages
  WGPUStringView label;
  WGPUPipelineLayout layout; // null: derived from the shader
  WGPUPrimitiveTopology topology;
  const char* vertexEntry; // null: the module's only vertex entry point
  const char* fragmentEntry;
};
// A pipeline descriptor and the states it points to: one colour target in the surface's format,
// blended source-over (alpha as colour), triangles without culling. Callers change what differs
// (vertex buffers, the alpha blend) before they create the pipeline from descriptor; the record
// must not move meanwhile.
struct RenderPipelineSetup {
  WGPUBlendState blend;
  WGPUColorTargetState target;
  WGPUFragmentState fragment;
  WGPURenderPipelineDescriptor descriptor;
};
void RenderPipelineSetupInit(RenderPipelineSetup* setup, const RenderPipelineShape& shape);

// The test pass (test_render_pass.cpp): a triangle pipeline built at set-up and never drawn with.
i32 TestRenderPassConfigure(TestRenderPass* pass);
bool TestRenderPassShaderCompilationInfo(const char* name, u32 nameLength, bool success,
                                         void* user1, void* user2);
// Tests only: the source the test pass builds from; null restores the embedded shader.
void TestRenderPassSetShaderForTest(const char* source, u64 length);

// The shapes pipeline (shapes_render_pipeline.cpp), on the owner thread.
void ShapesRenderPipelineOpen(ShapesRenderPipeline* pipeline, Renderer* renderer);
// Builds every GPU object for the renderer's current device, releasing those of an earlier
// one: 0, or -1 when the render pipeline cannot be made. Other failures are fatal.
i32 ShapesRenderPipelineConfigure(ShapesRenderPipeline* pipeline);
bool ShapesRenderPipelineShaderCompilationInfo(const char* name, u32 nameLength, bool success,
                                               void* user1, void* user2);
// Render lock held: the viewport follows the surface's size.
void ShapesRenderPipelineOnSurfaceChangeLocked(ShapesRenderPipeline* pipeline);
// Once per frame before the pass's commands: uploads the viewport, the time and every shape.
struct RendererPackageBuffers;
void ShapesRenderPipelinePrepare(ShapesRenderPipeline* pipeline, RendererPackageBuffers* buffers);
// Draws shapes [start, end) of buffers; group 1 stays as the frame bound it.
void ShapesRenderPipelineEncode(ShapesRenderPipeline* pipeline, RendererPackageBuffers* buffers,
                                WGPUTextureView view, WGPURenderPassEncoder pass, u64 start,
                                u64 end);
// Releases every GPU object and zeroes the record.
void ShapesRenderPipelineClose(ShapesRenderPipeline* pipeline);

// Tests only: runs on the owner thread in each set-up attempt, once the surface is configured for
// the new device and before the pipelines are built. Null removes it.
void RendererSetSetupHookForTest(void (*hook)(Renderer* renderer));

} // namespace zv
