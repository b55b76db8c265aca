// The text pipeline on the real GPU stack (Dawn on lavapipe): what it draws against a CPU composite
// of the very glyph draws asked for in the same run (within 1 per channel), glyph quads cut at the
// surface's edges, batches per atlas in order, atlas rows brought up to date, empty and broken
// ranges, and atlas requests before any set-up.
#include "application_support.h"

#include "../../common/gpu.h"
#include "../../common/text_composite.h"
#include "render/render.h"
#include "render/render_package.h"
#include "render/text_render_pipeline.h"
#include "text/text_plan.h"
#include "zv/mutex.h"
#include "zv/syscall.h"
#include "zv/textplan.h"

#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

constexpr u32 kSize = 256;
constexpr f32 kClear[4] = {0.8f, 0.8f, 0.8f, 1.0f};

WGPUColor ClearColor() {
  return {kClear[0], kClear[1], kClear[2], kClear[3]};
}

ZVColor Srgb(f32 r, f32 g, f32 b, f32 a) {
  ZVColor c = {};
  c.colorSpace = ZVColorSpaceID_SRGB;
  c.c0 = r, c.c1 = g, c.c2 = b, c.alpha = a;
  return c;
}

// ---- Recording the glyph draws: the installed slot 6 wrapped. ----

struct GlyphLog {
  std::vector<TextGlyphDraw> draws;
  std::vector<TextSurface*> atlases;
  u32 flushed = 0;      // batches drawn because a glyph of another atlas came
  bool pending = false; // vertices waiting after the last glyph: the closing flush draws them
  void (*forceLossOnce)(TextRenderPipeline*) = nullptr;
};
GlyphLog gLog;

void RecordingAtlasDraw(void* painter, i32 x, i32 y, i32 srcX, i32 srcY, u32 width, u32 height,
                        void* atlas, const ZVColor* color) {
  TextSurface* s = (TextSurface*)atlas;
  TextRenderPipeline* rp = ((TextPainter*)painter)->pipeline;
  gLog.draws.push_back({x, y, srcX, srcY, width, height, s->pixels, s->width,
                        {color->c0, color->c1, color->c2, color->alpha}});
  gLog.atlases.push_back(s);
  if (auto lose = gLog.forceLossOnce) {
    gLog.forceLossOnce = nullptr;
    lose(rp);
  }
  TextSurface* before = rp->currentAtlas;
  bool had = rp->vertexLength > 0;
  FontAtlasDraw(painter, x, y, srcX, srcY, width, height, atlas, color);
  if (had && rp->currentAtlas != before) gLog.flushed++;
  gLog.pending = rp->vertexLength > 0;
}

void Record() {
  textRendererCallbacks.fontAtlasDraw = RecordingAtlasDraw;
}

struct Pass {
  std::vector<u8> pixels;
  std::vector<TextGlyphDraw> glyphs;
  std::vector<TextSurface*> atlases;
  u32 draws; // GPU draws the pipeline made
};

Pass Finish(std::vector<u8> pixels) {
  Pass run = {std::move(pixels), gLog.draws, gLog.atlases, gLog.flushed + (gLog.pending ? 1 : 0)};
  gLog = {};
  return run;
}

// How the pixels compare with the composite of the run's glyphs over the clear colour, where a
// clip (x0, y0, x1, y1) keeps only what lies inside it.
std::string Verdict(const Pass& run, const u32* clip = nullptr) {
  if (run.pixels.size() != (u64)kSize * kSize * 4) return "no read-back";
  TextCompositeImage want(kSize, kSize, kClear);
  TextCompositeGlyphs(&want, run.glyphs);
  TextCompositeImage clear(kSize, kSize, kClear);
  if (clip)
    for (u32 y = 0; y < kSize; y++)
      for (u32 x = 0; x < kSize; x++)
        if (x < clip[0] || y < clip[1] || x >= clip[2] || y >= clip[3])
          memcpy(&want.bgra[((u64)y * kSize + x) * 4], &clear.bgra[((u64)y * kSize + x) * 4], 4);
  u64 inked = 0;
  for (u64 i = 0; i < run.pixels.size(); i += 4)
    if (memcmp(&run.pixels[i], &clear.bgra[i], 3)) inked++;
  int off = TextCompositeMaxDifference(run.pixels, want, 0, 0, kSize, kSize);
  std::string text = inked ? "inked" : "blank";
  text += off <= 1 ? ", matches" : ", off by " + std::to_string(off);
  return text;
}

// ---- Renderers. ----

Renderer* ReadyRendererOf(SysWindow* window) {
  Renderer* r = &window->renderer;
  CHILD_CHECK(AwaitRendererStatus(r, {RendererStatus_READY, RendererStatus_CLOSED}) ==
              RendererStatus_READY);
  CHILD_CHECK(r->surfaceSize.width == kSize && r->surfaceSize.height == kSize);
  return r;
}

Opened OpenReady(f32 x = 0) {
  Opened w = OpenOrStop(Config(x, 0, kSize, kSize));
  ReadyRendererOf(w.window);
  return w;
}

// ---- Direct atlas calls, as the engine makes them, with the engine's lock held. ----

struct DirectGlyph {
  i32 x, y, srcX, srcY;
  u32 width, height;
  TextSurface* atlas;
  ZVColor color;
};

TextSurface* Atlas(u32 width, u32 height) {
  MutexLock(gtd.mutex);
  TextSurface* s = (TextSurface*)FontAtlasCreate((u64)width | (u64)height << 32);
  MutexUnlock(gtd.mutex);
  return s;
}

// Coverage that differs from each neighbour, so that a quad sampling one texel off shows; seed 0
// is full coverage.
void Fill(TextSurface* s, i32 x, i32 y, u32 width, u32 height, u32 seed) {
  std::vector<u8> bytes((u64)width * height, 255);
  for (u32 i = 0; seed && i < bytes.size(); i++)
    bytes[i] = (u8)((i * 37 + seed * 101 + (i / width) * 53) % 256);
  MutexLock(gtd.mutex);
  FontAtlasUpdate(s, x, y, height, width, width, bytes.data());
  MutexUnlock(gtd.mutex);
}

// One pass the way an encode makes it: the pipeline set, glyphs batched, the last batch flushed.
Pass DrawGlyphs(Renderer* r, const std::vector<DirectGlyph>& glyphs) {
  gLog = {};
  std::vector<u8> pixels =
      DrawOffscreen(r, kSize, ClearColor(), [&](WGPURenderPassEncoder pass, WGPUTextureView) {
        ZVMutexGuard lock(&r->window->renderLock);
        TextRenderPipeline* rp = &r->textPipeline;
        rp->pass = pass;
        wgpuRenderPassEncoderSetPipeline(pass, rp->head.pipeline);
        TextPainter painter = {{0, (i32)kSize, 0, (i32)kSize}, rp};
        MutexLock(gtd.mutex);
        for (const DirectGlyph& g : glyphs)
          textRendererCallbacks.fontAtlasDraw(&painter, g.x, g.y, g.srcX, g.srcY, g.width,
                                              g.height, g.atlas, &g.color);
        MutexUnlock(gtd.mutex);
        CompleteDraw(rp);
        rp->pass = nullptr;
      });
  return Finish(std::move(pixels));
}

// ---- Text items. ----

struct Items {
  std::vector<ZVSysRenderTextItem> items;
  std::vector<ZVTextPlan*> plans;
  ~Items() {
    for (ZVTextPlan* plan : plans)
      ZVTextPlanRelease(plan);
  }
  // A sans plan at size pixels in the colour, laid out on one line; the item draws it at (x, y).
  void Add(const char* text, f32 size, ZVColor color, f32 x, f32 y, ZVArgb16 override = 0,
           u32 flags = 0, const char* family = "sans") {
    ZVTextPositionedAttribute attributes[3] = {};
    attributes[0].attribute.type = TextAttributeType_SIZE;
    attributes[0].attribute.number = size;
    attributes[1].attribute.type = TextAttributeType_COLOR;
    attributes[1].attribute.color = color;
    attributes[2].attribute.type = TextAttributeType_FAMILY;
    attributes[2].attribute.bytes = {(char*)family, strlen(family)};
    ZVTextPlan* plan = ZVTextPlanCreate(text, strlen(text), attributes, 3, nullptr);
    CHILD_CHECK(plan != nullptr);
    ZVTextPlanLayout(plan, 0, 0, 0);
    plans.push_back(plan);
    AddPlan(plan, x, y, override, flags);
  }
  void AddPlan(ZVTextPlan* plan, f32 x, f32 y, ZVArgb16 override = 0, u32 flags = 0) {
    ZVSysRenderTextItem item = {};
    item.x0 = x;
    item.y0 = y;
    item.color = override;
    item.flags = flags;
    memcpy((u8*)&item + kRenderTextItemPlanOffset, &plan, sizeof plan);
    items.push_back(item);
  }
};

Pass EncodeItems(Renderer* r, Items& items, u64 start, u64 end) {
  gLog = {};
  RendererPackageBuffers buffers = {};
  buffers.textArray = {items.items.data(), items.items.size(), items.items.size()};
  std::vector<u8> pixels =
      DrawOffscreen(r, kSize, ClearColor(), [&](WGPURenderPassEncoder pass, WGPUTextureView view) {
        ZVMutexGuard lock(&r->window->renderLock);
        TextRenderPipelineEncode(&r->textPipeline, &buffers, view, pass, start, end);
      });
  return Finish(std::move(pixels));
}

const ZVColor kInk = Srgb(0.1f, 0.2f, 0.6f, 1.0f);

struct TextPipelineSuite : WindowSuite {};

} // namespace

// Before any renderer finished set-up there is no text pipeline: atlas requests get null. Once one
// is configured, an atlas comes zeroed, and one of zero width has no pixels and draws nothing.
TEST_F(TextPipelineSuite, AtlasesAreMadeOnlyOnceAPipelineWasConfigured) {
  ChildResult result = RunApplication([] {
    TextInitialise();
    fprintf(stderr, "configured: %d, atlas %s\n", TextRenderPipelineEverConfigured(),
            Atlas(1024, 1024) ? "made" : "null");
    Renderer* r = ReadyRendererOf(OpenReady().window);
    TextSurface* s = Atlas(1024, 1024);
    bool zeroed = s && s->pixels;
    for (u64 i = 0; zeroed && i < 1024 * 1024; i++)
      zeroed = s->pixels[i] == 0;
    fprintf(stderr, "configured: %d, atlas %s, %s\n", TextRenderPipelineEverConfigured(),
            s ? "made" : "null", zeroed ? "zeroed" : "not zeroed");
    TextSurface* empty = Atlas(0, 5);
    Pass run = DrawGlyphs(r, {{10, 10, 0, 0, 4, 4, empty, Srgb(0, 0, 0, 1)}});
    fprintf(stderr, "0 x 5: %s, pixels %s, %s, %u draws\n", empty ? "made" : "null",
            empty && empty->pixels ? "some" : "none", Verdict(run).c_str(), run.draws);
  });
  EXPECT_TRUE(result.Exited(0)) << result;
  EXPECT_EQ(result.err, "configured: 0, atlas null\n"
                        "configured: 1, atlas made, zeroed\n"
                        "0 x 5: made, pixels none, blank, matches, 0 draws\n"
                        "will terminate\n");
  EXPECT_EQ(result.out.find("error:"), std::string::npos) << result;
  // The shader compiles without a message, not even a warning.
  EXPECT_EQ(result.out.find("text.wgsl:"), std::string::npos) << result;
}

// One glyph quad at a time against the composite: inside, cut by each edge of the surface (the
// texture coordinates follow the cut), entirely outside, and with alpha below 1.
TEST_F(TextPipelineSuite, GlyphQuadsAreCutAtTheSurfaceWithTheirTextureCoordinates) {
  ChildResult result = RunApplication([] {
    TextInitialise();
    Renderer* r = ReadyRendererOf(OpenReady().window);
    Record();
    TextSurface* atlas = Atlas(64, 32);
    CHILD_CHECK(atlas);
    Fill(atlas, 0, 0, 64, 32, 1);
    struct Case {
      const char* name;
      i32 x, y;
    };
    const Case cases[] = {
        {"inside", 40, 50},        {"cut at the left", -5, 100}, {"cut at the top", 100, -7},
        {"cut at the right", 245, 60}, {"cut at the bottom", 30, 250},
        {"cut at a corner", -9, -3}, {"outside at the left", -21, 10},
        {"outside below", 10, 256},
    };
    for (const Case& c : cases) {
      Pass run = DrawGlyphs(r, {{c.x, c.y, 3, 5, 20, 12, atlas, Srgb(0.9f, 0.3f, 0.1f, 1)}});
      fprintf(stderr, "%s: %s, %u draws\n", c.name, Verdict(run).c_str(), run.draws);
    }
    Pass half = DrawGlyphs(r, {{60, 60, 3, 5, 20, 12, atlas, Srgb(0.1f, 0.3f, 0.9f, 0.5f)}});
    fprintf(stderr, "alpha 0.5: %s\n", Verdict(half).c_str());
  });
  EXPECT_TRUE(result.Exited(0)) << result;
  EXPECT_EQ(result.err, "inside: inked, matches, 1 draws\n"
                        "cut at the left: inked, matches, 1 draws\n"
                        "cut at the top: inked, matches, 1 draws\n"
                        "cut at the right: inked, matches, 1 draws\n"
                        "cut at the bottom: inked, matches, 1 draws\n"
                        "cut at a corner: inked, matches, 1 draws\n"
                        "outside at the left: blank, matches, 0 draws\n"
                        "outside below: blank, matches, 0 draws\n"
                        "alpha 0.5: inked, matches\n"
                        "will terminate\n");
  EXPECT_EQ(result.out.find("error:"), std::string::npos) << result;
}

// Glyphs are batched per atlas: A, A, B, A makes three draws, in order (the glyphs overlap, fully
// covered and opaque, so another order would leave another colour on top: blending translucent
// layers on layers would add up the GPU's rounding beyond what the comparison allows). Rows written
// into an atlas after its texture was made reach the texture before the next glyph from it.
TEST_F(TextPipelineSuite, BatchesFollowTheAtlasesInOrderAndLaterRowsAreUploaded) {
  ChildResult result = RunApplication([] {
    TextInitialise();
    Renderer* r = ReadyRendererOf(OpenReady().window);
    Record();
    TextSurface* a = Atlas(64, 64);
    TextSurface* b = Atlas(32, 32);
    CHILD_CHECK(a && b);
    Fill(a, 0, 0, 64, 16, 0);
    Fill(b, 0, 0, 32, 32, 0);
    ZVColor red = Srgb(1, 0, 0, 1), green = Srgb(0, 1, 0, 1), blue = Srgb(0, 0, 1, 1);
    Pass run = DrawGlyphs(r, {{20, 20, 0, 0, 30, 16, a, red},
                             {30, 24, 10, 0, 30, 16, a, blue},
                             {25, 22, 0, 0, 32, 32, b, green},
                             {28, 30, 20, 2, 30, 14, a, blue}});
    fprintf(stderr, "A A B A: %s, %u draws\n", Verdict(run).c_str(), run.draws);

    // Rows 16 to 48 are new since a's texture was made; row 60 is new and alone.
    Fill(a, 0, 16, 64, 32, 4);
    Fill(a, 5, 60, 40, 1, 5);
    run = DrawGlyphs(r, {{100, 100, 0, 16, 64, 32, a, Srgb(0.2f, 0.2f, 0.2f, 1)},
                         {100, 150, 0, 58, 64, 6, a, Srgb(0.2f, 0.2f, 0.2f, 1)}});
    fprintf(stderr, "later rows: %s, %u draws, %llu texture\n", Verdict(run).c_str(), run.draws,
            (unsigned long long)FirArrayLength(a->textures));
  });
  EXPECT_TRUE(result.Exited(0)) << result;
  EXPECT_EQ(result.err, "A A B A: inked, matches, 3 draws\n"
                        "later rows: inked, matches, 1 draws, 1 texture\n"
                        "will terminate\n");
  EXPECT_EQ(result.out.find("error:"), std::string::npos) << result;
}

// An empty range sets the pipeline and draws nothing; a range past the items stops the runtime.
TEST_F(TextPipelineSuite, EmptyRangesDrawNothingAndRangesPastTheItemsStop) {
  ChildResult result = RunApplication([] {
    Renderer* r = ReadyRendererOf(OpenReady().window);
    Record();
    Items items;
    items.Add("never drawn", 20, kInk, 10, 10);
    Pass run = EncodeItems(r, items, 0, 0);
    RendererEventPollCallback(r);
    fprintf(stderr, "count 0: %s, %u draws, %s\n", Verdict(run).c_str(), run.draws,
            RendererStatusStr(r->status.load()));
    EncodeItems(r, items, 0, 2);
    fprintf(stderr, "past the items: drawn\n");
  });
  EXPECT_TRUE(result.Signaled(SIGTRAP) || result.Exited(133)) << result;
  EXPECT_NE(result.err.find("count 0: blank, matches, 0 draws, READY\n"), std::string::npos)
      << result;
  EXPECT_NE(result.err.find("Runtime panic: Expect assertion failed: "
                            "rangeEnd <= buffers->textArray.len"),
            std::string::npos)
      << result;
  EXPECT_EQ(result.err.find("past the items: drawn"), std::string::npos) << result;
}
