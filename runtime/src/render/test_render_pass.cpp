// The test pass: a pipeline drawing one triangle with red, green and blue corners, built with
// the others at set-up. Nothing draws with it; it proves the shader path and the target format.
#include "render/render.h"
#include "render/shaders.h"

#include "rt_panic.h"

namespace zv {

namespace {

// Name given to module creation and compilation reports, its length taken without the terminator.
constexpr char kShaderName[] = "test.wgsl";

// When non-null, Configure compiles this source in place of the embedded test shader.
const char* gShaderForTest;
u64 gShaderForTestLength;

} // namespace

// Only the pointer and length are kept, so the text must still be there when Configure runs; a
// null source brings back the embedded shader.
void TestRenderPassSetShaderForTest(const char* source, u64 length) {
  gShaderForTest = source;
  gShaderForTestLength = length;
}

bool TestRenderPassShaderCompilationInfo(const char*, u32, bool, void*, void*) {
  return true;
}

i32 TestRenderPassConfigure(TestRenderPass* pass) {
  Renderer* r = pass->head.renderer;
  RendererBeginErrorCapture(r);
  WGPUShaderModule shaderMod =
      RendererCreateShaderModule(r, gShaderForTest ? gShaderForTest : kShaderTestWgsl,
                                 gShaderForTest ? gShaderForTestLength : kShaderTestWgslLength,
                                 kShaderName, sizeof kShaderName - 1);
  if (!shaderMod) RT_PANIC("Expect assertion failed: %s != NULL", "shaderMod");
  RendererRequestShaderCompilationInfo(r, shaderMod, kShaderName, sizeof kShaderName - 1,
                                       TestRenderPassShaderCompilationInfo, pass, nullptr);

  RenderPipelineSetup setup;
  // No pipeline layout and no entry point names are given, unlike the shapes pipeline, and the
  // topology is a triangle list.
  RenderPipelineSetupInit(&setup, {shaderMod,
                                   {kShaderName, sizeof kShaderName - 1},
                                   nullptr,
                                   WGPUPrimitiveTopology_TriangleList,
                                   nullptr,
                                   nullptr});
  WGPURenderPipeline pipeline =
      RendererEndErrorCapture(r, wgpuDeviceCreateRenderPipeline(r->device, &setup.descriptor));
  wgpuShaderModuleRelease(shaderMod);
  if (!pipeline) {
    RTPrintf("error: wgpuDeviceCreateRenderPipeline failed (in %s)\n", "TestRenderPassConfigure");
    return -1;
  }
  // Set only on success; on failure the head's pipeline is left as it was.
  RenderPipelineSetWGPUPipeline(&pass->head, pipeline);
  return 0;
}

} // namespace zv
