// A renderer for text benchmarks whose atlases hold nothing: the glyph cache gets surfaces to
// place glyphs in, as it would with a real renderer, and no pixels are kept. And the baselines'
// own sans face and shaping, set up as the engine sets up its own.
#pragma once

#include "text/text_callbacks.h"
#include "text/text_internal.h"

#include FT_MULTIPLE_MASTERS_H

#include <hb-ft.h>

#include <math.h>

#include <string>

using namespace zv;

inline u8 gTextBenchSurface;

inline const TextRendererCallbacks kTextBenchQuietRenderer = {
    .renderSurfaceRelease = [](void*) {},
    .drawRectangle = [](void*, u64, u64, const ZVColor*) {},
    .painterSetBlendMode = [](void*) {},
    .painterRestoreBlendMode = [](void*, u64, u64) {},
    .fontAtlasCreate = [](u64) -> void* { return &gTextBenchSurface; },
    .fontAtlasUpdate = [](void*, i32, i32, u32, u32, u32, const u8*) {},
    .fontAtlasDraw = [](void*, i32, i32, i32, i32, u32, u32, void*, const ZVColor*) {},
    .fontAtlasStartDrawing = [](void*) -> TextPainterWords { return {}; },
    .renderSurfaceGetContentsLostFlag = [](void*, u64) { return false; },
    .painterIsClipRegionEmpty = [](void*) { return false; },
    .painterGetBoundingRectangleOfClipRegion = [](void*) -> TextRectangleWords { return {}; },
};

// A face of its own of the sans font at size pixels, its optical size and weight axes set as the
// engine sets them. FT_Done_Face, then FT_Done_FreeType on the library, release it.
inline FT_Face TextBenchSansFace(FT_Library library, f32 size, f32 weight) {
  TextInitialise();
  const TextFont& font = gtd.fonts[2];
  FT_Face face;
  if (FT_New_Memory_Face(library, font.regular.bytes, (FT_Long)font.regular.length, 0, &face))
    return nullptr;
  FT_Set_Char_Size(face, 0, (FT_F26Dot6)lround(size * 64.0), 0, 0);
  FT_MM_Var* variations;
  if (!FT_Get_MM_Var(face, &variations)) {
    FT_Fixed coordinates[kTextMaxAxes];
    FT_UInt count = variations->num_axis < kTextMaxAxes ? variations->num_axis : kTextMaxAxes;
    for (FT_UInt i = 0; i < count; i++) {
      FT_ULong tag = variations->axis[i].tag;
      coordinates[i] = tag == FT_MAKE_TAG('o', 'p', 's', 'z')   ? (FT_Fixed)(size * 65536)
                       : tag == FT_MAKE_TAG('w', 'g', 'h', 't') ? (FT_Fixed)(weight * 65536)
                                                                : variations->axis[i].def;
    }
    FT_Set_Var_Design_Coordinates(face, count, coordinates);
    FT_Done_MM_Var(library, variations);
  }
  return face;
}

// The whole text shaped in one call with the family's cv10, into a buffer the caller reuses.
inline void TextBenchShape(hb_font_t* font, hb_buffer_t* buffer, const std::string& text) {
  static const hb_feature_t cv10 = {HB_TAG('c', 'v', '1', '0'), 1, 0, HB_FEATURE_GLOBAL_END};
  hb_buffer_clear_contents(buffer);
  hb_buffer_add_utf8(buffer, text.data(), (int)text.size(), 0, (int)text.size());
  hb_buffer_guess_segment_properties(buffer);
  hb_shape(font, buffer, &cv10, 1);
}

// The baselines' shaper: a library, the sans face, its HarfBuzz font and a buffer reused across
// iterations, released together. face is null when the font did not open.
struct TextBenchSans {
  FT_Library library = nullptr;
  FT_Face face = nullptr;
  hb_font_t* font = nullptr;
  hb_buffer_t* buffer = nullptr;

  TextBenchSans(f32 size, f32 weight) {
    FT_Init_FreeType(&library);
    face = TextBenchSansFace(library, size, weight);
    if (!face) return;
    font = hb_ft_font_create_referenced(face);
    buffer = hb_buffer_create();
  }
  ~TextBenchSans() {
    if (buffer) hb_buffer_destroy(buffer);
    if (font) hb_font_destroy(font);
    if (face) FT_Done_Face(face);
    FT_Done_FreeType(library);
  }
  TextBenchSans(const TextBenchSans&) = delete;
  TextBenchSans& operator=(const TextBenchSans&) = delete;
};
