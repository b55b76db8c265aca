// Image decoding for textures: the format from the signature; libpng for PNG, libjpeg-turbo for
// JPEG, giflib for GIF, libwebp for WebP and decoders of our own for BMP and TGA, all pixel memory
// from the decode allocator.
#include "render/image_decode.h"

#include "render/image_decoders.h"
#include "zv/err.h"

#include <webp/decode.h>
#include <webp/demux.h>

#include <limits.h>
#include <string.h>

#include <atomic>

namespace zv {

namespace {

// Far above any texture.
constexpr u64 kMaxPixelBytes = 1ull << 30;

// It is written with release in ImageDecodeSetAllocatorForTest and read with acquire, so decoding
// threads see the allocator that a test installed.
std::atomic<const ZVMemAllocator*> gImageDecodeAllocator{&gZVMemGPA};

const ZVMemAllocator* Allocator() {
  return gImageDecodeAllocator.load(std::memory_order_acquire);
}

// The decoders written in C (image_decoders.h); WebP's is below.
struct Decoder {
  i32 (*size)(const u8* data, size_t length, u32* width, u32* height);
  i32 (*decode)(const u8* data, size_t length, bool bgra, u32 width, u32 height, u8** pixels);
};

// WebP has no entry here and falls to the default, along with everything else unmatched.
// ImageDecodeSize and ImageDecode handle WebP before they call this.
Decoder DecoderOf(ImageFormat format) {
  switch (format) {
  case ImageFormat_PNG:
    return {ZVImagePngSize, ZVImagePngDecode};
  case ImageFormat_JPEG:
    return {ZVImageJpegSize, ZVImageJpegDecode};
  case ImageFormat_GIF:
    return {ZVImageGifSize, ZVImageGifDecode};
  case ImageFormat_BMP:
    return {ZVImageBmpSize, ZVImageBmpDecode};
  default:
    return {ZVImageTgaSize, ZVImageTgaDecode};
  }
}

// The length test comes first, so memcmp never reads past the data.
bool StartsWith(const u8* data, u64 length, u64 offset, const char* bytes, u64 count) {
  return length >= offset + count && memcmp(data + offset, bytes, count) == 0;
}

// Decodes into a cleared buffer of width x height x 4 bytes, so texels the image leaves uncovered
// stay transparent black. On any failure the buffer is freed and *pixels keeps the null that
// ImageDecode set.
i32 DecodeWebp(const u8* data, u64 length, ImagePixelKind kind, ImageSize size, u8** pixels) {
  WebPBitstreamFeatures features;
  if (WebPGetFeatures(data, length, &features) != VP8_STATUS_OK) return ZVSysErr_INVALID;
  // A size other than the one ImageDecodeSize reported is refused before anything is allocated.
  if ((u32)features.width != size.width || (u32)features.height != size.height)
    return ZVSysErr_INVALID;
  // libwebp caps each side at 2^24 and the area at 2^32, so the stride fits an int.
  u64 stride = (u64)size.width * 4;
  u64 bytes = stride * size.height;
  u8* out = (u8*)ZVMemAllocz(Allocator(), bytes);
  if (!out) return ZVSysErr_NO_MEM;
  WEBP_CSP_MODE mode = kind == ImagePixelKind_BGRA ? MODE_BGRA : MODE_RGBA;
  i32 result = 0;
  if (!features.has_animation) {
    WebPDecoderConfig config;
    if (!WebPInitDecoderConfig(&config)) {
      result = ZVSysErr_INVALID;
    } else {
      config.output.colorspace = mode;
      // libwebp writes straight into out with the given stride and size instead of allocating its
      // own output.
      config.output.is_external_memory = 1;
      config.output.u.RGBA.rgba = out;
      config.output.u.RGBA.stride = (int)stride;
      config.output.u.RGBA.size = bytes;
      VP8StatusCode status = WebPDecode(data, length, &config);
      WebPFreeDecBuffer(&config.output);
      if (status == VP8_STATUS_OUT_OF_MEMORY)
        result = ZVSysErr_NO_MEM;
      else if (status != VP8_STATUS_OK)
        result = ZVSysErr_INVALID;
    }
  } else {
    // The still decoder refuses animations; the animation decoder composes the first frame onto
    // a cleared canvas of the full size.
    WebPAnimDecoderOptions options;
    WebPAnimDecoder* decoder = nullptr;
    if (WebPAnimDecoderOptionsInit(&options)) {
      options.color_mode = mode;
      options.use_threads = 0;
      WebPData webp = {data, length};
      decoder = WebPAnimDecoderNew(&webp, &options);
    }
    WebPAnimInfo info;
    u8* frame;
    int timestamp;
    // The canvas must match size, so the frame from GetNext holds exactly bytes bytes. It can be
    // copied whole before the decoder, which owns that frame, is deleted.
    if (!decoder || !WebPAnimDecoderGetInfo(decoder, &info) || info.canvas_width != size.width ||
        info.canvas_height != size.height || !WebPAnimDecoderGetNext(decoder, &frame, &timestamp))
      result = ZVSysErr_INVALID;
    else
      memcpy(out, frame, bytes);
    WebPAnimDecoderDelete(decoder);
  }
  if (result != 0) {
    ZVMemFree(Allocator(), out);
    return result;
  }
  *pixels = out;
  return 0;
}

} // namespace

extern "C" {

void* ZVImageDecodeAllocate(size_t size) {
  return ZVMemAlloc(Allocator(), size, 0);
}

void ZVImageDecodeRelease(void* block) {
  ZVMemFree(Allocator(), block);
}

// The product is taken in u64 because 65536 x 65536 x 4 would wrap a u32. The BMP decoder asks for
// cleared memory for RLE, where skipped pixels must stay transparent black.
u8* ZVImageDecodeAllocatePixels(u32 width, u32 height, bool cleared) {
  u64 bytes = (u64)width * height * 4;
  return (u8*)(cleared ? ZVMemAllocz(Allocator(), bytes) : ZVMemAlloc(Allocator(), bytes, 0));
}

} // extern "C"

// Order matters: the PNG test comes before the 0x89 test. Data that matches none of the signatures
// goes to the TGA decoder.
ImageFormat ImageFormatOf(const u8* data, u64 length) {
  if (StartsWith(data, length, 0, "\x89PNG", 4)) return ImageFormat_PNG;
  if (length >= 4 && data[0] == 0x89) return ImageFormat_TGA;
  if (StartsWith(data, length, 0, "\xFF\xD8\xFF", 3)) return ImageFormat_JPEG;
  if (StartsWith(data, length, 0, "RIFF", 4) && StartsWith(data, length, 8, "WEBP", 4))
    return ImageFormat_WEBP;
  if (StartsWith(data, length, 0, "GIF", 3)) return ImageFormat_GIF;
  if (StartsWith(data, length, 0, "BM", 2)) return ImageFormat_BMP;
  return ImageFormat_TGA;
}

// WebP's size comes from WebPGetFeatures. Every other format uses its C decoder's size function,
// and any error from it is reported as INVALID.
i32 ImageDecodeSize(ImageFormat format, const u8* data, u64 length, ImageSize* size) {
  // One limit for every format keeps them alike.
  if (length == 0 || length > INT_MAX) return ZVSysErr_INVALID;
  u32 width, height;
  if (format == ImageFormat_WEBP) {
    WebPBitstreamFeatures features;
    if (WebPGetFeatures(data, length, &features) != VP8_STATUS_OK) return ZVSysErr_INVALID;
    width = (u32)features.width;
    height = (u32)features.height;
  } else if (DecoderOf(format).size(data, length, &width, &height) != 0) {
    return ZVSysErr_INVALID;
  }
  // This makes every format reject a zero side, whatever its size function accepts.
  if (!width || !height) return ZVSysErr_INVALID;
  *size = {width, height};
  return 0;
}

i32 ImageDecode(ImageFormat format, const u8* data, u64 length, ImagePixelKind kind, ImageSize size,
                u8** pixels) {
  *pixels = nullptr;
  if (length == 0 || length > INT_MAX ||
      (kind != ImagePixelKind_RGBA && kind != ImagePixelKind_BGRA))
    return ZVSysErr_INVALID;
  // Refused before any decoding: 16384 x 16384 (exactly 1 GiB) passes, while 16384 x 16385 returns
  // NO_MEM.
  if ((u64)size.width * size.height * 4 > kMaxPixelBytes) return ZVSysErr_NO_MEM;
  if (format == ImageFormat_WEBP) return DecodeWebp(data, length, kind, size, pixels);
  // kind is reduced to the bgra flag, which is the form the C decoders take.
  return DecoderOf(format).decode(data, length, kind == ImagePixelKind_BGRA, size.width,
                                  size.height, pixels);
}

// Frees through the allocator that is current at this call, so pixels must be freed before a test
// switches allocators.
void ImageDecodeFree(u8* pixels) {
  ZVImageDecodeRelease(pixels);
}

void ImageDecodeSetAllocatorForTest(const ZVMemAllocator* ma) {
  gImageDecodeAllocator.store(ma ? ma : &gZVMemGPA, std::memory_order_release);
}

} // namespace zv
