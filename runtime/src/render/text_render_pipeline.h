// The GPU side of text: the callbacks the text engine draws through, the glyph atlases they fill,
// and the pipeline that batches glyph quads into draws.
//
// An atlas (TextSurface) does not belong to a device: it keeps its coverage bytes on the CPU, and
// each device that draws from it gets its own texture, made from that copy on first use and
// brought up to date before each draw. Every window has its own device, so one atlas serves them
// all. A device's textures are made and written only on its renderer's owner thread, with
// gtd.mutex held (lock order: render lock, then gtd.mutex), and are dropped before the device is
// released. When the engine evicts an atlas, the thread that evicts releases every device's
// texture of it (the devices synchronise their own calls); no frame still being encoded drew
// from it, since frames pin what they use.
#pragma once

#include "render/render.h"
#include "text/fir.h"
#include "text/text_callbacks.h"

namespace zv {

struct RendererPackageBuffers;

// One device's texture of an atlas.
struct TextSurfaceTexture {
  WGPUDevice device; // not retained: dropped before the device goes
  WGPUTexture texture;
  WGPUTextureView view;
  WGPUBindGroup bindGroup; // view and text sampler, on the text pipeline's layout
  u32 dirtyTop;            // rows [dirtyTop, dirtyBottom) changed since the last upload
  u32 dirtyBottom;
};

// A glyph atlas; allocated zero-filled from gZVMemGPA, freed when the engine releases it.
struct TextSurface {
  u32 width;
  u32 height;
  u8* pixels; // width x height coverage bytes; null when either is 0
  FirArray<TextSurfaceTexture> textures;
};

// What ZVDrawTextFlute hands back to the callbacks: where the text can show, and the pipeline
// being encoded, whose pass, size and batch the glyphs go to.
struct TextPainter {
  ZVRectangle rectangle; // the frame's clip within the surface
  TextRenderPipeline* pipeline;
};

// Owner thread. Configure builds sampler, layout, shader and pipeline for the renderer's device:
// 0, or -1 when the render pipeline cannot be made.
void TextRenderPipelineOpen(TextRenderPipeline* pipeline, Renderer* renderer);
i32 TextRenderPipelineConfigure(TextRenderPipeline* pipeline);
bool TextRenderPipelineShaderCompilationInfo(const char* name, u32 nameLength, bool success,
                                             void* user1, void* user2);
// Render lock held: draws text items [start, end) of buffers into the pass.
void TextRenderPipelineEncode(TextRenderPipeline* pipeline, RendererPackageBuffers* buffers,
                              WGPUTextureView view, WGPURenderPassEncoder pass, u64 start, u64 end);
// Releases the pipeline's GPU objects.
void TextRenderPipelineClose(TextRenderPipeline* pipeline);
// Flushes the pending vertices as one draw.
void CompleteDraw(TextRenderPipeline* pipeline);
// After the frame's submission: the glyph atlases the frame drew from may be evicted again.
void TextRenderPipelineFrameSubmitted(TextRenderPipeline* pipeline);
// Owner thread, before the device is released: drops every atlas texture made on it.
void TextSurfacesReleaseDevice(WGPUDevice device);
// Whether any text pipeline has been configured in this process: until then no atlas is made.
bool TextRenderPipelineEverConfigured();

// The callbacks installed in textRendererCallbacks (text_callbacks.h), before the process entry.
void ZVRenderSurfaceRelease(void* atlas);
void ZVDrawRectangle(void* painter, u64 leftRight, u64 topBottom, const ZVColor* color);
void ZVPainterSetBlendMode(void* painter);
void ZVPainterRestoreBlendMode(void* painter, u64 first, u64 second);
void* FontAtlasCreate(u64 widthHeight);
void FontAtlasUpdate(void* atlas, i32 x, i32 y, u32 rows, u32 width, u32 bytesPerRow,
                     const u8* pixels);
void FontAtlasDraw(void* painter, i32 x, i32 y, i32 srcX, i32 srcY, u32 width, u32 height,
                   void* atlas, const ZVColor* color);
TextPainterWords FontAtlasStartDrawing(void* painter);
bool ZVRenderSurfaceGetContentsLostFlag(void* atlas, u64 zero);
bool ZVPainterIsClipRegionEmpty(void* painter);
TextRectangleWords ZVPainterGetBoundingRectangleOfClipRegion(void* painter);
void TextRenderPassInstallCallbacks();

} // namespace zv
