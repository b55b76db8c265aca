// ZVSnprintf over stb_sprintf's callback formatter; the formatter's names stay private to this
// file.
#include "zv/fmt.h"

// Only the callback formatter is used; the other entry points stay unused.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#define STB_SPRINTF_IMPLEMENTATION
#define STB_SPRINTF_STATIC
#define STB_SPRINTF_DECORATE(name) zv_stbsp_##name
#include <stb/stb_sprintf.h>
#pragma GCC diagnostic pop

namespace {

// The length is counted in 64 bits so that outputs past 2 GiB saturate instead of wrapping.
struct FormatSink {
  char* out;
  i32 room; // bytes left for text, the NUL's byte excluded
  i64 length;
  char chunk[STB_SPRINTF_MIN];
};

char* CountChunk(const char*, void* user, int len) {
  FormatSink* sink = (FormatSink*)user;
  sink->length += len;
  return sink->chunk;
}

// Copies what fits; the formatter writes straight into the buffer while a whole chunk fits there.
char* ClampChunk(const char* chunk, void* user, int len) {
  FormatSink* sink = (FormatSink*)user;
  sink->length += len;
  int n = len < sink->room ? len : sink->room;
  if (n > 0) {
    if (chunk != sink->out) __builtin_memcpy(sink->out, chunk, (size_t)n);
    sink->out += n;
    sink->room -= n;
  }
  return sink->room >= STB_SPRINTF_MIN ? sink->out : sink->chunk;
}

} // namespace

extern "C" {

i32 ZVVsnprintf(char* buf, i32 count, const char* fmt, va_list args) {
  FormatSink sink;
  sink.length = 0;
  if (buf == NULL || count <= 0) {
    sink.out = NULL;
    sink.room = 0;
    zv_stbsp_vsprintfcb(CountChunk, &sink, sink.chunk, fmt, args);
  } else {
    sink.out = buf;
    sink.room = count - 1;
    char* first = sink.room >= STB_SPRINTF_MIN ? buf : sink.chunk;
    zv_stbsp_vsprintfcb(ClampChunk, &sink, first, fmt, args);
    *sink.out = '\0';
  }
  return sink.length > I32_MAX ? I32_MAX : (i32)sink.length;
}

i32 ZVSnprintf(char* buf, i32 count, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  i32 n = ZVVsnprintf(buf, count, fmt, args);
  va_end(args);
  return n;
}

} // extern "C"
