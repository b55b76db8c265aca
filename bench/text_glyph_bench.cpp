// Glyph-cache hits with the engine's lock held, among 100 and 5,000 cached variants (glyphs, sizes
// and sub-pixel phases), against FreeType loading and rendering the same glyphs at the same size
// and phases: what the cache saves on every glyph drawn.
#include "text_bench_support.h"
#include "text/text_internal.h"

#include <benchmark/benchmark.h>

#include FT_MULTIPLE_MASTERS_H
#include FT_OUTLINE_H

#include <algorithm>
#include <vector>

using namespace zv;

namespace {

constexpr u32 kFontOmbrine = 2; // the embedded database's sans font
constexpr u32 kPhases = 8;
constexpr f32 kFirstSize = 12;

struct Variant {
  u32 glyph;
  u32 phase;
};

void SetSize(AttributeState* state, f32 size) {
  ZVTextAttribute attribute = {};
  attribute.type = TextAttributeType_SIZE;
  attribute.number = size;
  AttributeStateApply(state, &attribute, nullptr);
}

// 50 letters at 8 phases per size until `count` variants are cached: up to 400 of them at size 12,
// the ones looked up, opened last so that every other variant of their glyphs lies before them in
// the buckets, and the rest at sizes 13 and up. Returns the looked-up variants, with the state
// left at their size.
std::vector<Variant> FillCache(AttributeState* state, u64 count) {
  for (FirArray<GlyphCacheEntry>& bucket : gtd.glyphCache) {
    for (u64 i = 0; i < FirArrayLength(bucket); i++)
      CloseGlyph(&bucket[i]);
    FirArrayFree(&bucket);
  }
  AttributeStateReloadActiveFont(state, kFontOmbrine);
  std::vector<Variant> all;
  for (u32 c = 'A'; c <= 'Z'; c++)
    for (u32 phase = 0; phase < 64; phase += 64 / kPhases)
      all.push_back({FT_Get_Char_Index(state->face.face, c), phase});
  for (u32 c = 'a'; c < 'a' + 24; c++)
    for (u32 phase = 0; phase < 64; phase += 64 / kPhases)
      all.push_back({FT_Get_Char_Index(state->face.face, c), phase});
  std::vector<Variant> looked(all.begin(), all.begin() + std::min<u64>(count, all.size()));
  u64 others = count - looked.size();
  for (u64 made = 0; made < others; made++) {
    if (made % all.size() == 0) SetSize(state, kFirstSize + 1 + (f32)(made / all.size()));
    const Variant& v = all[made % all.size()];
    AttributeStateOpenGlyph(state, v.glyph, v.phase, kFontOmbrine);
  }
  SetSize(state, kFirstSize);
  for (const Variant& v : looked)
    AttributeStateOpenGlyph(state, v.glyph, v.phase, kFontOmbrine);
  return looked;
}

void Zv_GlyphCacheHit(benchmark::State& st) {
  TextRendererCallbacks saved = textRendererCallbacks;
  textRendererCallbacks = kTextBenchQuietRenderer;
  AttributeState state;
  AttributeStateInitialise(&state, 1.0f);
  std::vector<Variant> variants = FillCache(&state, (u64)st.range(0));
  u64 cached = 0;
  for (const FirArray<GlyphCacheEntry>& bucket : gtd.glyphCache)
    cached += FirArrayLength(bucket);
  if (cached != (u64)st.range(0)) st.SkipWithError("not every variant was cached");
  size_t i = 0;
  for (auto _ : st) {
    const Variant& v = variants[i++ % variants.size()];
    GlyphCacheEntry entry = AttributeStateOpenGlyph(&state, v.glyph, v.phase, kFontOmbrine);
    benchmark::DoNotOptimize(entry);
  }
  AttributeStateFinish(&state);
  textRendererCallbacks = saved;
  st.SetItemsProcessed(st.iterations());
}

// FreeType alone on a face of its own, at the engine face's size and design coordinates.
void Base_GlyphCacheHit(benchmark::State& st) {
  TextRendererCallbacks saved = textRendererCallbacks;
  textRendererCallbacks = kTextBenchQuietRenderer;
  AttributeState state;
  AttributeStateInitialise(&state, 1.0f);
  std::vector<Variant> variants = FillCache(&state, (u64)st.range(0));
  AttributeStateReloadActiveFont(&state, kFontOmbrine);
  const TextFont& font = gtd.fonts[kFontOmbrine];
  FT_Library library;
  FT_Face face;
  FT_Init_FreeType(&library);
  FT_New_Memory_Face(library, font.regular.bytes, (FT_Long)font.regular.length, 0, &face);
  FT_Set_Char_Size(face, 0, (FT_F26Dot6)(kFirstSize * 64), 0, 0);
  FT_Fixed coordinates[kTextMaxAxes];
  FT_MM_Var* mm;
  if (!FT_Get_MM_Var(face, &mm)) {
    FT_UInt count = mm->num_axis < kTextMaxAxes ? mm->num_axis : kTextMaxAxes;
    FT_Get_Var_Design_Coordinates(state.face.face, count, coordinates);
    FT_Set_Var_Design_Coordinates(face, count, coordinates);
    FT_Done_MM_Var(library, mm);
  }
  AttributeStateFinish(&state);
  size_t i = 0;
  for (auto _ : st) {
    const Variant& v = variants[i++ % variants.size()];
    FT_Load_Glyph(face, v.glyph, FT_LOAD_DEFAULT);
    FT_Outline_Translate(&face->glyph->outline, v.phase, 0);
    FT_Render_Glyph(face->glyph, FT_RENDER_MODE_NORMAL);
    benchmark::DoNotOptimize(face->glyph->bitmap.buffer);
  }
  FT_Done_Face(face);
  FT_Done_FreeType(library);
  textRendererCallbacks = saved;
  st.SetItemsProcessed(st.iterations());
}

BENCHMARK(Zv_GlyphCacheHit)->Arg(100)->Arg(5000);
BENCHMARK(Base_GlyphCacheHit)->Arg(100)->Arg(5000);

} // namespace

BENCHMARK_MAIN();
