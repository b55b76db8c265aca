// Laying out and drawing a 1 KiB paragraph at 16 pixels in a width of 400, a new plan each time;
// drawing is the text pipeline encoding the plan into an offscreen pass on lavapipe (encoded, never
// submitted), with the glyph cache warm. Against HarfBuzz shaping the same text and FreeType
// loading and rendering every glyph it gives, at the same size: what the glyph cache and the
// atlases save a frame that draws text.
#include "gpu.h"
#include "handle.h"
#include "render/render_package.h"
#include "render/text_render_pipeline.h"
#include "runtime_thread.h"
#include "text/text_plan.h"
#include "text_bench_support.h"
#include "ui_thread.h"

#include <benchmark/benchmark.h>

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <string>

using namespace zv;

namespace {

constexpr const char* kLavapipeIcd = "/usr/share/vulkan/icd.d/lvp_icd.json";
constexpr u32 kSurfaceWidth = 640;
constexpr u32 kSurfaceHeight = 400;
constexpr i32 kWidth = 400;
constexpr f32 kSize = 16.0f;
constexpr f32 kWeight = 500.0f; // the engine's default

// 1024 bytes of Latin prose.
const std::string& Paragraph() {
  static const std::string text = [] {
    const char* words = "The quick brown fox jumps over the lazy dog while a patient reader "
                        "waits for the line to wrap at the edge of the page. ";
    std::string latin;
    while (latin.size() < 1024)
      latin += words;
    latin.resize(1024);
    return latin;
  }();
  return text;
}

// As a guest's text-plan object makes it: sans, black, the size and weight given.
ZVTextPlan* MakePlan() {
  const std::string& text = Paragraph();
  ZVTextDocument* document =
      TextDocumentCreateForTextplan(text.data(), text.size(), 0x000000FF, (u32)(kSize * 64),
                                    (u32)kWeight, TextFamilyArgument_SANS);
  ZVTextPlan* plan = TextPlanCreateWithDocument(document, nullptr);
  ZVTextDocumentRelease(document);
  return plan;
}

// A READY window owned by the calling thread, kept for the process.
Renderer* SharedRenderer() {
  static Renderer* shared = []() -> Renderer* {
    setenv("VK_ICD_FILENAMES", kLavapipeIcd, 0);
    if (!UIThreadStart()) return nullptr;
    RuntimeThreadStart();
    ZVSysWindowConfig config = {};
    config.width = kSurfaceWidth;
    config.height = kSurfaceHeight;
    i64 window = zv_syscall(ZVSysHandle_SELF_THREAD, ZVSysOp_ThreadWindowCreate,
                            (u64)(uintptr_t)&config, 0, 0, 0, 0, 0);
    if (window < 0) return nullptr;
    Renderer* r =
        &SysWindowOfObject(SysThreadHandleGet(SysThreadCurrent(), (u32)window)->object)->renderer;
    if (AwaitRendererStatus(r, {RendererStatus_READY, RendererStatus_CLOSED}) !=
        RendererStatus_READY)
      return nullptr;
    return r;
  }();
  return shared;
}

struct OffscreenPass {
  WGPUTexture target;
  WGPUTextureView view;
};

OffscreenPass MakeTarget(Renderer* r) {
  WGPUTexture target = OffscreenTarget(r->device, kSurfaceWidth, kSurfaceHeight);
  return {target, wgpuTextureCreateView(target, nullptr)};
}

// One layout and one encoding of the plan's text item; the pass is made and ended untimed.
void LayoutAndDraw(benchmark::State* st, Renderer* r, const OffscreenPass& target) {
  if (st) st->PauseTiming();
  WGPURenderPassColorAttachment color = {};
  color.view = target.view;
  color.loadOp = WGPULoadOp_Clear;
  color.storeOp = WGPUStoreOp_Store;
  WGPURenderPassDescriptor descriptor = {};
  descriptor.colorAttachmentCount = 1;
  descriptor.colorAttachments = &color;
  WGPUCommandEncoder encoder = wgpuDeviceCreateCommandEncoder(r->device, nullptr);
  WGPURenderPassEncoder pass = wgpuCommandEncoderBeginRenderPass(encoder, &descriptor);
  if (st) st->ResumeTiming();

  ZVTextPlan* plan = MakePlan();
  ZVTextPlanLayout(plan, 0, kWidth, 0);
  ZVSysRenderTextItem item = {};
  item.x0 = 8;
  item.y0 = 8;
  memcpy((u8*)&item + kRenderTextItemPlanOffset, &plan, sizeof plan);
  RendererPackageBuffers buffers = {};
  buffers.textArray = {&item, 1, 1};
  {
    ZVMutexGuard lock(r->host.renderLock);
    TextRenderPipelineEncode(&r->textPipeline, &buffers, target.view, pass, 0, 1);
  }
  ZVTextPlanRelease(plan);

  if (st) st->PauseTiming();
  wgpuRenderPassEncoderEnd(pass);
  wgpuRenderPassEncoderRelease(pass);
  wgpuCommandEncoderRelease(encoder);
  // Lets the device retire what the encodings queued.
  wgpuDeviceTick(r->device);
  if (st) st->ResumeTiming();
}

void Zv_LayoutAndDraw(benchmark::State& st) {
  Renderer* r = SharedRenderer();
  if (!r) return st.SkipWithError("renderer set-up failed");
  OffscreenPass target = MakeTarget(r);
  LayoutAndDraw(nullptr, r, target); // the glyph cache's cold pass
  if (!FirArrayLength(gtd.atlases)) return st.SkipWithError("no glyph reached an atlas");
  for (auto _ : st)
    LayoutAndDraw(&st, r, target);
  wgpuTextureViewRelease(target.view);
  wgpuTextureRelease(target.target);
  st.SetBytesProcessed((i64)st.iterations() * (i64)Paragraph().size());
}

// The sans font at the same size, weight and optical size, shaping the paragraph with the family's
// cv10, then every glyph loaded and rendered as the glyph cache renders one on a miss.
void Base_LayoutAndDraw(benchmark::State& st) {
  TextBenchSans sans(kSize, kWeight);
  if (!sans.face) return st.SkipWithError("the sans face did not open");
  const std::string& text = Paragraph();
  for (auto _ : st) {
    TextBenchShape(sans.font, sans.buffer, text);
    unsigned count = 0;
    const hb_glyph_info_t* glyphs = hb_buffer_get_glyph_infos(sans.buffer, &count);
    for (unsigned i = 0; i < count; i++) {
      if (FT_Load_Glyph(sans.face, glyphs[i].codepoint, FT_LOAD_DEFAULT)) continue;
      FT_Render_Glyph(sans.face->glyph, FT_RENDER_MODE_NORMAL);
      benchmark::DoNotOptimize(sans.face->glyph->bitmap.buffer);
    }
  }
  st.SetBytesProcessed((i64)st.iterations() * (i64)text.size());
}

BENCHMARK(Zv_LayoutAndDraw)->Unit(benchmark::kMicrosecond);
BENCHMARK(Base_LayoutAndDraw)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
