// The shapes pipeline: rounded rectangles with strokes, blur, gradients and textures, drawn as
// instanced quads from the frame's shapes in a storage buffer. It also owns what textures bind
// through: the layout of group 1, the samplers and the built-in white texture.
#include "render/render.h"

#include "render/render_package.h"
#include "render/shaders.h"
#include "rt_panic.h"
#include "zv/mutex.h"

#include <string.h>

namespace zv {

namespace {

// Name given to shader module creation, compilation reports and pipeline setup; its length is
// taken as sizeof minus the terminator.
constexpr char kShaderName[] = "shapes.wgsl";
// The viewport uniform buffer and its group 0 binding span 256 bytes, though each frame writes
// only the first kViewportUploadSize of them.
constexpr u64 kViewportBufferSize = 256;
constexpr u64 kViewportUploadSize = 16; // size.x, size.y, time, padding
// What every device binds at least, should one not tell its limits.
constexpr u64 kMinStorageBindingSize = 128ull << 20;

// WebGPU string views carry an explicit length, so labels are passed with their strlen rather than
// relying on a terminator.
WGPUStringView Label(const char* text) {
  return {text, strlen(text)};
}

// Any creation call that returns null stops the runtime through RT_PANIC, naming the expression
// that came back null.
void CheckCreated(const void* object, const char* what) {
  if (!object) RT_PANIC("Expect assertion failed: %s != NULL", what);
}

// Destroy frees the GPU memory at once, release only drops this reference; the pointer is cleared
// so a second call does nothing.
void ReleaseBuffer(WGPUBuffer* buffer, bool destroy) {
  if (!*buffer) return;
  if (destroy) wgpuBufferDestroy(*buffer);
  wgpuBufferRelease(*buffer);
  *buffer = nullptr;
}

void ReleaseBindGroup(WGPUBindGroup* group) {
  if (*group) wgpuBindGroupRelease(*group);
  *group = nullptr;
}

void ReleaseBindGroupLayout(WGPUBindGroupLayout* layout) {
  if (*layout) wgpuBindGroupLayoutRelease(*layout);
  *layout = nullptr;
}

// Frees each chunk's group and buffer, then the list itself, and zeroes the counts; a nodeCapacity
// of 0 makes the next Prepare with any shapes build the chunks again.
void ReleaseNodeChunks(ShapesRenderPipeline* rp, bool destroyBuffers) {
  for (u64 i = 0; i < rp->nodeChunkCount; i++) {
    ReleaseBindGroup(&rp->nodeChunks[i].bindGroup0);
    ReleaseBuffer(&rp->nodeChunks[i].buffer, destroyBuffers);
  }
  ZVMemFree(rp->ma, rp->nodeChunks);
  rp->nodeChunks = nullptr;
  rp->nodeChunkCount = 0;
  rp->nodesPerChunk = 0;
  rp->nodeCapacity = 0;
}

// Everything but the render pipeline, which is replaced on its own. Buffers are destroyed only at
// close: on a reconfiguration the work of an earlier frame may still read them.
void ReleaseObjects(ShapesRenderPipeline* rp, bool destroyBuffers) {
  ReleaseNodeChunks(rp, destroyBuffers);
  ReleaseBuffer(&rp->viewportUBO, destroyBuffers);
  ReleaseBindGroup(&rp->defaultTextureBindGroup);
  if (rp->defaultTextureView) wgpuTextureViewRelease(rp->defaultTextureView);
  rp->defaultTextureView = nullptr;
  if (rp->defaultTexture) wgpuTextureRelease(rp->defaultTexture);
  rp->defaultTexture = nullptr;
  if (rp->pipelineLayout) wgpuPipelineLayoutRelease(rp->pipelineLayout);
  rp->pipelineLayout = nullptr;
  // Every sampler slot is released and nulled, whether or not it was made.
  for (WGPUSampler& sampler : rp->textureSamplers) {
    if (sampler) wgpuSamplerRelease(sampler);
    sampler = nullptr;
  }
  // Layouts go last, after the bind groups and pipeline layout that were made from them.
  ReleaseBindGroupLayout(&rp->textureBindGroupLayout);
  ReleaseBindGroupLayout(&rp->bindGroupLayout);
}

// Group 0 holds the shape storage, read by both stages, and the viewport uniform, read by the
// vertex stage; group 1 holds a 2D float texture and a filtering sampler for the fragment stage.
void CreateBindGroupLayouts(ShapesRenderPipeline* rp, WGPUDevice device) {
  WGPUBindGroupLayoutEntry group0[2] = {};
  group0[0].binding = 0;
  group0[0].visibility = WGPUShaderStage_Vertex | WGPUShaderStage_Fragment;
  group0[0].buffer.type = WGPUBufferBindingType_ReadOnlyStorage;
  group0[1].binding = 1;
  group0[1].visibility = WGPUShaderStage_Vertex;
  group0[1].buffer.type = WGPUBufferBindingType_Uniform;
  WGPUBindGroupLayoutDescriptor descriptor = {};
  descriptor.label = Label("shapes group 0");
  descriptor.entryCount = 2;
  descriptor.entries = group0;
  rp->bindGroupLayout = wgpuDeviceCreateBindGroupLayout(device, &descriptor);
  CheckCreated(rp->bindGroupLayout, "rp->bindGroupLayout");

  WGPUBindGroupLayoutEntry group1[2] = {};
  group1[0].binding = 0;
  group1[0].visibility = WGPUShaderStage_Fragment;
  group1[0].texture.sampleType = WGPUTextureSampleType_Float;
  group1[0].texture.viewDimension = WGPUTextureViewDimension_2D;
  group1[1].binding = 1;
  group1[1].visibility = WGPUShaderStage_Fragment;
  group1[1].sampler.type = WGPUSamplerBindingType_Filtering;
  // The descriptor is reused: its entryCount of 2 still holds for group 1.
  descriptor.label = Label("shapes texture group");
  descriptor.entries = group1;
  rp->textureBindGroupLayout = wgpuDeviceCreateBindGroupLayout(device, &descriptor);
  CheckCreated(rp->textureBindGroupLayout, "rp->textureBindGroupLayout");
}

void CreateSamplers(ShapesRenderPipeline* rp, WGPUDevice device) {
  // Each sampler index is a set of bits: bit 0 picks nearest over linear filtering, bit 1 repeats
  // along U, bit 2 along V. Index 5, for example, is nearest, clamped in U and repeating in V.
  for (u32 i = 0; i < kShapesTextureSamplerCount; i++) {
    WGPUSamplerDescriptor descriptor = {};
    descriptor.addressModeU = (i & 2) ? WGPUAddressMode_Repeat : WGPUAddressMode_ClampToEdge;
    descriptor.addressModeV = (i & 4) ? WGPUAddressMode_Repeat : WGPUAddressMode_ClampToEdge;
    descriptor.addressModeW = WGPUAddressMode_ClampToEdge;
    descriptor.magFilter = (i & 1) ? WGPUFilterMode_Nearest : WGPUFilterMode_Linear;
    descriptor.minFilter = descriptor.magFilter;
    descriptor.mipmapFilter = WGPUMipmapFilterMode_Nearest;
    descriptor.lodMinClamp = 0;
    descriptor.lodMaxClamp = 1;
    descriptor.maxAnisotropy = 1;
    rp->textureSamplers[i] = wgpuDeviceCreateSampler(device, &descriptor);
    CheckCreated(rp->textureSamplers[i], "rp->textureSamplers[i]");
  }
}

// 2 x 2 opaque white: a shape without a texture of its own samples its colour unchanged.
void CreateDefaultTexture(ShapesRenderPipeline* rp, WGPUDevice device, WGPUQueue queue) {
  WGPUTextureDescriptor texture = {};
  texture.label = Label("shapes default texture");
  // CopyDst for the white upload below, TextureBinding so group 1 can sample it.
  texture.usage = WGPUTextureUsage_CopyDst | WGPUTextureUsage_TextureBinding;
  texture.dimension = WGPUTextureDimension_2D;
  texture.size = {2, 2, 1};
  texture.format = WGPUTextureFormat_RGBA8Unorm;
  rp->defaultTexture = wgpuDeviceCreateTexture(device, &texture);
  CheckCreated(rp->defaultTexture, "rp->defaultTexture");

  WGPUTextureViewDescriptor view = {};
  view.format = WGPUTextureFormat_RGBA8Unorm;
  view.dimension = WGPUTextureViewDimension_2D;
  view.mipLevelCount = 1;
  view.arrayLayerCount = 1;
  view.aspect = WGPUTextureAspect_All;
  rp->defaultTextureView = wgpuTextureCreateView(rp->defaultTexture, &view);
  CheckCreated(rp->defaultTextureView, "rp->defaultTextureView");

  // Four RGBA8 texels of four bytes each make 16 bytes, two rows of 8, matching bytesPerRow and
  // rowsPerImage below.
  static const u8 kWhite[16] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  WGPUTexelCopyTextureInfo destination = {};
  destination.texture = rp->defaultTexture;
  destination.aspect = WGPUTextureAspect_All;
  WGPUTexelCopyBufferLayout layout = {};
  layout.bytesPerRow = 8;
  layout.rowsPerImage = 2;
  WGPUExtent3D size = {2, 2, 1};
  // Queue texture writes do not need the 256-byte row alignment that buffer-to-texture copies do,
  // so the 8-byte rows go as they are.
  wgpuQueueWriteTexture(queue, &destination, kWhite, sizeof kWhite, &layout, &size);

  WGPUBindGroupEntry entries[2] = {};
  entries[0].binding = 0;
  entries[0].textureView = rp->defaultTextureView;
  entries[1].binding = 1;
  // Sampler 0 has no bits set: linear filtering with clamped edges.
  entries[1].sampler = rp->textureSamplers[0];
  WGPUBindGroupDescriptor group = {};
  group.label = Label("shapes default texture group");
  group.layout = rp->textureBindGroupLayout;
  group.entryCount = 2;
  group.entries = entries;
  rp->defaultTextureBindGroup = wgpuDeviceCreateBindGroup(device, &group);
  CheckCreated(rp->defaultTextureBindGroup, "rp->defaultTextureBindGroup");
}

// Built on the explicit layout from Configure, so its groups match the bind groups made here; with
// a triangle strip, four vertices per instance make one quad.
WGPURenderPipeline CreateRenderPipeline(ShapesRenderPipeline* rp, WGPUDevice device,
                                        WGPUShaderModule shaderMod) {
  RenderPipelineSetup setup;
  RenderPipelineSetupInit(&setup, {shaderMod,
                                   {kShaderName, sizeof kShaderName - 1},
                                   rp->pipelineLayout,
                                   WGPUPrimitiveTopology_TriangleStrip,
                                   "vs_main",
                                   "fs_main"});
  // Alpha composes source-over: the source's, plus what of the destination's it lets through.
  setup.blend.alpha = {WGPUBlendOperation_Add, WGPUBlendFactor_One,
                       WGPUBlendFactor_OneMinusSrcAlpha};
  return wgpuDeviceCreateRenderPipeline(device, &setup.descriptor);
}

// Group 0 for a storage buffer of the given size, just made.
void CreateBindGroup0(ShapesRenderPipeline* rp, ShapesNodeChunk* chunk, u64 size) {
  // The viewport buffer must exist before any group 0 is made, since each group binds it beside
  // the chunk's storage.
  CheckCreated(rp->viewportUBO, "rp->viewportUBO");
  WGPUBindGroupEntry entries[2] = {};
  entries[0].binding = 0;
  entries[0].buffer = chunk->buffer;
  // The binding spans exactly this chunk's bytes, so the last, shorter chunk binds only what it
  // holds.
  entries[0].size = size;
  entries[1].binding = 1;
  entries[1].buffer = rp->viewportUBO;
  entries[1].size = kViewportBufferSize;
  WGPUBindGroupDescriptor descriptor = {};
  descriptor.label = Label("shapes group 0");
  descriptor.layout = rp->bindGroupLayout;
  descriptor.entryCount = 2;
  descriptor.entries = entries;
  chunk->bindGroup0 = wgpuDeviceCreateBindGroup(rp->head.renderer->device, &descriptor);
  if (!chunk->bindGroup0)
    RT_PANIC("Expect assertion failed: wgpuDeviceCreateBindGroup (%s)", "rp->bindGroup0");
}

// Shapes one storage binding may hold on the device, in whole nodes.
u64 NodesPerBinding(WGPUDevice device) {
  // A chunk is one buffer bound whole, so the smaller of the storage binding limit and the buffer
  // size limit bounds it; the division drops any bytes short of a whole node.
  WGPULimits limits = {};
  u64 bytes = kMinStorageBindingSize;
  if (wgpuDeviceGetLimits(device, &limits) == WGPUStatus_Success)
    bytes = limits.maxStorageBufferBindingSize < limits.maxBufferSize
                ? limits.maxStorageBufferBindingSize
                : limits.maxBufferSize;
  return bytes / kRenderNodeSize;
}

// Storage for count shapes, in as many buffers as the device's limits ask. False when the list
// of buffers cannot be allocated: the pipeline then holds none.
bool CreateNodeChunks(ShapesRenderPipeline* rp, u64 count) {
  WGPUDevice device = rp->head.renderer->device;
  u64 perChunk = NodesPerBinding(device);
  // Ceiling division: count 2500 with perChunk 1000 gives 3 chunks, which the size below makes
  // 1000, 1000 and 500 nodes, the lesser of the nodes left and perChunk.
  u64 chunks = (count + perChunk - 1) / perChunk;
  // Zeroed, so each chunk's buffer and group stay null until made below.
  rp->nodeChunks = (ShapesNodeChunk*)ZVMemAllocz(rp->ma, chunks * sizeof(ShapesNodeChunk));
  if (!rp->nodeChunks) return false;
  rp->nodeChunkCount = chunks;
  rp->nodesPerChunk = perChunk;
  // Capacity is exactly count, not rounded up to whole chunks.
  rp->nodeCapacity = count;
  for (u64 i = 0; i < chunks; i++) {
    u64 size =
        (count - i * perChunk < perChunk ? count - i * perChunk : perChunk) * kRenderNodeSize;
    WGPUBufferDescriptor descriptor = {};
    descriptor.label = Label("NodeGpuBuf");
    descriptor.usage = WGPUBufferUsage_Storage | WGPUBufferUsage_CopyDst;
    descriptor.size = size;
    rp->nodeChunks[i].buffer = wgpuDeviceCreateBuffer(device, &descriptor);
    if (!rp->nodeChunks[i].buffer)
      RT_PANIC("Expect assertion failed: CreateNodeGpuBuf wgpuDeviceCreateBuffer (%s)",
               "rp->nodeGpuBuf");
    CreateBindGroup0(rp, &rp->nodeChunks[i], size);
  }
  return true;
}

} // namespace

// Only the renderer, allocator and dirty flag are set here; GPU objects come with Configure.
void ShapesRenderPipelineOpen(ShapesRenderPipeline* rp, Renderer* renderer) {
  rp->head.renderer = renderer;
  rp->ma = &gZVMemGPA;
  rp->viewportDirty = true;
}

i32 ShapesRenderPipelineConfigure(ShapesRenderPipeline* rp) {
  Renderer* r = rp->head.renderer;
  // Errors from shader and pipeline creation are captured until the End call, which hands back the
  // pipeline it wraps.
  RendererBeginErrorCapture(r);
  WGPUShaderModule shaderMod = RendererCreateShaderModule(
      r, kShaderShapesWgsl, kShaderShapesWgslLength, kShaderName, sizeof kShaderName - 1);
  CheckCreated(shaderMod, "shaderMod");
  RendererRequestShaderCompilationInfo(r, shaderMod, kShaderName, sizeof kShaderName - 1,
                                       ShapesRenderPipelineShaderCompilationInfo, rp, nullptr);

  // What an earlier device left must not meet this one: everything is made again, and the
  // storage buffer with group 0 comes back with the next frame that has shapes.
  ReleaseObjects(rp, false);
  // Layouts and samplers come first: the default texture's group needs the texture layout and
  // sampler 0.
  CreateBindGroupLayouts(rp, r->device);
  CreateSamplers(rp, r->device);
  CreateDefaultTexture(rp, r->device, r->queue);
  // Index 0 is the shape storage and viewport group, index 1 the texture group; Encode binds each
  // chunk's group at slot 0.
  WGPUBindGroupLayout layouts[2] = {rp->bindGroupLayout, rp->textureBindGroupLayout};
  WGPUPipelineLayoutDescriptor layout = {};
  layout.label = Label("shapes pipeline layout");
  layout.bindGroupLayoutCount = 2;
  layout.bindGroupLayouts = layouts;
  rp->pipelineLayout = wgpuDeviceCreatePipelineLayout(r->device, &layout);
  CheckCreated(rp->pipelineLayout, "rp->pipelineLayout");

  WGPURenderPipeline pipeline =
      RendererEndErrorCapture(r, CreateRenderPipeline(rp, r->device, shaderMod));
  // Set before the null check, so on failure the head is handed null.
  RenderPipelineSetWGPUPipeline(&rp->head, pipeline);
  // The module is needed only while the pipeline is created.
  wgpuShaderModuleRelease(shaderMod);
  if (!pipeline) {
    RTPrintf("error: wgpuDeviceCreateRenderPipeline failed (in %s)\n",
             "ShapesRenderPipelineConfigure");
    // On failure no viewport buffer is made; the node chunks were already released above.
    return -1;
  }
  {
    // The UI thread sets the viewport with the surface, under this lock.
    ZVMutexGuard lock(r->host.renderLock);
    rp->viewport.size[0] = (f32)r->surfaceSize.width;
    rp->viewport.size[1] = (f32)r->surfaceSize.height;
    rp->viewportDirty = true;
  }

  WGPUBufferDescriptor buffer = {};
  buffer.label = Label("ViewportUBO");
  buffer.usage = WGPUBufferUsage_Uniform | WGPUBufferUsage_CopyDst;
  buffer.size = kViewportBufferSize;
  // Made before any Prepare, which is where the node chunks and their groups, each binding this
  // buffer, are created.
  rp->viewportUBO = wgpuDeviceCreateBuffer(r->device, &buffer);
  CheckCreated(rp->viewportUBO, "rp->viewportUBO");
  return 0;
}

// Compilation messages are not acted on: the callback ignores its arguments and returns true.
bool ShapesRenderPipelineShaderCompilationInfo(const char*, u32, bool, void*, void*) {
  return true;
}

// Makes the same writes Configure makes under r->host.renderLock, reading the renderer's surface
// size without taking the lock itself.
void ShapesRenderPipelineOnSurfaceChangeLocked(ShapesRenderPipeline* rp) {
  rp->viewport.size[0] = (f32)rp->head.renderer->surfaceSize.width;
  rp->viewport.size[1] = (f32)rp->head.renderer->surfaceSize.height;
  rp->viewportDirty = true;
}

void ShapesRenderPipelinePrepare(ShapesRenderPipeline* rp, RendererPackageBuffers* buffers) {
  Renderer* r = rp->head.renderer;
  // The viewport goes up on every Prepare, dirty or not, as the time changes each frame; the flag
  // is only cleared.
  rp->viewport.time = r->time;
  // Four floats, 16 bytes: width, height, time and a zero pad.
  f32 upload[kViewportUploadSize / sizeof(f32)] = {rp->viewport.size[0], rp->viewport.size[1],
                                                   rp->viewport.time, 0};
  wgpuQueueWriteBuffer(r->queue, rp->viewportUBO, 0, upload, sizeof upload);
  rp->viewportDirty = false;

  u64 count = buffers->shapeArray.len;
  // Capacity only grows; a count at or below it reuses the chunks as they are.
  if (rp->nodeCapacity < count) {
    // Grown to the largest count seen, never shrunk: a steady frame size allocates nothing.
    ReleaseNodeChunks(rp, true);
    // On failure nodeCapacity stays 0, so Encode clamps every range to empty and this frame draws
    // no shapes.
    if (!CreateNodeChunks(rp, count)) return;
  }
  const u8* nodes = (const u8*)buffers->shapeArray.ptr;
  // Copies each chunk's slice of the flat shape array to offset 0 of its buffer: count 2500 with
  // 1000 per chunk makes three writes, of 1000, 1000 and 500 nodes.
  for (u64 i = 0, start = 0; start < count; i++, start += rp->nodesPerChunk) {
    u64 n = count - start < rp->nodesPerChunk ? count - start : rp->nodesPerChunk;
    wgpuQueueWriteBuffer(r->queue, rp->nodeChunks[i].buffer, 0, nodes + start * kRenderNodeSize,
                         n * kRenderNodeSize);
  }
}

void ShapesRenderPipelineEncode(ShapesRenderPipeline* rp, RendererPackageBuffers* buffers,
                                WGPUTextureView, WGPURenderPassEncoder pass, u64 start, u64 end) {
  // An end past the frame's shapes stops the runtime.
  if (end > buffers->shapeArray.len)
    RT_PANIC("Expect assertion failed: %s", "rangeEnd <= buffers->shapeArray.len");
  // A reversed range would wrap to an enormous instance count: it draws nothing, like an empty one.
  // Storage that could not be had for this frame draws no shapes.
  if (end > rp->nodeCapacity) end = rp->nodeCapacity;
  if (start >= end) return;
  // The pipeline is set once; only group 0 changes between chunks.
  wgpuRenderPassEncoderSetPipeline(pass, rp->head.pipeline);
  // One draw per buffer the range touches; instances count from the buffer's first shape.
  while (start < end) {
    // With 1000 per chunk, start 900 and end 2500 give 100 instances from first instance 900 in
    // chunk 0, then 1000 from 0 in chunk 1, then 500 from 0 in chunk 2.
    u64 chunk = start / rp->nodesPerChunk, chunkStart = chunk * rp->nodesPerChunk;
    u64 stop = end - chunkStart < rp->nodesPerChunk ? end : chunkStart + rp->nodesPerChunk;
    wgpuRenderPassEncoderSetBindGroup(pass, 0, rp->nodeChunks[chunk].bindGroup0, 0, nullptr);
    // Four vertices make the strip quad; the first instance is the offset inside the chunk, since
    // each chunk's storage begins at its own first shape.
    wgpuRenderPassEncoderDraw(pass, 4, (u32)(stop - start), 0, (u32)(start - chunkStart));
    start = stop;
  }
}

void ShapesRenderPipelineClose(ShapesRenderPipeline* rp) {
  ReleaseObjects(rp, true);
  RenderPipelineSetWGPUPipeline(&rp->head, nullptr);
  Renderer* renderer = rp->head.renderer;
  // Zeroing clears every handle, count, flag and the allocator; only the renderer pointer is put
  // back.
  memset((void*)rp, 0, sizeof *rp);
  rp->head.renderer = renderer;
}

} // namespace zv
