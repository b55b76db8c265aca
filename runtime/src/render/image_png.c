// The PNG decoder: libpng, reading row by row straight into the pixels, with its working memory
// from the decode allocator. Colours are taken as stored (no gamma or colour profile applies), as
// for every other format; 16-bit samples are scaled to 8 bits. Its messages are not printed: a
// failure is the result.
#include "render/image_decoders.h"
#include "zv/err.h"

#include <setjmp.h>
#include <string.h>

#include <png.h>

// Deflate's largest expansion: a 258-byte match coded in 2 bits.
enum { kImagePngMostBytesPerCompressedByte = 1032 };
// What libpng may read once every row is in: enough for the end of a stream and its checks.
enum { kImagePngReadAfterTheRows = 1024 };

typedef struct {
  png_structp png;
  png_infop info;
  i32 result;       // why libpng stopped
  bool outOfMemory; // an allocation failed, which libpng reports as an error of its own
  const u8* data;
  size_t length;
  size_t read;          // bytes handed to libpng
  size_t readAfterRows; // of them, once every row was in
  u8* pixels;           // once allocated
} ImagePng;

static _Noreturn void ImagePngStop(png_structp png, i32 result) {
  ImagePng* decoder = (ImagePng*)png_get_error_ptr(png);
  decoder->result = result;
  png_longjmp(png, 1);
}

static void ImagePngError(png_structp png, png_const_charp message) {
  (void)message;
  bool outOfMemory = ((ImagePng*)png_get_error_ptr(png))->outOfMemory;
  ImagePngStop(png, outOfMemory ? ZVSysErr_NO_MEM : ZVSysErr_INVALID);
}

static void ImagePngWarning(png_structp png, png_const_charp message) {
  (void)png, (void)message;
}

static png_voidp ImagePngAllocate(png_structp png, png_alloc_size_t size) {
  void* block = ZVImageDecodeAllocate(size ? size : 1);
  if (!block) ((ImagePng*)png_get_error_ptr(png))->outOfMemory = true;
  return block;
}

static void ImagePngRelease(png_structp png, png_voidp block) {
  (void)png;
  ZVImageDecodeRelease(block);
}

// Data that ends early stops the decoder: nothing is made up past it. Once the last row is in,
// libpng goes on to inflate whatever image data follows, only to check it: work of up to 1032
// times the file's length for nothing shown. Past a little the decode ends there, with its rows,
// as libpng would end it after its warning.
static void ImagePngRead(png_structp png, png_bytep out, size_t count) {
  ImagePng* decoder = (ImagePng*)png_get_io_ptr(png);
  // The last row read leaves libpng past its last pass, or at the last row of an image without
  // passes.
  if (decoder->pixels &&
      (png_get_current_pass_number(png) == 7 ||
       png_get_current_row_number(png) >= png_get_image_height(png, decoder->info))) {
    decoder->readAfterRows += count;
    if (decoder->readAfterRows > kImagePngReadAfterTheRows) ImagePngStop(png, 0);
  }
  if (decoder->length - decoder->read < count) ImagePngStop(png, ZVSysErr_INVALID);
  memcpy(out, decoder->data + decoder->read, count);
  decoder->read += count;
}

static u32 ImagePngBigEndian(const u8* bytes) {
  return (u32)bytes[0] << 24 | (u32)bytes[1] << 16 | (u32)bytes[2] << 8 | bytes[3];
}

// The compressed image bytes the data holds: the data chunks' lengths, as far as the data goes.
static u64 ImagePngCompressedBytes(const u8* data, size_t length) {
  u64 total = 0;
  for (size_t at = 8; length - at >= 8;) {
    u64 chunk = ImagePngBigEndian(data + at);
    u64 left = length - at - 8;
    bool last = memcmp(data + at + 4, "IEND", 4) == 0;
    if (memcmp(data + at + 4, "IDAT", 4) == 0) total += chunk < left ? chunk : left;
    if (last || chunk + 4 >= left) break;
    at += 8 + (size_t)chunk + 4;
  }
  return total;
}

// The decoder made, reading the data up to the first image data. Every chunk but the ones that
// make the pixels is passed over unread: text, profiles and the rest cost only their bytes.
static void ImagePngReadHeader(ImagePng* decoder) {
  png_set_read_fn(decoder->png, decoder, ImagePngRead);
  png_set_keep_unknown_chunks(decoder->png, PNG_HANDLE_CHUNK_NEVER, NULL, -1);
  png_read_info(decoder->png, decoder->info);
}

// RGBA or BGRA with 8 bits a sample, whatever is stored; rows written once per interlace pass.
static void ImagePngReadPixels(ImagePng* decoder, bool bgra, u32 width, u32 height) {
  png_structp png = decoder->png;
  png_infop info = decoder->info;
  if (png_get_image_width(png, info) != width || png_get_image_height(png, info) != height)
    ImagePngStop(png, ZVSysErr_INVALID);
  // A header can announce far more than the data could ever inflate to: every pixel's stored
  // bits are in the inflated stream.
  u64 storedBits = (u64)png_get_bit_depth(png, info) * png_get_channels(png, info);
  u64 leastInflated = (u64)width * height * storedBits / 8;
  u64 compressed = ImagePngCompressedBytes(decoder->data, decoder->length);
  if (leastInflated / kImagePngMostBytesPerCompressedByte > compressed)
    ImagePngStop(png, ZVSysErr_INVALID);
  png_set_expand(png);
  png_set_scale_16(png);
  png_set_gray_to_rgb(png);
  png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
  if (bgra) png_set_bgr(png);
  int passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  size_t stride = (size_t)width * 4;
  if (png_get_rowbytes(png, info) != stride) ImagePngStop(png, ZVSysErr_INVALID);
  decoder->pixels = ZVImageDecodeAllocatePixels(width, height, false);
  if (!decoder->pixels) ImagePngStop(png, ZVSysErr_NO_MEM);
  for (int pass = 0; pass < passes; pass++)
    for (u32 y = 0; y < height; y++)
      png_read_row(png, decoder->pixels + y * stride, NULL);
}

// Runs the steps on the request; whatever stops libpng comes back here.
static i32 ImagePngRun(ImagePng* decoder, bool bgra, u32 width, u32 height, bool decode) {
  decoder->png =
      png_create_read_struct_2(PNG_LIBPNG_VER_STRING, decoder, ImagePngError, ImagePngWarning,
                               decoder, ImagePngAllocate, ImagePngRelease);
  if (!decoder->png) return ZVSysErr_NO_MEM;
  if (setjmp(png_jmpbuf(decoder->png))) {
    png_destroy_read_struct(&decoder->png, decoder->info ? &decoder->info : NULL, NULL);
    if (decoder->result != 0) {
      ZVImageDecodeRelease(decoder->pixels);
      decoder->pixels = NULL;
    }
    return decoder->result;
  }
  decoder->info = png_create_info_struct(decoder->png);
  if (!decoder->info) ImagePngStop(decoder->png, ZVSysErr_NO_MEM);
  ImagePngReadHeader(decoder);
  if (decode) ImagePngReadPixels(decoder, bgra, width, height);
  return 0;
}

i32 ZVImagePngSize(const u8* data, size_t length, u32* width, u32* height) {
  ImagePng decoder = {.data = data, .length = length};
  i32 result = ImagePngRun(&decoder, false, 0, 0, false);
  if (result == 0) {
    *width = png_get_image_width(decoder.png, decoder.info);
    *height = png_get_image_height(decoder.png, decoder.info);
    png_destroy_read_struct(&decoder.png, &decoder.info, NULL);
  }
  return result;
}

i32 ZVImagePngDecode(const u8* data, size_t length, bool bgra, u32 width, u32 height, u8** pixels) {
  ImagePng decoder = {.data = data, .length = length};
  i32 result = ImagePngRun(&decoder, bgra, width, height, true);
  if (decoder.png) png_destroy_read_struct(&decoder.png, &decoder.info, NULL);
  *pixels = decoder.pixels;
  return result;
}
