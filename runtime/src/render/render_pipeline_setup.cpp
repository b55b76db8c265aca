// The set-up every render pipeline shares: one colour target in the surface's format, blended
// source-over, the fragment stage on the same module as the vertex stage, triangles without
// culling.
#include "render/render.h"

#include <string.h>

namespace zv {

namespace {

// A named entry point, or the module's only one when null.
WGPUStringView EntryPoint(const char* name) {
  return name ? WGPUStringView{name, strlen(name)} : WGPUStringView{};
}

} // namespace

void RenderPipelineSetupInit(RenderPipelineSetup* setup, const RenderPipelineShape& shape) {
  *setup = {};
  setup->blend.color = {WGPUBlendOperation_Add, WGPUBlendFactor_SrcAlpha,
                        WGPUBlendFactor_OneMinusSrcAlpha};
  setup->blend.alpha = setup->blend.color;
  setup->target.format = WGPUTextureFormat_BGRA8Unorm;
  setup->target.blend = &setup->blend;
  setup->fragment.module = shape.module;
  setup->fragment.entryPoint = EntryPoint(shape.fragmentEntry);
  setup->fragment.targetCount = 1;
  setup->fragment.targets = &setup->target;
  WGPURenderPipelineDescriptor* d = &setup->descriptor;
  d->label = shape.label;
  d->layout = shape.layout;
  d->vertex.module = shape.module;
  d->vertex.entryPoint = EntryPoint(shape.vertexEntry);
  d->primitive.topology = shape.topology;
  d->primitive.frontFace = WGPUFrontFace_CCW;
  d->primitive.cullMode = WGPUCullMode_None;
  d->fragment = &setup->fragment;
}

} // namespace zv
