// Texture objects on the real GPU stack (Dawn on lavapipe) inside the application: creation and
// its checks, writes and theirs, the samplers the flags choose as drawn, decoded images, the
// lifetime a package gives a closed texture, a lost device, no driver at all, and a thread that
// does not own the window.
#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STB_IMAGE_WRITE_STATIC
#include "application_support.h"
#include "frame_support.h"

#include "gpu.h"
#include "runtime_thread.h"
#include "objects/texture.h"
#include "render/image_decode.h"
#include "render/render.h"

#include <stb/stb_image_write.h>
#include <gif_lib.h>
#include <math.h>
#include <png.h>
#include <stdlib.h>
#include <turbojpeg.h>

#include <string>
#include <thread>
#include <vector>

using namespace zv;

namespace {

constexpr u32 kSize = 64; // the window, its surface and the drawing target
constexpr ZVArgb16 kOpaqueWhite = 0xFFFF'FFFF'FFFF'FFFFull;

// Opaque red, green, blue and white as R, G, B, A bytes: a 2 x 2 texture's four texels.
constexpr u8 kQuadrants[16] = {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 255};

i64 CreateTexture(u32 window, u32 kind, u32 width, u32 height, u32 flags = 0) {
  return zv_syscall(window, ZVSysOp_WindowCreateTexture, kind, width, height, flags, 0, 0);
}
i64 CreateFromData(u32 window, u32 kind, const void* data, u64 length, u32 flags = 0) {
  return zv_syscall(window, ZVSysOp_WindowCreateTextureFromData, kind, (u64)(uintptr_t)data, length,
                    flags, 0, 0);
}
i64 Write(u32 texture, u32 x, u32 y, const void* pixels, u64 bytes, u32 width, u32 height) {
  return zv_syscall(texture, ZVSysOp_TextureWrite, x, y, (u64)(uintptr_t)pixels, bytes, width,
                    height);
}

i32 TextureHandleCount() {
  return (i32)zv_syscall(0, ZVSysOp_HandleList, 0, 0, sizeof(ZVSysHandleInfo), 3,
                         SysObjectType_SysTexture, 0);
}

SysTexture* TextureOf(u32 handle) {
  return SysTextureOfObject(SysThreadHandleGet(SysThreadCurrent(), handle)->object);
}

// A window of kSize x kSize whose frames go to a target the test reads back.
struct Canvas {
  Opened w;
  Renderer* r;
  WGPUTexture target;

  Canvas() : w(OpenOrStop(Config(0, 0, kSize, kSize))), r(ReadyRendererOf(w.window)) {
    CHILD_CHECK(r->surfaceSize.width == kSize && r->surfaceSize.height == kSize);
    target = OffscreenTarget(r->device, kSize, kSize);
    r->testRenderTarget = target;
  }
  ~Canvas() {
    r->testRenderTarget = nullptr;
    wgpuTextureRelease(target);
  }
  // One white shape over the whole target sampling texture (0: the white one) over uv 0..uvMax.
  std::vector<u8> DrawTexture(u32 texture, f32 uvMax = 1) {
    Package p;
    ZVSysRenderNode node = ShapeNode(0, 0, kSize, kSize, kOpaqueWhite);
    node.uv_max[0] = node.uv_max[1] = uvMax;
    p.shapes = {node};
    p.commands = {{ZVSysRenderCommand_BIND_TEXTURE, texture}, {ZVSysRenderCommand_DRAW_SHAPES, 1}};
    Draw(w.handle, r, p);
    return Pixels();
  }
  std::vector<u8> Pixels() {
    std::vector<u8> pixels = ReadBack(r->wgpu, r->device, r->queue, target, kSize, kSize);
    CHILD_CHECK(pixels.size() == kSize * kSize * 4);
    return pixels;
  }
};

// The pixel at (x, y) of a read-back as R, G, B, A (the target stores B, G, R, A).
std::string Rgba(const std::vector<u8>& bgra, u32 x, u32 y) {
  const u8* p = &bgra[((size_t)y * kSize + x) * 4];
  char text[32];
  snprintf(text, sizeof text, "%u,%u,%u,%u", p[2], p[1], p[0], p[3]);
  return text;
}

bool SameEverywhere(const std::vector<u8>& bgra, u32 x0, u32 y0, u32 x1, u32 y1) {
  for (u32 y = y0; y < y1; y++)
    for (u32 x = x0; x < x1; x++)
      if (Rgba(bgra, x, y) != Rgba(bgra, x0, y0)) return false;
  return true;
}

// Turns the owner for a while so that a device error, had there been one, is reported.
void Settle(Renderer* r) {
  u64 deadline = SysTimeNow() + 200000000;
  while (SysTimeNow() < deadline)
    RendererPump(r);
}

// An encoded image from stb's writers.
struct Encoded {
  std::vector<u8> bytes;
  static void Append(void* context, void* data, int size) {
    std::vector<u8>* out = &((Encoded*)context)->bytes;
    out->insert(out->end(), (u8*)data, (u8*)data + size);
  }
};

Encoded Png(const u8* rgba, int width, int height) {
  Encoded e;
  CHILD_CHECK(stbi_write_png_to_func(Encoded::Append, &e, width, height, 4, rgba, width * 4));
  return e;
}

// The PNG signature and a header chunk announcing width x height RGBA pixels, and nothing more:
// enough for the size, which is all that may be read before the size is checked.
std::vector<u8> PngHeaderOnly(u32 width, u32 height) {
  std::vector<u8> b = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n',
                       0,    0,   0,   13,  'I',  'H',  'D',  'R'};
  for (u32 v : {width, height})
    for (int shift = 24; shift >= 0; shift -= 8)
      b.push_back((u8)(v >> shift));
  for (u8 v : {8, 6, 0, 0, 0, 0, 0, 0, 0})
    b.push_back(v); // depth, RGBA, methods, CRC (unread)
  return b;
}

// Counts the decoders' requests above a threshold, passing everything to the general allocator.
struct LargeRequestCounter {
  ZVMemAllocator ma{Impl};
  static inline int large;
  static void* Impl(const ZVMemAllocator*, void* block, u64* size, u32 flags) {
    if (size && *size > (1u << 20)) large++;
    return gZVMemGPA.impl(&gZVMemGPA, block, size, flags);
  }
};

// ---- The Go toolchain's test images and what other decoders make of them. ----

std::vector<u8> ReadTestImage(const char* name) {
  std::string path = std::string(ZV_GO_IMAGE_TESTDATA) + "/" + name;
  FILE* f = fopen(path.c_str(), "rb");
  CHILD_CHECK(f != nullptr);
  std::vector<u8> bytes;
  u8 chunk[65536];
  for (size_t n; (n = fread(chunk, 1, sizeof chunk, f)) > 0;)
    bytes.insert(bytes.end(), chunk, chunk + n);
  fclose(f);
  return bytes;
}

// An image as R, G, B, A bytes, rows packed; empty when the decoder refused it.
struct Reference {
  u32 width = 0, height = 0;
  std::vector<u8> rgba;
};

Reference DecodeWithLibpng(const std::vector<u8>& bytes) {
  png_image image = {};
  image.version = PNG_IMAGE_VERSION;
  Reference out;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return out;
  image.format = PNG_FORMAT_RGBA;
  out.rgba.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) return {};
  out.width = image.width;
  out.height = image.height;
  return out;
}

Reference DecodeWithLibjpegTurbo(const std::vector<u8>& bytes) {
  tjhandle decoder = tjInitDecompress();
  int width, height, subsampling, colorspace;
  Reference out;
  if (tjDecompressHeader3(decoder, bytes.data(), bytes.size(), &width, &height, &subsampling,
                          &colorspace) == 0) {
    out.rgba.resize((size_t)width * height * 4);
    if (tjDecompress2(decoder, bytes.data(), bytes.size(), out.rgba.data(), width, 0, height,
                      TJPF_RGBA, 0) == 0) {
      out.width = (u32)width;
      out.height = (u32)height;
    } else {
      out.rgba.clear();
    }
  }
  tjDestroy(decoder);
  return out;
}

// The first frame read whole by giflib, on a transparent black canvas of the screen's size.
Reference DecodeWithGiflib(const std::vector<u8>& bytes) {
  struct Reader {
    const std::vector<u8>* bytes;
    size_t at;
  } reader = {&bytes, 0};
  int error;
  GifFileType* gif = DGifOpen(
      &reader,
      [](GifFileType* g, GifByteType* out, int size) {
        Reader* r = (Reader*)g->UserData;
        size_t n = std::min((size_t)size, r->bytes->size() - r->at);
        memcpy(out, r->bytes->data() + r->at, n);
        r->at += n;
        return (int)n;
      },
      &error);
  Reference out;
  if (gif && DGifSlurp(gif) == GIF_OK && gif->ImageCount > 0) {
    const SavedImage& frame = gif->SavedImages[0];
    const GifImageDesc& d = frame.ImageDesc;
    const ColorMapObject* map = d.ColorMap ? d.ColorMap : gif->SColorMap;
    GraphicsControlBlock control = {};
    control.TransparentColor = NO_TRANSPARENT_COLOR;
    DGifSavedExtensionToGCB(gif, 0, &control);
    out.width = (u32)gif->SWidth;
    out.height = (u32)gif->SHeight;
    out.rgba.assign((size_t)out.width * out.height * 4, 0);
    for (int y = 0; y < d.Height; y++)
      for (int x = 0; x < d.Width; x++) {
        int index = frame.RasterBits[y * d.Width + x];
        if (index == control.TransparentColor || index >= map->ColorCount) continue;
        u8* p = &out.rgba[((size_t)(d.Top + y) * out.width + d.Left + x) * 4];
        const GifColorType& c = map->Colors[index];
        p[0] = c.Red, p[1] = c.Green, p[2] = c.Blue, p[3] = 255;
      }
  }
  if (gif) DGifCloseFile(gif, &error);
  return out;
}

struct TextureSuite : WindowSuite {};

} // namespace

// Creation waits for set-up (the first call comes right after the open), then checks the kind
// and the size before any GPU object exists: a size the device refuses would otherwise shut the
// renderer down with a validation error.
TEST_F(TextureSuite, CreationChecksKindAndSizeAndAnswersTheSize) {
  ChildResult result = RunApplication([] {
    Opened w = OpenOrStop(Config(0, 0, kSize, kSize));
    i64 first = CreateTexture(w.handle, 1, 4, 3);
    Renderer* r = &w.window->renderer;
    fprintf(stderr, "right after the open: %s, %s\n", first > 0 ? "a handle" : "no handle",
            RendererStatusStr(r->status.load()));
    WGPULimits limits = {};
    CHILD_CHECK(wgpuDeviceGetLimits(r->device, &limits) == WGPUStatus_Success);
    u32 tooLarge = limits.maxTextureDimension2D + 1;
    struct Case {
      const char* name;
      u32 kind, width, height;
    } cases[] = {{"kind 3", 3, 4, 4},
                 {"kind 0", 0, 4, 4},
                 {"width 0", 1, 0, 4},
                 {"height 0", 2, 4, 0},
                 {"width over", 1, tooLarge, 4},
                 {"height over", 2, 4, tooLarge}};
    for (const Case& c : cases)
      fprintf(stderr, "%s: %lld\n", c.name,
              (long long)CreateTexture(w.handle, c.kind, c.width, c.height));
    fprintf(stderr, "texture handles: %d\n", TextureHandleCount());
    i64 limit = CreateTexture(w.handle, 2, limits.maxTextureDimension2D, 1);
    fprintf(stderr, "at the limit: %s\n", limit > 0 ? "a handle" : "no handle");
    fprintf(stderr, "height %lld, width %lld\n",
            (long long)Call((u32)first, ZVSysOp_TextureGetHeight),
            (long long)Call((u32)first, ZVSysOp_TextureGetWidth));
    u32 writeOnly = (u32)Call((u32)first, ZVSysOp_HandleDuplicate, ZVSysRight_WRITE);
    fprintf(stderr, "without READ: %lld %lld\n",
            (long long)Call(writeOnly, ZVSysOp_TextureGetHeight),
            (long long)Call(writeOnly, ZVSysOp_TextureGetWidth));
    Settle(r);
    fprintf(stderr, "%s\n", RendererStatusStr(r->status.load()));
  });
  EXPECT_TRUE(ExitedWriting(result, "right after the open: a handle, READY\n"
                                    "kind 3: -1\nkind 0: -1\nwidth 0: -1\nheight 0: -1\n"
                                    "width over: -1\nheight over: -1\n"
                                    "texture handles: 1\n"
                                    "at the limit: a handle\n"
                                    "height 3, width 4\n"
                                    "without READ: -11 -11\n"
                                    "READY\n"
                                    "will terminate\n"));
  EXPECT_EQ(result.out.find("error"), std::string::npos) << result;
}

// A write is checked whole before it reaches the queue: the GPU never sees a rectangle outside
// the texture, which would be a validation error.
TEST_F(TextureSuite, WritesAreCheckedBeforeTheQueueSeesThem) {
  static u8 pixels[64] = {};
  struct Case {
    const char* name;
    u32 x, y;
    const void* pixels;
    u64 bytes;
    u32 width, height;
    const char* want;
  };
  static const Case cases[] = {
      {"2 x 2 at (3, 3)", 3, 3, pixels, 16, 2, 2, "-1"},
      {"2 x 2 at (2, 2)", 2, 2, pixels, 16, 2, 2, "0"},
      {"15 bytes for 2 x 2", 0, 0, pixels, 15, 2, 2, "-1"},
      {"null with 16 bytes", 0, 0, nullptr, 16, 2, 2, "-16"},
      {"x at 2^32 - 1", 0xFFFFFFFF, 0, pixels, 16, 2, 2, "-1"},
      {"y at 2^32 - 1", 0, 0xFFFFFFFF, pixels, 16, 2, 2, "-1"},
      {"4 x 4 whole", 0, 0, pixels, 64, 4, 4, "0"},
      {"0 x 2", 1, 1, pixels, 0, 0, 2, "0"},
      {"2 x 0", 1, 1, pixels, 0, 2, 0, "0"},
  };
  ChildResult result = RunApplication([] {
    Opened w = OpenOrStop(Config(0, 0, kSize, kSize));
    u32 t = (u32)CreateTexture(w.handle, 1, 4, 4);
    for (const Case& c : cases)
      fprintf(stderr, "%s: %lld\n", c.name,
              (long long)Write(t, c.x, c.y, c.pixels, c.bytes, c.width, c.height));
    u32 readOnly = (u32)Call(t, ZVSysOp_HandleDuplicate, ZVSysRight_READ);
    fprintf(stderr, "without WRITE: %lld\n", (long long)Write(readOnly, 0, 0, pixels, 16, 2, 2));
    Settle(&w.window->renderer);
    fprintf(stderr, "%s\n", RendererStatusStr(w.window->renderer.status.load()));
  });
  EXPECT_TRUE(
      ExitedWriting(result, RowLines(cases) + "without WRITE: -11\nREADY\nwill terminate\n"));
  EXPECT_EQ(result.out.find("error"), std::string::npos) << result;
}

// A 2 x 2 texture stretched over the target: nearest filtering shows four flat quadrants, linear
// a gradient with its corners at the texels' colours, and repeating shows the image again where
// clamping holds the edge texels.
TEST_F(TextureSuite, TheFlagsChooseFilteringAndRepeat) {
  ChildResult result = RunApplication([] {
    Canvas canvas;
    auto make = [&](u32 flags) {
      u32 t = (u32)CreateTexture(canvas.w.handle, 1, 2, 2, flags);
      CHILD_CHECK(Write(t, 0, 0, kQuadrants, sizeof kQuadrants, 2, 2) == 0);
      return t;
    };
    std::vector<u8> nearest = canvas.DrawTexture(make(2));
    constexpr u32 h = kSize / 2;
    fprintf(stderr, "nearest: %s %s %s %s, flat %d\n", Rgba(nearest, 0, 0).c_str(),
            Rgba(nearest, h, 0).c_str(), Rgba(nearest, 0, h).c_str(), Rgba(nearest, h, h).c_str(),
            SameEverywhere(nearest, 0, 0, h, h) && SameEverywhere(nearest, h, 0, kSize, h) &&
                SameEverywhere(nearest, 0, h, h, kSize) &&
                SameEverywhere(nearest, h, h, kSize, kSize));

    std::vector<u8> linear = canvas.DrawTexture(make(0));
    // Along the top row red gives way to green step by step.
    bool monotonic = true;
    for (u32 x = 1; x < kSize; x++) {
      const u8* a = &linear[(x - 1) * 4];
      const u8* b = &linear[x * 4];
      monotonic = monotonic && b[2] <= a[2] && b[1] >= a[1];
    }
    // Pixel h's centre lies (h + 0.5) / kSize * 2 - 0.5 texels from the first texel's.
    double t = (h + 0.5) / kSize * 2 - 0.5;
    const u8* middle = &linear[h * 4];
    bool blended = abs(middle[2] - (int)lround(255 * (1 - t))) <= 1 &&
                   abs(middle[1] - (int)lround(255 * t)) <= 1 && middle[0] == 0;
    fprintf(stderr, "linear: %s %s, middle blended %d, monotonic %d\n", Rgba(linear, 0, 0).c_str(),
            Rgba(linear, kSize - 1, 0).c_str(), blended, monotonic);

    std::vector<u8> clamped = canvas.DrawTexture(make(0), 2);
    std::vector<u8> repeated = canvas.DrawTexture(make(12), 2);
    bool periodic = true;
    for (u32 y = 0; y < h; y++)
      for (u32 x = 0; x < h; x++)
        periodic = periodic && Rgba(repeated, x, y) == Rgba(repeated, x + h, y) &&
                   Rgba(repeated, x, y) == Rgba(repeated, x, y + h);
    fprintf(stderr, "clamped: right half flat %d; repeated: periodic %d, right half flat %d\n",
            SameEverywhere(clamped, h, h, kSize, kSize), periodic,
            SameEverywhere(repeated, h, h, kSize, kSize));
  });
  EXPECT_TRUE(ExitedWriting(result,
                            "nearest: 255,0,0,255 0,255,0,255 0,0,255,255 255,255,255,255, flat 1\n"
                            "linear: 255,0,0,255 0,255,0,255, middle blended 1, monotonic 1\n"
                            "clamped: right half flat 1; repeated: periodic 1, right half flat 0\n"
                            "will terminate\n"));
  EXPECT_EQ(result.out.find("error"), std::string::npos) << result;
}

// Decoded images draw as they were encoded in both kinds; what cannot become a texture leaves no
// handle, and a size the device refuses is refused before the pixels are allocated.
TEST_F(TextureSuite, DecodedImagesBecomeTextures) {
  ChildResult result = RunApplication([] {
    Canvas canvas;
    u32 window = canvas.w.handle;
    // A translucent pixel drawn over the cleared target: premultiplying it, or swapping red and
    // blue, would change what is drawn.
    const u8 pair[8] = {200, 40, 10, 255, 30, 90, 220, 128};
    Encoded png = Png(pair, 2, 1);
    for (u32 kind : {1u, 2u}) {
      i64 t = CreateFromData(window, kind, png.bytes.data(), png.bytes.size(), 2);
      std::vector<u8> drawn = canvas.DrawTexture((u32)t);
      fprintf(stderr, "kind %u: %s | %s\n", kind, Rgba(drawn, 0, 0).c_str(),
              Rgba(drawn, kSize - 1, kSize - 1).c_str());
    }
    std::vector<u8> wide(640 * 480 * 4, 255);
    Encoded large = Png(wide.data(), 640, 480);
    i64 t = CreateFromData(window, 1, large.bytes.data(), large.bytes.size());
    fprintf(stderr, "640 x 480: height %lld, width %lld\n",
            (long long)Call((u32)t, ZVSysOp_TextureGetHeight),
            (long long)Call((u32)t, ZVSysOp_TextureGetWidth));

    i32 handles = TextureHandleCount();
    LargeRequestCounter counter;
    ImageDecodeSetAllocatorForTest(&counter.ma);
    std::vector<u8> signature(png.bytes.begin(), png.bytes.begin() + 8);
    std::vector<u8> huge = PngHeaderOnly(100000, 100000);
    // A whole image the decoder takes, 1.28 MB of pixels, but wider than the GPU's limit.
    Encoded wider = Png(std::vector<u8>(20000 * 16 * 4, 255).data(), 20000, 16);
    struct Case {
      const char* name;
      u32 kind;
      const void* data;
      u64 length;
    } cases[] = {
        {"kind 3", 3, png.bytes.data(), png.bytes.size()},
        {"no data", 1, nullptr, 16},
        {"no bytes", 1, png.bytes.data(), 0},
        {"the signature alone", 1, signature.data(), signature.size()},
        {"100000 x 100000", 1, huge.data(), huge.size()},
        {"20000 x 16", 1, wider.bytes.data(), wider.bytes.size()},
    };
    for (const Case& c : cases)
      fprintf(stderr, "%s: %lld\n", c.name,
              (long long)CreateFromData(window, c.kind, c.data, c.length));
    ImageDecodeSetAllocatorForTest(nullptr);
    fprintf(stderr, "new handles %d, large allocations %d\n", TextureHandleCount() - handles,
            LargeRequestCounter::large);
    Settle(canvas.r);
    fprintf(stderr, "%s\n", RendererStatusStr(canvas.r->status.load()));
  });
  // Over the transparent black the target is cleared to, at alpha 128/255: 30 * 128 / 255 and
  // so on.
  EXPECT_TRUE(ExitedWriting(result,
                            "kind 1: 200,40,10,255 | 15,45,110,128\n"
                            "kind 2: 200,40,10,255 | 15,45,110,128\n"
                            "640 x 480: height 480, width 640\n"
                            "kind 3: -1\nno data: -1\nno bytes: -1\nthe signature alone: -1\n"
                            "100000 x 100000: -1\n20000 x 16: -1\n"
                            "new handles 0, large allocations 0\n"
                            "READY\n"
                            "will terminate\n"));
  EXPECT_EQ(result.out.find("error"), std::string::npos) << result;
}

// Real files, among them a GIF whose image data does not start with a clear code and JPEGs of
// every chroma subsampling, decoded into textures and drawn one texel to a pixel: within one
// level of what libjpeg-turbo and giflib make of the same file, or of libpng's reading of the
// PNG of the same picture (the interlaced GIF against the same picture not interlaced).
TEST_F(TextureSuite, TheGoToolchainsTestImagesDrawAsOtherDecodersReadThem) {
  enum class By { LIBJPEG_TURBO, GIFLIB, LIBPNG };
  struct Case {
    const char* name;
    By by;
    const char* reference; // the file the reference decodes, when not this one
    const char* want;
  };
  static const Case cases[] = {
      {"triangle-001.gif", By::GIFLIB, nullptr, "256x128, within 1"},
      {"video-001.gif", By::GIFLIB, nullptr, "150x103, within 1"},
      {"video-001.interlaced.gif", By::GIFLIB, "video-001.gif", "150x103, within 1"},
      {"video-001.5bpp.gif", By::GIFLIB, nullptr, "150x103, within 1"},
      {"video-001.q50.422.jpeg", By::LIBJPEG_TURBO, nullptr, "150x103, within 1"},
      {"video-001.221212.jpeg", By::LIBJPEG_TURBO, nullptr, "150x103, within 1"},
      {"video-001.q50.422.progressive.jpeg", By::LIBJPEG_TURBO, nullptr, "150x103, within 1"},
      {"video-001.q50.420.jpeg", By::LIBJPEG_TURBO, nullptr, "150x103, within 1"},
      {"video-001.q50.440.jpeg", By::LIBJPEG_TURBO, nullptr, "150x103, within 1"},
      {"video-001.q50.411.jpeg", By::LIBJPEG_TURBO, nullptr, "150x103, within 1"},
      {"video-001.q50.444.jpeg", By::LIBJPEG_TURBO, nullptr, "150x103, within 1"},
      {"video-001.progressive.jpeg", By::LIBJPEG_TURBO, nullptr, "150x103, within 1"},
      {"video-001.progressive.truncated.jpeg", By::LIBJPEG_TURBO, nullptr, "150x103, within 1"},
      {"video-001.rgb.jpeg", By::LIBJPEG_TURBO, nullptr, "150x103, within 1"},
      {"video-005.gray.jpeg", By::LIBJPEG_TURBO, nullptr, "150x103, within 1"},
      {"video-001.cmyk.jpeg", By::LIBPNG, "video-001.cmyk.png", "150x103, within 1"},
      {"video-001.png", By::LIBPNG, nullptr, "150x103, within 1"},
  };
  ChildResult result = RunApplication([] {
    // The largest of the images.
    constexpr u32 kWidth = 256, kHeight = 128;
    Opened w = OpenOrStop(Config(0, 0, kWidth, kHeight));
    Renderer* r = ReadyRendererOf(w.window);
    CHILD_CHECK(r->surfaceSize.width == kWidth && r->surfaceSize.height == kHeight);
    WGPUTexture target = OffscreenTarget(r->device, kWidth, kHeight);
    r->testRenderTarget = target;
    for (const Case& c : cases) {
      std::vector<u8> file = ReadTestImage(c.name);
      std::vector<u8> referenceFile = c.reference ? ReadTestImage(c.reference) : file;
      Reference want = c.by == By::GIFLIB          ? DecodeWithGiflib(referenceFile)
                       : c.by == By::LIBJPEG_TURBO ? DecodeWithLibjpegTurbo(referenceFile)
                                                   : DecodeWithLibpng(referenceFile);
      CHILD_CHECK(!want.rgba.empty() && want.width <= kWidth && want.height <= kHeight);
      std::string seen;
      for (u32 kind : {1u, 2u}) {
        // Nearest filtering: each pixel centre samples exactly one texel.
        i64 t = CreateFromData(w.handle, kind, file.data(), file.size(), 2);
        if (t < 0) {
          seen = "op 110 answers " + std::to_string(t);
          break;
        }
        u32 width = (u32)Call((u32)t, ZVSysOp_TextureGetWidth);
        u32 height = (u32)Call((u32)t, ZVSysOp_TextureGetHeight);
        Package p;
        p.shapes = {ShapeNode(0, 0, (f32)width, (f32)height, kOpaqueWhite)};
        p.commands = {{ZVSysRenderCommand_BIND_TEXTURE, (u32)t},
                      {ZVSysRenderCommand_DRAW_SHAPES, 1}};
        Draw(w.handle, r, p);
        std::vector<u8> drawn = ReadBack(r->wgpu, r->device, r->queue, target, kWidth, kHeight);
        CHILD_CHECK(drawn.size() == kWidth * kHeight * 4);
        CHILD_CHECK(Call((u32)t, ZVSysOp_HandleClose) == 0);
        int worst = 0;
        u32 worstColumn = 0;
        for (u32 y = 0; y < want.height && width == want.width && height == want.height; y++)
          for (u32 x = 0; x < want.width; x++)
            for (int ch = 0; ch < 4; ch++) {
              int got = drawn[((size_t)y * kWidth + x) * 4 + (ch == 3 ? 3 : 2 - ch)];
              int off = abs(got - want.rgba[((size_t)y * want.width + x) * 4 + ch]);
              if (off > worst) worst = off, worstColumn = x;
            }
        std::string verdict = std::to_string(width) + "x" + std::to_string(height) + ", " +
                              (worst <= 1 ? "within 1"
                                          : "off by " + std::to_string(worst) + " in column " +
                                                std::to_string(worstColumn));
        // Both kinds say the same, or the line shows both.
        if (seen.empty() || seen == verdict)
          seen = verdict;
        else
          seen += " | kind " + std::to_string(kind) + ": " + verdict;
      }
      fprintf(stderr, "%s: %s\n", c.name, seen.c_str());
    }
    Settle(r);
    fprintf(stderr, "%s\n", RendererStatusStr(r->status.load()));
    r->testRenderTarget = nullptr;
    wgpuTextureRelease(target);
  });
  EXPECT_TRUE(ExitedWriting(result, RowLines(cases) + "READY\nwill terminate\n"));
  EXPECT_EQ(result.out.find("error"), std::string::npos) << result;
}

// A package keeps a texture whose handle is closed: frames still draw it, with every GPU object
// it had, until two more packages have been written over it. Closing the window lets go of what
// its packages still hold, the window included.
TEST_F(TextureSuite, PackagesKeepClosedTexturesUntilWrittenOver) {
  ChildResult result = RunApplication([] {
    Canvas canvas;
    u32 t = (u32)CreateTexture(canvas.w.handle, 1, 2, 2, 2);
    CHILD_CHECK(Write(t, 0, 0, kQuadrants, sizeof kQuadrants, 2, 2) == 0);
    SysTexture* texture = TextureOf(t);
    SysObjectRetain(&texture->object); // the test's own, to see the others go
    std::vector<u8> before = canvas.DrawTexture(t);
    CHILD_CHECK(Call(t, ZVSysOp_HandleClose) == 0);
    RendererRequestRedraw(canvas.r);
    CHILD_CHECK(RenderNow(canvas.r) == RenderResult_OK);
    AwaitWorkDone(canvas.r);
    std::vector<u8> after = canvas.Pixels();
    fprintf(stderr, "closed, drawn again: %s, references %d\n",
            before == after ? "same" : "changed", texture->object.refCount.load());
    canvas.DrawTexture(0);
    fprintf(stderr, "one package later: %d\n", texture->object.refCount.load());
    canvas.DrawTexture(0);
    fprintf(stderr, "two packages later: %d\n", texture->object.refCount.load());
    SysObjectRelease(&texture->object);

    // A second window whose package binds a texture when it closes.
    Opened other = OpenOrStop(Config(100, 0, kSize, kSize));
    ReadyRendererOf(other.window);
    u32 bound = (u32)CreateTexture(other.handle, 1, 2, 2);
    Package p;
    p.shapes = {ShapeNode(0, 0, kSize, kSize, kOpaqueWhite)};
    p.commands = {{ZVSysRenderCommand_BIND_TEXTURE, bound}, {ZVSysRenderCommand_DRAW_SHAPES, 1}};
    CHILD_CHECK(p.Write(other.handle) == 0);
    SysObjectRetain(&other.window->object);
    CHILD_CHECK(Call(bound, ZVSysOp_HandleClose) == 0);
    CHILD_CHECK(Call(other.handle, ZVSysOp_HandleClose) == 0);
    // Blocks and tasks queued for the window hold it until they have run.
    u64 deadline = SysTimeNow() + 5000000000;
    while (other.window->object.refCount.load() > 1 && SysTimeNow() < deadline) {
      DrainMainQueue();
      SysThreadRunLoopRunOnce(SysThreadCurrent(), 1000000);
    }
    fprintf(stderr, "closed window: references %d\n", other.window->object.refCount.load());
    SysObjectRelease(&other.window->object);
    Settle(canvas.r);
    fprintf(stderr, "%s\n", RendererStatusStr(canvas.r->status.load()));
  });
  EXPECT_TRUE(ExitedWriting(result, "closed, drawn again: same, references 2\n"
                                    "one package later: 2\n"
                                    "two packages later: 1\n"
                                    "closed window: references 1\n"
                                    "READY\n"
                                    "will terminate\n"));
  EXPECT_EQ(result.out.find("error"), std::string::npos) << result;
}

// After the device is lost and set-up has made another, an old texture draws as the white one and
// takes no writes, with no validation error; new textures work on the new device.
TEST_F(TextureSuite, TexturesOfALostDeviceDrawWhiteAndTakeNoWrites) {
  ChildResult result = RunApplication([] {
    Canvas canvas;
    u32 t = (u32)CreateTexture(canvas.w.handle, 1, 2, 2, 2);
    CHILD_CHECK(Write(t, 0, 0, kQuadrants, sizeof kQuadrants, 2, 2) == 0);
    Renderer* r = canvas.r;
    r->testRenderTarget = nullptr;
    wgpuTextureRelease(canvas.target);
    wgpuDeviceForceLoss(r->device, WGPUDeviceLostReason_Unknown, {"forced", WGPU_STRLEN});
    CHILD_CHECK(AwaitRendererStatus(r, {RendererStatus_SETTING_UP}) == RendererStatus_SETTING_UP);
    CHILD_CHECK(AwaitRendererStatus(r, {RendererStatus_READY}) == RendererStatus_READY);
    canvas.target = OffscreenTarget(r->device, kSize, kSize);
    r->testRenderTarget = canvas.target;
    fprintf(stderr, "write after the loss: %lld\n",
            (long long)Write(t, 0, 0, kQuadrants, sizeof kQuadrants, 2, 2));
    std::vector<u8> drawn = canvas.DrawTexture(t);
    fprintf(stderr, "old texture: %s, flat %d\n", Rgba(drawn, 0, 0).c_str(),
            SameEverywhere(drawn, 0, 0, kSize, kSize));
    u32 fresh = (u32)CreateTexture(canvas.w.handle, 1, 2, 2, 2);
    fprintf(stderr, "new texture: write %lld, ",
            (long long)Write(fresh, 0, 0, kQuadrants, sizeof kQuadrants, 2, 2));
    drawn = canvas.DrawTexture(fresh);
    fprintf(stderr, "%s\n", Rgba(drawn, 0, 0).c_str());
    Settle(r);
    fprintf(stderr, "%s\n", RendererStatusStr(r->status.load()));
  });
  EXPECT_TRUE(ExitedWriting(result, "write after the loss: -12\n"
                                    "old texture: 255,255,255,255, flat 1\n"
                                    "new texture: write 0, 255,0,0,255\n"
                                    "READY\n"
                                    "will terminate\n"));
  // The forced loss's own message speaks of an error; nothing else may.
  EXPECT_EQ(result.out.find("error:"), std::string::npos) << result;
  EXPECT_EQ(result.out.find("device error"), std::string::npos) << result;
}

// Without a Vulkan driver set-up fails, and creation answers AGAIN rather than waiting for a
// device that will not come.
TEST_F(TextureSuite, WithoutADriverCreationAnswersAgain) {
  ChildResult result = RunApplicationWithoutGpuDriver([] {
    Opened w = OpenOrStop(Config(0, 0, kSize, kSize));
    Encoded png = Png(kQuadrants, 2, 2);
    i64 created = CreateTexture(w.handle, 1, 4, 4);
    i64 decoded = CreateFromData(w.handle, 1, png.bytes.data(), png.bytes.size());
    fprintf(stderr, "create %lld, from data %lld, %s\n", (long long)created, (long long)decoded,
            RendererStatusStr(w.window->renderer.status.load()));
  });
  EXPECT_TRUE(result.Exited(0)) << result;
  EXPECT_NE(result.err.find("create -12, from data -12, OPEN\nwill terminate\n"), std::string::npos)
      << result;
}

// A thread that does not own the window waits in its own run loop while the owner's polling
// finishes set-up.
TEST_F(TextureSuite, AnotherThreadCreatesWhileTheOwnerPolls) {
  ChildResult result = RunApplication([] {
    Opened w = OpenOrStop(Config(0, 0, kSize, kSize));
    Renderer* r = &w.window->renderer;
    std::atomic<bool> done = false;
    std::atomic<i32> statusAtCall = -1;
    i64 made = 0, height = 0;
    std::thread other([&] {
      SysThread* th = RuntimeThreadStart();
      u32 window = SysThreadHandleAdd(th, kSysObjectRightsCommon, &w.window->object)->handleId;
      statusAtCall = r->status.load();
      made = CreateTexture(window, 2, 8, 5);
      height = Call((u32)made, ZVSysOp_TextureGetHeight);
      RuntimeThreadEnd(th);
      done = true;
    });
    u64 deadline = SysTimeNow() + 30000000000;
    while (!done && SysTimeNow() < deadline)
      RendererPump(r);
    other.join();
    fprintf(stderr, "called while %s: %s, height %lld\n",
            statusAtCall == RendererStatus_READY ? "ready" : "setting up",
            made > 0 ? "a handle" : "no handle", (long long)height);
  });
  EXPECT_TRUE(
      ExitedWriting(result, "called while setting up: a handle, height 5\nwill terminate\n"));
}
