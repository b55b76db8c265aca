// The renderer's functions that the text engine draws through. The engine knows neither the GPU
// nor the painter: the table is defined with the text render pipeline
// (render/text_render_pipeline.cpp), which fills it before the process entry, so every executable
// whose code calls through it gets the real functions. Every slot is called with gtd.mutex held,
// on the drawing thread.
#pragma once

#include "text/fir.h"

namespace zv {

// Two i32 to a word: left and right in the first, top and bottom in the second.
struct TextRectangleWords {
  u64 leftRight;
  u64 topBottom;
};

// Whatever the painter needs back after drawing glyphs.
struct TextPainterWords {
  u64 first;
  u64 second;
};

inline u64 TextPackPair(i32 low, i32 high) {
  return (u64)(u32)low | (u64)(u32)high << 32;
}

struct TextRendererCallbacks {
  // The surface is no longer used by the engine.
  void (*renderSurfaceRelease)(void* surface);
  // A filled pixel rectangle: decorations.
  void (*drawRectangle)(void* painter, u64 leftRight, u64 topBottom, const ZVColor* color);
  // Never called by the engine.
  void (*painterSetBlendMode)(void* painter);
  // Undoes what fontAtlasStartDrawing set up.
  void (*painterRestoreBlendMode)(void* painter, u64 first, u64 second);
  // A new 8-bit surface of width x height (width | height << 32), or null.
  void* (*fontAtlasCreate)(u64 widthHeight);
  // Coverage bytes into the surface at (x, y); the height comes before the width.
  void (*fontAtlasUpdate)(void* surface, i32 x, i32 y, u32 height, u32 width, u32 bytesPerRow,
                          const u8* pixels);
  // The atlas rectangle drawn at pixel (x, y), tinted with the colour.
  void (*fontAtlasDraw)(void* painter, i32 x, i32 y, i32 atlasX, i32 atlasY, u32 width, u32 height,
                        void* surface, const ZVColor* color);
  TextPainterWords (*fontAtlasStartDrawing)(void* painter);
  // True: the surface lost its pixels, and the glyphs in it are rendered again elsewhere.
  bool (*renderSurfaceGetContentsLostFlag)(void* surface, u64 zero);
  bool (*painterIsClipRegionEmpty)(void* painter);
  TextRectangleWords (*painterGetBoundingRectangleOfClipRegion)(void* painter);
};
static_assert(sizeof(TextRendererCallbacks) == 11 * sizeof(void*));

extern TextRendererCallbacks textRendererCallbacks;

} // namespace zv
