// The JPEG decoder: libjpeg-turbo, writing straight into the pixels. Its messages are not printed:
// a failure is the result.
#include "render/image_decoders.h"
#include "zv/err.h"

#include <setjmp.h>
#include <stdio.h>
#include <string.h>

#include <jerror.h>
#include <jpeglib.h>

// Far more scans than encoders write. Each scan is a pass over the whole image, so a small file
// of many tiny scans would otherwise cost time out of all proportion to its size.
enum { kImageJpegScanLimit = 500 };
// Rows handed to the decoder per call.
enum { kImageJpegRowBatch = 16 };

typedef struct {
  struct jpeg_decompress_struct info;
  struct jpeg_error_mgr errors;
  struct jpeg_progress_mgr progress;
  jmp_buf stop;
  i32 result; // why the decoder stopped
  // The request: the data, and for a decode the pixels, once allocated.
  const u8* data;
  size_t length;
  bool bgra;
  u32 width, height;
  u8* pixels;
} ImageJpeg;

static _Noreturn void ImageJpegStop(j_common_ptr info, i32 result) {
  ImageJpeg* jpeg = (ImageJpeg*)info;
  jpeg->result = result;
  longjmp(jpeg->stop, 1);
}

static void ImageJpegErrorExit(j_common_ptr info) {
  ImageJpegStop(info,
                info->err->msg_code == JERR_OUT_OF_MEMORY ? ZVSysErr_NO_MEM : ZVSysErr_INVALID);
}

// Warnings name damage that the decoder works around, as other decoders do, except data that
// ends early: the rest of the image would be made up.
static void ImageJpegEmitMessage(j_common_ptr info, int level) {
  if (level < 0 && info->err->msg_code == JWRN_JPEG_EOF) ImageJpegStop(info, ZVSysErr_INVALID);
}

static void ImageJpegProgress(j_common_ptr info) {
  if (((j_decompress_ptr)info)->input_scan_number > kImageJpegScanLimit)
    ImageJpegStop(info, ZVSysErr_INVALID);
}

// The decoder made, reading the data up to the first scan.
static void ImageJpegReadHeader(ImageJpeg* jpeg) {
  jpeg_create_decompress(&jpeg->info);
  jpeg->info.progress = &jpeg->progress;
  jpeg_mem_src(&jpeg->info, jpeg->data, (unsigned long)jpeg->length);
  jpeg_read_header(&jpeg->info, TRUE);
}

// value x key / 255, rounded.
static u8 ImageJpegScale(u8 value, u8 key) {
  u32 t = (u32)value * key + 128;
  return (u8)((t + (t >> 8)) >> 8);
}

// The decoder's CMYK as stored by the programs that write CMYK JPEGs (inverted: 255 is no ink),
// to opaque RGB in place.
static void ImageJpegCmykToRgb(u8* pixels, size_t count, bool bgra) {
  for (size_t i = 0; i < count; i++, pixels += 4) {
    u8 key = pixels[3];
    u8 red = ImageJpegScale(pixels[0], key), green = ImageJpegScale(pixels[1], key),
       blue = ImageJpegScale(pixels[2], key);
    pixels[0] = bgra ? blue : red;
    pixels[1] = green;
    pixels[2] = bgra ? red : blue;
    pixels[3] = 255;
  }
}

static void ImageJpegSizeSteps(ImageJpeg* jpeg) {
  ImageJpegReadHeader(jpeg);
  jpeg->width = jpeg->info.image_width;
  jpeg->height = jpeg->info.image_height;
}

static void ImageJpegDecodeSteps(ImageJpeg* jpeg) {
  ImageJpegReadHeader(jpeg);
  u32 width = jpeg->width, height = jpeg->height;
  if (jpeg->info.image_width != width || jpeg->info.image_height != height)
    ImageJpegStop((j_common_ptr)&jpeg->info, ZVSysErr_INVALID);
  J_COLOR_SPACE stored = jpeg->info.jpeg_color_space;
  bool cmyk = stored == JCS_CMYK || stored == JCS_YCCK;
  jpeg->info.out_color_space = cmyk ? JCS_CMYK : jpeg->bgra ? JCS_EXT_BGRA : JCS_EXT_RGBA;
  jpeg->pixels = ZVImageDecodeAllocatePixels(width, height, false);
  if (!jpeg->pixels) ImageJpegStop((j_common_ptr)&jpeg->info, ZVSysErr_NO_MEM);
  jpeg_start_decompress(&jpeg->info);
  size_t stride = (size_t)width * 4;
  while (jpeg->info.output_scanline < height) {
    JSAMPROW rows[kImageJpegRowBatch];
    u32 first = jpeg->info.output_scanline;
    u32 count = height - first < kImageJpegRowBatch ? height - first : kImageJpegRowBatch;
    for (u32 i = 0; i < count; i++)
      rows[i] = jpeg->pixels + (first + i) * stride;
    if (jpeg_read_scanlines(&jpeg->info, rows, count) == 0)
      ImageJpegStop((j_common_ptr)&jpeg->info, ZVSysErr_INVALID);
  }
  // Reads on to the end of the image, where a damaged table is refused as well.
  jpeg_finish_decompress(&jpeg->info);
  if (cmyk) ImageJpegCmykToRgb(jpeg->pixels, (size_t)width * height, jpeg->bgra);
}

// Runs the steps on the request; whatever stops the decoder comes back here.
static i32 ImageJpegRun(ImageJpeg* jpeg, void (*steps)(ImageJpeg* jpeg)) {
  jpeg->info.err = jpeg_std_error(&jpeg->errors);
  jpeg->errors.error_exit = ImageJpegErrorExit;
  jpeg->errors.emit_message = ImageJpegEmitMessage;
  jpeg->progress.progress_monitor = ImageJpegProgress;
  if (setjmp(jpeg->stop)) {
    jpeg_destroy_decompress(&jpeg->info);
    ZVImageDecodeRelease(jpeg->pixels);
    jpeg->pixels = NULL;
    return jpeg->result;
  }
  steps(jpeg);
  jpeg_destroy_decompress(&jpeg->info);
  return 0;
}

i32 ZVImageJpegSize(const u8* data, size_t length, u32* width, u32* height) {
  ImageJpeg jpeg = {.data = data, .length = length};
  i32 result = ImageJpegRun(&jpeg, ImageJpegSizeSteps);
  *width = jpeg.width;
  *height = jpeg.height;
  return result;
}

i32 ZVImageJpegDecode(const u8* data, size_t length, bool bgra, u32 width, u32 height,
                      u8** pixels) {
  ImageJpeg jpeg = {.data = data, .length = length, .bgra = bgra, .width = width, .height = height};
  i32 result = ImageJpegRun(&jpeg, ImageJpegDecodeSteps);
  *pixels = jpeg.pixels;
  return result;
}
