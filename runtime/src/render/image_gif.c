// The GIF decoder: the first frame, with giflib, onto a cleared canvas the size of the logical
// screen. giflib also reads image data that does not begin with a clear code, which the format
// only recommends.
#include "render/image_decoders.h"
#include "zv/err.h"

#include <string.h>

#include <gif_lib.h>

typedef struct {
  const u8* next;
  const u8* end;
} ImageGifReader;

// A short count tells giflib that the data has ended.
static int ImageGifRead(GifFileType* gif, GifByteType* out, int size) {
  ImageGifReader* reader = (ImageGifReader*)gif->UserData;
  size_t left = (size_t)(reader->end - reader->next);
  size_t count = size <= 0 ? 0 : (size_t)size < left ? (size_t)size : left;
  if (count) memcpy(out, reader->next, count);
  reader->next += count;
  return (int)count;
}

static i32 ImageGifFailure(int error) {
  return error == D_GIF_ERR_NOT_ENOUGH_MEM ? ZVSysErr_NO_MEM : ZVSysErr_INVALID;
}

// Reads the header, the logical screen and the global colour table.
static GifFileType* ImageGifOpen(ImageGifReader* reader, const u8* data, size_t length,
                                 i32* result) {
  *reader = (ImageGifReader){data, data + length};
  int error = D_GIF_ERR_READ_FAILED;
  GifFileType* gif = DGifOpen(reader, ImageGifRead, &error);
  if (!gif) *result = ImageGifFailure(error);
  return gif;
}

static void ImageGifClose(GifFileType* gif) {
  int error;
  DGifCloseFile(gif, &error);
}

// The frame whose descriptor was just read, over the canvas. A frame reaching past the screen is
// refused, as other decoders refuse it.
static i32 ImageGifPaint(GifFileType* gif, int transparent, bool bgra, u8* pixels) {
  const GifImageDesc* frame = &gif->Image;
  u32 canvasWidth = (u32)gif->SWidth;
  if (frame->Left < 0 || frame->Top < 0 || frame->Width < 0 || frame->Height < 0 ||
      (u64)frame->Left + (u64)frame->Width > canvasWidth ||
      (u64)frame->Top + (u64)frame->Height > (u64)gif->SHeight)
    return ZVSysErr_INVALID;
  const ColorMapObject* map = frame->ColorMap ? frame->ColorMap : gif->SColorMap;
  if (!map) return ZVSysErr_INVALID;
  u32 width = (u32)frame->Width, height = (u32)frame->Height;
  if (!width || !height) return 0;
  GifPixelType* line = (GifPixelType*)ZVImageDecodeAllocate(width);
  if (!line) return ZVSysErr_NO_MEM;
  // Interlaced rows come in four passes: every eighth from 0, every eighth from 4, every fourth
  // from 2, every second from 1.
  static const u32 kStart[4] = {0, 4, 2, 1}, kStep[4] = {8, 8, 4, 2};
  u32 passes = frame->Interlace ? 4 : 1;
  i32 result = 0;
  for (u32 pass = 0; pass < passes && result == 0; pass++) {
    u32 step = frame->Interlace ? kStep[pass] : 1;
    for (u32 y = frame->Interlace ? kStart[pass] : 0; y < height; y += step) {
      if (DGifGetLine(gif, line, (int)width) == GIF_ERROR) {
        result = ImageGifFailure(gif->Error);
        break;
      }
      u8* out = pixels + ((size_t)(frame->Top + y) * canvasWidth + (u32)frame->Left) * 4;
      for (u32 x = 0; x < width; x++, out += 4) {
        int index = line[x];
        // An index past the table draws nothing, like the transparent one.
        if (index == transparent || index >= map->ColorCount) continue;
        const GifColorType* colour = &map->Colors[index];
        out[0] = bgra ? colour->Blue : colour->Red;
        out[1] = colour->Green;
        out[2] = bgra ? colour->Red : colour->Blue;
        out[3] = 255;
      }
    }
  }
  ZVImageDecodeRelease(line);
  return result;
}

// Extensions up to the first frame, which is painted; the transparent colour is the one the last
// graphic control extension before it names.
static i32 ImageGifFirstFrame(GifFileType* gif, bool bgra, u8* pixels) {
  int transparent = NO_TRANSPARENT_COLOR;
  for (;;) {
    GifRecordType type;
    if (DGifGetRecordType(gif, &type) == GIF_ERROR) return ImageGifFailure(gif->Error);
    switch (type) {
    case IMAGE_DESC_RECORD_TYPE:
      if (DGifGetImageDesc(gif) == GIF_ERROR) return ImageGifFailure(gif->Error);
      return ImageGifPaint(gif, transparent, bgra, pixels);
    case EXTENSION_RECORD_TYPE: {
      int code;
      GifByteType* block;
      if (DGifGetExtension(gif, &code, &block) == GIF_ERROR) return ImageGifFailure(gif->Error);
      GraphicsControlBlock control;
      if (code == GRAPHICS_EXT_FUNC_CODE && block &&
          DGifExtensionToGCB(block[0], block + 1, &control) == GIF_OK)
        transparent = control.TransparentColor;
      while (block)
        if (DGifGetExtensionNext(gif, &block) == GIF_ERROR) return ImageGifFailure(gif->Error);
      break;
    }
    default: // the trailer before any frame
      return ZVSysErr_INVALID;
    }
  }
}

i32 ZVImageGifSize(const u8* data, size_t length, u32* width, u32* height) {
  ImageGifReader reader;
  i32 result;
  GifFileType* gif = ImageGifOpen(&reader, data, length, &result);
  if (!gif) return result;
  *width = (u32)gif->SWidth;
  *height = (u32)gif->SHeight;
  ImageGifClose(gif);
  return 0;
}

i32 ZVImageGifDecode(const u8* data, size_t length, bool bgra, u32 width, u32 height, u8** pixels) {
  *pixels = NULL;
  ImageGifReader reader;
  i32 result;
  GifFileType* gif = ImageGifOpen(&reader, data, length, &result);
  if (!gif) return result;
  u8* canvas = NULL;
  if ((u32)gif->SWidth != width || (u32)gif->SHeight != height)
    result = ZVSysErr_INVALID;
  else if (!(canvas = ZVImageDecodeAllocatePixels(width, height, true)))
    result = ZVSysErr_NO_MEM;
  else
    result = ImageGifFirstFrame(gif, bgra, canvas);
  ImageGifClose(gif);
  if (result == 0)
    *pixels = canvas;
  else
    ZVImageDecodeRelease(canvas);
  return result;
}
