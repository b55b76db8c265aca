// The shapes pipeline on the real GPU stack (Dawn on lavapipe), driven directly on a READY
// renderer: what its shader draws against a double-precision model of the same geometry and
// compositing, the storage buffer's growth and instance ranges, a range past the shapes, and a
// device lost and replaced.
#include "application_support.h"

#include "gpu.h"
#include "render/render.h"
#include "render/render_package.h"
#include "zv/mutex.h"
#include "zv/syscall.h"

#include <math.h>
#include <signal.h>
#include <stdio.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace zv;

namespace {

constexpr u32 kSize = 256;
// The target is cleared to this, as stored: B, G, R, A. Its alpha below 1 shows the alpha blend.
constexpr u8 kClear[4] = {192, 128, 64, 128};

// 16-bit channels that are whole bytes times 257 come out as exactly those bytes.
constexpr ZVArgb16 kFill = 0xFFFF'FFFF'8080'0000ull;   // opaque, red 255, green 128, blue 0
constexpr ZVArgb16 kStroke = 0xFFFF'0000'4040'FFFFull; // opaque, red 0, green 64, blue 255
constexpr ZVArgb16 kRed = 0xFFFF'FFFF'0000'0000ull;
constexpr ZVArgb16 kGreen = 0xFFFF'0000'FFFF'0000ull;
constexpr u8 kFillBytes[4] = {0, 128, 255, 255};
constexpr u8 kStrokeBytes[4] = {255, 64, 0, 255};

constexpr u32 kCenter = 0, kInside = 1, kOutside = 2;

constexpr u64 Radii(u16 topLeft, u16 topRight, u16 bottomRight, u16 bottomLeft) {
  return (u64)topLeft | (u64)topRight << 16 | (u64)bottomRight << 32 | (u64)bottomLeft << 48;
}

ZVSysRenderNode Shape(f32 x0, f32 y0, f32 x1, f32 y1) {
  ZVSysRenderNode n = ShapeNode(x0, y0, x1, y1, kFill);
  n.stroke_argb = kStroke;
  return n;
}

// ---- The model: the shader's formulas in double precision at pixel centres. ----

struct Rgba {
  double r, g, b, a;
};

Rgba ColorOf(ZVArgb16 c) {
  return {ZVArgb16Red(c) / 65535.0, ZVArgb16Green(c) / 65535.0, ZVArgb16Blue(c) / 65535.0,
          (double)(u16)(c >> 48) / 65535.0};
}

Rgba Mix(Rgba base, Rgba a, double ta, Rgba b, double tb) {
  return {base.r + ta * (a.r - base.r) + tb * (b.r - base.r),
          base.g + ta * (a.g - base.g) + tb * (b.g - base.g),
          base.b + ta * (a.b - base.b) + tb * (b.b - base.b),
          base.a + ta * (a.a - base.a) + tb * (b.a - base.a)};
}

// Radii: top-left, top-right, bottom-right, bottom-left; y grows downward.
double RoundedBox(double qx, double qy, double hx, double hy, const double radii[4]) {
  double chosen = qx < 0 ? (qy < 0 ? radii[0] : radii[3]) : (qy < 0 ? radii[1] : radii[2]);
  double r = std::min(std::max(chosen, 0.0), std::min(hx, hy));
  double kx = fabs(qx) - (hx - r), ky = fabs(qy) - (hy - r);
  return hypot(std::max(kx, 0.0), std::max(ky, 0.0)) + std::min(std::max(kx, ky), 0.0) - r;
}

double Coverage(double d, double feather) {
  return std::clamp(0.5 - d / std::max(feather, 0.0001), 0.0, 1.0);
}

// The shape's output (not premultiplied) at pixel (x, y); false where its quad does not reach.
bool Shade(const ZVSysRenderNode& n, u32 x, u32 y, Rgba* out) {
  u32 mode = n.flags & 3;
  double t = n.stroke_width;
  double outset = mode == kInside ? 0 : mode == kOutside ? t : t / 2;
  double e = std::max(std::max(outset, 3.0 * n.blur_px), 0.0);
  double x0 = n.bounds[0] - e, y0 = n.bounds[1] - e, x1 = n.bounds[2] + e, y1 = n.bounds[3] + e;
  double px = x + 0.5, py = y + 0.5;
  if (!(x0 < px && px < x1 && y0 < py && py < y1)) return false;

  double cx = (n.bounds[0] + n.bounds[2]) / 2, cy = (n.bounds[1] + n.bounds[3]) / 2;
  double hx = (n.bounds[2] - n.bounds[0]) / 2, hy = (n.bounds[3] - n.bounds[1]) / 2;
  double radii[4];
  for (int i = 0; i < 4; i++)
    radii[i] = (double)(u16)(n.radii >> (16 * i));
  auto box = [&](double qx, double qy, double grow) {
    double r[4];
    for (int i = 0; i < 4; i++)
      r[i] = std::max(radii[i] + grow, 0.0);
    return RoundedBox(qx, qy, std::max(hx + grow, 0.0), std::max(hy + grow, 0.0), r);
  };
  auto d0At = [&](double ax, double ay) { return box(ax - cx, ay - cy, 0); };
  // Fine derivatives: differences across the pixel's row and column of its 2 x 2 quad.
  double qx0 = (x & ~1u) + 0.5, qy0 = (y & ~1u) + 0.5;
  double ddx = d0At(qx0 + 1, py) - d0At(qx0, py);
  double ddy = d0At(px, qy0 + 1) - d0At(px, qy0);
  double s = std::max(hypot(ddx, ddy), 0.0001);
  double f = std::max(s / 2, (double)n.blur_px);

  double qx = px - cx, qy = py - cy;
  double b = Coverage(box(qx, qy, 0), f);
  double fillCov = b, strokeCov = 0;
  if (t > 0) {
    if (mode == kInside) {
      double inner = Coverage(box(qx, qy, -t), f);
      fillCov = inner;
      strokeCov = std::max(b - inner, 0.0);
    } else if (mode == kOutside) {
      strokeCov = std::max(Coverage(box(qx, qy, t), f) - b, 0.0);
    } else {
      double outer = Coverage(box(qx, qy, t / 2), f), inner = Coverage(box(qx, qy, -t / 2), f);
      fillCov = inner;
      strokeCov = std::max(outer - inner, 0.0);
    }
  }

  Rgba fill = ColorOf(n.fill_argb);
  const ZVArgb16* corners = n.fill_argb_colors;
  if (corners[0] | corners[1] | corners[2] | corners[3]) {
    // Two triangles of the strip: top-left, top-right, bottom-left; then the bottom-right one.
    double u = (px - x0) / (x1 - x0), w = (py - y0) / (y1 - y0);
    Rgba tl = ColorOf(corners[0]), tr = ColorOf(corners[1]), bl = ColorOf(corners[2]),
         br = ColorOf(corners[3]);
    fill = u + w <= 1 ? Mix(tl, tr, u, bl, w) : Mix(br, bl, 1 - u, tr, 1 - w);
  }
  Rgba stroke = ColorOf(n.stroke_argb);
  double af = fill.a * fillCov, as = stroke.a * strokeCov, a = af + as;
  *out = {0, 0, 0, n.opacity * std::clamp(a, 0.0, 1.0)};
  if (a > 0.0000001) {
    out->r = (fill.r * af + stroke.r * as) / a;
    out->g = (fill.g * af + stroke.g * as) / a;
    out->b = (fill.b * af + stroke.b * as) / a;
  }
  return true;
}

u8 Unorm8(double v) {
  return (u8)lround(std::clamp(v, 0.0, 1.0) * 255);
}

// Source-alpha blending over the stored bytes (B, G, R, A), stored again as bytes.
void Blend(Rgba src, u8* px) {
  double a = std::clamp(src.a, 0.0, 1.0);
  double rgb[3] = {src.b, src.g, src.r};
  for (int i = 0; i < 3; i++)
    px[i] = Unorm8(std::clamp(rgb[i], 0.0, 1.0) * a + px[i] / 255.0 * (1 - a));
  px[3] = Unorm8(a + px[3] / 255.0 * (1 - a));
}

struct Range {
  u64 start, end;
};

// The frame the model expects: the clear colour, then the ranges' shapes in order.
std::vector<u8> Expected(const std::vector<ZVSysRenderNode>& shapes,
                         std::initializer_list<Range> ranges) {
  std::vector<u8> image(kSize * kSize * 4);
  for (size_t i = 0; i < image.size(); i++)
    image[i] = kClear[i % 4];
  for (Range range : ranges)
    for (u64 i = range.start; i < range.end; i++)
      for (u32 y = 0; y < kSize; y++)
        for (u32 x = 0; x < kSize; x++) {
          Rgba src;
          if (Shade(shapes[i], x, y, &src)) Blend(src, &image[(y * kSize + x) * 4]);
        }
  return image;
}

// "ok", or how many pixels are off by more than 2 in a channel and the worst of them.
std::string Compare(const std::vector<u8>& got, const std::vector<u8>& want) {
  if (got.size() != want.size()) return "no read-back";
  int worst = 0, off = 0;
  size_t at = 0;
  for (size_t i = 0; i < got.size(); i += 4) {
    int diff = 0;
    for (int c = 0; c < 4; c++)
      diff = std::max(diff, abs(got[i + c] - want[i + c]));
    if (diff > 2) off++;
    if (diff > worst) worst = diff, at = i;
  }
  if (worst <= 2) return "ok";
  char text[160];
  snprintf(text, sizeof text, "%d pixels off, worst (%zu,%zu) got %u,%u,%u,%u want %u,%u,%u,%u",
           off, at / 4 % kSize, at / 4 / kSize, got[at], got[at + 1], got[at + 2], got[at + 3],
           want[at], want[at + 1], want[at + 2], want[at + 3]);
  return text;
}

// ---- Driving the pipeline. ----

Renderer* ReadyRenderer() {
  Renderer* r = &WindowOf(kDefaultWindow)->renderer;
  // A shader or pipeline that fails closes the renderer: no need to wait for READY then.
  CHILD_CHECK(AwaitRendererStatus(r, {RendererStatus_READY, RendererStatus_CLOSED}) ==
              RendererStatus_READY);
  return r;
}

// One frame into a fresh 256 x 256 target, as the renderer draws one: clear, the white texture
// as group 1, prepare, then one draw command per range. Returns the pixels, B, G, R, A.
std::vector<u8> Draw(Renderer* r, std::vector<ZVSysRenderNode>& shapes,
                     std::initializer_list<Range> ranges) {
  ShapesRenderPipeline* rp = &r->shapesPipeline;
  RendererPackageBuffers buffers = {};
  buffers.shapeArray = {shapes.data(), shapes.size(), shapes.size()};
  WGPUColor clear = {kClear[2] / 255.0, kClear[1] / 255.0, kClear[0] / 255.0, kClear[3] / 255.0};
  return DrawOffscreen(r, kSize, clear, [&](WGPURenderPassEncoder pass, WGPUTextureView view) {
    {
      ZVMutexGuard lock(r->host.renderLock);
      rp->viewport.size[0] = rp->viewport.size[1] = (f32)kSize;
      ShapesRenderPipelinePrepare(rp, &buffers);
    }
    wgpuRenderPassEncoderSetBindGroup(pass, 1, rp->defaultTextureBindGroup, 0, nullptr);
    for (Range range : ranges)
      ShapesRenderPipelineEncode(rp, &buffers, view, pass, range.start, range.end);
  });
}

// Pixels whose colour is known without the model.
enum LandmarkKind { Landmark_NONE, Landmark_CLEAR, Landmark_FILL, Landmark_STROKE };
struct Landmark {
  u32 x, y;
  LandmarkKind kind;
};

// The first landmark that does not hold, or "".
std::string CheckLandmarks(const std::vector<u8>& pixels, const Landmark* marks, size_t count) {
  static const char* const kNames[] = {"", "clear", "fill", "stroke"};
  for (size_t i = 0; i < count && marks[i].kind != Landmark_NONE; i++) {
    const Landmark& m = marks[i];
    const u8* want = m.kind == Landmark_CLEAR  ? kClear
                     : m.kind == Landmark_FILL ? kFillBytes
                                               : kStrokeBytes;
    const u8* got = &pixels[(m.y * kSize + m.x) * 4];
    for (int c = 0; c < 4; c++)
      if (abs(got[c] - want[c]) > 2) {
        char text[96];
        snprintf(text, sizeof text, ", (%u,%u) is %u,%u,%u,%u, not %s", m.x, m.y, got[0], got[1],
                 got[2], got[3], kNames[m.kind]);
        return text;
      }
  }
  return "";
}

// Squares side by side, one per shape; which of them a frame drew, as a string of 0 and 1.
std::vector<ZVSysRenderNode> Squares(u32 count) {
  std::vector<ZVSysRenderNode> shapes;
  for (u32 i = 0; i < count; i++)
    shapes.push_back(Shape(8 + 40.f * i, 8, 40 + 40.f * i, 40));
  return shapes;
}

std::string Drawn(const std::vector<u8>& pixels, u32 count) {
  if (pixels.size() != kSize * kSize * 4) return "no read-back";
  std::string drawn;
  for (u32 i = 0; i < count; i++) {
    const u8* px = &pixels[(24 * kSize + 24 + 40 * i) * 4];
    drawn += memcmp(px, kFillBytes, 4) == 0 ? '1' : memcmp(px, kClear, 4) == 0 ? '0' : '?';
  }
  return drawn;
}

// The first storage buffer; null when there is none.
WGPUBuffer NodeBuffer(const ShapesRenderPipeline* rp) {
  return rp->nodeChunkCount ? rp->nodeChunks[0].buffer : nullptr;
}

bool AllClear(const std::vector<u8>& pixels) {
  if (pixels.size() != kSize * kSize * 4) return false;
  for (size_t i = 0; i < pixels.size(); i++)
    if (pixels[i] != kClear[i % 4]) return false;
  return true;
}

struct ShapesRenderPipelineSuite : WindowSuite {};

} // namespace

// Each shape alone, over the clear colour, against the model at every pixel (within 2 of 255 per
// channel), and at landmarks known by hand. Edges at eighths of a pixel keep the rasteriser's
// snapping exact; edges at .375 and .625 leave pixels three-quarters covered.
TEST_F(ShapesRenderPipelineSuite, EachShapeMatchesTheModelEverywhere) {
  struct Case {
    const char* name;
    ZVSysRenderNode node;
    Landmark marks[6];
    const char* want = "ok"; // against the model, and at every landmark
  };
  auto with = [](ZVSysRenderNode n, auto change) {
    change(n);
    return n;
  };
  ZVSysRenderNode soft = Shape(20.375f, 30.375f, 120.625f, 90.625f);
  ZVSysRenderNode framed = with(Shape(40, 40, 200, 120), [](ZVSysRenderNode& n) {
    n.radii = Radii(8, 8, 8, 8);
    n.stroke_width = 4;
  });
  const Case cases[] = {
      {"square corners, half-pixel soft edge",
       soft,
       {{70, 60, Landmark_FILL},
        {19, 60, Landmark_CLEAR},
        {121, 60, Landmark_CLEAR},
        {70, 29, Landmark_CLEAR},
        {70, 91, Landmark_CLEAR}}},
      {"radius 100 on 20 x 10 is 5",
       with(Shape(100, 100, 120, 110),
            [](ZVSysRenderNode& n) { n.radii = Radii(100, 100, 100, 100); }),
       {{110, 105, Landmark_FILL},
        {102, 101, Landmark_FILL},
        {100, 100, Landmark_CLEAR},
        {119, 109, Landmark_CLEAR}}},
      {"radius per corner",
       with(Shape(40, 40, 200, 200), [](ZVSysRenderNode& n) { n.radii = Radii(0, 10, 20, 30); }),
       {{40, 40, Landmark_FILL},
        {195, 43, Landmark_FILL},
        {199, 40, Landmark_CLEAR},
        {193, 193, Landmark_FILL},
        {196, 196, Landmark_CLEAR},
        {43, 190, Landmark_CLEAR}}},
      {"stroke inside",
       with(framed, [](ZVSysRenderNode& n) { n.flags = kInside; }),
       {{120, 39, Landmark_CLEAR}, {120, 41, Landmark_STROKE}, {120, 45, Landmark_FILL}}},
      {"stroke outside",
       with(framed, [](ZVSysRenderNode& n) { n.flags = kOutside; }),
       {{120, 35, Landmark_CLEAR},
        {120, 36, Landmark_STROKE},
        {120, 38, Landmark_STROKE},
        {120, 41, Landmark_FILL}}},
      {"stroke centred",
       with(framed, [](ZVSysRenderNode& n) { n.flags = kCenter; }),
       {{120, 37, Landmark_CLEAR},
        {120, 38, Landmark_STROKE},
        {120, 41, Landmark_STROKE},
        {120, 42, Landmark_FILL}}},
      {"flags 3 is centred",
       with(framed, [](ZVSysRenderNode& n) { n.flags = 3; }),
       {{120, 37, Landmark_CLEAR},
        {120, 38, Landmark_STROKE},
        {120, 41, Landmark_STROKE},
        {120, 42, Landmark_FILL}}},
      {"blur 2",
       with(Shape(60, 60, 180, 180), [](ZVSysRenderNode& n) { n.blur_px = 2; }),
       {{120, 57, Landmark_CLEAR}, {120, 62, Landmark_FILL}, {55, 120, Landmark_CLEAR}}},
      {"corner colours, three of them zero",
       with(Shape(30, 30, 230, 230),
            [](ZVSysRenderNode& n) {
              n.fill_argb = kGreen;
              n.fill_argb_colors[0] = kRed;
            }),
       {{131, 131, Landmark_CLEAR}, {200, 200, Landmark_CLEAR}}},
      {"opacity 0.5",
       with(soft, [](ZVSysRenderNode& n) { n.opacity = 0.5f; }),
       {{19, 60, Landmark_CLEAR}}},
  };
  ChildResult result = RunApplication([&] {
    Renderer* r = ReadyRenderer();
    for (const Case& c : cases) {
      std::vector<ZVSysRenderNode> shapes = {c.node};
      std::vector<u8> pixels = Draw(r, shapes, {{0, 1}});
      std::string marks =
          pixels.size() == kSize * kSize * 4 ? CheckLandmarks(pixels, c.marks, 6) : "";
      fprintf(stderr, "%s: %s%s\n", c.name, Compare(pixels, Expected(shapes, {{0, 1}})).c_str(),
              marks.c_str());
    }
  });
  EXPECT_TRUE(ExitedWriting(result, RowLines(cases) + "will terminate\n"));
  EXPECT_EQ(result.out.find("error:"), std::string::npos) << result;
  // The shader compiles without a message, not even a warning.
  EXPECT_EQ(result.out.find("shapes.wgsl:"), std::string::npos) << result;
}

// No shapes yet: nothing drawn and no storage buffer. Then the buffer grows to the largest count
// and keeps it; each range draws its own shapes (instances start at the range's start).
TEST_F(ShapesRenderPipelineSuite, TheStorageBufferGrowsToTheLargestCountAndRangesDrawTheirShapes) {
  struct Step {
    const char* name;
    u32 count;
    std::initializer_list<Range> ranges;
    const char* want;
  };
  const Step steps[] = {
      {"3 shapes", 3, {{1, 3}}, "drawn 011, capacity 3, new buffer"},
      {"5 shapes", 5, {{0, 1}, {2, 2}, {3, 5}}, "drawn 10011, capacity 5, new buffer"},
      {"2 shapes", 2, {{0, 2}}, "drawn 11, capacity 5, same buffer"},
      {"4 shapes", 4, {{3, 4}}, "drawn 0001, capacity 5, same buffer"},
  };
  ChildResult result = RunApplication([&] {
    Renderer* r = ReadyRenderer();
    ShapesRenderPipeline* rp = &r->shapesPipeline;
    std::vector<ZVSysRenderNode> none;
    std::vector<u8> pixels = Draw(r, none, {{0, 0}});
    fprintf(stderr, "0 shapes: %s, buffer %s, capacity %llu\n",
            AllClear(pixels) ? "nothing drawn" : "drawn", NodeBuffer(rp) ? "made" : "none",
            (unsigned long long)rp->nodeCapacity);

    // A buffer made again may come back at the address of the one it replaces: the capacity
    // tells those apart.
    WGPUBuffer previous = nullptr;
    u64 previousCapacity = 0;
    for (const Step& s : steps) {
      std::vector<ZVSysRenderNode> shapes = Squares(s.count);
      pixels = Draw(r, shapes, s.ranges);
      bool same = NodeBuffer(rp) == previous && rp->nodeCapacity == previousCapacity;
      fprintf(stderr, "%s: drawn %s, capacity %llu, %s buffer\n", s.name,
              Drawn(pixels, s.count).c_str(), (unsigned long long)rp->nodeCapacity,
              same ? "same" : "new");
      previous = NodeBuffer(rp);
      previousCapacity = rp->nodeCapacity;
    }
  });
  EXPECT_TRUE(ExitedWriting(result, "0 shapes: nothing drawn, buffer none, capacity 0\n" +
                                        RowLines(steps) + "will terminate\n"));
  EXPECT_EQ(result.out.find("error:"), std::string::npos) << result;
}

TEST_F(ShapesRenderPipelineSuite, ARangePastTheShapesStopsTheRuntime) {
  ChildResult result = RunApplication([] {
    Renderer* r = ReadyRenderer();
    std::vector<ZVSysRenderNode> shapes = Squares(2);
    Draw(r, shapes, {{0, 3}});
    fprintf(stderr, "drawn\n");
  });
  EXPECT_TRUE(result.Signaled(SIGTRAP) || result.Exited(133)) << result;
  EXPECT_NE(result.err.find("Runtime panic: Expect assertion failed: "
                            "rangeEnd <= buffers->shapeArray.len"),
            std::string::npos)
      << result;
  EXPECT_EQ(result.err.find("drawn\n"), std::string::npos) << result;
}

// Configuring again, for a new device after a loss or on the same one, keeps nothing of what came
// before: the next frame with as many shapes as before makes its storage again and draws right.
TEST_F(ShapesRenderPipelineSuite, ConfiguringAgainKeepsNothingStale) {
  ChildResult result = RunApplication([] {
    Renderer* r = ReadyRenderer();
    ShapesRenderPipeline* rp = &r->shapesPipeline;
    ZVSysRenderNode stroked = Shape(40, 40, 200, 120);
    stroked.radii = Radii(0, 10, 20, 30);
    stroked.stroke_width = 4;
    std::vector<ZVSysRenderNode> shapes = {stroked, Shape(60.375f, 150.375f, 200.625f, 230.625f)};
    std::vector<u8> want = Expected(shapes, {{0, 2}});
    fprintf(stderr, "first device: %s\n", Compare(Draw(r, shapes, {{0, 2}}), want).c_str());

    wgpuDeviceForceLoss(r->device, WGPUDeviceLostReason_Unknown,
                        {"forced by the test", WGPU_STRLEN});
    while (r->status.load() == RendererStatus_READY)
      RendererPump(r);
    CHILD_CHECK(AwaitRendererStatus(r, {RendererStatus_READY, RendererStatus_OPEN,
                                        RendererStatus_CLOSED}) == RendererStatus_READY);
    fprintf(stderr, "new device: capacity %llu, buffer %s\n", (unsigned long long)rp->nodeCapacity,
            NodeBuffer(rp) ? "kept" : "none");
    fprintf(stderr, "new device: %s\n", Compare(Draw(r, shapes, {{0, 2}}), want).c_str());

    fprintf(stderr, "configured again: %d\n", ShapesRenderPipelineConfigure(rp));
    fprintf(stderr, "same device: %s\n", Compare(Draw(r, shapes, {{0, 2}}), want).c_str());
    RendererEventPollCallback(r);
    fprintf(stderr, "status %s\n", RendererStatusStr(r->status.load()));
  });
  EXPECT_TRUE(ExitedWriting(result, "first device: ok\n"
                                    "new device: capacity 0, buffer none\n"
                                    "new device: ok\n"
                                    "configured again: 0\n"
                                    "same device: ok\n"
                                    "status READY\n"
                                    "will terminate\n"));
  EXPECT_EQ(result.out.find("error:"), std::string::npos) << result;
}
