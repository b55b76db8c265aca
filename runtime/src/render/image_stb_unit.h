// The body of one stb_image decoder unit. A unit defines STBI_ONLY_<format>, IMAGE_STB_INFO and
// IMAGE_STB_DECODE; IMAGE_STB_WATCH_END when its decoder reads zeros past the end of the data
// instead of failing; IMAGE_STB_ACCEPTS(data, length) when some data must never reach stb. Then
// it includes this once: each unit holds a private copy of stb that knows only its own format.
#pragma once

#include "render/image_stb.h"

#include <string.h>

#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_STATIC
#define STBI_NO_STDIO
#define STBI_MALLOC(size) ZVImageDecodeAllocate(size)
#define STBI_REALLOC(block, size) ZVImageDecodeReallocate(block, size)
#define STBI_FREE(block) ZVImageDecodeRelease(block)
#include <stb/stb_image.h>

// The failure reason is the only way to tell running out of memory from bad data, and images are
// decoded on many threads at once.
#ifndef STBI_THREAD_LOCAL
#error "stb_image keeps its failure reason in a variable shared by all threads here"
#endif

#ifndef IMAGE_STB_ACCEPTS
#define IMAGE_STB_ACCEPTS(data, length) true
#endif

#ifdef IMAGE_STB_WATCH_END

// The caller's bytes served through stb's callbacks, the only way to learn that the decoder wanted
// bytes past the end: read from memory, it gets zeros there and a cut image decodes as a whole one
// (or, where it copies whole rows, leaves them unwritten).
typedef struct {
  const u8* next;
  const u8* end;
  const stbi_uc* refillBuffer; // the context's own buffer, which it refills ahead of need
  bool pastEnd;
} ImageStbReader;

static int ImageStbRead(void* user, char* out, int size) {
  ImageStbReader* reader = (ImageStbReader*)user;
  size_t left = (size_t)(reader->end - reader->next);
  size_t count = (size_t)size < left ? (size_t)size : left;
  // A refill may come up short near the end; only an empty one means the decoder wants more.
  if (count < (size_t)size && (count == 0 || (const stbi_uc*)out != reader->refillBuffer))
    reader->pastEnd = true;
  if (count == 0) return 0; // the data may be null
  memcpy(out, reader->next, count);
  reader->next += count;
  return (int)count;
}

static void ImageStbSkip(void* user, int count) {
  ImageStbReader* reader = (ImageStbReader*)user;
  size_t left = (size_t)(reader->end - reader->next);
  if ((size_t)count > left) {
    reader->pastEnd = true;
    count = (int)left;
  }
  reader->next += count;
}

static int ImageStbEnd(void* user) {
  ImageStbReader* reader = (ImageStbReader*)user;
  return reader->next >= reader->end;
}

static const stbi_io_callbacks kImageStbCallbacks = {ImageStbRead, ImageStbSkip, ImageStbEnd};

static void ImageStbStart(stbi__context* context, ImageStbReader* reader, const u8* data,
                          int length) {
  *reader = (ImageStbReader){data, data + length, context->buffer_start, false};
  stbi__start_callbacks(context, (stbi_io_callbacks*)&kImageStbCallbacks, reader);
}

int IMAGE_STB_INFO(const u8* data, int length, int* width, int* height) {
  if (!IMAGE_STB_ACCEPTS(data, length)) return 0;
  stbi__context context;
  ImageStbReader reader;
  ImageStbStart(&context, &reader, data, length);
  int channels;
  return stbi__info_main(&context, width, height, &channels) && !reader.pastEnd;
}

u8* IMAGE_STB_DECODE(const u8* data, int length, int* width, int* height, bool* outOfMemory) {
  // stb sets the reason only when it fails, so one left from an earlier call must not count.
  stbi__g_failure_reason = NULL;
  *outOfMemory = false;
  if (!IMAGE_STB_ACCEPTS(data, length)) return NULL;
  stbi__context context;
  ImageStbReader reader;
  ImageStbStart(&context, &reader, data, length);
  int channels;
  u8* pixels = stbi__load_and_postprocess_8bit(&context, width, height, &channels, 4);
  if (pixels && reader.pastEnd) {
    STBI_FREE(pixels);
    pixels = NULL;
  }
  const char* reason = stbi_failure_reason();
  *outOfMemory = !pixels && !reader.pastEnd && reason && strcmp(reason, "outofmem") == 0;
  return pixels;
}

#else

int IMAGE_STB_INFO(const u8* data, int length, int* width, int* height) {
  if (!IMAGE_STB_ACCEPTS(data, length)) return 0;
  int channels;
  return stbi_info_from_memory(data, length, width, height, &channels);
}

u8* IMAGE_STB_DECODE(const u8* data, int length, int* width, int* height, bool* outOfMemory) {
  // stb sets the reason only when it fails, so one left from an earlier call must not count.
  stbi__g_failure_reason = NULL;
  *outOfMemory = false;
  if (!IMAGE_STB_ACCEPTS(data, length)) return NULL;
  int channels;
  u8* pixels = stbi_load_from_memory(data, length, width, height, &channels, 4);
  const char* reason = stbi_failure_reason();
  *outOfMemory = !pixels && reason && strcmp(reason, "outofmem") == 0;
  return pixels;
}

#endif
