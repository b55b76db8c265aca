// Textures on the window's device: a texture made from an encoded 1024 x 1024 PNG, JPEG or WebP
// image (decode, texture, upload, then the handle closed), beside the decoders called directly
// and a bare texture made, written and destroyed on the same device, and beside that again with
// the view and bind group every drawable texture has; a 256 x 256 write into a texture beside a
// bare queue write of the same pixels into a bare texture; and a photo-sized JPEG decoded for a
// texture beside stb_image, the JPEG decoder the runtime used before libjpeg-turbo, and the same
// photo as a PNG beside libpng called by hand.
#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_STATIC
#define STBI_ONLY_JPEG
#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STB_IMAGE_WRITE_STATIC
#include "gpu.h"
#include "handle.h"
#include "render/image_decode.h"
#include "runtime_thread.h"
#include "ui_thread.h"

#include <benchmark/benchmark.h>
#include <png.h>
#include <stb/stb_image.h>
#include <stb/stb_image_write.h>
#include <turbojpeg.h>
#include <webp/decode.h>
#include <webp/encode.h>

#include <setjmp.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <vector>

using namespace zv;

namespace {

constexpr const char* kLavapipeIcd = "/usr/share/vulkan/icd.d/lvp_icd.json";
constexpr u32 kImageSide = 1024;
constexpr u32 kWriteSide = 256;
// Queued writes are handed to the GPU at the next tick; both sides tick this often.
constexpr u32 kTickEvery = 16;

struct BenchWindow {
  u32 handle;
  Renderer* r;
};

// A READY window owned by the benchmark thread, kept open for every benchmark.
BenchWindow* SharedWindow() {
  static BenchWindow* shared = []() -> BenchWindow* {
    setenv("VK_ICD_FILENAMES", kLavapipeIcd, 0);
    if (!UIThreadStart()) return nullptr;
    RuntimeThreadStart();
    ZVSysWindowConfig config = {};
    config.width = 200;
    config.height = 200;
    i64 handle = zv_syscall(ZVSysHandle_SELF_THREAD, ZVSysOp_ThreadWindowCreate,
                            (u64)(uintptr_t)&config, 0, 0, 0, 0, 0);
    if (handle < 0) return nullptr;
    Renderer* r =
        &SysWindowOfObject(SysThreadHandleGet(SysThreadCurrent(), (u32)handle)->object)->renderer;
    if (AwaitRendererStatus(r, {RendererStatus_READY, RendererStatus_CLOSED}) !=
        RendererStatus_READY)
      return nullptr;
    return new BenchWindow{(u32)handle, r};
  }();
  return shared;
}

// A picture with smooth areas and edges, so that every encoder has some work.
std::vector<u8> Picture(u32 side) {
  std::vector<u8> rgba((size_t)side * side * 4);
  for (u32 y = 0; y < side; y++)
    for (u32 x = 0; x < side; x++) {
      u8* p = &rgba[((size_t)y * side + x) * 4];
      p[0] = (u8)(x / 4);
      p[1] = (u8)((x ^ y) & 0xF0);
      p[2] = (u8)(y / 4);
      p[3] = 255;
    }
  return rgba;
}

void Append(void* context, void* data, int size) {
  std::vector<u8>* out = (std::vector<u8>*)context;
  out->insert(out->end(), (u8*)data, (u8*)data + size);
}

enum Format { kPng, kJpeg, kWebp };

const std::vector<u8>& Encoded(Format format) {
  static std::vector<u8> images[3];
  std::vector<u8>& out = images[format];
  if (!out.empty()) return out;
  std::vector<u8> rgba = Picture(kImageSide);
  int side = (int)kImageSide;
  if (format == kPng) stbi_write_png_to_func(Append, &out, side, side, 4, rgba.data(), side * 4);
  if (format == kJpeg) stbi_write_jpg_to_func(Append, &out, side, side, 4, rgba.data(), 90);
  if (format == kWebp) {
    u8* webp = nullptr;
    size_t size = WebPEncodeRGBA(rgba.data(), side, side, side * 4, 80, &webp);
    out.assign(webp, webp + size);
    WebPFree(webp);
  }
  return out;
}

void Zv_TextureFromData(benchmark::State& state) {
  BenchWindow* w = SharedWindow();
  if (!w) return state.SkipWithError("no READY window");
  const std::vector<u8>& image = Encoded((Format)state.range(0));
  u32 n = 0;
  for (auto _ : state) {
    i64 texture = zv_syscall(w->handle, ZVSysOp_WindowCreateTextureFromData, 1,
                             (u64)(uintptr_t)image.data(), image.size(), 0, 0, 0);
    if (texture < 0) {
      state.SkipWithError("the texture was not made");
      break;
    }
    zv_syscall((u32)texture, ZVSysOp_HandleClose, 0, 0, 0, 0, 0, 0);
    if (++n % kTickEvery == 0) wgpuDeviceTick(w->r->device);
  }
}
BENCHMARK(Zv_TextureFromData)->Arg(kPng)->Arg(kJpeg)->Arg(kWebp)->Unit(benchmark::kMillisecond);

// libpng by hand, as a program that decodes PNG files would call it: 8-bit RGBA rows into one
// block from malloc; null when libpng refuses the data.
u8* DecodePngWithLibpng(const std::vector<u8>& image) {
  struct Source {
    const std::vector<u8>* image;
    size_t at;
  } source = {&image, 0};
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  u8* volatile pixels = nullptr;
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    free(pixels);
    return nullptr;
  }
  png_set_read_fn(png, &source, [](png_structp p, png_bytep out, size_t count) {
    Source* s = (Source*)png_get_io_ptr(p);
    if (s->image->size() - s->at < count) png_error(p, "the data ends early");
    memcpy(out, s->image->data() + s->at, count);
    s->at += count;
  });
  png_read_info(png, info);
  png_set_expand(png);
  png_set_scale_16(png);
  png_set_gray_to_rgb(png);
  png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
  int passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  u32 width = png_get_image_width(png, info), height = png_get_image_height(png, info);
  pixels = (u8*)malloc((size_t)width * height * 4);
  for (int pass = 0; pass < passes; pass++)
    for (u32 y = 0; y < height; y++)
      png_read_row(png, pixels + (size_t)y * width * 4, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return pixels;
}

// With the libraries the runtime decodes with.
u8* DecodeDirectly(Format format, const std::vector<u8>& image) {
  int width, height;
  if (format == kWebp) return WebPDecodeRGBA(image.data(), image.size(), &width, &height);
  if (format == kPng) return DecodePngWithLibpng(image);
  tjhandle decoder = tjInitDecompress();
  int subsampling, colorspace;
  u8* pixels = nullptr;
  if (tjDecompressHeader3(decoder, image.data(), image.size(), &width, &height, &subsampling,
                          &colorspace) == 0) {
    pixels = (u8*)malloc((size_t)width * height * 4);
    tjDecompress2(decoder, image.data(), image.size(), pixels, width, 0, height, TJPF_RGBA, 0);
  }
  tjDestroy(decoder);
  return pixels;
}

void FreeDecoded(Format format, u8* pixels) {
  if (format == kWebp)
    WebPFree(pixels);
  else
    free(pixels);
}

WGPUTexture BareTexture(WGPUDevice device, u32 side) {
  WGPUTextureDescriptor descriptor = {};
  descriptor.usage = WGPUTextureUsage_CopyDst | WGPUTextureUsage_TextureBinding;
  descriptor.dimension = WGPUTextureDimension_2D;
  descriptor.size = {side, side, 1};
  descriptor.format = WGPUTextureFormat_RGBA8Unorm;
  return wgpuDeviceCreateTexture(device, &descriptor);
}

void BareWrite(WGPUQueue queue, WGPUTexture texture, const void* pixels, u32 side) {
  WGPUTexelCopyTextureInfo destination = {};
  destination.texture = texture;
  destination.aspect = WGPUTextureAspect_All;
  WGPUTexelCopyBufferLayout layout = {};
  layout.bytesPerRow = side * 4;
  layout.rowsPerImage = side;
  WGPUExtent3D size = {side, side, 1};
  wgpuQueueWriteTexture(queue, &destination, pixels, (size_t)side * side * 4, &layout, &size);
}

// The bare path: decoded directly, then a texture made, written and destroyed. With sampleable,
// also the view and the bind group that a texture needs to be drawn, which the runtime makes for
// every texture: on lavapipe a view waits for the device's queued work.
void TextureFromDataBare(benchmark::State& state, bool sampleable) {
  BenchWindow* w = SharedWindow();
  if (!w) return state.SkipWithError("no READY window");
  Format format = (Format)state.range(0);
  const std::vector<u8>& image = Encoded(format);
  const ShapesRenderPipeline* sp = &w->r->shapesPipeline;
  u32 n = 0;
  for (auto _ : state) {
    u8* pixels = DecodeDirectly(format, image);
    WGPUTexture texture = BareTexture(w->r->device, kImageSide);
    WGPUTextureView view = nullptr;
    WGPUBindGroup group = nullptr;
    if (sampleable) {
      view = wgpuTextureCreateView(texture, nullptr);
      WGPUBindGroupEntry entries[2] = {};
      entries[0].binding = 0;
      entries[0].textureView = view;
      entries[1].binding = 1;
      entries[1].sampler = sp->textureSamplers[0];
      WGPUBindGroupDescriptor descriptor = {};
      descriptor.layout = sp->textureBindGroupLayout;
      descriptor.entryCount = 2;
      descriptor.entries = entries;
      group = wgpuDeviceCreateBindGroup(w->r->device, &descriptor);
    }
    BareWrite(w->r->queue, texture, pixels, kImageSide);
    if (group) wgpuBindGroupRelease(group);
    if (view) wgpuTextureViewRelease(view);
    wgpuTextureDestroy(texture);
    wgpuTextureRelease(texture);
    FreeDecoded(format, pixels);
    if (++n % kTickEvery == 0) wgpuDeviceTick(w->r->device);
  }
}

void Base_TextureFromData(benchmark::State& state) {
  TextureFromDataBare(state, false);
}
BENCHMARK(Base_TextureFromData)->Arg(kPng)->Arg(kJpeg)->Arg(kWebp)->Unit(benchmark::kMillisecond);
void Base2_TextureFromData(benchmark::State& state) {
  TextureFromDataBare(state, true);
}
BENCHMARK(Base2_TextureFromData)->Arg(kPng)->Arg(kJpeg)->Arg(kWebp)->Unit(benchmark::kMillisecond);

void Zv_TextureWrite(benchmark::State& state) {
  BenchWindow* w = SharedWindow();
  if (!w) return state.SkipWithError("no READY window");
  std::vector<u8> pixels = Picture(kWriteSide);
  i64 texture =
      zv_syscall(w->handle, ZVSysOp_WindowCreateTexture, 1, kWriteSide, kWriteSide, 0, 0, 0);
  if (texture < 0) return state.SkipWithError("the texture was not made");
  u32 n = 0;
  for (auto _ : state) {
    if (zv_syscall((u32)texture, ZVSysOp_TextureWrite, 0, 0, (u64)(uintptr_t)pixels.data(),
                   pixels.size(), kWriteSide, kWriteSide) != 0) {
      state.SkipWithError("the write failed");
      break;
    }
    if (++n % kTickEvery == 0) wgpuDeviceTick(w->r->device);
  }
  zv_syscall((u32)texture, ZVSysOp_HandleClose, 0, 0, 0, 0, 0, 0);
}
BENCHMARK(Zv_TextureWrite)->Unit(benchmark::kMicrosecond);

void Base_TextureWrite(benchmark::State& state) {
  BenchWindow* w = SharedWindow();
  if (!w) return state.SkipWithError("no READY window");
  std::vector<u8> pixels = Picture(kWriteSide);
  WGPUTexture texture = BareTexture(w->r->device, kWriteSide);
  u32 n = 0;
  for (auto _ : state) {
    BareWrite(w->r->queue, texture, pixels.data(), kWriteSide);
    if (++n % kTickEvery == 0) wgpuDeviceTick(w->r->device);
  }
  wgpuTextureDestroy(texture);
  wgpuTextureRelease(texture);
}
BENCHMARK(Base_TextureWrite)->Unit(benchmark::kMicrosecond);

// A 12-megapixel picture as a phone camera takes it: smooth light, fine grain and hard edges,
// encoded at quality 85 with 4:2:0 chroma.
constexpr int kPhotoWidth = 4032, kPhotoHeight = 3024;

const std::vector<u8>& PhotoRgb() {
  static std::vector<u8> rgb = [] {
    constexpr int kWidth = kPhotoWidth, kHeight = kPhotoHeight;
    std::vector<u8> rgb((size_t)kWidth * kHeight * 3);
    u32 grain = 12345;
    for (int y = 0; y < kHeight; y++)
      for (int x = 0; x < kWidth; x++) {
        grain = grain * 1664525 + 1013904223;
        int noise = (int)(grain >> 28) - 8;
        bool edge = ((x / 97) ^ (y / 61)) & 1;
        u8* p = &rgb[((size_t)y * kWidth + x) * 3];
        p[0] = (u8)std::clamp(x * 200 / kWidth + noise + (edge ? 40 : 0), 0, 255);
        p[1] = (u8)std::clamp(y * 180 / kHeight + noise, 0, 255);
        p[2] = (u8)std::clamp((x + y) * 120 / (kWidth + kHeight) + noise + (edge ? 0 : 30), 0, 255);
      }
    return rgb;
  }();
  return rgb;
}

const std::vector<u8>& PhotoJpeg() {
  static std::vector<u8> jpeg = [] {
    const std::vector<u8>& rgb = PhotoRgb();
    tjhandle encoder = tjInitCompress();
    u8* encoded = nullptr;
    unsigned long size = 0;
    tjCompress2(encoder, rgb.data(), kPhotoWidth, 0, kPhotoHeight, TJPF_RGB, &encoded, &size,
                TJSAMP_420, 85, 0);
    std::vector<u8> out(encoded, encoded + size);
    tjFree(encoded);
    tjDestroy(encoder);
    return out;
  }();
  return jpeg;
}

// The runtime's decode for a texture, in R, G, B, A order, again and again.
void DecodeForTexture(benchmark::State& state, ImageFormat format, const std::vector<u8>& image) {
  ImageSize size;
  if (ImageDecodeSize(format, image.data(), image.size(), &size) != 0)
    return state.SkipWithError("no size");
  for (auto _ : state) {
    u8* pixels = nullptr;
    if (ImageDecode(format, image.data(), image.size(), ImagePixelKind_RGBA, size, &pixels) != 0) {
      state.SkipWithError("the decode failed");
      break;
    }
    ImageDecodeFree(pixels);
  }
}

void Zv_PhotoJpegDecode(benchmark::State& state) {
  DecodeForTexture(state, ImageFormat_JPEG, PhotoJpeg());
}
BENCHMARK(Zv_PhotoJpegDecode)->Unit(benchmark::kMillisecond);

void Base_PhotoJpegDecode(benchmark::State& state) {
  const std::vector<u8>& jpeg = PhotoJpeg();
  for (auto _ : state) {
    int width, height, channels;
    u8* pixels =
        stbi_load_from_memory(jpeg.data(), (int)jpeg.size(), &width, &height, &channels, 4);
    if (!pixels) {
      state.SkipWithError("the decode failed");
      break;
    }
    stbi_image_free(pixels);
  }
}
BENCHMARK(Base_PhotoJpegDecode)->Unit(benchmark::kMillisecond);

// The photo as a PNG, written by libpng at its default compression.
const std::vector<u8>& PhotoPng() {
  static std::vector<u8> png = [] {
    png_image image = {};
    image.version = PNG_IMAGE_VERSION;
    image.width = kPhotoWidth;
    image.height = kPhotoHeight;
    image.format = PNG_FORMAT_RGB;
    size_t size = 0;
    png_image_write_to_memory(&image, nullptr, &size, 0, PhotoRgb().data(), 0, nullptr);
    std::vector<u8> out(size);
    png_image_write_to_memory(&image, out.data(), &size, 0, PhotoRgb().data(), 0, nullptr);
    out.resize(size);
    return out;
  }();
  return png;
}

void Zv_PhotoPngDecode(benchmark::State& state) {
  DecodeForTexture(state, ImageFormat_PNG, PhotoPng());
}
BENCHMARK(Zv_PhotoPngDecode)->Unit(benchmark::kMillisecond);

void Base_PhotoPngDecode(benchmark::State& state) {
  const std::vector<u8>& png = PhotoPng();
  for (auto _ : state) {
    u8* pixels = DecodePngWithLibpng(png);
    if (!pixels) {
      state.SkipWithError("the decode failed");
      break;
    }
    free(pixels);
  }
}
BENCHMARK(Base_PhotoPngDecode)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
