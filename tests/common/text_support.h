// The text engine's tests draw through a recording renderer: atlases are byte arrays in memory,
// every slot of the callback table counts its calls and logs them with their arguments, creations
// and uploads are kept apart too, a surface can be told to report its contents lost, and the
// painter's clip is set by the test. A fixture swaps it in and restores the table.
#pragma once

#include "text/text_callbacks.h"
#include "text/text_internal.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

using namespace zv;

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
  TextSlot_RECTANGLE = 1,
  TextSlot_SET_BLEND_MODE = 2,
  TextSlot_RESTORE_BLEND_MODE = 3,
  TextSlot_ATLAS_CREATE = 4,
  TextSlot_ATLAS_UPDATE = 5,
  TextSlot_ATLAS_DRAW = 6,
  TextSlot_START_DRAWING = 7,
  TextSlot_CONTENTS_LOST = 8,
  TextSlot_CLIP_EMPTY = 9,
  TextSlot_CLIP_BOUNDS = 10,
  TextSlot_COUNT = 11,
};

// One call of a slot and what it was handed (or, for slots 4 and 7, gave back).
struct TextTestCall {
  u32 slot;
  void* painter;          // 1, 2, 3, 6, 7, 9, 10
  void* surface;          // 0, 5, 6, 8: the surface; 4: the one made
  i32 x, y;               // 5, 6: where the bitmap goes
  u32 width, height;      // 4, 5, 6
  i32 atlasX, atlasY;     // 6
  ZVRectangle rectangle;  // 1
  ZVColor color;          // 1, 6
  TextPainterWords words; // 3: handed in; 7: given back
};

struct TextTestRenderer {
  std::vector<std::unique_ptr<TextTestSurface>> surfaces; // kept after release
  std::vector<u64> creates;                               // width | height << 32 of each creation
  std::vector<TextTestUpload> uploads;
  u32 calls[TextSlot_COUNT] = {};
  std::vector<TextTestCall> log; // every call, in order
  bool failCreate = false;       // the creation slot returns null
  bool clipEmpty = false;
  ZVRectangle clip = {-100000, 100000, -100000, 100000};
  TextPainterWords startWords = {}; // what slot 7 gives back

  void Record(const TextTestCall& call) {
    calls[call.slot]++;
    log.push_back(call);
  }
  std::vector<TextTestCall> CallsOf(u32 slot) const {
    std::vector<TextTestCall> out;
    for (const TextTestCall& call : log)
      if (call.slot == slot) out.push_back(call);
    return out;
  }
  std::vector<u32> Slots() const {
    std::vector<u32> out;
    for (const TextTestCall& call : log)
      out.push_back(call.slot);
    return out;
  }
};

inline TextTestRenderer* gTextTestRenderer;

inline TextRendererCallbacks TextTestRendererTable() {
  TextRendererCallbacks table = {
      .renderSurfaceRelease =
          [](void* surface) {
            gTextTestRenderer->Record({.slot = TextSlot_RELEASE, .surface = surface});
            ((TextTestSurface*)surface)->releases++;
          },
      .drawRectangle =
          [](void* painter, u64 leftRight, u64 topBottom, const ZVColor* color) {
            EXPECT_NE(color, nullptr) << "a rectangle without a colour";
            TextTestCall call = {.slot = TextSlot_RECTANGLE, .painter = painter};
            call.rectangle = {(i32)(u32)leftRight, (i32)(u32)(leftRight >> 32), (i32)(u32)topBottom,
                              (i32)(u32)(topBottom >> 32)};
            if (color) call.color = *color;
            gTextTestRenderer->Record(call);
          },
      .painterSetBlendMode =
          [](void* painter) {
            gTextTestRenderer->Record({.slot = TextSlot_SET_BLEND_MODE, .painter = painter});
          },
      .painterRestoreBlendMode =
          [](void* painter, u64 first, u64 second) {
            TextTestCall call = {.slot = TextSlot_RESTORE_BLEND_MODE, .painter = painter};
            call.words = {first, second};
            gTextTestRenderer->Record(call);
          },
      .fontAtlasCreate = [](u64 widthHeight) -> void* {
        TextTestRenderer* r = gTextTestRenderer;
        TextTestCall call = {.slot = TextSlot_ATLAS_CREATE};
        call.width = (u32)widthHeight;
        call.height = (u32)(widthHeight >> 32);
        r->creates.push_back(widthHeight);
        if (!r->failCreate) {
          auto surface = std::make_unique<TextTestSurface>();
          surface->width = (u32)widthHeight;
          surface->height = (u32)(widthHeight >> 32);
          surface->pixels.assign((u64)surface->width * surface->height, 0);
          r->surfaces.push_back(std::move(surface));
          call.surface = r->surfaces.back().get();
        }
        r->Record(call);
        return call.surface;
      },
      .fontAtlasUpdate =
          [](void* surface, i32 x, i32 y, u32 height, u32 width, u32 bytesPerRow,
             const u8* pixels) {
            TextTestCall call = {.slot = TextSlot_ATLAS_UPDATE, .surface = surface, .x = x, .y = y};
            call.width = width;
            call.height = height;
            gTextTestRenderer->Record(call);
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
      .fontAtlasDraw =
          [](void* painter, i32 x, i32 y, i32 atlasX, i32 atlasY, u32 width, u32 height,
             void* surface, const ZVColor* color) {
            EXPECT_NE(color, nullptr) << "a glyph without a colour";
            EXPECT_EQ(((TextTestSurface*)surface)->releases, 0u) << "drawn from a released surface";
            TextTestCall call = {.slot = TextSlot_ATLAS_DRAW,
                                 .painter = painter,
                                 .surface = surface,
                                 .x = x,
                                 .y = y};
            call.width = width;
            call.height = height;
            call.atlasX = atlasX;
            call.atlasY = atlasY;
            if (color) call.color = *color;
            gTextTestRenderer->Record(call);
          },
      .fontAtlasStartDrawing = [](void* painter) -> TextPainterWords {
        TextTestCall call = {.slot = TextSlot_START_DRAWING, .painter = painter};
        call.words = gTextTestRenderer->startWords;
        gTextTestRenderer->Record(call);
        return call.words;
      },
      .renderSurfaceGetContentsLostFlag =
          [](void* surface, u64) {
            gTextTestRenderer->Record({.slot = TextSlot_CONTENTS_LOST, .surface = surface});
            return ((TextTestSurface*)surface)->lost;
          },
      .painterIsClipRegionEmpty =
          [](void* painter) {
            gTextTestRenderer->Record({.slot = TextSlot_CLIP_EMPTY, .painter = painter});
            return gTextTestRenderer->clipEmpty;
          },
      .painterGetBoundingRectangleOfClipRegion = [](void* painter) -> TextRectangleWords {
        gTextTestRenderer->Record({.slot = TextSlot_CLIP_BOUNDS, .painter = painter});
        ZVRectangle clip = gTextTestRenderer->clip;
        return {TextPackPair(clip.l, clip.r), TextPackPair(clip.t, clip.b)};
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

// Gives every cached glyph's place back, so that no atlas outlives the renderer that made it, and
// forgets the boxes measured.
inline void TextTestGlyphCacheClear() {
  if (gtd.mutex) MutexLock(gtd.mutex);
  for (FirArray<GlyphCacheEntry>& bucket : gtd.glyphCache) {
    for (u64 i = 0; i < FirArrayLength(bucket); i++)
      CloseGlyph(&bucket[i]);
    FirArrayFree(&bucket);
  }
  for (FirArray<GlyphCacheEntry>& bucket : gtd.glyphBoxes)
    FirArrayFree(&bucket);
  gtd.glyphBoxCount = 0;
  if (gtd.mutex) MutexUnlock(gtd.mutex);
}

// The glyph of a code point of the font opened whole at size pixels and a sub-pixel phase, as
// drawing opened every glyph before it drew large ones in tiles: a way to fill the glyph cache
// without a painter. Takes gtd.mutex.
inline GlyphCacheEntry TextTestOpenWhole(u32 font, u32 codePoint, f32 size, u32 phase = 0) {
  AttributeState state;
  AttributeStateInitialise(&state, 1.0f);
  ZVTextAttribute attribute = {};
  attribute.type = TextAttributeType_SIZE;
  attribute.number = size;
  AttributeStateApply(&state, &attribute, nullptr);
  AttributeStateReloadActiveFont(&state, font);
  GlyphCacheEntry entry = {};
  if (!state.face.failed)
    entry =
        AttributeStateOpenGlyph(&state, FT_Get_Char_Index(state.face.face, codePoint), phase, font);
  AttributeStateFinish(&state);
  return entry;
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
