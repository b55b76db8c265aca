// The text pipeline on the real GPU stack (Dawn on lavapipe): what it draws against a CPU composite
// of the very glyph draws asked for in the same run (within 1 per channel), glyph quads cut at the
// surface's edges, batches per atlas in order, atlas rows brought up to date, text items with
// their colours and positions, empty and broken ranges, atlases drawn by two windows' devices, a
// device lost (also in the middle of a draw) and replaced, text items in whole frames with clips
// and shapes, atlases evicted from the glyph cache, and atlas requests before any set-up.
#include "application_support.h"

#include "gpu.h"
#include "objects/textplan.h"
#include "text_composite.h"
#include "text_support.h"
#include "thread_stacks.h"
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
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

using namespace zv;

namespace {

constexpr u32 kSize = 256;
constexpr u32 kFontSans = 2; // in the embedded font database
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
};
GlyphLog gLog;
// Run once at the next glyph, before it is drawn.
void (*gBeforeNextGlyph)(TextRenderPipeline*);

void RecordingAtlasDraw(void* painter, i32 x, i32 y, i32 srcX, i32 srcY, u32 width, u32 height,
                        void* atlas, const ZVColor* color) {
  TextSurface* s = (TextSurface*)atlas;
  TextRenderPipeline* rp = ((TextPainter*)painter)->pipeline;
  gLog.draws.push_back({x,
                        y,
                        srcX,
                        srcY,
                        width,
                        height,
                        s->pixels,
                        s->width,
                        {color->c0, color->c1, color->c2, color->alpha}});
  gLog.atlases.push_back(s);
  if (auto before = gBeforeNextGlyph) {
    gBeforeNextGlyph = nullptr;
    before(rp);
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

// Atlases the engine gave back, in order, each with the device textures it still had and whether
// the pass being recorded had drawn from it.
struct Released {
  TextSurface* atlas;
  u64 textures;
  bool drawnInThePass;
};
std::vector<Released> gReleased;

void RecordingSurfaceRelease(void* atlas) {
  TextSurface* s = (TextSurface*)atlas;
  bool drawn = std::find(gLog.atlases.begin(), gLog.atlases.end(), s) != gLog.atlases.end();
  gReleased.push_back({s, FirArrayLength(s->textures), drawn});
  ZVRenderSurfaceRelease(atlas);
}

// The first release of the atlas since the record was cleared; null when it was not released.
const Released* ReleaseOf(const TextSurface* atlas) {
  for (const Released& r : gReleased)
    if (r.atlas == atlas) return &r;
  return nullptr;
}

bool CacheWithinLimit() {
  MutexLock(gtd.mutex);
  bool within = gtd.atlasBytes <= kGlyphCacheByteLimit;
  MutexUnlock(gtd.mutex);
  return within;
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

// The side of the square target a read-back came from; 0 for none.
u32 SideOf(const std::vector<u8>& pixels) {
  u32 side = (u32)std::lround(std::sqrt((double)pixels.size() / 4));
  return (u64)side * side * 4 == pixels.size() ? side : 0;
}

// How the pixels compare with the composite of the run's glyphs over the clear colour, where a
// clip (x0, y0, x1, y1) keeps only what lies inside it.
std::string Verdict(const Pass& run, const u32* clip = nullptr) {
  u32 side = SideOf(run.pixels);
  if (!side) return "no read-back";
  TextCompositeImage want(side, side, kClear);
  TextCompositeGlyphs(&want, run.glyphs);
  TextCompositeImage clear(side, side, kClear);
  if (clip)
    for (u32 y = 0; y < side; y++)
      for (u32 x = 0; x < side; x++)
        if (x < clip[0] || y < clip[1] || x >= clip[2] || y >= clip[3])
          memcpy(&want.bgra[((u64)y * side + x) * 4], &clear.bgra[((u64)y * side + x) * 4], 4);
  u64 inked = 0;
  for (u64 i = 0; i < run.pixels.size(); i += 4)
    if (memcmp(&run.pixels[i], &clear.bgra[i], 3)) inked++;
  int off = TextCompositeMaxDifference(run.pixels, want, 0, 0, side, side);
  std::string text = inked ? "inked" : "blank";
  text += off <= 1 ? ", matches" : ", off by " + std::to_string(off);
  return text;
}

// ---- Renderers. ----

Renderer* ReadyRendererOf(SysWindow* window, u32 size = kSize) {
  Renderer* r = &window->renderer;
  CHILD_CHECK(AwaitRendererStatus(r, {RendererStatus_READY, RendererStatus_CLOSED}) ==
              RendererStatus_READY);
  CHILD_CHECK(r->surfaceSize.width == size && r->surfaceSize.height == size);
  return r;
}

Opened OpenReady(f32 x = 0, u32 size = kSize) {
  Opened w = OpenOrStop(Config(x, 0, (f32)size, (f32)size));
  ReadyRendererOf(w.window, size);
  return w;
}

// Large enough that the parts of large glyphs a frame shows can pass the glyph cache's limit.
constexpr u32 kLargeSize = 1024;

// Loses the renderer's device and waits for set-up to bring a new one.
void LoseDeviceAndAwaitReady(Renderer* r) {
  wgpuDeviceForceLoss(r->device, WGPUDeviceLostReason_Unknown, {"forced by the test", WGPU_STRLEN});
  while (r->status.load() == RendererStatus_READY)
    RendererPump(r);
  CHILD_CHECK(AwaitRendererStatus(r, {RendererStatus_READY, RendererStatus_OPEN,
                                      RendererStatus_CLOSED}) == RendererStatus_READY);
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
        ZVMutexGuard lock(r->host.renderLock);
        TextRenderPipeline* rp = &r->textPipeline;
        rp->pass = pass;
        wgpuRenderPassEncoderSetPipeline(pass, rp->head.pipeline);
        TextPainter painter = {{0, (i32)kSize, 0, (i32)kSize}, rp};
        MutexLock(gtd.mutex);
        for (const DirectGlyph& g : glyphs)
          textRendererCallbacks.fontAtlasDraw(&painter, g.x, g.y, g.srcX, g.srcY, g.width, g.height,
                                              g.atlas, &g.color);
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
  std::vector<u8> pixels = DrawOffscreen(
      r, r->surfaceSize.width, ClearColor(), [&](WGPURenderPassEncoder pass, WGPUTextureView view) {
        ZVMutexGuard lock(r->host.renderLock);
        TextRenderPipelineEncode(&r->textPipeline, &buffers, view, pass, start, end);
      });
  TextRenderPipelineFrameSubmitted(&r->textPipeline);
  return Finish(std::move(pixels));
}

Pass EncodeItems(Renderer* r, Items& items) {
  return EncodeItems(r, items, 0, items.items.size());
}

// The atlases' textures, over every atlas the run drew from.
u64 AtlasTextures(const Pass& run) {
  std::vector<TextSurface*> seen;
  u64 count = 0;
  for (TextSurface* s : run.atlases) {
    if (std::find(seen.begin(), seen.end(), s) != seen.end()) continue;
    seen.push_back(s);
    count += FirArrayLength(s->textures);
  }
  return count;
}

const ZVColor kInk = Srgb(0.1f, 0.2f, 0.6f, 1.0f);

// The same two lines for every device test: one sans, one larger, the second partly off the left.
void SampleText(Items* items) {
  items->Add("Glyphs on the GPU", 20, kInk, 10, 20);
  items->Add("Two devices, one atlas", 28, Srgb(0.7f, 0.1f, 0.1f, 0.8f), -5, 80);
}

// ---- Whole frames, and their glyphs, whose atlases may go before the frame ends. ----

// Writes the package and draws it now, unless its write drew it as the window's first frame.
void WriteAndDraw(const Opened& w, const ZVSysRendererPackage& p) {
  CHILD_CHECK(Call(w.handle, ZVSysOp_WindowRendererPackageWrite, (u64)(uintptr_t)&p, sizeof p) ==
              0);
  Renderer* r = &w.window->renderer;
  if (!r->frameRequested.load()) return;
  ZVMutexGuard lock(&w.window->renderLock);
  u64 now = SysClockMonotonic();
  CHILD_CHECK(RendererRenderLocked(r, now, now) == RenderResult_OK);
}

// The glyph draws with the coverage of the part on the surface copied, the text items that drew
// any, and the cache's atlas bytes at each glyph, taken just after the engine opened it.
struct CopiedGlyphs {
  std::vector<TextGlyphDraw> draws;
  std::vector<std::vector<u8>> coverage; // of each draw
  u64 items = 0;
  bool itemDrew = false; // the item being drawn has drawn a glyph
  u64 peakAtlasBytes = 0;
  u64 largestAtlas = 0; // atlas bytes
};
CopiedGlyphs gCopied;

// The engine starts every text item with slot 7.
TextPainterWords ItemCountingStartDrawing(void* painter) {
  gCopied.itemDrew = false;
  return FontAtlasStartDrawing(painter);
}

void CopyingAtlasDraw(void* painter, i32 x, i32 y, i32 srcX, i32 srcY, u32 width, u32 height,
                      void* atlas, const ZVColor* color) {
  const TextSurface* s = (const TextSurface*)atlas;
  const RendererSurfaceSize& surface =
      ((TextPainter*)painter)->pipeline->head.renderer->surfaceSize;
  if (!gCopied.itemDrew) gCopied.items++;
  gCopied.itemDrew = true;
  gCopied.peakAtlasBytes = std::max(gCopied.peakAtlasBytes, gtd.atlasBytes);
  gCopied.largestAtlas = std::max(gCopied.largestAtlas, (u64)s->width * s->height);
  i64 x0 = std::max<i64>(x, 0), y0 = std::max<i64>(y, 0);
  i64 x1 = std::min<i64>((i64)x + width, surface.width);
  i64 y1 = std::min<i64>((i64)y + height, surface.height);
  if (x0 < x1 && y0 < y1) {
    u32 w = (u32)(x1 - x0), h = (u32)(y1 - y0);
    std::vector<u8> bytes((u64)w * h);
    for (u32 row = 0; row < h; row++)
      memcpy(&bytes[(u64)row * w],
             s->pixels + (u64)(srcY + (y0 - y) + row) * s->width + srcX + (x0 - x), w);
    gCopied.coverage.push_back(std::move(bytes));
    const f32 rgba[4] = {color->c0, color->c1, color->c2, color->alpha};
    gCopied.draws.push_back({(i32)x0, (i32)y0, 0, 0, w, h, nullptr, w, {}});
    memcpy(gCopied.draws.back().rgba, rgba, sizeof rgba);
  }
  FontAtlasDraw(painter, x, y, srcX, srcY, width, height, atlas, color);
}

// The copied draws as a run, their coverage in place.
Pass CopiedRun(std::vector<u8> pixels) {
  for (u64 i = 0; i < gCopied.draws.size(); i++)
    gCopied.draws[i].atlas = gCopied.coverage[i].data();
  return {std::move(pixels), gCopied.draws, {}, 0};
}

// Text items of one full block each, at sizes from 1,500 px up by 1 px, 2 px apart: on a window
// of kLargeSize, each shows more than 800,000 coverage bytes.
std::vector<ZVSysRenderTextItem> FullBlocksFrom1500Px(const Opened& w, u32 count) {
  std::vector<ZVSysRenderTextItem> items(count);
  for (u32 i = 0; i < count; i++) {
    i64 plan =
        ZVSysWindowTextplanCreate(w.handle, "\u2588", 3, 1, (1500 + i) * 64, 500, 0x000000FF);
    CHILD_CHECK(plan > 0 && ZVSysTextplanLayout((u32)plan, 0, 0, 0) == 0);
    items[i].x0 = 2.0f * (f32)i;
    items[i].textplan = (u32)plan;
  }
  return items;
}

struct TextRenderPipelineSuite : WindowSuite {};

} // namespace

// Before any renderer finished set-up there is no text pipeline: atlas requests get null. Once one
// is configured, an atlas comes zeroed, and one of zero width has no pixels and draws nothing.
TEST_F(TextRenderPipelineSuite, AtlasesAreMadeOnlyOnceAPipelineWasConfigured) {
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
  EXPECT_TRUE(ExitedWriting(result, "configured: 0, atlas null\n"
                                    "configured: 1, atlas made, zeroed\n"
                                    "0 x 5: made, pixels none, blank, matches, 0 draws\n"
                                    "will terminate\n"));
  EXPECT_EQ(result.out.find("error:"), std::string::npos) << result;
  // The shader compiles without a message, not even a warning.
  EXPECT_EQ(result.out.find("text.wgsl:"), std::string::npos) << result;
}

// One glyph quad at a time against the composite: inside, cut by each edge of the surface (the
// texture coordinates follow the cut), entirely outside, and with alpha below 1.
TEST_F(TextRenderPipelineSuite, GlyphQuadsAreCutAtTheSurfaceWithTheirTextureCoordinates) {
  struct Case {
    const char* name;
    i32 x, y;
    const char* want;
  };
  static const Case cases[] = {
      {"inside", 40, 50, "inked, matches, 1 draws"},
      {"cut at the left", -5, 100, "inked, matches, 1 draws"},
      {"cut at the top", 100, -7, "inked, matches, 1 draws"},
      {"cut at the right", 245, 60, "inked, matches, 1 draws"},
      {"cut at the bottom", 30, 250, "inked, matches, 1 draws"},
      {"cut at a corner", -9, -3, "inked, matches, 1 draws"},
      {"outside at the left", -21, 10, "blank, matches, 0 draws"},
      {"outside below", 10, 256, "blank, matches, 0 draws"},
  };
  ChildResult result = RunApplication([] {
    TextInitialise();
    Renderer* r = ReadyRendererOf(OpenReady().window);
    Record();
    TextSurface* atlas = Atlas(64, 32);
    CHILD_CHECK(atlas);
    Fill(atlas, 0, 0, 64, 32, 1);
    for (const Case& c : cases) {
      Pass run = DrawGlyphs(r, {{c.x, c.y, 3, 5, 20, 12, atlas, Srgb(0.9f, 0.3f, 0.1f, 1)}});
      fprintf(stderr, "%s: %s, %u draws\n", c.name, Verdict(run).c_str(), run.draws);
    }
    Pass half = DrawGlyphs(r, {{60, 60, 3, 5, 20, 12, atlas, Srgb(0.1f, 0.3f, 0.9f, 0.5f)}});
    fprintf(stderr, "alpha 0.5: %s\n", Verdict(half).c_str());
  });
  EXPECT_TRUE(
      ExitedWriting(result, RowLines(cases) + "alpha 0.5: inked, matches\nwill terminate\n"));
  EXPECT_EQ(result.out.find("error:"), std::string::npos) << result;
}

// Glyphs are batched per atlas: A, A, B, A makes three draws, in order (the glyphs overlap, fully
// covered and opaque, so another order would leave another colour on top: blending translucent
// layers on layers would add up the GPU's rounding beyond what the comparison allows). Rows written
// into an atlas after its texture was made reach the texture before the next glyph from it.
TEST_F(TextRenderPipelineSuite, BatchesFollowTheAtlasesInOrderAndLaterRowsAreUploaded) {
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
  EXPECT_TRUE(ExitedWriting(result, "A A B A: inked, matches, 3 draws\n"
                                    "later rows: inked, matches, 1 draws, 1 texture\n"
                                    "will terminate\n"));
  EXPECT_EQ(result.out.find("error:"), std::string::npos) << result;
}

// An empty range sets the pipeline and draws nothing; a range past the items stops the runtime.
TEST_F(TextRenderPipelineSuite, EmptyRangesDrawNothingAndRangesPastTheItemsStop) {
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

// Text items: the plan's own colour; every glyph in the item's colour, alpha included, when flag
// bit 0 is set; an item left of the surface cut with its texture coordinates; positions truncated
// toward zero; a null plan skipped; small text, then a glyph too large for the shared atlases, in
// two draws in order (an opaque full block over the text: drawn first, it would leave the text on
// top).
TEST_F(TextRenderPipelineSuite, TextItemsMatchTheCompositeOfTheirGlyphs) {
  ChildResult result = RunApplication([] {
    Renderer* r = ReadyRendererOf(OpenReady().window);
    Record();
    auto colours = [](const Pass& run) {
      std::string seen;
      for (const TextGlyphDraw& d : run.glyphs) {
        char text[64];
        snprintf(text, sizeof text, "%.4f %.4f %.4f %.4f", d.rgba[0], d.rgba[1], d.rgba[2],
                 d.rgba[3]);
        if (seen.find(text) == std::string::npos)
          seen += seen.empty() ? text : std::string("; ") + text;
      }
      return seen;
    };
    {
      Items items;
      items.Add("Plan colour", 24, kInk, 12, 30);
      Pass run = EncodeItems(r, items);
      fprintf(stderr, "plan colour: %s, %u draws, colour %s\n", Verdict(run).c_str(), run.draws,
              colours(run).c_str());
    }
    {
      Items items;
      items.Add("Override", 24, kInk, 12, 30, 0x8000'FFFF'2000'0000ull, 1);
      Pass run = EncodeItems(r, items);
      fprintf(stderr, "override: %s, colour %s\n", Verdict(run).c_str(), colours(run).c_str());
    }
    {
      Items items;
      items.Add("Wide left", 32, kInk, -5, 40);
      Pass run = EncodeItems(r, items);
      bool cut = false;
      for (const TextGlyphDraw& d : run.glyphs)
        cut |= d.x < 0 && d.x + (i32)d.width > 0;
      fprintf(stderr, "x -5: %s, a glyph cut: %d\n", Verdict(run).c_str(), cut);
    }
    {
      // Positions are truncated toward zero: 12.9 draws at 12 and -5.7 at -5, not -6.
      Items items;
      items.Add("Trunc", 20, kInk, 12, 30);
      items.AddPlan(items.plans[0], 12.9f, 30.99f);
      items.AddPlan(items.plans[0], -5, -3);
      items.AddPlan(items.plans[0], -5.7f, -3.5f);
      auto xs = [&](u64 i) {
        std::vector<std::pair<i32, i32>> at;
        for (const TextGlyphDraw& d : EncodeItems(r, items, i, i + 1).glyphs)
          at.push_back({d.x, d.y});
        return at;
      };
      fprintf(stderr, "truncated toward zero: %d %d\n", xs(0) == xs(1), xs(2) == xs(3));
    }
    {
      Items items;
      items.Add("first", 20, kInk, 10, 10);
      items.AddPlan(nullptr, 10, 60);
      items.Add("third", 20, kInk, 10, 110);
      Pass run = EncodeItems(r, items);
      fprintf(stderr, "null plan: %s, %u draws\n", Verdict(run).c_str(), run.draws);
    }
    {
      Items items;
      items.Add("under", 16, kInk, 40, 100);
      items.Add("\u2588", 300, kInk, -20, -40, 0xFFFF'CCCC'6666'1111ull, 1, "mono");
      Pass run = EncodeItems(r, items);
      // The block's tiles share the small text's atlas, and so its draw.
      u32 tiles = 0;
      for (const TextGlyphDraw& d : run.glyphs)
        tiles += d.width == kGlyphTileSize || d.height == kGlyphTileSize;
      fprintf(stderr, "small then 300 px: %s, %u draws, the large glyph in tiles: %d\n",
              Verdict(run).c_str(), run.draws, tiles > 1);
    }
  });
  EXPECT_TRUE(ExitedWriting(
      result, "plan colour: inked, matches, 1 draws, colour 0.1000 0.2000 0.6000 1.0000\n"
              "override: inked, matches, colour 1.0000 0.1250 0.0000 0.5000\n"
              "x -5: inked, matches, a glyph cut: 1\n"
              "truncated toward zero: 1 1\n"
              "null plan: inked, matches, 1 draws\n"
              "small then 300 px: inked, matches, 1 draws, the large glyph in tiles: 1\n"
              "will terminate\n"));
  EXPECT_EQ(result.out.find("error:"), std::string::npos) << result;
}

// Two windows, two devices: each draws the same text from the same atlases, through a texture of
// its own device, and matches; nothing is reported against either device.
TEST_F(TextRenderPipelineSuite, TwoWindowsWithTheirOwnDevicesDrawTheSameText) {
  ChildResult result = RunApplication([] {
    Renderer* first = ReadyRendererOf(OpenReady(0).window);
    Renderer* second = ReadyRendererOf(OpenReady(300).window);
    CHILD_CHECK(first->device != second->device);
    Record();
    Items items;
    SampleText(&items);
    Pass a = EncodeItems(first, items);
    Pass b = EncodeItems(second, items);
    Pass again = EncodeItems(first, items);
    RendererEventPollCallback(first);
    RendererEventPollCallback(second);
    fprintf(stderr, "first: %s; second: %s; first again: %s, same pixels: %d\n", Verdict(a).c_str(),
            Verdict(b).c_str(), Verdict(again).c_str(), a.pixels == again.pixels);
    fprintf(stderr, "same atlases: %d, textures %llu, %s and %s\n", a.atlases == b.atlases,
            (unsigned long long)AtlasTextures(b), RendererStatusStr(first->status.load()),
            RendererStatusStr(second->status.load()));
  });
  EXPECT_TRUE(ExitedWriting(result,
                            "first: inked, matches; second: inked, matches; first again: inked, "
                            "matches, same pixels: 1\n"
                            "same atlases: 1, textures 2, READY and READY\n"
                            "will terminate\n"));
  EXPECT_EQ(result.out.find("error:"), std::string::npos) << result;
}

// A lost device's atlas textures go with it; after the new set-up the text draws identically from
// textures made again from the atlases' copies. The same when the pipeline is configured again on
// a device it already had.
TEST_F(TextRenderPipelineSuite, ALostDeviceTakesItsTexturesAndTheTextDrawsAgainIdentically) {
  ChildResult result = RunApplication([] {
    Renderer* r = ReadyRendererOf(OpenReady().window);
    Record();
    Items items;
    SampleText(&items);
    Pass before = EncodeItems(r, items);
    fprintf(stderr, "before: %s, textures %llu\n", Verdict(before).c_str(),
            (unsigned long long)AtlasTextures(before));

    LoseDeviceAndAwaitReady(r);
    fprintf(stderr, "after the loss: textures %llu\n", (unsigned long long)AtlasTextures(before));
    Pass after = EncodeItems(r, items);
    fprintf(stderr, "new device: %s, same pixels: %d, textures %llu\n", Verdict(after).c_str(),
            after.pixels == before.pixels, (unsigned long long)AtlasTextures(after));

    i32 configured = TextRenderPipelineConfigure(&r->textPipeline);
    fprintf(stderr, "configured again: %d, textures %llu\n", configured,
            (unsigned long long)AtlasTextures(after));
    Pass same = EncodeItems(r, items);
    RendererEventPollCallback(r);
    fprintf(stderr, "same device: %s, same pixels: %d, %s\n", Verdict(same).c_str(),
            same.pixels == before.pixels, RendererStatusStr(r->status.load()));
  });
  EXPECT_TRUE(ExitedWriting(result, "before: inked, matches, textures 1\n"
                                    "after the loss: textures 0\n"
                                    "new device: inked, matches, same pixels: 1, textures 1\n"
                                    "configured again: 0, textures 0\n"
                                    "same device: inked, matches, same pixels: 1, READY\n"
                                    "will terminate\n"));
  EXPECT_EQ(result.out.find("error:"), std::string::npos) << result;
}

// A device lost inside a glyph draw, with the engine's lock held: the loss is handled at the next
// poll, outside the lock (handled inside, it would wait on that lock for ever), and the text then
// draws right on the new device.
TEST_F(TextRenderPipelineSuite, ADeviceLostInTheMiddleOfADrawIsHandledOutsideTheEnginesLock) {
  ChildResult result = RunApplication([] {
    AbortWithStacksAfter(120); // a deadlock ends the child instead of the test run
    Renderer* r = ReadyRendererOf(OpenReady().window);
    Record();
    Items items;
    SampleText(&items);
    Pass first = EncodeItems(r, items);
    gBeforeNextGlyph = [](TextRenderPipeline* rp) {
      wgpuDeviceForceLoss(rp->head.renderer->device, WGPUDeviceLostReason_Unknown,
                          {"lost while drawing", WGPU_STRLEN});
    };
    EncodeItems(r, items);
    fprintf(stderr, "drawn, %s\n", gBeforeNextGlyph ? "not lost" : "lost on the way");
    while (r->status.load() == RendererStatus_READY)
      RendererPump(r);
    CHILD_CHECK(AwaitRendererStatus(r, {RendererStatus_READY, RendererStatus_OPEN,
                                        RendererStatus_CLOSED}) == RendererStatus_READY);
    Pass after = EncodeItems(r, items);
    fprintf(stderr, "after: %s, same pixels as before: %d\n", Verdict(after).c_str(),
            after.pixels == first.pixels);
  });
  EXPECT_TRUE(ExitedWriting(result, "drawn, lost on the way\n"
                                    "after: inked, matches, same pixels as before: 1\n"
                                    "will terminate\n"));
  EXPECT_NE(result.out.find("wgpu device lost"), std::string::npos) << result;
}

// Whole frames from a package: text items drawn by draw-text commands between shapes, and a clip
// cutting a text item through the scissor. A shape after text still draws with its own bindings.
TEST_F(TextRenderPipelineSuite, FramesDrawTextItemsBetweenShapesAndClipsCutThem) {
  struct Case {
    const char* name;
    std::vector<ZVSysRenderCommand> commands;
    std::vector<ZVSysRenderClip> clips;
    u32 clip[4];
    const char* want;
  };
  constexpr ZVSysRenderCommand kText = {ZVSysRenderCommand_DRAW_TEXTS, 1};
  constexpr ZVSysRenderCommand kShape = {ZVSysRenderCommand_DRAW_SHAPES, 1};
  constexpr ZVSysRenderCommand kPush = {ZVSysRenderCommand_PUSH_CLIP, 0};
  constexpr ZVSysRenderCommand kPop = {ZVSysRenderCommand_POP_CLIP, 0};
  const Case cases[] = {
      {"text then a shape", {kText, kShape}, {}, {0, 0, kSize, kSize}, "inked, matches"},
      {"clipped",
       {kPush, kText, kPop, kShape},
       {{30, 0, 90, 256}},
       {30, 0, 90, kSize},
       "inked, matches"},
  };
  ChildResult result = RunApplication([&] {
    Opened w = OpenReady();
    Renderer* r = &w.window->renderer;
    WGPUTexture target = OffscreenTarget(r->device, kSize, kSize);
    r->testRenderTarget = target;
    Record();
    i64 plan = ZVSysWindowTextplanCreate(w.handle, "Clipped text", 12, 0, 30 * 64, 500, 0x204080FF);
    CHILD_CHECK(plan > 0 && ZVSysTextplanLayout((u32)plan, 0, 0, 0) == 0);

    for (const Case& c : cases) {
      ZVSysRenderTextItem item = {};
      item.x0 = 8.9f;
      item.y0 = 40.2f;
      item.textplan = (u32)plan;
      ZVSysRenderNode shape = ShapeNode(200, 200, 240, 240, 0xFFFF'FFFF'FFFF'FFFFull);
      ZVSysRendererPackage p = {};
      p.bgColor = 0xFFFF'CCCC'CCCC'CCCCull;
      p.shapes = (u64)(uintptr_t)&shape;
      p.shapesCount = 1;
      p.shapesElemSize = sizeof shape;
      p.texts = (u64)(uintptr_t)&item;
      p.textsCount = 1;
      p.textsElemSize = sizeof item;
      p.commands = (u64)(uintptr_t)c.commands.data();
      p.commandsCount = (u32)c.commands.size();
      p.commandsElemSize = sizeof(ZVSysRenderCommand);
      p.clips = (u64)(uintptr_t)c.clips.data();
      p.clipsCount = (u32)c.clips.size();
      p.clipsElemSize = sizeof(ZVSysRenderClip);
      while (r->workInFlight)
        RendererEventPollCallback(r);
      gLog = {};
      WriteAndDraw(w, p);
      Pass run = Finish(ReadBack(r->wgpu, r->device, r->queue, target, kSize, kSize));
      // The shape is white where nothing else was drawn.
      for (u32 y = 200; y < 240; y++)
        for (u32 x = 200; x < 240; x++)
          CHILD_CHECK(memcmp(&run.pixels[((u64)y * kSize + x) * 4], "\xFF\xFF\xFF", 3) == 0);
      for (u32 y = 200; y < 240; y++)
        memset(&run.pixels[((u64)y * kSize + 200) * 4], 204, 40 * 4);
      fprintf(stderr, "%s: %s\n", c.name, Verdict(run, c.clip).c_str());
    }
    RendererEventPollCallback(r);
    fprintf(stderr, "%s\n", RendererStatusStr(r->status.load()));
    r->testRenderTarget = nullptr;
    wgpuTextureRelease(target);
  });
  EXPECT_TRUE(ExitedWriting(result, RowLines(cases) + "READY\nwill terminate\n"));
  EXPECT_EQ(result.out.find("error:"), std::string::npos) << result;
}

// A large glyph cut by an edge of the surface or of a clip, at a sub-pixel phase, is drawn in
// tiles, and draws the very pixels the whole glyph drew there before, when every glyph was
// rendered whole and its quad cut; beside the clip it is not rendered at all.
TEST_F(TextRenderPipelineSuite, AGlyphCutByTheSurfaceOrAClipDrawsWhatTheWholeGlyphDrew) {
  constexpr u32 kSide = 512;
  // The bitmap's left (top) at a fraction of the surface's width (height) plus a fraction of the
  // bitmap's own.
  struct Place {
    f32 ofSurface, ofBitmap;
  };
  struct Case {
    const char* name;
    Place left, top;
    ZVSysRenderClip clip; // all 0: none
  };
  constexpr Place kMiddle = {0.5f, -0.5f}, kCutBefore = {0.5f, -1 / 3.0f},
                  kCutAfter = {0.5f, -2 / 3.0f};
  const Case cases[] = {
      {"the surface's left edge", {0, -1 / 3.0f}, kMiddle, {}},
      {"the surface's right edge", {1, -2 / 3.0f}, kMiddle, {}},
      {"the surface's top edge", kMiddle, {0, -1 / 3.0f}, {}},
      {"the surface's bottom edge", kMiddle, {1, -2 / 3.0f}, {}},
      {"a clip's left edge", kCutBefore, kMiddle, {256, 0, 512, 512}},
      {"a clip's right edge", kCutAfter, kMiddle, {0, 0, 256, 512}},
      {"a clip's top edge", kMiddle, kCutBefore, {0, 256, 512, 512}},
      {"a clip's bottom edge", kMiddle, kCutAfter, {0, 0, 512, 256}},
      {"a clip's corner", kCutBefore, kCutBefore, {256, 256, 400, 400}},
  };
  ChildResult result = RunApplication([&] {
    Opened w = OpenReady(0, kSide);
    Renderer* r = &w.window->renderer;
    WGPUTexture target = OffscreenTarget(r->device, kSide, kSide);
    r->testRenderTarget = target;
    Record();
    // The space before it, kept as preformatted text keeps it, puts the ampersand at a fraction of
    // a pixel.
    i64 plan = ZVSysWindowTextplanCreate(w.handle, " &", 2, 0, 330 * 64, 500, 0x204080FF);
    CHILD_CHECK(plan > 0 &&
                ZVSysTextplanLayout((u32)plan, ZVTextPlanLayout_PREFORMATTED, 0, 0) == 0);
    const ZVTextPlan* laidOut =
        SysTextplanOfObject(SysThreadHandleGet(SysThreadCurrent(), (u32)plan)->object)->plan;
    CHILD_CHECK(FirArrayLength(laidOut->lines) == 1 &&
                FirArrayLength(laidOut->lines[0].glyphs) == 2);
    u32 phase = laidOut->lines[0].glyphs[1].x & 63;
    fprintf(stderr, "at a sub-pixel phase: %d\n", phase >= 8);
    // With whole, the glyph is in the cache whole before the frame, which then draws it so.
    auto frame = [&](i32 x, i32 y, const ZVSysRenderClip& clip, bool whole) {
      bool clipped = clip.x1 > clip.x0;
      ZVSysRenderTextItem item = {};
      item.x0 = (f32)x;
      item.y0 = (f32)y;
      item.textplan = (u32)plan;
      const ZVSysRenderCommand commands[] = {{ZVSysRenderCommand_PUSH_CLIP, 0},
                                             {ZVSysRenderCommand_DRAW_TEXTS, 1},
                                             {ZVSysRenderCommand_POP_CLIP, 0}};
      ZVSysRendererPackage p = {};
      p.bgColor = 0xFFFF'CCCC'CCCC'CCCCull;
      p.shapesElemSize = sizeof(ZVSysRenderNode);
      p.texts = (u64)(uintptr_t)&item;
      p.textsCount = 1;
      p.textsElemSize = sizeof item;
      p.commands = (u64)(uintptr_t)(clipped ? commands : commands + 1);
      p.commandsCount = clipped ? 3 : 1;
      p.commandsElemSize = sizeof(ZVSysRenderCommand);
      p.clips = (u64)(uintptr_t)&clip;
      p.clipsCount = clipped;
      p.clipsElemSize = sizeof clip;
      while (r->workInFlight)
        RendererEventPollCallback(r);
      TextTestGlyphCacheClear();
      if (whole) CHILD_CHECK(TextTestOpenWhole(kFontSans, '&', 330, phase).atlas != nullptr);
      gLog = {};
      WriteAndDraw(w, p);
      return Finish(ReadBack(r->wgpu, r->device, r->queue, target, kSide, kSide));
    };
    // Where the whole bitmap lands for an item at the origin, and its size.
    Pass probe = frame(0, 0, {}, true);
    CHILD_CHECK(probe.glyphs.size() == 1);
    const TextGlyphDraw whole = probe.glyphs[0];
    CHILD_CHECK(std::max(whole.width, whole.height) >= kTextAtlasSharedLimit);
    CHILD_CHECK(whole.width < kSide / 2 && whole.height < kSide / 2);
    for (const Case& c : cases) {
      i32 x = (i32)std::lround(c.left.ofSurface * kSide + c.left.ofBitmap * whole.width) - whole.x;
      i32 y = (i32)std::lround(c.top.ofSurface * kSide + c.top.ofBitmap * whole.height) - whole.y;
      Pass tiled = frame(x, y, c.clip, false);
      // Judged now: the next frame gives the tiles' atlas back.
      std::string verdict = Verdict(tiled);
      bool inTiles = tiled.glyphs.size() > 1;
      for (const TextGlyphDraw& d : tiled.glyphs)
        inTiles &= std::max(d.width, d.height) <= kGlyphTileSize;
      Pass before = frame(x, y, c.clip, true);
      CHILD_CHECK(before.glyphs.size() == 1 && before.glyphs[0].width == whole.width);
      fprintf(stderr, "%s: drawn in tiles %d, %s, the same pixels as whole %d\n", c.name, inTiles,
              verdict.substr(0, 5).c_str(), tiled.pixels == before.pixels);
    }
    // Beside a clip, nothing of it is drawn or rendered.
    Pass beside = frame((i32)kSide / 2 - whole.x, 0, {0, 0, kSide / 2, kSide}, false);
    fprintf(stderr, "beside a clip: %zu drawn, %llu coverage bytes, %s\n", beside.glyphs.size(),
            (unsigned long long)gtd.atlasBytes, Verdict(beside).c_str());
    RendererEventPollCallback(r);
    r->testRenderTarget = nullptr;
    wgpuTextureRelease(target);
  });
  std::string want = "at a sub-pixel phase: 1\n";
  for (const Case& c : cases)
    want += std::string(c.name) + ": drawn in tiles 1, inked, the same pixels as whole 1\n";
  want += "beside a clip: 0 drawn, 0 coverage bytes, blank, matches\n";
  EXPECT_TRUE(ExitedWriting(result, want + "will terminate\n")) << result;
  EXPECT_EQ(result.out.find("error:"), std::string::npos) << result;
}

// Glyphs opened whole at 1,000 sizes from 1,000 px evict the atlas of text drawn before: its
// texture on the device goes with it, the cache stays within its limit, and the text drawn again
// looks as it did.
TEST_F(TextRenderPipelineSuite, EvictedAtlasesLeaveTheDeviceAndTheTextDrawsTheSameAgain) {
  ChildResult result = RunApplication([] {
    Opened w = OpenReady();
    Renderer* r = &w.window->renderer;
    Record();
    textRendererCallbacks.renderSurfaceRelease = RecordingSurfaceRelease;
    Items items;
    items.Add("Evicted, then back", 20, kInk, 10, 20);
    Pass before = EncodeItems(r, items);
    bool within = true;
    for (u32 size = 1000; size < 2000; size++) {
      CHILD_CHECK(TextTestOpenWhole(kFontSans, 0x2026, (f32)size).atlas != nullptr);
      within &= CacheWithinLimit();
    }
    const Released* gone = ReleaseOf(before.atlases[0]);
    fprintf(stderr, "within the limit: %d, released %d, with %llu textures\n", within, !!gone,
            gone ? (unsigned long long)gone->textures : 0ull);
    Pass after = EncodeItems(r, items);
    RendererEventPollCallback(r);
    fprintf(stderr, "again: %s, same pixels: %d, %s\n", Verdict(after).c_str(),
            after.pixels == before.pixels, RendererStatusStr(r->status.load()));
  });
  EXPECT_TRUE(ExitedWriting(result, "within the limit: 1, released 1, with 1 textures\n"
                                    "again: inked, matches, same pixels: 1, READY\n"
                                    "will terminate\n"));
  EXPECT_EQ(result.out.find("error:"), std::string::npos) << result;
}

// One frame that shows more glyph pixels than the cache may hold: no atlas it drew from is given
// back before the frame is submitted, so the small text drawn first still matches; the next frame
// brings the cache back within its limit.
TEST_F(TextRenderPipelineSuite, AFrameKeepsEveryAtlasItDrewFromUntilSubmitted) {
  ChildResult result = RunApplication([] {
    Renderer* r = ReadyRendererOf(OpenReady(0, kLargeSize).window, kLargeSize);
    Record();
    textRendererCallbacks.renderSurfaceRelease = RecordingSurfaceRelease;
    Items items;
    items.Add("Drawn first", 20, kInk, 10, 20);
    // Opaque full blocks below the text, each showing more than 700,000 coverage bytes.
    for (u32 i = 0; i < 100; i++)
      items.Add("\u2588", 1500 + (f32)i, kInk, 0, 120, 0xFFFF'CCCC'6666'1111ull, 1, "mono");
    gReleased.clear();
    Pass run = EncodeItems(r, items);
    u64 lost = 0, bytes = 0;
    for (const Released& released : gReleased)
      lost += released.drawnInThePass;
    std::vector<TextSurface*> seen;
    for (TextSurface* s : run.atlases) {
      if (std::find(seen.begin(), seen.end(), s) != seen.end()) continue;
      seen.push_back(s);
      bytes += (u64)s->width * s->height;
    }
    fprintf(stderr, "frame over the limit: %d, atlases given back in the frame: %llu, %s\n",
            bytes > kGlyphCacheByteLimit, (unsigned long long)lost, Verdict(run).c_str());
    Items next;
    next.Add("After", 21, kInk, 10, 20);
    EncodeItems(r, next);
    fprintf(stderr, "within the limit after the next frame: %d\n", CacheWithinLimit());
  });
  EXPECT_TRUE(ExitedWriting(result,
                            "frame over the limit: 1, atlases given back in the frame: 0, inked, "
                            "matches\n"
                            "within the limit after the next frame: 1\n"
                            "will terminate\n"));
  EXPECT_EQ(result.out.find("error:"), std::string::npos) << result;
}

// One package of full blocks at 120 sizes from 1,500 px, showing more glyph pixels than the cache
// may hold:
// the frame submits what it has drawn whenever the atlases it pins pass the cache's limit, so the
// atlases stay within the limit and one atlas, and every item is drawn: each block's two columns,
// drawn in order over the ones before, are what the frame shows. The passes after a submission
// keep the clip the text is drawn in and the texture bound before it, which a shape after it
// samples.
TEST_F(TextRenderPipelineSuite, APackageOfManyLargeSizesKeepsTheCacheWithinItsLimit) {
  ChildResult result = RunApplication([] {
    Opened w = OpenReady(0, kLargeSize);
    Renderer* r = &w.window->renderer;
    WGPUTexture target = OffscreenTarget(r->device, kLargeSize, kLargeSize);
    r->testRenderTarget = target;
    textRendererCallbacks.fontAtlasDraw = CopyingAtlasDraw;
    textRendererCallbacks.fontAtlasStartDrawing = ItemCountingStartDrawing;
    constexpr u32 kItems = 120;
    std::vector<ZVSysRenderTextItem> items = FullBlocksFrom1500Px(w, kItems);
    for (u32 i = 0; i < kItems; i++) {
      items[i].flags = 1;
      items[i].color =
          0xFFFF'0000'0000'8080ull | (u64)(i * 2 * 257) << 32 | (u64)((255 - i * 2) * 257) << 16;
    }
    const u8 red[4] = {255, 0, 0, 255};
    i64 texture = Call(w.handle, ZVSysOp_WindowCreateTexture, 1, 1, 1, 2);
    CHILD_CHECK(texture > 0 && Call((u32)texture, ZVSysOp_TextureWrite, 0, 0, (u64)(uintptr_t)red,
                                    sizeof red, 1, 1) == 0);
    ZVSysRenderNode shape = ShapeNode(910, 210, 950, 250, 0xFFFF'FFFF'FFFF'FFFFull);
    const ZVSysRenderCommand commands[] = {{ZVSysRenderCommand_BIND_TEXTURE, (u32)texture},
                                           {ZVSysRenderCommand_PUSH_CLIP, 0},
                                           {ZVSysRenderCommand_DRAW_TEXTS, kItems},
                                           {ZVSysRenderCommand_POP_CLIP, 0},
                                           {ZVSysRenderCommand_DRAW_SHAPES, 1}};
    const ZVSysRenderClip clip = {0, 0, 900, kLargeSize};
    ZVSysRendererPackage p = {};
    p.bgColor = 0xFFFF'CCCC'CCCC'CCCCull;
    p.shapes = (u64)(uintptr_t)&shape;
    p.shapesCount = 1;
    p.shapesElemSize = sizeof shape;
    p.texts = (u64)(uintptr_t)items.data();
    p.textsCount = kItems;
    p.textsElemSize = sizeof(ZVSysRenderTextItem);
    p.commands = (u64)(uintptr_t)commands;
    p.commandsCount = sizeof commands / sizeof commands[0];
    p.commandsElemSize = sizeof(ZVSysRenderCommand);
    p.clips = (u64)(uintptr_t)&clip;
    p.clipsCount = 1;
    p.clipsElemSize = sizeof clip;
    WriteAndDraw(w, p);
    Pass run = CopiedRun(ReadBack(r->wgpu, r->device, r->queue, target, kLargeSize, kLargeSize));
    CHILD_CHECK(run.pixels.size() == (u64)kLargeSize * kLargeSize * 4);
    // The shape is red, and where it is the text was clipped away.
    bool shapeRed = true;
    for (u32 y = 210; y < 250; y++)
      for (u32 x = 910; x < 950; x++) {
        u8* px = &run.pixels[((u64)y * kLargeSize + x) * 4];
        shapeRed &= memcmp(px, "\x00\x00\xFF", 3) == 0;
        memset(px, 204, 3);
      }
    const u32 clipped[4] = {0, 0, 900, kLargeSize};
    RendererEventPollCallback(r);
    fprintf(stderr,
            "items drawn %llu of %u, within the limit and one atlas: %d, %s, shape red: %d, "
            "%s\n",
            (unsigned long long)gCopied.items, kItems,
            gCopied.peakAtlasBytes <= kGlyphCacheByteLimit + gCopied.largestAtlas,
            Verdict(run, clipped).c_str(), shapeRed, RendererStatusStr(r->status.load()));
    r->testRenderTarget = nullptr;
    wgpuTextureRelease(target);
  });
  EXPECT_TRUE(ExitedWriting(result, "items drawn 120 of 120, within the limit and one atlas: 1, "
                                    "inked, matches, shape red: 1, READY\n"
                                    "will terminate\n"));
  EXPECT_EQ(result.out.find("error:"), std::string::npos) << result;
}

// Counts the frame's pin renewals, each of which follows a submission of what it drew so far.
u64 gRenewals;
const TextRenderPipeline* gCountedPipeline;
void RenewalCountingAtlasDraw(void* painter, i32 x, i32 y, i32 srcX, i32 srcY, u32 width,
                              u32 height, void* atlas, const ZVColor* color) {
  u64 pin = gCountedPipeline->glyphPin;
  CopyingAtlasDraw(painter, x, y, srcX, srcY, width, height, atlas, color);
  if (gCountedPipeline->glyphPin != pin) gRenewals++;
}

// The package of many large sizes again, also while another window's frame, on another thread,
// holds its pin: the package keeps to the cache's limit and one atlas either way, submitting
// once or twice rather than at every glyph.
TEST_F(TextRenderPipelineSuite, APackageKeepsTheCacheWithinItsLimitWhileAnotherFrameIsPinned) {
  ChildResult result = RunApplication([] {
    Opened w = OpenReady(0, kLargeSize);
    Renderer* r = &w.window->renderer;
    r->testRenderTarget = OffscreenTarget(r->device, kLargeSize, kLargeSize);
    gCountedPipeline = &r->textPipeline;
    textRendererCallbacks.fontAtlasDraw = RenewalCountingAtlasDraw;
    textRendererCallbacks.fontAtlasStartDrawing = ItemCountingStartDrawing;
    constexpr u32 kItems = 120;
    std::vector<ZVSysRenderTextItem> items = FullBlocksFrom1500Px(w, kItems);
    const ZVSysRenderCommand command = {ZVSysRenderCommand_DRAW_TEXTS, kItems};
    ZVSysRendererPackage p = {};
    p.bgColor = 0xFFFF'CCCC'CCCC'CCCCull;
    p.shapesElemSize = sizeof(ZVSysRenderNode);
    p.texts = (u64)(uintptr_t)items.data();
    p.textsCount = kItems;
    p.textsElemSize = sizeof(ZVSysRenderTextItem);
    p.commands = (u64)(uintptr_t)&command;
    p.commandsCount = 1;
    p.commandsElemSize = sizeof command;
    p.clipsElemSize = sizeof(ZVSysRenderClip);
    for (bool otherPinned : {false, true}) {
      // The other frame pins, then holds its pin until this frame has been drawn.
      std::mutex m;
      std::condition_variable changed;
      int stage = 0;
      std::thread other([&] {
        u64 pin = otherPinned ? TextGlyphCachePin() : 0;
        std::unique_lock<std::mutex> lock(m);
        stage = 1;
        changed.notify_all();
        changed.wait(lock, [&] { return stage == 2; });
        lock.unlock();
        TextGlyphCacheUnpin(pin);
      });
      {
        std::unique_lock<std::mutex> lock(m);
        changed.wait(lock, [&] { return stage == 1; });
      }
      gCopied = {};
      gRenewals = 0;
      WriteAndDraw(w, p);
      while (r->workInFlight)
        RendererEventPollCallback(r);
      {
        std::lock_guard<std::mutex> lock(m);
        stage = 2;
        changed.notify_all();
      }
      other.join();
      fprintf(stderr,
              "other frame pinned %d: items drawn %llu, within the limit and one atlas: %d, "
              "renewed at most twice: %d\n",
              otherPinned, (unsigned long long)gCopied.items,
              gCopied.peakAtlasBytes <= kGlyphCacheByteLimit + gCopied.largestAtlas,
              gRenewals <= 2);
      if (gRenewals > 2 || gCopied.peakAtlasBytes > kGlyphCacheByteLimit + gCopied.largestAtlas)
        fprintf(stderr, "(peak %.1f MiB, %llu renewals)\n", gCopied.peakAtlasBytes / 1048576.0,
                (unsigned long long)gRenewals);
    }
  });
  EXPECT_TRUE(ExitedWriting(result, "other frame pinned 0: items drawn 120, within the limit and "
                                    "one atlas: 1, renewed at most twice: 1\n"
                                    "other frame pinned 1: items drawn 120, within the limit and "
                                    "one atlas: 1, renewed at most twice: 1\n"
                                    "will terminate\n"))
      << result;
  EXPECT_EQ(result.out.find("error:"), std::string::npos) << result;
}
