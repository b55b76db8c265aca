// Drawing frames on the real GPU stack inside the application: the render results in their
// order, the first frame on each path, clips as scissor rectangles read back from the GPU, the
// broken-package panics, the shaders' clock, per-window frames in flight, and what the X server
// shows once the window is revealed and after it was covered.
#include "application_support.h"
#include "frame_support.h"

#include "gpu.h"
#include "objects/clock.h"
#include "render/render.h"
#include "render/text_render_pipeline.h"
#include "zv/textplan.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <string>
#include <thread>
#include <vector>

using namespace zv;

namespace {

constexpr ZVArgb16 kOpaqueWhite = 0xFFFF'FFFF'FFFF'FFFFull;
constexpr ZVArgb16 kOpaqueRed = 0xFFFF'FFFF'0000'0000ull;
constexpr ZVArgb16 kBlue = 0x0000'0000'0000'FFFFull;

// One white shape over the whole 200 x 200 surface, drawn after the given commands.
Package WhiteSurfaceAfter(std::vector<ZVSysRenderCommand> before,
                          std::vector<ZVSysRenderClip> clips) {
  Package p;
  p.shapes = {ShapeNode(0, 0, 200, 200, kOpaqueWhite)};
  p.commands = std::move(before);
  p.commands.push_back({ZVSysRenderCommand_DRAW_SHAPES, 1});
  p.clips = std::move(clips);
  return p;
}

struct Box {
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0; // x1, y1 exclusive; all 0 when empty
};

// The smallest box holding every pixel brighter than half in all three colour channels.
Box WhiteBox(const std::vector<u8>& bgra, int width, int height) {
  Box b{width, height, 0, 0};
  for (int y = 0; y < height; y++)
    for (int x = 0; x < width; x++) {
      const u8* p = &bgra[((size_t)y * width + x) * 4];
      if (p[0] < 128 || p[1] < 128 || p[2] < 128) continue;
      b = {std::min(b.x0, x), std::min(b.y0, y), std::max(b.x1, x + 1), std::max(b.y1, y + 1)};
    }
  return b.x1 ? b : Box{};
}

// Glyph quads the text pipeline batched since the count was last cleared; those wholly off the
// surface are left out.
u64 gGlyphs;

void CountingAtlasDraw(void* painter, i32 x, i32 y, i32 srcX, i32 srcY, u32 width, u32 height,
                       void* atlas, const ZVColor* color) {
  const TextRenderPipeline* rp = ((const TextPainter*)painter)->pipeline;
  u64 before = rp->vertexLength;
  FontAtlasDraw(painter, x, y, srcX, srcY, width, height, atlas, color);
  gGlyphs += rp->vertexLength != before;
}

// Where the pixels are mostly red, mostly green, white, or none of those, at (x, y).
char ColourAt(const std::vector<u8>& bgra, int width, int x, int y) {
  const u8* p = &bgra[((size_t)y * width + x) * 4];
  if (p[0] > 200 && p[1] > 200 && p[2] > 200) return 'w';
  if (p[2] > 96 && p[2] > p[1] + 64) return 'r';
  if (p[1] > 96 && p[1] > p[2] + 64) return 'g';
  return '-';
}

// How many pixels of the rows [y0, y1) are of the colour.
u64 CountColour(const std::vector<u8>& bgra, int width, int y0, int y1, char colour) {
  u64 count = 0;
  for (int y = y0; y < y1; y++)
    for (int x = 0; x < width; x++)
      count += ColourAt(bgra, width, x, y) == colour;
  return count;
}

struct RenderPassSuite : WindowSuite {};

} // namespace

// 2 before READY, 1 with nothing written, 3 while the previous frame's work is outstanding,
// then 0; the first package drawn by its own write.
TEST_F(RenderPassSuite, RenderResultsComeInTheirOrder) {
  ChildResult result = RunApplication([] {
    Opened w = OpenOrStop(Config(0, 0, 200, 200));
    Renderer* r = &w.window->renderer;
    std::string seen = std::to_string(RenderNow(r));
    ReadyRendererOf(w.window);
    seen += " " + std::to_string(RenderNow(r));
    Package p = WhiteSurfaceAfter({}, {});
    CHILD_CHECK(p.Write(w.handle) == 0);
    u64 afterFirst = r->framesPresented.load();
    CHILD_CHECK(r->workInFlight);
    CHILD_CHECK(p.Write(w.handle) == 0);
    seen += " " + std::to_string(RenderNow(r));
    AwaitWorkDone(r);
    seen += " " + std::to_string(RenderNow(r));
    fprintf(stderr, "results %s; presented %llu then %llu\n", seen.c_str(),
            (unsigned long long)afterFirst, (unsigned long long)r->framesPresented.load());
  });
  EXPECT_TRUE(ExitedWriting(result, "results 2 1 3 0; presented 1 then 2\nwill terminate\n"));
  EXPECT_EQ(result.out.find("error"), std::string::npos) << result;
}

// Before READY the package waits for set-up to complete; from a thread other than the owner the
// first frame is posted to the owner.
TEST_F(RenderPassSuite, TheFirstFrameIsDrawnAtSetUpOrByTheOwner) {
  ChildResult result = RunApplication([] {
    Opened early = OpenOrStop(Config(0, 0, 200, 200));
    Renderer* r = &early.window->renderer;
    CHILD_CHECK(WhiteSurfaceAfter({}, {}).Write(early.handle) == 0);
    u64 beforeReady = r->framesPresented.load();
    ReadyRendererOf(early.window);
    fprintf(stderr, "written before READY: %llu, then %llu\n", (unsigned long long)beforeReady,
            (unsigned long long)r->framesPresented.load());

    Opened late = OpenOrStop(Config(0, 0, 200, 200));
    Renderer* l = ReadyRendererOf(late.window);
    std::thread([l] {
      ZVMutexGuard lock(l->host.renderLock);
      RendererScheduleFirstFrameIfNeeded(l);
    }).join();
    u64 posted = l->framesPresented.load();
    u64 deadline = SysTimeNow() + 30000000000;
    while (l->framesPresented.load() == 0 && SysTimeNow() < deadline)
      RendererPump(l);
    fprintf(stderr, "from another thread: %llu, then %llu\n", (unsigned long long)posted,
            (unsigned long long)l->framesPresented.load());
  });
  EXPECT_TRUE(ExitedWriting(result, "written before READY: 0, then 1\n"
                                    "from another thread: 0, then 1\n"
                                    "will terminate\n"));
  EXPECT_EQ(result.out.find("error"), std::string::npos) << result;
}

// Each clip becomes a scissor rectangle clamped to the surface and to the clip it nests in; the
// rectangle's edges are rounded, so a clip that reaches the surface's edge never passes it.
TEST_F(RenderPassSuite, ClipsBecomeScissorRectangles) {
  constexpr ZVSysRenderCommand kPush = {ZVSysRenderCommand_PUSH_CLIP, 0};
  constexpr ZVSysRenderCommand kPop = {ZVSysRenderCommand_POP_CLIP, 0};
  struct Case {
    const char* name;
    Package package;
    const char* want; // the white box: x, y, width, height
  };
  const Case cases[] = {
      {"partly outside", WhiteSurfaceAfter({kPush}, {{-50, -50, 100, 100}}), "0 0 100 100"},
      {"nested outside its parent",
       WhiteSurfaceAfter({kPush, kPush}, {{-50, -50, 100, 100}, {150, 150, 300, 300}}), "0 0 0 0"},
      {"popped to empty", WhiteSurfaceAfter({kPush, kPop}, {{10, 10, 20, 20}}), "0 0 200 200"},
      {"half-pixel edge", WhiteSurfaceAfter({kPush}, {{0.5f, 0, 200, 200}}), "1 0 199 200"},
      {"inverted", WhiteSurfaceAfter({kPush}, {{120, 130, 20, 30}}), "0 0 0 0"},
  };
  ChildResult result = RunApplication([&] {
    Opened w = OpenOrStop(Config(0, 0, 200, 200));
    Renderer* r = ReadyRendererOf(w.window);
    CHILD_CHECK(r->surfaceSize.width == 200 && r->surfaceSize.height == 200);
    WGPUTexture target = OffscreenTarget(r->device, 200, 200);
    r->testRenderTarget = target;
    for (const Case& c : cases) {
      Draw(w.handle, r, c.package);
      std::vector<u8> pixels = ReadBack(r->wgpu, r->device, r->queue, target, 200, 200);
      CHILD_CHECK(pixels.size() == 200 * 200 * 4);
      Box b = WhiteBox(pixels, 200, 200);
      fprintf(stderr, "%s: %d %d %d %d\n", c.name, b.x0, b.y0, b.x1 - b.x0, b.y1 - b.y0);
    }
    fprintf(stderr, "%s, clip stack %llu\n", RendererStatusStr(r->status.load()),
            (unsigned long long)r->clipStack.len);
    r->testRenderTarget = nullptr;
    wgpuTextureRelease(target);
  });
  EXPECT_TRUE(ExitedWriting(result, RowLines(cases) + "READY, clip stack 0\nwill terminate\n"));
  EXPECT_EQ(result.out.find("error"), std::string::npos) << result;
}

// Commands that overrun the package's clips or textures, or pop a clip never pushed, stop the
// runtime at the frame that runs them.
TEST_F(RenderPassSuite, BrokenPackagesStopTheRuntime) {
  constexpr ZVSysRenderCommand kPush = {ZVSysRenderCommand_PUSH_CLIP, 0};
  constexpr ZVSysRenderCommand kPop = {ZVSysRenderCommand_POP_CLIP, 0};
  struct Case {
    std::vector<ZVSysRenderCommand> commands;
    std::vector<ZVSysRenderClip> clips;
    const char* message;
  };
  const Case cases[] = {
      {{kPush, {ZVSysRenderCommand_DRAW_SHAPES, 0}},
       {},
       "Expect assertion failed: clipsCursor < buffers->clipArray.len"},
      {{kPush, kPush}, {{0, 0, 1, 1}}, "clipsCursor < buffers->clipArray.len"},
      {{kPop}, {}, "Expect assertion failed: empty (array__->len > 0)"},
      {{kPush, kPop, kPop}, {{0, 0, 1, 1}}, "Expect assertion failed: empty (array__->len > 0)"},
  };
  for (const Case& c : cases) {
    ChildResult result = RunApplication([&c] {
      Renderer* r = ReadyRendererOf(WindowOf(kDefaultWindow));
      Package p;
      p.commands = c.commands;
      p.clips = c.clips;
      CHILD_CHECK(p.Write(kDefaultWindow) == 0);
      if (r->frameRequested.load()) RenderNow(r);
      fprintf(stderr, "not stopped\n");
    });
    EXPECT_FALSE(result.Exited(0)) << result;
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result;
    EXPECT_NE(result.err.find("ApplyRenderPipelines"), std::string::npos) << result;
  }
}

// The shaders' clock counts from the first frame and starts again every hour.
TEST_F(RenderPassSuite, TheClockWrapsEveryHour) {
  ChildResult result = RunApplication([] {
    Opened w = OpenOrStop(Config(0, 0, 200, 200));
    Renderer* r = ReadyRendererOf(w.window);
    Package p = WhiteSurfaceAfter({}, {});
    Draw(w.handle, r, p);
    u64 origin = r->clockOrigin;
    for (u64 offset : {(u64)1500000000, (u64)3600000000000, (u64)3600000000001, (u64)3600500000000,
                       (u64)7201250000000}) {
      Draw(w.handle, r, p, origin + offset);
      fprintf(stderr, "%.9g %.9g\n", (double)r->time, (double)r->shapesPipeline.viewport.time);
    }
  });
  EXPECT_TRUE(ExitedWriting(result, "1.5 1.5\n3600 3600\n9.99999972e-10 9.99999972e-10\n0.5 0.5\n"
                                    "1.25 1.25\nwill terminate\n"));
}

// Two windows of one thread: a frame in flight on one does not hold back the other.
TEST_F(RenderPassSuite, WindowsOfOneThreadHaveTheirOwnFrameInFlight) {
  ChildResult result = RunApplication([] {
    Opened a = OpenOrStop(Config(0, 0, 200, 200));
    Opened b = OpenOrStop(Config(210, 0, 200, 200));
    Renderer* ra = ReadyRendererOf(a.window);
    Renderer* rb = ReadyRendererOf(b.window);
    Package p = WhiteSurfaceAfter({}, {});
    CHILD_CHECK(p.Write(a.handle) == 0);
    CHILD_CHECK(p.Write(b.handle) == 0);
    fprintf(stderr, "presented %llu and %llu, in flight %d and %d\n",
            (unsigned long long)ra->framesPresented.load(),
            (unsigned long long)rb->framesPresented.load(), ra->workInFlight, rb->workInFlight);
    AwaitWorkDone(ra);
    AwaitWorkDone(rb);
    CHILD_CHECK(p.Write(a.handle) == 0);
    fprintf(stderr, "a again: %d, b: %d\n", RenderNow(ra), RenderNow(rb));
  });
  EXPECT_TRUE(ExitedWriting(result, "presented 1 and 1, in flight 1 and 1\n"
                                    "a again: 0, b: 1\n"
                                    "will terminate\n"));
}

// X keeps nothing of what was presented to a window that was unmapped or covered: the package
// is drawn again when the window is shown and when a window that covered it goes.
TEST_F(RenderPassSuite, TheWindowShowsItsPackageWhenRevealedAndWhenUncovered) {
  ChildResult result = RunApplication([] {
    SysWindow* window = WindowOf(kDefaultWindow);
    Window xwindow = window->platform->xwindow;
    Package p;
    p.background = kBlue;
    p.shapes = {ShapeNode(0, 0, 4096, 4096, kOpaqueRed)};
    p.commands = {{ZVSysRenderCommand_DRAW_SHAPES, 1}};
    CHILD_CHECK(p.Write(kDefaultWindow) == 0);
    // What the screen shows at the window's (5, 5).
    auto pixel = [xwindow] {
      ProbeGeometry g = Geometry(xwindow);
      if (g.mapState != IsViewable) return ~0ul;
      XImage* image = XGetImage(Probe(), DefaultRootWindow(Probe()), g.x + 5, g.y + 5, 1, 1,
                                AllPlanes, ZPixmap);
      if (!image) return ~0ul;
      unsigned long value = XGetPixel(image, 0, 0);
      XDestroyImage(image);
      return value;
    };
    // The owner waits in its event poll, where frames are driven.
    auto pollUntil = [](const std::function<bool()>& cond) {
      alignas(8) u8 events[4096];
      u64 deadline = SysTimeNow() + 20000000000;
      while (!cond()) {
        if (SysTimeNow() > deadline) return false;
        Call(0, ZVSysOp_EventPoll, (u64)(uintptr_t)events, sizeof events,
             SysClockMonotonic() + 10000000);
      }
      return true;
    };
    CHILD_CHECK(pollUntil([&] { return pixel() == 0xFF0000; }));
    fprintf(stderr, "shown: %06lx\n", pixel());

    ProbeGeometry g = Geometry(xwindow);
    XSetWindowAttributes attributes = {};
    attributes.override_redirect = True;
    attributes.background_pixel = 0x00FF00;
    Window cover =
        XCreateWindow(Probe(), DefaultRootWindow(Probe()), g.x, g.y, 64, 64, 0, CopyFromParent,
                      InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &attributes);
    XMapRaised(Probe(), cover);
    XSync(Probe(), False);
    CHILD_CHECK(pollUntil([&] { return pixel() == 0x00FF00; }));
    XDestroyWindow(Probe(), cover);
    XSync(Probe(), False);
    CHILD_CHECK(pollUntil([&] { return pixel() == 0xFF0000; }));
    fprintf(stderr, "uncovered: %06lx\n", pixel());
  });
  EXPECT_TRUE(ExitedWriting(result, "shown: ff0000\nuncovered: ff0000\nwill terminate\n"));
}

// Packages beyond what one binding or one buffer of the device holds: more shapes than one storage
// binding takes (128 MiB), and text items whose glyph quads outgrow the largest vertex buffer
// (256 MiB). Each is drawn whole, and the renderer goes on drawing what comes next.
TEST_F(RenderPassSuite, PackagesBeyondTheDeviceLimitsAreDrawnWhole) {
  ChildResult result = RunApplication([] {
    constexpr int kWidth = 400, kHeight = 300;
    // Millions of quads on the software GPU, under the sanitizers too.
    constexpr u64 kHeavyFrameNs = 300000000000;
    Opened w = OpenOrStop(Config(0, 0, kWidth, kHeight));
    Renderer* r = ReadyRendererOf(w.window);
    WGPULimits limits = {};
    CHILD_CHECK(wgpuDeviceGetLimits(r->device, &limits) == WGPUStatus_Success);
    WGPUTexture target = OffscreenTarget(r->device, kWidth, kHeight);
    r->testRenderTarget = target;

    // Empty shapes but the first and the last, which lie past the first binding.
    Package shapes;
    shapes.shapes.assign(1200000, ShapeNode(0, 0, 0, 0, kOpaqueWhite));
    CHILD_CHECK(shapes.shapes.size() * sizeof(ZVSysRenderNode) >
                limits.maxStorageBufferBindingSize);
    shapes.shapes.front() = ShapeNode(0, 0, 50, 50, kOpaqueRed);
    shapes.shapes.back() = ShapeNode(100, 100, 150, 150, kOpaqueWhite);
    shapes.commands = {{ZVSysRenderCommand_DRAW_SHAPES, (u32)shapes.shapes.size()}};
    Draw(w.handle, r, shapes, 0, kHeavyFrameNs);
    std::vector<u8> pixels = ReadBack(r->wgpu, r->device, r->queue, target, kWidth, kHeight);
    CHILD_CHECK(pixels.size() == (size_t)kWidth * kHeight * 4);
    fprintf(stderr, "shapes: first %c, last %c, between %c; %s\n", ColourAt(pixels, kWidth, 25, 25),
            ColourAt(pixels, kWidth, 125, 125), ColourAt(pixels, kWidth, 75, 75),
            RendererStatusStr(r->status.load()));
    shapes.shapes.clear();
    shapes.shapes.shrink_to_fit();

    // Small text filling the surface, drawn in red again and again; the last item, in green,
    // starts halfway down. Red is looked for below the red shape of the frame before.
    std::string text;
    for (int line = 0; line < kHeight / 5; line++)
      text += std::string(200, '#') + "\n";
    i64 plan = ZVSysWindowTextplanCreate(w.handle, text.data(), (u32)text.size(), 1, 4 * 64, 400,
                                         0x000000FF);
    CHILD_CHECK(plan > 0 && ZVSysTextplanLayout((u32)plan, 0, 0, 0) == 0);
    Package texts;
    ZVSysRenderTextItem item = {};
    item.textplan = (u32)plan;
    item.color = kOpaqueRed;
    item.flags = 1;
    texts.texts.assign(180, item);
    texts.texts.back().y0 = kHeight / 2;
    texts.texts.back().color = 0xFFFF'0000'FFFF'0000ull;
    texts.commands = {{ZVSysRenderCommand_DRAW_TEXTS, (u32)texts.texts.size()}};
    gGlyphs = 0;
    textRendererCallbacks.fontAtlasDraw = CountingAtlasDraw;
    Draw(w.handle, r, texts, 0, kHeavyFrameNs);
    textRendererCallbacks.fontAtlasDraw = FontAtlasDraw;
    pixels = ReadBack(r->wgpu, r->device, r->queue, target, kWidth, kHeight);
    CHILD_CHECK(pixels.size() == (size_t)kWidth * kHeight * 4);
    fprintf(stderr, "text: %s one buffer; red on top %s, green below %s; %s\n",
            gGlyphs * 6 * 32 > limits.maxBufferSize ? "beyond" : "within",
            CountColour(pixels, kWidth, 60, kHeight / 2, 'r') ? "yes" : "no",
            CountColour(pixels, kWidth, kHeight / 2, kHeight, 'g') ? "yes" : "no",
            RendererStatusStr(r->status.load()));

    Draw(w.handle, r, WhiteSurfaceAfter({}, {}));
    pixels = ReadBack(r->wgpu, r->device, r->queue, target, kWidth, kHeight);
    CHILD_CHECK(pixels.size() == (size_t)kWidth * kHeight * 4);
    RendererEventPollCallback(r);
    Box b = WhiteBox(pixels, kWidth, kHeight);
    fprintf(stderr, "then: %d %d %d %d; %s\n", b.x0, b.y0, b.x1 - b.x0, b.y1 - b.y0,
            RendererStatusStr(r->status.load()));
    r->testRenderTarget = nullptr;
    wgpuTextureRelease(target);
  });
  EXPECT_TRUE(ExitedWriting(result,
                            "shapes: first r, last w, between -; READY\n"
                            "text: beyond one buffer; red on top yes, green below yes; READY\n"
                            "then: 0 0 200 200; READY\n"
                            "will terminate\n"));
  EXPECT_EQ(result.out.find("error"), std::string::npos) << result;
}
