// The text engine's tests draw through a recording renderer: atlases are byte arrays in memory,
// every slot of the callback table counts its calls, creations and uploads are logged, and a
// surface can be told to report its contents lost. A fixture swaps it in and restores the table.
#pragma once

#include "text/text_callbacks.h"
#include "text/text_internal.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

struct TextTestSurface {
  u32 width;
  u32 height;
  std::vector<u8> pixels; // width x height, one coverage byte each
  bool lost = false;      // what the contents-lost slot answers
  u32 releases = 0;
};

struct TextTestUpload {
  TextTestSurface* surface;
  i32 x, y;
  u32 width, height;
};

enum : u32 {
  TextSlot_RELEASE = 0,
  TextSlot_ATLAS_CREATE = 4,
  TextSlot_ATLAS_UPDATE = 5,
  TextSlot_CONTENTS_LOST = 8,
  TextSlot_COUNT = 11,
};

struct TextTestRenderer {
  std::vector<std::unique_ptr<TextTestSurface>> surfaces; // kept after release
  std::vector<u64> creates;                               // width | height << 32 of each creation
  std::vector<TextTestUpload> uploads;
  u32 calls[TextSlot_COUNT] = {};
  bool failCreate = false; // the creation slot returns null
};

inline TextTestRenderer* gTextTestRenderer;

inline TextRendererCallbacks TextTestRendererTable() {
  TextRendererCallbacks table = {
      .renderSurfaceRelease =
          [](void* surface) {
            gTextTestRenderer->calls[TextSlot_RELEASE]++;
            ((TextTestSurface*)surface)->releases++;
          },
      .drawRectangle = [](void*, u64, u64, const ZVColor*) { gTextTestRenderer->calls[1]++; },
      .painterSetBlendMode = [](void*) { gTextTestRenderer->calls[2]++; },
      .painterRestoreBlendMode = [](void*, u64, u64) { gTextTestRenderer->calls[3]++; },
      .fontAtlasCreate = [](u64 widthHeight) -> void* {
        TextTestRenderer* r = gTextTestRenderer;
        r->calls[TextSlot_ATLAS_CREATE]++;
        r->creates.push_back(widthHeight);
        if (r->failCreate) return nullptr;
        auto surface = std::make_unique<TextTestSurface>();
        surface->width = (u32)widthHeight;
        surface->height = (u32)(widthHeight >> 32);
        surface->pixels.assign((u64)surface->width * surface->height, 0);
        r->surfaces.push_back(std::move(surface));
        return r->surfaces.back().get();
      },
      .fontAtlasUpdate =
          [](void* surface, i32 x, i32 y, u32 height, u32 width, u32 bytesPerRow,
             const u8* pixels) {
            gTextTestRenderer->calls[TextSlot_ATLAS_UPDATE]++;
            TextTestSurface* s = (TextTestSurface*)surface;
            gTextTestRenderer->uploads.push_back({s, x, y, width, height});
            EXPECT_EQ(s->releases, 0u) << "upload into a released surface";
            bool inside =
                x >= 0 && y >= 0 && (u64)x + width <= s->width && (u64)y + height <= s->height;
            EXPECT_TRUE(inside) << "upload of " << width << "x" << height << " at " << x << "," << y
                                << " into " << s->width << "x" << s->height;
            if (!inside) return;
            for (u32 row = 0; row < height; row++)
              memcpy(&s->pixels[(u64)(y + row) * s->width + x], pixels + (u64)row * bytesPerRow,
                     width);
          },
      .fontAtlasDraw = [](void*, i32, i32, i32, i32, u32, u32, void*,
                          const ZVColor*) { gTextTestRenderer->calls[6]++; },
      .fontAtlasStartDrawing = [](void*) -> TextPainterWords {
        gTextTestRenderer->calls[7]++;
        return {};
      },
      .renderSurfaceGetContentsLostFlag =
          [](void* surface, u64) {
            gTextTestRenderer->calls[TextSlot_CONTENTS_LOST]++;
            return ((TextTestSurface*)surface)->lost;
          },
      .painterIsClipRegionEmpty =
          [](void*) {
            gTextTestRenderer->calls[9]++;
            return false;
          },
      .painterGetBoundingRectangleOfClipRegion = [](void*) -> TextRectangleWords {
        gTextTestRenderer->calls[10]++;
        return {TextPackPair(-100000, 100000), TextPackPair(-100000, 100000)};
      },
  };
  return table;
}

// The bytes of a w x h rectangle of a surface, row after row.
inline std::vector<u8> TextTestSurfaceRead(const TextTestSurface* surface, i32 x, i32 y, u32 width,
                                           u32 height) {
  std::vector<u8> out;
  for (u32 row = 0; row < height; row++) {
    const u8* from = &surface->pixels[(u64)(y + row) * surface->width + x];
    out.insert(out.end(), from, from + width);
  }
  return out;
}

inline u64 TextTestCachedGlyphs() {
  u64 count = 0;
  for (const FirArray<GlyphCacheEntry>& bucket : gtd.glyphCache)
    count += FirArrayLength(bucket);
  return count;
}

// Gives every cached glyph's place back, so that no atlas outlives the renderer that made it.
inline void TextTestGlyphCacheClear() {
  if (gtd.mutex) MutexLock(gtd.mutex);
  for (FirArray<GlyphCacheEntry>& bucket : gtd.glyphCache) {
    for (u64 i = 0; i < FirArrayLength(bucket); i++)
      CloseGlyph(&bucket[i]);
    FirArrayFree(&bucket);
  }
  if (gtd.mutex) MutexUnlock(gtd.mutex);
}

struct TextRendererTest : ::testing::Test {
  TextRendererCallbacks saved = {};
  TextTestRenderer renderer;

  void SetUp() override {
    saved = textRendererCallbacks;
    gTextTestRenderer = &renderer;
    textRendererCallbacks = TextTestRendererTable();
  }
  void TearDown() override {
    TextTestGlyphCacheClear();
    textRendererCallbacks = saved;
    gTextTestRenderer = nullptr;
  }
};
