// The glyph cache and its atlases: the shelf allocator's placements, splits, refusals and merges on
// bare atlases, giving places back through CloseGlyph, and glyphs rendered through the cache into
// a recording renderer, compared with FreeType's own rendering.
#include "panic_report.h"
#include "text_support.h"

#include "zv/mem.h"

#include FT_MULTIPLE_MASTERS_H
#include FT_OUTLINE_H

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

using namespace zv;

namespace {

// ---- Allocator ----

struct SegmentShape {
  u32 size, free, height;
  bool operator==(const SegmentShape&) const = default;
};

struct RowShape {
  u32 height;
  std::vector<SegmentShape> segments;
  bool operator==(const RowShape&) const = default;
};

std::vector<RowShape> Shape(const TextAtlas* atlas) {
  std::vector<RowShape> rows;
  for (u64 r = 0; r < FirArrayLength(atlas->rows); r++) {
    const TextAtlasRow& row = atlas->rows[r];
    RowShape shape = {row.height, {}};
    for (u64 s = 0; s < FirArrayLength(row.segments); s++)
      shape.segments.push_back(
          {row.segments[s].size, row.segments[s].free, row.segments[s].height});
    rows.push_back(shape);
  }
  return rows;
}

std::string Describe(const std::vector<RowShape>& rows) {
  std::string out;
  for (const RowShape& row : rows) {
    out += "[" + std::to_string(row.height) + ":";
    for (const SegmentShape& s : row.segments)
      out += " {" + std::to_string(s.size) + "," + std::to_string(s.free) + "," +
             std::to_string(s.height) + "}";
    out += "] ";
  }
  return out;
}

std::string Describe(ZVRectangle r) {
  return "{" + std::to_string(r.l) + "," + std::to_string(r.r) + "," + std::to_string(r.t) + "," +
         std::to_string(r.b) + "}";
}

void FreeRows(TextAtlas* atlas) {
  for (u64 r = 0; r < FirArrayLength(atlas->rows); r++)
    FirArrayFree(&atlas->rows[r].segments);
  FirArrayFree(&atlas->rows);
}

// A bare atlas on the stack: rows only, never listed, no surface.
struct BareAtlas {
  TextAtlas atlas = {};
  ~BareAtlas() { FreeRows(&atlas); }
};

// One step of an allocator script: a place asked for (and where it must land, or a refusal), or
// the place of an earlier step given back.
struct Op {
  i32 give; // -1: allocate; otherwise the index of the step whose place is given back
  u32 width, height;
  ZVRectangle place;
  bool refused;
};

Op A(u32 w, u32 h, i32 l, i32 t) {
  return {-1, w, h, {l, l + (i32)w, t, t + (i32)h}, false};
}
Op R(u32 w, u32 h) {
  return {-1, w, h, {}, true};
}
Op F(i32 step) {
  return {step, 0, 0, {}, false};
}

struct ScriptCase {
  const char* name;
  std::vector<Op> ops;
  std::vector<RowShape> rows; // afterwards
};

std::vector<ScriptCase> ScriptCases() {
  // Five 199 x 199 glyphs fill a row; five rows of them leave 29 pixels at the bottom.
  std::vector<Op> full;
  for (i32 i = 0; i < 25; i++)
    full.push_back(A(199, 199, i % 5 * 199, i / 5 * 199));
  full.push_back(R(199, 199));
  full.push_back(A(199, 29, 0, 995)); // the last row split once more
  full.push_back(R(199, 30));
  full.push_back(A(29, 199, 995, 0)); // the space left at the end of a row
  std::vector<SegmentShape> fullRow(5, {199, 0, 199});
  fullRow[4].free = 29;
  std::vector<RowShape> fullRows = {{0, {}}};
  for (int i = 0; i < 5; i++)
    fullRows.push_back({199, fullRow});
  fullRows[1].segments.back() = {199, 0, 199};
  fullRows[1].segments.push_back({29, 0, 199});
  fullRows.push_back({29, {{199, 825, 29}}});

  // Three full rows of 199-wide glyphs, the first with a narrow 50-high glyph that is then given
  // back: its row has 40 spare pixels, the last row 954.
  std::vector<Op> spare = {A(100, 50, 0, 0)};
  for (i32 i = 1; i < 5; i++)
    spare.push_back(A(199, 10, 100 + (i - 1) * 199, 0));
  for (i32 t : {50, 60})
    for (i32 i = 0; i < 5; i++)
      spare.push_back(A(199, 10, i * 199, t));
  spare.push_back(F(0));
  spare.push_back(A(199, 30, 0, 70));
  std::vector<SegmentShape> tens(5, {199, 0, 10});
  tens[4].free = 29;

  // The same, but the bottom row is as high as the first (60) and holds 20-high glyphs too, so
  // both have 40 spare pixels; the four rows between are full.
  std::vector<Op> tie = {A(100, 60, 0, 0)};
  for (i32 i = 1; i < 5; i++)
    tie.push_back(A(199, 20, 100 + (i - 1) * 199, 0));
  std::vector<RowShape> tieRows = {{0, {}}, {20, {{0, 100, 0}}}, {40, {{199, 825, 30}}}};
  for (int i = 1; i < 5; i++)
    tieRows[1].segments.push_back({199, i == 4 ? 128u : 0u, 20});
  i32 top = 60;
  for (u32 height : {199, 199, 199, 199, 108, 20}) {
    for (i32 i = 0; i < 5; i++)
      tie.push_back(A(199, height, i * 199, top));
    std::vector<SegmentShape> row(5, {199, 0, height});
    row[4].free = 29;
    tieRows.push_back({height == 20 ? 60u : height, row});
    top += (i32)height;
  }
  tie.push_back(F(0));
  tie.push_back(A(199, 30, 0, 20));

  return {
      {"first glyph at the origin", {A(20, 30, 0, 0)}, {{0, {}}, {1024, {{20, 1004, 30}}}}},
      {"second glyph beside the first",
       {A(20, 30, 0, 0), A(20, 10, 20, 0)},
       {{0, {}}, {1024, {{20, 0, 30}, {20, 984, 10}}}}},
      {"a full row is split under its tallest glyph; the best fit wins across rows",
       {A(199, 30, 0, 0), A(199, 20, 199, 0), A(199, 30, 398, 0), A(199, 30, 597, 0),
        A(199, 30, 796, 0), A(100, 10, 0, 30), A(100, 10, 100, 30), A(20, 25, 995, 0)},
       {{0, {}},
        {30, {{199, 0, 30}, {199, 0, 20}, {199, 0, 30}, {199, 0, 30}, {199, 0, 30}, {20, 9, 25}}},
        {994, {{100, 0, 10}, {100, 824, 10}}}}},
      {"the row with the most spare height is split",
       spare,
       {{0, {}},
        {50, {{0, 100, 0}, {199, 0, 10}, {199, 0, 10}, {199, 0, 10}, {199, 128, 10}}},
        {10, tens},
        {10, tens},
        {954, {{199, 825, 30}}}}},
      {"equal spare heights: the first row is split", tie, tieRows},
      {"refusals leave the atlas untouched", {R(0, 0), R(200, 1), R(1, 200), R(500, 500)}, {}},
      {"the largest shared glyph and the full atlas", full, fullRows},
      {"an emptied first segment takes the next glyph that fits",
       {A(20, 30, 0, 0), A(30, 10, 20, 0), F(0), A(20, 30, 0, 0)},
       {{0, {}}, {1024, {{20, 0, 30}, {30, 974, 10}}}}},
      {"a segment's width and free width go back to its left neighbour",
       {A(10, 10, 0, 0), A(10, 10, 10, 0), A(10, 10, 20, 0), F(1), F(2)},
       {{0, {}}, {1024, {{10, 1014, 10}}}}},
      {"the gap left by a segment is reused",
       {A(10, 10, 0, 0), A(10, 10, 10, 0), A(10, 10, 20, 0), F(1), A(10, 10, 10, 0)},
       {{0, {}}, {1024, {{10, 0, 10}, {10, 0, 10}, {10, 994, 10}}}}},
      {"a row's only glyph given back: the row's height goes to the row above",
       {A(199, 30, 0, 0), A(199, 30, 199, 0), A(199, 30, 398, 0), A(199, 30, 597, 0),
        A(199, 30, 796, 0), A(100, 10, 0, 30), F(5)},
       {{0, {}}, {1024, {{199, 0, 30}, {199, 0, 30}, {199, 0, 30}, {199, 0, 30}, {199, 29, 30}}}}},
      {"the second of two after an emptied first: the row goes",
       {A(20, 30, 0, 0), A(30, 10, 20, 0), F(0), F(1)},
       {{1024, {}}}},
  };
}

TEST(TextAtlasAllocate, Scripts) {
  for (const ScriptCase& c : ScriptCases()) {
    SCOPED_TRACE(c.name);
    BareAtlas bare;
    std::vector<ZVRectangle> places(c.ops.size());
    for (size_t i = 0; i < c.ops.size(); i++) {
      const Op& op = c.ops[i];
      if (op.give >= 0) {
        AtlasDeallocate(&bare.atlas, places[op.give]);
        continue;
      }
      bool placed = AtlasAllocate(&bare.atlas, op.width, op.height, &places[i]);
      EXPECT_EQ(placed, !op.refused) << "step " << i << ": " << op.width << "x" << op.height;
      if (placed && !op.refused) {
        EXPECT_EQ(Describe(places[i]), Describe(op.place))
            << "step " << i << ": " << op.width << "x" << op.height;
      }
    }
    EXPECT_EQ(Describe(Shape(&bare.atlas)), Describe(c.rows));
  }
}

// Places asked for and given back in a long mixed order never overlap and stay inside the atlas;
// once all are back the atlas is one row again and starts over at the origin.
TEST(TextAtlasAllocate, RandomPlacesNeverOverlapAndAllComeBack) {
  BareAtlas bare;
  std::vector<u8> owner(kTextAtlasSize * kTextAtlasSize, 0);
  std::vector<ZVRectangle> live;
  u64 seed = 0x2545F4914F6CDD1Dull;
  auto next = [&seed](u32 bound) {
    seed ^= seed << 13, seed ^= seed >> 7, seed ^= seed << 17;
    return (u32)(seed % bound);
  };
  auto mark = [&owner](ZVRectangle r, u8 value) {
    for (i32 y = r.t; y < r.b; y++)
      for (i32 x = r.l; x < r.r; x++) {
        u8& cell = owner[(u64)y * kTextAtlasSize + x];
        if (value && cell) return false;
        cell = value;
      }
    return true;
  };
  u32 refusals = 0;
  for (int i = 0; i < 3000; i++) {
    if (!live.empty() && next(100) < 45) {
      u32 k = next((u32)live.size());
      AtlasDeallocate(&bare.atlas, live[k]);
      mark(live[k], 0);
      live[k] = live.back();
      live.pop_back();
      continue;
    }
    // Mostly small glyphs, now and then a large one.
    u32 w = next(8) ? 1 + next(40) : 1 + next(199), h = next(8) ? 1 + next(40) : 1 + next(199);
    ZVRectangle r;
    if (!AtlasAllocate(&bare.atlas, w, h, &r)) {
      refusals++;
      continue;
    }
    ASSERT_EQ(ZV_RECT_WIDTH(r), (i32)w);
    ASSERT_EQ(ZV_RECT_HEIGHT(r), (i32)h);
    ASSERT_TRUE(r.l >= 0 && r.t >= 0 && r.r <= (i32)kTextAtlasSize && r.b <= (i32)kTextAtlasSize)
        << Describe(r);
    ASSERT_TRUE(mark(r, 1)) << "step " << i << ": " << Describe(r) << " overlaps a live place";
    live.push_back(r);
  }
  EXPECT_GT(live.size(), 100u);
  EXPECT_GT(refusals, 0u); // the atlas did fill up along the way
  while (!live.empty()) {
    AtlasDeallocate(&bare.atlas, live.back());
    live.pop_back();
  }
  EXPECT_EQ(Describe(Shape(&bare.atlas)), Describe({{1024, {}}}));
  ZVRectangle r;
  ASSERT_TRUE(AtlasAllocate(&bare.atlas, 20, 30, &r));
  EXPECT_EQ(Describe(r), Describe({0, 20, 0, 30}));
}

// ---- Giving places back through CloseGlyph ----

using TextCloseGlyph = TextRendererTest;

TextAtlas* NewSharedAtlas(bool listed) {
  TextAtlas* atlas = (TextAtlas*)ZVMemAllocz(&gZVMemGPA, sizeof(TextAtlas));
  atlas->surface = textRendererCallbacks.fontAtlasCreate(1024 | 1024ull << 32);
  if (listed) {
    EXPECT_TRUE(FirArrayAppend(&gtd.atlases, atlas));
  }
  return atlas;
}

GlyphCacheEntry Placed(TextAtlas* atlas, u32 width, u32 height) {
  GlyphCacheEntry entry = {};
  ZVRectangle place;
  EXPECT_TRUE(AtlasAllocate(atlas, width, height, &place));
  entry.atlas = atlas;
  entry.atlasX = place.l;
  entry.atlasY = place.t;
  entry.width = width;
  entry.height = height;
  return entry;
}

TEST_F(TextCloseGlyph, TheLastPlaceBackFreesASharedAtlasOnce) {
  TextAtlas* older = NewSharedAtlas(true);
  TextAtlas* atlas = NewSharedAtlas(true);
  TextTestSurface* surface = (TextTestSurface*)atlas->surface;
  std::vector<GlyphCacheEntry> entries = {Placed(atlas, 20, 30), Placed(atlas, 199, 10),
                                          Placed(atlas, 20, 10), Placed(atlas, 150, 40)};
  GlyphCacheEntry none = {};
  CloseGlyph(&none); // a glyph without pixels has nothing to give back
  for (size_t i = 0; i < entries.size(); i++) {
    ASSERT_EQ(FirArrayLength(gtd.atlases), 2u);
    EXPECT_EQ(renderer.calls[TextSlot_RELEASE], 0u);
    CloseGlyph(&entries[(i * 3) % entries.size()]);
  }
  ASSERT_EQ(FirArrayLength(gtd.atlases), 1u);
  EXPECT_EQ(gtd.atlases[0], older);
  EXPECT_EQ(renderer.calls[TextSlot_RELEASE], 1u);
  EXPECT_EQ(surface->releases, 1u);

  // An atlas of its own is never listed; its one glyph frees it.
  GlyphCacheEntry own = {};
  own.atlas = (TextAtlas*)ZVMemAllocz(&gZVMemGPA, sizeof(TextAtlas));
  own.atlas->own = 1;
  own.atlas->surface = textRendererCallbacks.fontAtlasCreate(300 | 300ull << 32);
  own.width = own.height = 300;
  CloseGlyph(&own);
  EXPECT_EQ(renderer.surfaces.back()->releases, 1u);
  EXPECT_EQ(FirArrayLength(gtd.atlases), 1u);

  GlyphCacheEntry last = Placed(older, 5, 5);
  CloseGlyph(&last);
  EXPECT_EQ(FirArrayLength(gtd.atlases), 0u);
  EXPECT_EQ(renderer.calls[TextSlot_RELEASE], 3u);
  FirArrayFree(&gtd.atlases);
}

std::string PanicText(const std::string& condition, const char* function) {
  return "Runtime panic: " + RegexEscape("Expect assertion failed: " + condition + " (in ") +
         function;
}

using TextCloseGlyphDeathTest = TextRendererTest;

TEST_F(TextCloseGlyphDeathTest, AnEmptiedAtlasThatIsNotListedPanics) {
  GlyphCacheEntry entry = Placed(NewSharedAtlas(false), 20, 20);
  EXPECT_DEATH(CloseGlyph(&entry), PanicText("found", "CloseGlyph"));
  FreeRows(entry.atlas);
  ZVMemFree(&gZVMemGPA, entry.atlas);
}

struct GiveBackCase {
  const char* name;
  ZVRectangle place;
  bool rowZeroHoldsASegment;
  const char* condition;
};

// Places the atlas never gave: a 20 x 30 glyph sits at the origin, a 20 x 10 one beside it.
TEST(TextAtlasDeallocateDeathTest, PlacesNeverGivenPanic) {
  const char* sizes = "segment.size == (uint32_t)ZV_RECT_WIDTH(rectangle) && "
                      "segment.height == (uint32_t)ZV_RECT_HEIGHT(rectangle)";
  const GiveBackCase cases[] = {
      {"row 0 holds a segment", {0, 20, 0, 30}, true, "!FirArrayLength(atlas->rows[0].segments)"},
      {"no row starts at the top", {0, 20, 5, 35}, false, "false"},
      {"no row starts below the atlas", {0, 20, 1024, 1054}, false, "false"},
      {"no segment starts at the left", {5, 25, 0, 30}, false, "false"},
      {"no segment past the row's end", {1024, 1044, 0, 30}, false, "false"},
      {"narrower than the glyph there", {0, 19, 0, 30}, false, sizes},
      {"shorter than the glyph there", {20, 40, 0, 9}, false, sizes},
  };
  for (const GiveBackCase& c : cases) {
    SCOPED_TRACE(c.name);
    BareAtlas bare;
    ZVRectangle place;
    ASSERT_TRUE(AtlasAllocate(&bare.atlas, 20, 30, &place));
    ASSERT_TRUE(AtlasAllocate(&bare.atlas, 20, 10, &place));
    if (c.rowZeroHoldsASegment) {
      TextAtlasSegment stray = {1, 0, 1};
      ASSERT_TRUE(FirArrayAppend(&bare.atlas.rows[0].segments, stray));
    }
    EXPECT_DEATH(AtlasDeallocate(&bare.atlas, c.place), PanicText(c.condition, "AtlasDeallocate"));
  }
  BareAtlas empty; // never gave a place
  EXPECT_DEATH(AtlasDeallocate(&empty.atlas, {0, 20, 0, 30}),
               PanicText("false", "AtlasDeallocate"));
}

// ---- Rendering through the cache ----

// Font indices of the embedded database.
constexpr u32 kFontChinese = 0;
constexpr u32 kFontOmbrine = 2;
constexpr u32 kFontMono = 3;

struct Rendered {
  std::vector<u8> pixels;
  u32 width = 0, height = 0;
  i32 left = 0, top = 0, advance = 0, ascender = 0, descender = 0;
  FT_BBox box = {}; // of the translated outline, 26.6
};

// What FreeType itself makes of the glyph: a face of its own on the same bytes, at the same size
// and design coordinates as the engine's active face.
Rendered RenderWithFreeType(const AttributeState& state, u32 glyph, u32 phase, bool render) {
  const TextFont& font = gtd.fonts[state.face.fontIndex];
  TextBlob blob = state.italic && font.italic.bytes ? font.italic : font.regular;
  Rendered out;
  FT_Library library;
  FT_Face face;
  EXPECT_EQ(FT_Init_FreeType(&library), 0);
  EXPECT_EQ(FT_New_Memory_Face(library, blob.bytes, (FT_Long)blob.length, 0, &face), 0);
  EXPECT_EQ(FT_Set_Char_Size(face, 0, (FT_F26Dot6)std::lround(state.size * 64), 0, 0), 0);
  FT_MM_Var* mm;
  if (FT_HAS_MULTIPLE_MASTERS(face) && !FT_Get_MM_Var(face, &mm)) {
    FT_Fixed coordinates[kTextMaxAxes];
    FT_UInt count = std::min(mm->num_axis, kTextMaxAxes);
    EXPECT_EQ(FT_Get_Var_Design_Coordinates(state.face.face, count, coordinates), 0);
    EXPECT_EQ(FT_Set_Var_Design_Coordinates(face, count, coordinates), 0);
    FT_Done_MM_Var(library, mm);
  }
  EXPECT_EQ(FT_Load_Glyph(face, glyph, FT_LOAD_DEFAULT), 0);
  FT_GlyphSlot slot = face->glyph;
  FT_Outline_Translate(&slot->outline, phase, 0);
  FT_Outline_Get_CBox(&slot->outline, &out.box);
  out.advance = (i32)slot->advance.x;
  out.ascender = (i32)face->size->metrics.ascender;
  out.descender = (i32)-face->size->metrics.descender;
  if (render) {
    EXPECT_EQ(FT_Render_Glyph(slot, FT_RENDER_MODE_NORMAL), 0);
    EXPECT_EQ(slot->bitmap.pixel_mode, FT_PIXEL_MODE_GRAY);
    out.width = slot->bitmap.width;
    out.height = slot->bitmap.rows;
    out.left = slot->bitmap_left;
    out.top = (i32)(face->size->metrics.ascender / 64) - slot->bitmap_top;
    for (u32 y = 0; y < out.height; y++) {
      const u8* row = slot->bitmap.buffer + (i64)y * slot->bitmap.pitch;
      out.pixels.insert(out.pixels.end(), row, row + out.width);
    }
  }
  FT_Done_Face(face);
  FT_Done_FreeType(library);
  return out;
}

struct TextGlyphCache : TextRendererTest {
  AttributeState state;

  void SetUp() override {
    TextRendererTest::SetUp();
    AttributeStateInitialise(&state, 1.0f);
  }
  void TearDown() override {
    AttributeStateFinish(&state);
    TextRendererTest::TearDown();
  }

  void Set(u32 type, f32 number) {
    ZVTextAttribute attribute = {};
    attribute.type = type;
    attribute.number = number;
    AttributeStateApply(&state, &attribute, nullptr);
  }
  void SetItalic(bool italic) {
    ZVTextAttribute attribute = {};
    attribute.type = TextAttributeType_ITALIC;
    attribute.flag = italic;
    AttributeStateApply(&state, &attribute, nullptr);
  }
  u32 GlyphOf(u32 font, u32 codePoint) {
    AttributeStateReloadActiveFont(&state, font);
    EXPECT_FALSE(state.face.failed);
    u32 glyph = FT_Get_Char_Index(state.face.face, codePoint);
    EXPECT_NE(glyph, 0u) << "U+" << std::hex << codePoint;
    return glyph;
  }
  std::vector<u8> Pixels(const GlyphCacheEntry& entry) {
    return TextTestSurfaceRead((const TextTestSurface*)entry.atlas->surface, entry.atlasX,
                               entry.atlasY, entry.width, entry.height);
  }
  // The entry's box and metrics are those of FreeType's rendering.
  static void ExpectMetrics(const GlyphCacheEntry& entry, const Rendered& expected) {
    EXPECT_EQ(entry.width, expected.width);
    EXPECT_EQ(entry.height, expected.height);
    EXPECT_EQ(entry.left, expected.left);
    EXPECT_EQ(entry.top, expected.top);
    EXPECT_EQ(entry.advance, expected.advance);
    EXPECT_EQ(entry.ascender, expected.ascender);
    EXPECT_EQ(entry.descender, expected.descender);
  }
  // The entry agrees with FreeType's own rendering, pixels and metrics.
  void ExpectRendered(const GlyphCacheEntry& entry, u32 glyph, u32 phase) {
    Rendered expected = RenderWithFreeType(state, glyph, phase, true);
    EXPECT_EQ(entry.key.glyph, glyph);
    EXPECT_EQ(entry.key.phase, phase);
    EXPECT_EQ(entry.key.fontIndex, state.face.fontIndex);
    ExpectMetrics(entry, expected);
    ASSERT_NE(entry.atlas, nullptr);
    EXPECT_TRUE(Pixels(entry) == expected.pixels) << "the atlas holds other pixels";
  }
};

struct PhaseCase {
  const char* name;
  u32 font;
  u32 codePoint;
  f32 size;
  bool italic;
};

TEST_F(TextGlyphCache, EveryPhaseMatchesFreeTypeAndIsRenderedOnce) {
  const PhaseCase cases[] = {
      {"variable sans", kFontOmbrine, 'a', 12, false},
      {"variable sans, italic, fractional size", kFontOmbrine, 'g', 17.5f, true},
      {"static mono", kFontMono, 'W', 13, false},
      {"CFF", kFontChinese, 0x4E2D, 16, false},
  };
  u64 cached = 0;
  for (const PhaseCase& c : cases) {
    SCOPED_TRACE(c.name);
    Set(TextAttributeType_SIZE, c.size);
    SetItalic(c.italic);
    u32 glyph = GlyphOf(c.font, c.codePoint);
    std::vector<GlyphCacheEntry> entries;
    for (u32 phase = 0; phase < 64; phase += 8) {
      SCOPED_TRACE("phase " + std::to_string(phase));
      u32 uploads = renderer.calls[TextSlot_ATLAS_UPDATE];
      GlyphCacheEntry entry = AttributeStateOpenGlyph(&state, glyph, phase, c.font);
      EXPECT_EQ(renderer.calls[TextSlot_ATLAS_UPDATE], uploads + 1);
      ExpectRendered(entry, glyph, phase);
      entries.push_back(entry);
    }
    EXPECT_TRUE(Pixels(entries[0]) != Pixels(entries[4])) << "half a pixel apart, yet the same";
    cached += 8;
    EXPECT_EQ(TextTestCachedGlyphs(), cached);
    // Hits: the same places, nothing rendered or uploaded again.
    u32 uploads = renderer.calls[TextSlot_ATLAS_UPDATE];
    for (u32 phase = 0; phase < 64; phase += 8) {
      GlyphCacheEntry hit = AttributeStateOpenGlyph(&state, glyph, phase, c.font);
      EXPECT_EQ(0, memcmp(&hit, &entries[phase / 8], sizeof(hit))) << "phase " << phase;
    }
    EXPECT_EQ(renderer.calls[TextSlot_ATLAS_UPDATE], uploads);
  }
  // Every one of them shares the one atlas.
  EXPECT_EQ(renderer.creates, std::vector<u64>{1024 | 1024ull << 32});
  EXPECT_EQ(FirArrayLength(gtd.atlases), 1u);
}

TEST_F(TextGlyphCache, PositionsWithinOneEighthShareAnEntry) {
  u32 glyph = GlyphOf(kFontOmbrine, 'e');
  GlyphCacheEntry first = AttributeStateOpenGlyph(&state, glyph, 9, kFontOmbrine);
  ExpectRendered(first, glyph, 8);
  for (u32 subpixel : {15u, 8u, 64u + 12u}) {
    GlyphCacheEntry again = AttributeStateOpenGlyph(&state, glyph, subpixel, kFontOmbrine);
    EXPECT_EQ(0, memcmp(&again, &first, sizeof(again))) << "subpixel " << subpixel;
  }
  EXPECT_EQ(TextTestCachedGlyphs(), 1u);
  EXPECT_EQ(renderer.calls[TextSlot_ATLAS_UPDATE], 1u);
}

TEST_F(TextGlyphCache, ASpaceIsNeverCachedButHasItsAdvance) {
  u32 glyph = GlyphOf(kFontOmbrine, ' ');
  Rendered expected = RenderWithFreeType(state, glyph, 0, false);
  ASSERT_GT(expected.advance, 0);
  for (int i = 0; i < 2; i++) {
    GlyphCacheEntry entry = AttributeStateOpenGlyph(&state, glyph, 0, kFontOmbrine);
    EXPECT_EQ(entry.atlas, nullptr);
    EXPECT_EQ(entry.width * entry.height, 0u);
    EXPECT_EQ(entry.advance, expected.advance);
    EXPECT_EQ(entry.ascender, expected.ascender);
    EXPECT_EQ(entry.descender, expected.descender);
    EXPECT_EQ(TextTestCachedGlyphs(), 0u);
  }
  EXPECT_EQ(renderer.calls[TextSlot_ATLAS_CREATE], 0u);
  EXPECT_EQ(renderer.calls[TextSlot_ATLAS_UPDATE], 0u);
}

TEST_F(TextGlyphCache, ALargeGlyphGetsAnAtlasOfItsOwnSize) {
  Set(TextAttributeType_SIZE, 300);
  u32 glyph = GlyphOf(kFontOmbrine, 'W');
  GlyphCacheEntry entry = AttributeStateOpenGlyph(&state, glyph, 0, kFontOmbrine);
  ExpectRendered(entry, glyph, 0);
  ASSERT_NE(entry.atlas, nullptr);
  EXPECT_GE(entry.width, kTextAtlasSharedLimit);
  EXPECT_EQ(entry.atlas->own, 1);
  EXPECT_EQ(entry.atlasX, 0);
  EXPECT_EQ(entry.atlasY, 0);
  EXPECT_EQ(renderer.creates, std::vector<u64>{entry.width | (u64)entry.height << 32});
  EXPECT_EQ(FirArrayLength(gtd.atlases), 0u); // only shared atlases are listed
  EXPECT_EQ(TextTestCachedGlyphs(), 1u);
  GlyphCacheEntry hit = AttributeStateOpenGlyph(&state, glyph, 0, kFontOmbrine);
  EXPECT_EQ(hit.atlas, entry.atlas);
  EXPECT_EQ(renderer.calls[TextSlot_ATLAS_CREATE], 1u);
}

TEST_F(TextGlyphCache, GlyphsOfALostAtlasMoveAndTheAtlasGoesWithTheLast) {
  std::vector<u32> glyphs;
  std::vector<GlyphCacheEntry> before;
  for (u32 c : {'a', 'b', 'c'}) {
    glyphs.push_back(GlyphOf(kFontOmbrine, c));
    before.push_back(AttributeStateOpenGlyph(&state, glyphs.back(), 0, kFontOmbrine));
  }
  TextAtlas* lost = before[0].atlas;
  TextTestSurface* lostSurface = (TextTestSurface*)lost->surface;
  ASSERT_EQ(before[2].atlas, lost);
  lostSurface->lost = true;

  // A new glyph skips the lost atlas.
  GlyphCacheEntry d = AttributeStateOpenGlyph(&state, GlyphOf(kFontOmbrine, 'd'), 0, kFontOmbrine);
  ASSERT_NE(d.atlas, nullptr);
  EXPECT_NE(d.atlas, lost);
  EXPECT_EQ(renderer.calls[TextSlot_ATLAS_CREATE], 2u);

  for (size_t i = 0; i < glyphs.size(); i++) {
    EXPECT_EQ(lostSurface->releases, 0u) << "released with " << glyphs.size() - i << " left";
    GlyphCacheEntry moved = AttributeStateOpenGlyph(&state, glyphs[i], 0, kFontOmbrine);
    EXPECT_EQ(moved.atlas, d.atlas);
    ExpectRendered(moved, glyphs[i], 0);
    EXPECT_EQ(TextTestCachedGlyphs(), 4u);
  }
  EXPECT_EQ(lostSurface->releases, 1u);
  EXPECT_EQ(renderer.calls[TextSlot_RELEASE], 1u);
  ASSERT_EQ(FirArrayLength(gtd.atlases), 1u);
  EXPECT_EQ(gtd.atlases[0], d.atlas);
  EXPECT_EQ(renderer.calls[TextSlot_ATLAS_CREATE], 2u);

  u32 uploads = renderer.calls[TextSlot_ATLAS_UPDATE];
  AttributeStateOpenGlyph(&state, glyphs[0], 0, kFontOmbrine);
  EXPECT_EQ(renderer.calls[TextSlot_ATLAS_UPDATE], uploads); // at home again: a hit
}

// What the recording renderer still holds: the coverage bytes of every surface not released.
u64 LiveSurfaceBytes(const TextTestRenderer& renderer) {
  u64 bytes = 0;
  for (const auto& surface : renderer.surfaces) {
    EXPECT_LE(surface->releases, 1u) << "a surface released twice";
    if (!surface->releases) bytes += surface->pixels.size();
  }
  return bytes;
}

// The ellipsis at 1,000 sizes from 1,000 px, opened whole: the cache stays within its byte limit by
// giving back its least recently used atlases, keeps the one opened again and again, and a glyph
// evicted long ago renders again just as it first did.
TEST_F(TextGlyphCache, ThousandsOfSizesStayWithinTheLimitAndEvictTheLeastRecentlyUsed) {
  u32 ellipsis = GlyphOf(kFontOmbrine, 0x2026), a = GlyphOf(kFontOmbrine, 'a');
  Set(TextAttributeType_SIZE, 16);
  TextTestSurface* kept =
      (TextTestSurface*)AttributeStateOpenGlyph(&state, a, 0, kFontOmbrine).atlas->surface;
  u64 made = 0, most = 0;
  for (u32 size = 1000; size < 2000; size++) {
    Set(TextAttributeType_SIZE, (f32)size);
    GlyphCacheEntry entry = AttributeStateOpenGlyph(&state, ellipsis, 0, kFontOmbrine);
    ASSERT_NE(entry.atlas, nullptr) << size;
    made += (u64)entry.width * entry.height;
    most = std::max(most, LiveSurfaceBytes(renderer));
    if (size % 100) continue;
    Set(TextAttributeType_SIZE, 16);
    AttributeStateOpenGlyph(&state, a, 0, kFontOmbrine);
  }
  EXPECT_GT(made, 2 * kGlyphCacheByteLimit) << "too little made to need eviction";
  EXPECT_LE(most, kGlyphCacheByteLimit);
  EXPECT_EQ(gtd.atlasBytes, LiveSurfaceBytes(renderer));
  EXPECT_EQ(kept->releases, 0u) << "the atlas used last of all was evicted";

  Set(TextAttributeType_SIZE, 1000);
  u32 creates = renderer.calls[TextSlot_ATLAS_CREATE];
  GlyphCacheEntry again = AttributeStateOpenGlyph(&state, ellipsis, 0, kFontOmbrine);
  EXPECT_EQ(renderer.calls[TextSlot_ATLAS_CREATE], creates + 1) << "not evicted";
  ExpectRendered(again, ellipsis, 0);
}

// Tiny glyphs pile up entries rather than bytes: past the entry limit the oldest atlas goes.
TEST_F(TextGlyphCache, TinyGlyphsStayWithinTheEntryLimit) {
  u32 glyphs[] = {GlyphOf(kFontOmbrine, 'i'), GlyphOf(kFontOmbrine, 'l'),
                  GlyphOf(kFontOmbrine, '.'), GlyphOf(kFontOmbrine, '-')};
  u64 opened = 0;
  for (u32 step = 0; opened <= kGlyphCacheEntryLimit + 1000; step++) {
    Set(TextAttributeType_SIZE, 4 + step / 64.0f);
    for (u32 glyph : glyphs)
      for (u32 phase = 0; phase < 64; phase += 8)
        opened += AttributeStateOpenGlyph(&state, glyph, phase, kFontOmbrine).atlas != nullptr;
    ASSERT_LE(TextTestCachedGlyphs(), kGlyphCacheEntryLimit);
  }
  EXPECT_GE(renderer.calls[TextSlot_RELEASE], 1u);
}

// A pin keeps every atlas used since it was taken, however far over the limit; once it goes,
// the oldest of them is the first to be evicted.
TEST_F(TextRendererTest, APinnedAtlasOutlivesTheLimitUntilUnpinned) {
  AttributeState state;
  auto open = [&](u32 codePoint, f32 size) {
    ZVTextAttribute attribute = {};
    attribute.type = TextAttributeType_SIZE;
    attribute.number = size;
    AttributeStateApply(&state, &attribute, nullptr);
    AttributeStateReloadActiveFont(&state, kFontOmbrine);
    u32 glyph = FT_Get_Char_Index(state.face.face, codePoint);
    GlyphCacheEntry entry = AttributeStateOpenGlyph(&state, glyph, 0, kFontOmbrine);
    EXPECT_NE(entry.atlas, nullptr);
    return (TextTestSurface*)entry.atlas->surface;
  };
  u64 pin = TextGlyphCachePin();
  ASSERT_NE(pin, 0u);
  AttributeStateInitialise(&state, 1.0f);
  TextTestSurface* pinned = open('W', 1000);
  for (u32 size = 1001; size < 1200; size++)
    open('W', (f32)size);
  EXPECT_GT(LiveSurfaceBytes(renderer), kGlyphCacheByteLimit) << "nothing evicted: all pinned";
  EXPECT_EQ(pinned->releases, 0u);
  AttributeStateFinish(&state);

  TextGlyphCacheUnpin(pin);
  AttributeStateInitialise(&state, 1.0f);
  open('W', 1200);
  AttributeStateFinish(&state);
  EXPECT_EQ(pinned->releases, 1u);
  EXPECT_LE(LiveSurfaceBytes(renderer), kGlyphCacheByteLimit);
}

struct HugeCase {
  const char* name;
  u32 codePoint;
  f32 size;
};

// Guests choose the size: a glyph larger than any texture is measured but never rendered.
TEST_F(TextGlyphCache, AGlyphBeyondTheTextureLimitKeepsOnlyItsMetrics) {
  const HugeCase cases[] = {
      {"too wide", 'W', 10000},
      {"too tall", '|', 10000},
  };
  for (const HugeCase& c : cases) {
    SCOPED_TRACE(c.name);
    Set(TextAttributeType_SIZE, c.size);
    u32 glyph = GlyphOf(kFontOmbrine, c.codePoint);
    Rendered expected = RenderWithFreeType(state, glyph, 0, false);
    FT_Pos limit = (FT_Pos)kTextGlyphPixelLimit * 64;
    bool wide = expected.box.xMax - expected.box.xMin > limit;
    bool tall = expected.box.yMax - expected.box.yMin > limit;
    EXPECT_NE(wide, tall); // each case exceeds the limit one way only

    GlyphCacheEntry entry = AttributeStateOpenGlyph(&state, glyph, 0, kFontOmbrine);
    GlyphCacheEntry empty = {};
    empty.key.glyph = glyph;
    empty.advance = expected.advance;
    empty.ascender = expected.ascender;
    empty.descender = expected.descender;
    EXPECT_EQ(0, memcmp(&entry, &empty, sizeof(entry)));
    EXPECT_GT(entry.advance, 64 * 1000);
    EXPECT_EQ(TextTestCachedGlyphs(), 0u);
  }
  EXPECT_EQ(renderer.calls[TextSlot_ATLAS_CREATE], 0u);
  EXPECT_EQ(renderer.calls[TextSlot_ATLAS_UPDATE], 0u);
}

// ---- Drawing only what shows ----

// Where a case's visible rectangle lies against the glyph's whole bitmap.
enum class Cut { LEFT, RIGHT, TOP, BOTTOM, CORNER, INSIDE, OUTSIDE, WHOLE };
constexpr Cut kCuts[] = {Cut::LEFT,   Cut::RIGHT,  Cut::TOP,     Cut::BOTTOM,
                         Cut::CORNER, Cut::INSIDE, Cut::OUTSIDE, Cut::WHOLE};
constexpr const char* kCutNames[] = {
    "left third cut off",   "right third cut off", "top third cut off",  "bottom third cut off",
    "bottom-right quarter", "a window inside",     "touching its right", "exactly the bitmap"};

ZVRectangle Visible(Cut cut, ZVRectangle b) {
  i32 w = b.r - b.l, h = b.b - b.t;
  switch (cut) {
  case Cut::LEFT:
    return {b.l + w / 3, b.r + 40, b.t - 40, b.b + 40};
  case Cut::RIGHT:
    return {b.l - 40, b.r - w / 3, b.t - 40, b.b + 40};
  case Cut::TOP:
    return {b.l - 40, b.r + 40, b.t + h / 3, b.b + 40};
  case Cut::BOTTOM:
    return {b.l - 40, b.r + 40, b.t - 40, b.b - h / 3};
  case Cut::CORNER:
    return {b.l + w / 2, b.r + 40, b.t + h / 2, b.b + 40};
  case Cut::INSIDE:
    return {b.l + w / 4, b.l + w / 2, b.t + h / 4, b.t + h / 2};
  case Cut::OUTSIDE:
    return {b.r, b.r + 40, b.t, b.b};
  case Cut::WHOLE:
    return b;
  }
  return {};
}

struct TileCase {
  const char* name;
  u32 font;
  u32 codePoint;
  f32 size;
  u32 phase;
};

// A large glyph is drawn in tiles: only the tiles that reach into what is visible are given, they
// cover it, each is rendered once, shared by every view of the glyph that shows it, and its pixels
// are those FreeType renders there for the whole bitmap, at every edge and sub-pixel phase.
// Nothing of a glyph outside is rendered.
TEST_F(TextGlyphCache, ALargeGlyphShowsInTilesThatAreFreeTypesPixelsAndRenderedOnce) {
  const TileCase cases[] = {
      {"variable sans", kFontOmbrine, 'g', 500, 0},
      {"variable sans, fractional phase", kFontOmbrine, '&', 1000, 40},
      {"static mono", kFontMono, 'W', 600, 16},
      {"CFF ideograph", kFontChinese, 0x9F98, 700, 56},
  };
  for (const TileCase& c : cases) {
    SCOPED_TRACE(c.name);
    Set(TextAttributeType_SIZE, c.size);
    u32 glyph = GlyphOf(c.font, c.codePoint);
    Rendered whole = RenderWithFreeType(state, glyph, c.phase, true);
    ASSERT_GE(std::min(whole.width, whole.height), kTextAtlasSharedLimit);
    ZVRectangle box = {whole.left, whole.left + (i32)whole.width, whole.top,
                       whole.top + (i32)whole.height};
    std::vector<std::pair<i32, i32>> rendered; // tiles by column and row
    for (Cut cut : kCuts) {
      SCOPED_TRACE(kCutNames[(int)cut]);
      ZVRectangle visible = Visible(cut, box);
      u32 uploads = renderer.calls[TextSlot_ATLAS_UPDATE];
      GlyphCacheEntry entry = AttributeStateOpenGlyphIn(&state, glyph, c.phase, c.font, visible);
      EXPECT_EQ(entry.atlas, nullptr);
      ExpectMetrics(entry, whole);
      ZVRectangle tiles = GlyphTilesIn(entry, visible);
      i32 l = std::max(visible.l, box.l), r = std::min(visible.r, box.r);
      i32 t = std::max(visible.t, box.t), b = std::min(visible.b, box.b);
      i64 shown = l < r && t < b ? (i64)(r - l) * (b - t) : 0, covered = 0;
      u32 fresh = 0;
      for (i32 row = tiles.t; row < tiles.b; row++)
        for (i32 column = tiles.l; column < tiles.r; column++) {
          GlyphCacheEntry tile = AttributeStateOpenGlyphTile(&state, entry, c.font, column, row);
          ASSERT_NE(tile.atlas, nullptr);
          ASSERT_LE(std::max(tile.width, tile.height), kGlyphTileSize);
          i32 tl = std::max(l, tile.left), tr = std::min(r, tile.left + (i32)tile.width);
          i32 tt = std::max(t, tile.top), tb = std::min(b, tile.top + (i32)tile.height);
          EXPECT_TRUE(tl < tr && tt < tb) << "tile " << column << "," << row << " does not show";
          covered += tl < tr && tt < tb ? (i64)(tr - tl) * (tb - tt) : 0;
          std::vector<u8> want;
          for (u32 y = 0; y < tile.height; y++) {
            const u8* from =
                &whole.pixels[(u64)(tile.top - box.t + y) * whole.width + (u64)(tile.left - box.l)];
            want.insert(want.end(), from, from + tile.width);
          }
          EXPECT_TRUE(Pixels(tile) == want) << "tile " << column << "," << row;
          std::pair<i32, i32> place = {column, row};
          if (std::find(rendered.begin(), rendered.end(), place) != rendered.end()) continue;
          rendered.push_back(place);
          fresh++;
        }
      EXPECT_EQ(covered, shown) << "the tiles cover what shows";
      EXPECT_EQ(renderer.calls[TextSlot_ATLAS_UPDATE], uploads + fresh)
          << "tiles rendered again, or rendered and not given";
      if (cut == Cut::OUTSIDE) {
        EXPECT_EQ(fresh + shown, 0) << "rendered, yet not seen";
      }
    }
    EXPECT_EQ(rendered.size(), (u64)((whole.width + kGlyphTileSize - 1) / kGlyphTileSize *
                                     ((whole.height + kGlyphTileSize - 1) / kGlyphTileSize)));
  }
}

// A glyph wider than any texture, which is never rendered whole, still shows where part of it is
// visible, in the tiles there.
TEST_F(TextGlyphCache, OfAGlyphBeyondTheTextureLimitTheTilesThatShowAreDrawn) {
  Set(TextAttributeType_SIZE, 10000);
  u32 glyph = GlyphOf(kFontOmbrine, 'W');
  Rendered whole = RenderWithFreeType(state, glyph, 0, false);
  i32 left = (i32)(whole.box.xMin >> 6);
  ASSERT_GT(((whole.box.xMax + 63) >> 6) - left, (FT_Pos)kTextGlyphPixelLimit);
  // A window's worth over its top-left corner, where its first stroke starts.
  i32 top = whole.ascender / 64 - (i32)((whole.box.yMax + 63) >> 6);
  ZVRectangle visible = {left - 100, left + 924, top - 100, top + 668};
  GlyphCacheEntry entry = AttributeStateOpenGlyphIn(&state, glyph, 0, kFontOmbrine, visible);
  ZVRectangle tiles = GlyphTilesIn(entry, visible);
  EXPECT_EQ(tiles.l, 0);
  EXPECT_EQ(tiles.t, 0);
  EXPECT_EQ(tiles.r, (924 + 191) / 192);
  EXPECT_EQ(tiles.b, (668 + 191) / 192);
  u64 inked = 0;
  for (i32 row = tiles.t; row < tiles.b; row++)
    for (i32 column = tiles.l; column < tiles.r; column++) {
      GlyphCacheEntry tile = AttributeStateOpenGlyphTile(&state, entry, kFontOmbrine, column, row);
      ASSERT_NE(tile.atlas, nullptr);
      std::vector<u8> pixels = Pixels(tile);
      inked += std::count(pixels.begin(), pixels.end(), 255);
    }
  EXPECT_NE(inked, 0u) << "nothing of the stroke";
  EXPECT_EQ(renderer.calls[TextSlot_ATLAS_UPDATE],
            (u32)(ZV_RECT_WIDTH(tiles) * ZV_RECT_HEIGHT(tiles)));
}

// A glyph seen outside what is visible is measured once and never rendered, small or large; what
// measuring keeps stays bounded however many such glyphs a guest shows, and a glyph without
// anything visible (layout measuring the ellipsis) still has its advance.
TEST_F(TextGlyphCache, GlyphsOutsideAreMeasuredNotRenderedAndWhatIsKeptIsBounded) {
  const ZVRectangle nothing = {};
  u32 a = GlyphOf(kFontOmbrine, 'a');
  Rendered expected = RenderWithFreeType(state, a, 0, false);
  for (int i = 0; i < 2; i++) {
    GlyphCacheEntry entry = AttributeStateOpenGlyphIn(&state, a, 0, kFontOmbrine, nothing);
    EXPECT_EQ(entry.atlas, nullptr);
    EXPECT_EQ(entry.advance, expected.advance);
    EXPECT_EQ(entry.descender, expected.descender);
    EXPECT_EQ(gtd.glyphBoxCount, 1u) << "measured again";
  }
  // Every glyph of the ideograph font at a size no text uses, far from what is visible.
  Set(TextAttributeType_SIZE, 33);
  AttributeStateReloadActiveFont(&state, kFontChinese);
  u32 glyphs = (u32)state.face.face->num_glyphs;
  ASSERT_GT(glyphs, kGlyphBoxLimit);
  const ZVRectangle far = {100000, 100001, 100000, 100001};
  u64 most = 0;
  for (u32 glyph = 1; glyph < glyphs; glyph++) {
    AttributeStateOpenGlyphIn(&state, glyph, 0, kFontChinese, far);
    most = std::max(most, gtd.glyphBoxCount);
  }
  EXPECT_LE(most, kGlyphBoxLimit);
  EXPECT_EQ(renderer.calls[TextSlot_ATLAS_UPDATE], 0u);
  EXPECT_EQ(TextTestCachedGlyphs(), 0u);
}

} // namespace
