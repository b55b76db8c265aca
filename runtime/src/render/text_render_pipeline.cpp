// The GPU side of text: the callback table the text engine draws through, glyph atlases kept on the
// CPU with a texture per device that draws from them, glyph quads batched per atlas, and the
// pipeline that draws the batches.
#include "render/text_render_pipeline.h"

#include "render/render_package.h"
#include "render/shaders.h"
#include "rt_panic.h"
#include "text/text_plan.h"
#include "zv/syscall.h"

#include <math.h>
#include <string.h>

#include <atomic>

namespace zv {

namespace {

constexpr char kShaderName[] = "text.wgsl";
constexpr u32 kFloatsPerVertex = 8; // position 2, texture coordinate 2, colour 4
constexpr u32 kFloatsPerGlyph = 6 * kFloatsPerVertex;
// The largest buffer every device makes, should one not tell its limits.
constexpr u64 kMinBufferSize = 256ull << 20;
// Plans further out than this can never reach a surface (a plan's lines measure below 2^25 pixels
// either way); clamping there keeps the engine's position arithmetic inside i32.
constexpr f32 kItemPositionLimit = 67108864.0f;

std::atomic<bool> gEverConfigured;
// Whether any atlas was ever made: until then dropping a device's textures has nothing to do and
// must not start the text engine just to take its lock.
std::atomic<bool> gAnySurface;
// Every atlas not yet released, so that a device's textures can be found when it goes. Under
// gtd.mutex.
FirArray<TextSurface*> gSurfaces;
// The pipeline whose text items this thread is encoding: a released atlas flushes its batch.
thread_local TextRenderPipeline* tEncoding;

WGPUStringView Label(const char* text) {
  return {text, strlen(text)};
}

void ReleaseTexture(TextSurfaceTexture* t) {
  if (t->bindGroup) wgpuBindGroupRelease(t->bindGroup);
  if (t->view) wgpuTextureViewRelease(t->view);
  if (t->texture) wgpuTextureRelease(t->texture);
  *t = {};
}

// Everything but the render pipeline, which the head replaces on its own.
void ReleaseObjects(TextRenderPipeline* rp) {
  if (rp->currentBindGroup) wgpuBindGroupRelease(rp->currentBindGroup);
  rp->currentBindGroup = nullptr;
  rp->currentAtlas = nullptr;
  rp->vertexLength = 0;
  rp->batchFloatLimit = 0;
  if (rp->bindGroupLayout) wgpuBindGroupLayoutRelease(rp->bindGroupLayout);
  rp->bindGroupLayout = nullptr;
  if (rp->sampler) wgpuSamplerRelease(rp->sampler);
  rp->sampler = nullptr;
}

WGPUSampler CreateSampler(WGPUDevice device) {
  WGPUSamplerDescriptor descriptor = {};
  descriptor.label = Label("text sampler");
  descriptor.addressModeU = WGPUAddressMode_ClampToEdge;
  descriptor.addressModeV = WGPUAddressMode_ClampToEdge;
  descriptor.addressModeW = WGPUAddressMode_ClampToEdge;
  descriptor.magFilter = WGPUFilterMode_Linear;
  descriptor.minFilter = WGPUFilterMode_Linear;
  descriptor.mipmapFilter = WGPUMipmapFilterMode_Linear;
  descriptor.lodMinClamp = 0;
  descriptor.lodMaxClamp = 1;
  descriptor.maxAnisotropy = 1;
  return wgpuDeviceCreateSampler(device, &descriptor);
}

WGPUBindGroupLayout CreateBindGroupLayout(WGPUDevice device) {
  WGPUBindGroupLayoutEntry entries[2] = {};
  entries[0].binding = 0;
  entries[0].visibility = WGPUShaderStage_Fragment;
  entries[0].texture.sampleType = WGPUTextureSampleType_Float;
  entries[0].texture.viewDimension = WGPUTextureViewDimension_2D;
  entries[1].binding = 1;
  entries[1].visibility = WGPUShaderStage_Fragment;
  entries[1].sampler.type = WGPUSamplerBindingType_Filtering;
  WGPUBindGroupLayoutDescriptor descriptor = {};
  descriptor.label = Label("text group 0");
  descriptor.entryCount = 2;
  descriptor.entries = entries;
  return wgpuDeviceCreateBindGroupLayout(device, &descriptor);
}

WGPURenderPipeline CreateRenderPipeline(WGPUDevice device, WGPUPipelineLayout layout,
                                        WGPUShaderModule shaderMod) {
  WGPUVertexAttribute attributes[3] = {};
  attributes[0].format = WGPUVertexFormat_Float32x2;
  attributes[0].offset = 0;
  attributes[0].shaderLocation = 0;
  attributes[1].format = WGPUVertexFormat_Float32x2;
  attributes[1].offset = 8;
  attributes[1].shaderLocation = 1;
  attributes[2].format = WGPUVertexFormat_Float32x4;
  attributes[2].offset = 16;
  attributes[2].shaderLocation = 2;
  WGPUVertexBufferLayout buffer = {};
  buffer.stepMode = WGPUVertexStepMode_Vertex;
  buffer.arrayStride = kFloatsPerVertex * sizeof(f32);
  buffer.attributeCount = 3;
  buffer.attributes = attributes;

  RenderPipelineSetup setup;
  RenderPipelineSetupInit(&setup, {shaderMod,
                                   {kShaderName, sizeof kShaderName - 1},
                                   layout,
                                   WGPUPrimitiveTopology_TriangleList,
                                   "vs_main",
                                   "fs_main"});
  setup.descriptor.vertex.bufferCount = 1;
  setup.descriptor.vertex.buffers = &buffer;
  return wgpuDeviceCreateRenderPipeline(device, &setup.descriptor);
}

void ReportSurfaceFailure(const TextSurface* s, int step) {
  RTPrintf("error: Could not create surface of size %dx%d (%d)\n (in %s)\n", (int)s->width,
           (int)s->height, step, "TextSurfaceCreate");
}

// The device's texture of the atlas, made from the CPU copy on first use; null when it cannot be.
TextSurfaceTexture* TextureFor(TextSurface* s, TextRenderPipeline* rp, WGPUDevice device) {
  for (u64 i = 0, n = FirArrayLength(s->textures); i < n; i++)
    if (s->textures[i].device == device) return &s->textures[i];

  TextSurfaceTexture t = {};
  t.device = device;
  WGPUTextureDescriptor texture = {};
  texture.label = Label("text atlas");
  texture.usage = WGPUTextureUsage_CopyDst | WGPUTextureUsage_TextureBinding;
  texture.dimension = WGPUTextureDimension_2D;
  texture.size = {s->width, s->height, 1};
  texture.format = WGPUTextureFormat_R8Unorm;
  t.texture = wgpuDeviceCreateTexture(device, &texture);
  if (!t.texture) {
    ReportSurfaceFailure(s, 1);
    return nullptr;
  }
  WGPUTextureViewDescriptor view = {};
  view.format = WGPUTextureFormat_R8Unorm;
  view.dimension = WGPUTextureViewDimension_2D;
  view.mipLevelCount = 1;
  view.arrayLayerCount = 1;
  view.aspect = WGPUTextureAspect_All;
  t.view = wgpuTextureCreateView(t.texture, &view);
  if (!t.view) {
    ReportSurfaceFailure(s, 2);
    ReleaseTexture(&t);
    return nullptr;
  }
  WGPUBindGroupEntry entries[2] = {};
  entries[0].binding = 0;
  entries[0].textureView = t.view;
  entries[1].binding = 1;
  entries[1].sampler = rp->sampler;
  WGPUBindGroupDescriptor group = {};
  group.label = Label("text atlas group");
  group.layout = rp->bindGroupLayout;
  group.entryCount = 2;
  group.entries = entries;
  t.bindGroup = wgpuDeviceCreateBindGroup(device, &group);
  if (!t.bindGroup) {
    ReportSurfaceFailure(s, 3);
    ReleaseTexture(&t);
    return nullptr;
  }
  // A new texture holds zeros: the copy's every row is still to come.
  t.dirtyTop = 0;
  t.dirtyBottom = s->height;
  if (!FirArrayAppend(&s->textures, t)) {
    ReleaseTexture(&t);
    return nullptr;
  }
  return &s->textures[FirArrayLength(s->textures) - 1];
}

// Brings the texture up to date with the rows of the copy that changed since its last upload.
void UploadDirtyRows(const TextSurface* s, TextSurfaceTexture* t, WGPUQueue queue) {
  if (t->dirtyTop >= t->dirtyBottom) return;
  u32 rows = t->dirtyBottom - t->dirtyTop;
  WGPUTexelCopyTextureInfo destination = {};
  destination.texture = t->texture;
  destination.mipLevel = 0;
  destination.origin = {0, t->dirtyTop, 0};
  destination.aspect = WGPUTextureAspect_All;
  WGPUTexelCopyBufferLayout layout = {};
  layout.offset = 0;
  layout.bytesPerRow = s->width;
  layout.rowsPerImage = rows;
  WGPUExtent3D size = {s->width, rows, 1};
  wgpuQueueWriteTexture(queue, &destination, s->pixels + (u64)t->dirtyTop * s->width,
                        (u64)rows * s->width, &layout, &size);
  t->dirtyTop = t->dirtyBottom = 0;
}

// The floats of the whole glyphs one vertex buffer of the device holds.
u64 BatchFloatLimit(WGPUDevice device) {
  WGPULimits limits = {};
  u64 bytes = kMinBufferSize;
  if (wgpuDeviceGetLimits(device, &limits) == WGPUStatus_Success) bytes = limits.maxBufferSize;
  return bytes / (kFloatsPerGlyph * sizeof(f32)) * kFloatsPerGlyph;
}

// Draws the pending vertices of the current atlas, which stays current.
void DrawBatch(TextRenderPipeline* rp) {
  Renderer* r = rp->head.renderer;
  if (rp->vertexLength && rp->pass && r->device) {
    u64 bytes = rp->vertexLength * sizeof(f32);
    WGPUBufferDescriptor descriptor = {};
    descriptor.label = Label("text vertices");
    descriptor.usage = WGPUBufferUsage_Vertex | WGPUBufferUsage_CopyDst;
    descriptor.size = bytes;
    WGPUBuffer buffer = wgpuDeviceCreateBuffer(r->device, &descriptor);
    if (buffer) {
      wgpuQueueWriteBuffer(r->queue, buffer, 0, rp->vertexData, bytes);
      wgpuRenderPassEncoderSetBindGroup(rp->pass, 0, rp->currentBindGroup, 0, nullptr);
      wgpuRenderPassEncoderSetVertexBuffer(rp->pass, 0, buffer, 0, bytes);
      wgpuRenderPassEncoderDraw(rp->pass, (u32)(rp->vertexLength / kFloatsPerVertex), 1, 0, 0);
      wgpuBufferRelease(buffer);
    }
  }
  rp->vertexLength = 0;
}

// Room for one more glyph's vertices; false leaves the batch as it was.
bool ReserveGlyph(TextRenderPipeline* rp) {
  if (rp->vertexLength + kFloatsPerGlyph <= rp->vertexCapacity) return true;
  void* data = rp->vertexData;
  u64 capacity = rp->vertexCapacity;
  if (!ZVMemGrow(&gZVMemGPA, sizeof(f32), &data, &capacity, kFloatsPerGlyph, 0)) return false;
  rp->vertexData = (f32*)data;
  rp->vertexCapacity = capacity;
  return true;
}

// The glyph cache is past its limits while the frame's pin holds atlases: what the frame has drawn
// is submitted, so that the pin can let them go, keeping the atlas of the glyph about to be drawn.
// Without this one package at many large sizes would pin any amount of atlas memory.
void LetGoOfSubmittedAtlases(TextRenderPipeline* rp, TextSurface* keep) {
  Renderer* r = rp->head.renderer;
  if (rp->pinnedGlyphs) {
    if (!r->frame) return; // drawn outside a frame: nothing can be submitted yet
    CompleteDraw(rp);
    rp->pass = RendererSubmitFrameSoFarLocked(r);
    wgpuRenderPassEncoderSetPipeline(rp->pass, rp->head.pipeline);
    rp->pinnedGlyphs = 0;
  }
  rp->glyphPin = TextGlyphCacheRenewPinLocked(rp->glyphPin, keep);
}

// A guest's item position as whole pixels, truncated toward zero; NaN counts as 0.
i32 ItemCoordinate(f32 v) {
  if (!(v == v)) return 0;
  return (i32)truncf(fminf(fmaxf(v, -kItemPositionLimit), kItemPositionLimit));
}

constexpr TextRendererCallbacks kCallbacks = {
    .renderSurfaceRelease = ZVRenderSurfaceRelease,
    .drawRectangle = ZVDrawRectangle,
    .painterSetBlendMode = ZVPainterSetBlendMode,
    .painterRestoreBlendMode = ZVPainterRestoreBlendMode,
    .fontAtlasCreate = FontAtlasCreate,
    .fontAtlasUpdate = FontAtlasUpdate,
    .fontAtlasDraw = FontAtlasDraw,
    .fontAtlasStartDrawing = FontAtlasStartDrawing,
    .renderSurfaceGetContentsLostFlag = ZVRenderSurfaceGetContentsLostFlag,
    .painterIsClipRegionEmpty = ZVPainterIsClipRegionEmpty,
    .painterGetBoundingRectangleOfClipRegion = ZVPainterGetBoundingRectangleOfClipRegion,
};

} // namespace

// ---- The callback table ----

// Constant-initialised as well: a static constructor elsewhere that draws text before the one
// below runs finds the same functions.
TextRendererCallbacks textRendererCallbacks = kCallbacks;

void TextRenderPassInstallCallbacks() {
  textRendererCallbacks = kCallbacks;
}

// Fills the table before the process entry.
__attribute__((constructor)) static void TextRenderPassInstallCallbacksAtStart() {
  TextRenderPassInstallCallbacks();
}

// The engine gives an atlas back: its copy and every device's texture go. A frame still to be
// submitted keeps its own references to the textures it drew from.
void ZVRenderSurfaceRelease(void* atlas) {
  TextRenderPipeline* rp = tEncoding;
  if (rp && atlas && rp->currentAtlas == atlas) CompleteDraw(rp);
  TextSurface* s = (TextSurface*)atlas;
  if (!s) return;
  for (u64 i = 0, n = FirArrayLength(gSurfaces); i < n; i++)
    if (gSurfaces[i] == s) {
      FirArrayDelete(gSurfaces, i);
      break;
    }
  for (u64 i = 0, n = FirArrayLength(s->textures); i < n; i++)
    ReleaseTexture(&s->textures[i]);
  FirArrayFree(&s->textures);
  ZVMemFree(&gZVMemGPA, s->pixels);
  ZVMemFree(&gZVMemGPA, s);
}

// Decorations are not drawn.
void ZVDrawRectangle(void*, u64, u64, const ZVColor*) {}

void ZVPainterSetBlendMode(void*) {}

void ZVPainterRestoreBlendMode(void*, u64, u64) {}

void* FontAtlasCreate(u64 widthHeight) {
  if (!gEverConfigured.load()) return nullptr;
  TextSurface* s = (TextSurface*)ZVMemAllocz(&gZVMemGPA, sizeof(TextSurface));
  if (!s) return nullptr;
  s->width = (u32)widthHeight;
  s->height = (u32)(widthHeight >> 32);
  if (s->width && s->height) {
    s->pixels = (u8*)ZVMemAllocz(&gZVMemGPA, (u64)s->width * s->height);
    if (!s->pixels) {
      ZVMemFree(&gZVMemGPA, s);
      return nullptr;
    }
  }
  // An atlas missing from the list would keep textures of a device that has gone.
  if (!FirArrayAppend(&gSurfaces, s)) {
    ZVMemFree(&gZVMemGPA, s->pixels);
    ZVMemFree(&gZVMemGPA, s);
    return nullptr;
  }
  gAnySurface.store(true);
  return s;
}

void FontAtlasUpdate(void* atlas, i32 x, i32 y, u32 rows, u32 width, u32 bytesPerRow,
                     const u8* pixels) {
  TextSurface* s = (TextSurface*)atlas;
  if (!s || !s->pixels || !pixels || !rows || !width) return;
  // Bytes outside the atlas would land outside the copy: the upload is refused whole.
  if (x < 0 || y < 0 || (u64)(u32)x + width > s->width || (u64)(u32)y + rows > s->height ||
      bytesPerRow < width)
    return;
  for (u32 row = 0; row < rows; row++)
    memcpy(s->pixels + (u64)(y + row) * s->width + x, pixels + (u64)row * bytesPerRow, width);
  u32 top = (u32)y, bottom = (u32)y + rows;
  for (u64 i = 0, n = FirArrayLength(s->textures); i < n; i++) {
    TextSurfaceTexture* t = &s->textures[i];
    if (t->dirtyTop >= t->dirtyBottom) {
      t->dirtyTop = top;
      t->dirtyBottom = bottom;
    } else {
      if (top < t->dirtyTop) t->dirtyTop = top;
      if (bottom > t->dirtyBottom) t->dirtyBottom = bottom;
    }
  }
}

void FontAtlasDraw(void* painter, i32 x, i32 y, i32 srcX, i32 srcY, u32 width, u32 height,
                   void* atlas, const ZVColor* color) {
  TextPainter* p = (TextPainter*)painter;
  TextSurface* s = (TextSurface*)atlas;
  if (!p || !p->pipeline || !s || !s->pixels || !color) return;
  TextRenderPipeline* rp = p->pipeline;
  Renderer* r = rp->head.renderer;
  if (!r->device || !rp->bindGroupLayout) return;
  // Glyphs off the surface were opened, and pinned, as well.
  if (rp->glyphPin && TextGlyphCacheOverLimitsLocked()) LetGoOfSubmittedAtlases(rp, s);

  f32 w = (f32)r->surfaceSize.width, h = (f32)r->surfaceSize.height;
  if (w <= 0 || h <= 0) return;
  f32 left = (f32)x / w * 2 - 1, right = ((f32)x + (f32)width) / w * 2 - 1;
  f32 top = (f32)y / h * 2 - 1, bottom = ((f32)y + (f32)height) / h * 2 - 1;
  f32 l = fmaxf(left, -1), rt = fminf(right, 1), t = fmaxf(top, -1), b = fminf(bottom, 1);
  if (l >= rt || t >= b) return;
  if (color->colorSpace != ZVColorSpaceID_SRGB)
    RT_PANIC("Expect assertion failed: unexpected colorSpace value (%s)",
             "color.colorSpace == ZVColorSpaceID_SRGB");

  TextSurfaceTexture* texture = TextureFor(s, rp, r->device);
  if (!texture) return;
  UploadDirtyRows(s, texture, r->queue);

  if (rp->currentAtlas != s) {
    CompleteDraw(rp);
    rp->currentAtlas = s;
    rp->currentBindGroup = texture->bindGroup;
    wgpuBindGroupAddRef(rp->currentBindGroup);
  }
  // A batch fits one vertex buffer of the device; the rest goes on in the next.
  if (!rp->batchFloatLimit) rp->batchFloatLimit = BatchFloatLimit(r->device);
  if (rp->vertexLength + kFloatsPerGlyph > rp->batchFloatLimit) DrawBatch(rp);
  if (!ReserveGlyph(rp)) return;

  f32 aw = (f32)s->width, ah = (f32)s->height;
  f32 uLeft = ((f32)srcX + (f32)width * (l - left) / (right - left)) / aw;
  f32 uRight = ((f32)srcX + (f32)width * (rt - left) / (right - left)) / aw;
  f32 vTop = ((f32)srcY + (f32)height * (t - top) / (bottom - top)) / ah;
  f32 vBottom = ((f32)srcY + (f32)height * (b - top) / (bottom - top)) / ah;
  const f32 corners[6][4] = {
      {l, t, uLeft, vTop}, {rt, b, uRight, vBottom}, {rt, t, uRight, vTop},
      {l, t, uLeft, vTop}, {rt, b, uRight, vBottom}, {l, b, uLeft, vBottom},
  };
  f32* out = rp->vertexData + rp->vertexLength;
  for (const f32* c : corners) {
    // Clip space has y growing upward.
    *out++ = c[0];
    *out++ = -c[1];
    *out++ = c[2];
    *out++ = c[3];
    *out++ = color->c0;
    *out++ = color->c1;
    *out++ = color->c2;
    *out++ = color->alpha;
  }
  rp->vertexLength += kFloatsPerGlyph;
  rp->pinnedGlyphs++;
}

TextPainterWords FontAtlasStartDrawing(void*) {
  return {};
}

bool ZVRenderSurfaceGetContentsLostFlag(void*, u64) {
  return false;
}

bool ZVPainterIsClipRegionEmpty(void* painter) {
  return painter && !ZVRectangleFluteValid(((const TextPainter*)painter)->rectangle);
}

TextRectangleWords ZVPainterGetBoundingRectangleOfClipRegion(void* painter) {
  if (!painter) return {};
  const ZVRectangle& rectangle = ((const TextPainter*)painter)->rectangle;
  return {TextPackPair(rectangle.l, rectangle.r), TextPackPair(rectangle.t, rectangle.b)};
}

// ---- The pipeline ----

void TextRenderPipelineOpen(TextRenderPipeline* rp, Renderer* renderer) {
  rp->head.renderer = renderer;
}

bool TextRenderPipelineEverConfigured() {
  return gEverConfigured.load();
}

i32 TextRenderPipelineConfigure(TextRenderPipeline* rp) {
  Renderer* r = rp->head.renderer;
  WGPUDevice device = r->device;
  // Nothing of an earlier configuration stays: atlas groups were made on the old layout, and an
  // earlier device's objects must not meet this one.
  TextSurfacesReleaseDevice(device);
  ReleaseObjects(rp);
  RenderPipelineSetWGPUPipeline(&rp->head, nullptr);

  rp->sampler = CreateSampler(device);
  rp->bindGroupLayout = CreateBindGroupLayout(device);
  RendererBeginErrorCapture(r);
  WGPUShaderModule shaderMod = RendererCreateShaderModule(r, kShaderTextWgsl, kShaderTextWgslLength,
                                                          kShaderName, sizeof kShaderName - 1);
  if (!shaderMod) RT_PANIC("Expect assertion failed: %s != NULL", "shaderMod");
  RendererRequestShaderCompilationInfo(r, shaderMod, kShaderName, sizeof kShaderName - 1,
                                       TextRenderPipelineShaderCompilationInfo, rp, nullptr);

  WGPUPipelineLayoutDescriptor layout = {};
  layout.label = Label("text pipeline layout");
  layout.bindGroupLayoutCount = 1;
  layout.bindGroupLayouts = &rp->bindGroupLayout;
  WGPUPipelineLayout pipelineLayout = wgpuDeviceCreatePipelineLayout(device, &layout);
  WGPURenderPipeline pipeline =
      RendererEndErrorCapture(r, CreateRenderPipeline(device, pipelineLayout, shaderMod));
  if (pipelineLayout) wgpuPipelineLayoutRelease(pipelineLayout);
  wgpuShaderModuleRelease(shaderMod);
  if (!pipeline) {
    RTPrintf("error: wgpuDeviceCreateRenderPipeline failed (in %s)\n",
             "TextRenderPipelineConfigure");
    return -1;
  }
  RenderPipelineSetWGPUPipeline(&rp->head, pipeline);
  gEverConfigured.store(true);
  return 0;
}

bool TextRenderPipelineShaderCompilationInfo(const char*, u32, bool, void*, void*) {
  return true;
}

void TextRenderPipelineEncode(TextRenderPipeline* rp, RendererPackageBuffers* buffers,
                              WGPUTextureView, WGPURenderPassEncoder pass, u64 start, u64 end) {
  rp->pass = pass;
  wgpuRenderPassEncoderSetPipeline(pass, rp->head.pipeline);
  if (end > buffers->textArray.len)
    RT_PANIC("Expect assertion failed: %s", "rangeEnd <= buffers->textArray.len");
  // Glyphs are rendered only where the frame's clip lets them show.
  ScissorRect scissor = RendererFrameScissorLocked(rp->head.renderer);
  TextPainter painter = {{(i32)scissor.x, (i32)(scissor.x + scissor.width), (i32)scissor.y,
                          (i32)(scissor.y + scissor.height)},
                         rp};
  TextRenderPipeline* outer = tEncoding;
  tEncoding = rp;
  for (u64 i = start; i < end; i++) {
    ZVTextPlan* plan = RenderTextItemPlan(buffers, i);
    if (!plan) continue;
    ZVSysRenderTextItem item;
    memcpy(&item, (const u8*)buffers->textArray.ptr + i * kRenderTextItemSize, sizeof item);
    // Held until the frame is submitted (TextRenderPipelineFrameSubmitted).
    if (!rp->glyphPin) rp->glyphPin = TextGlyphCachePin();
    ZVColor override = {};
    if (item.flags & 1) {
      override.colorSpace = ZVColorSpaceID_SRGB;
      override.alpha = (f32)(u16)(item.color >> 48) / 65535.0f;
      override.c0 = (f32)ZVArgb16Red(item.color) / 65535.0f;
      override.c1 = (f32)ZVArgb16Green(item.color) / 65535.0f;
      override.c2 = (f32)ZVArgb16Blue(item.color) / 65535.0f;
    }
    ZVDrawTextFlute(&painter, plan, ItemCoordinate(item.x0), ItemCoordinate(item.y0),
                    (item.flags & 1) ? &override : nullptr);
  }
  // The engine's lock is released by now: the flush uses only the pipeline's own fields.
  CompleteDraw(rp);
  tEncoding = outer;
  rp->pass = nullptr;
}

void TextRenderPipelineFrameSubmitted(TextRenderPipeline* rp) {
  TextGlyphCacheUnpin(rp->glyphPin);
  rp->glyphPin = 0;
  rp->pinnedGlyphs = 0;
}

void TextRenderPipelineClose(TextRenderPipeline* rp) {
  TextRenderPipelineFrameSubmitted(rp);
  ReleaseObjects(rp);
  RenderPipelineSetWGPUPipeline(&rp->head, nullptr);
  ZVMemFree(&gZVMemGPA, rp->vertexData);
  rp->vertexData = nullptr;
  rp->vertexCapacity = 0;
  rp->pass = nullptr;
}

void CompleteDraw(TextRenderPipeline* rp) {
  if (!rp->currentAtlas) return;
  DrawBatch(rp);
  if (rp->currentBindGroup) wgpuBindGroupRelease(rp->currentBindGroup);
  rp->currentBindGroup = nullptr;
  rp->currentAtlas = nullptr;
  rp->vertexLength = 0;
}

void TextSurfacesReleaseDevice(WGPUDevice device) {
  if (!device || !gAnySurface.load()) return;
  MutexLock(gtd.mutex);
  for (u64 i = 0, n = FirArrayLength(gSurfaces); i < n; i++) {
    TextSurface* s = gSurfaces[i];
    for (u64 k = FirArrayLength(s->textures); k-- > 0;) {
      if (s->textures[k].device != device) continue;
      ReleaseTexture(&s->textures[k]);
      FirArrayDelete(s->textures, k);
    }
  }
  MutexUnlock(gtd.mutex);
}

} // namespace zv
