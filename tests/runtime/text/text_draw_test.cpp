// Drawing laid-out plans through the recording renderer: which callbacks are called and in what
// order, where every glyph lands (from the plan's glyphs and the glyph cache's bitmap metrics of
// the same run), which lines the clip leaves out, the decoration rectangles of every kind and
// thickness, colours, and the panics before the first layout.
#include "panic_report.h"
#include "text_plan_support.h"
#include "text_support.h"

#include "text/unicode/breaking.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <ostream>
#include <string>
#include <vector>

using namespace zv;

namespace {

constexpr u32 kFontOmbrine = 2;
constexpr u64 kAllLines = UINT64_MAX;

// A paragraph that wraps into several lines at kParagraphWidth, with room left on each.
constexpr const char* kParagraph =
    "Pack my box with five dozen liquor jugs, then sing the quick brown fox a tune.";
constexpr i32 kParagraphWidth = 150;

struct GlyphDraw {
  i32 x, y, atlasX, atlasY;
  u32 width, height;
  void* surface;
  bool operator==(const GlyphDraw&) const = default;
};
void PrintTo(const GlyphDraw& d, std::ostream* os) {
  *os << "{at " << d.x << "," << d.y << " atlas " << d.atlasX << "," << d.atlasY << " " << d.width
      << "x" << d.height << "}";
}

struct Box {
  i32 l, r, t, b;
  bool operator==(const Box&) const = default;
};
void PrintTo(const Box& b, std::ostream* os) {
  *os << "[" << b.l << "," << b.r << ")x[" << b.t << "," << b.b << ")";
}

bool SameColor(const ZVColor& a, const ZVColor& b) {
  return a.colorSpace == b.colorSpace && a.alpha == b.alpha && a.c0 == b.c0 && a.c1 == b.c1 &&
         a.c2 == b.c2;
}

std::string Show(const ZVColor& c) {
  return "{space " + std::to_string(c.colorSpace) + " " + std::to_string(c.c0) + "," +
         std::to_string(c.c1) + "," + std::to_string(c.c2) + " alpha " + std::to_string(c.alpha) +
         "}";
}

i64 FloorDiv64(i64 value) {
  return (i64)std::floor((double)value / 64.0);
}

// What layout leaves on each line: its x offset and the extra before each gap glyph (26.6).
struct LineShift {
  i64 offset;
  i64 extra;
};
LineShift ShiftOf(const ZVTextPlan* plan, const TextLine& line) {
  i64 slack = (i64)plan->width - line.width;
  switch (line.alignment) {
  case TextAlignment_END:
    return {slack & ~(i64)63, 0};
  case TextAlignment_CENTER:
    return {(slack / 2) & ~(i64)63, 0};
  case TextAlignment_JUSTIFY:
    return {0, line.gaps ? slack / (i64)line.gaps : 0};
  default:
    return {0, 0};
  }
}

// The pen of every glyph of a line, 26.6 from the plan's origin.
std::vector<i64> Pens(const ZVTextPlan* plan, const TextLine& line) {
  LineShift shift = ShiftOf(plan, line);
  std::vector<i64> pens;
  i64 offset = shift.offset;
  for (u64 g = 0; g < FirArrayLength(line.glyphs); g++) {
    if (g && line.glyphs[g].breakBefore == UnicodeLineBreak_ALLOWED) offset += shift.extra;
    pens.push_back(offset + line.glyphs[g].x);
  }
  return pens;
}

// Where the glyphs of lines [first, end) of a plan drawn at (x, y) must land: the pen split into
// the pixel at or left of it and the phase beyond, the bitmap's bearings from the glyph cache's
// entry for that phase, the line's baseline. HarfBuzz's y offsets point up, pixel rows down.
// Tabs and glyphs without pixels are not drawn. The plans' face attributes all start at 0.
std::vector<GlyphDraw> ExpectedDraws(const ZVTextPlan* plan, i32 x, i32 y, u64 first = 0,
                                     u64 end = kAllLines) {
  AttributeState state;
  AttributeStateInitialise(&state, plan->lastScale);
  for (u64 i = 0; i < FirArrayLength(plan->document->attributes); i++)
    AttributeStateApply(&state, &plan->document->attributes[i].attribute, &plan->styles);
  std::vector<GlyphDraw> draws;
  for (u64 l = first; l < end && l < FirArrayLength(plan->lines); l++) {
    const TextLine& line = plan->lines[l];
    std::vector<i64> pens = Pens(plan, line);
    for (u64 g = 0; g < FirArrayLength(line.glyphs); g++) {
      const TextGlyph& glyph = line.glyphs[g];
      if (glyph.flags & TextGlyphFlag_TAB) continue;
      i64 pixel = FloorDiv64(pens[g]);
      GlyphCacheEntry entry =
          AttributeStateOpenGlyph(&state, glyph.glyph, (u32)(pens[g] - pixel * 64), glyph.font);
      if (!entry.atlas) continue;
      i64 down = ((i64)line.y + line.ascender - glyph.y - glyph.ascender) / 64;
      draws.push_back({(i32)(x + pixel + entry.left), (i32)(y + entry.top + down), entry.atlasX,
                       entry.atlasY, entry.width, entry.height, entry.atlas->surface});
    }
  }
  AttributeStateFinish(&state);
  return draws;
}

TextPlanPtr Paragraph(u32 alignment, const char* text = kParagraph) {
  return TextTestLaidOut(text, 0, kParagraphWidth,
                         {TextAttrNumber(TextAttributeType_SIZE, 16),
                          TextAttrFlag(TextAttributeType_ALIGNMENT, alignment)});
}

struct TextDraw : TextRendererTest {
  int painter = 0; // only its address matters: the engine hands it on untouched

  // The log and the counts are of this draw alone.
  void Draw(ZVTextPlan* plan, i32 x, i32 y, const ZVColor* color = nullptr) {
    renderer.log.clear();
    for (u32& count : renderer.calls)
      count = 0;
    ZVDrawTextFlute(&painter, plan, x, y, color);
  }
  std::vector<GlyphDraw> Drawn() const {
    std::vector<GlyphDraw> out;
    for (const TextTestCall& c : renderer.CallsOf(TextSlot_ATLAS_DRAW))
      out.push_back({c.x, c.y, c.atlasX, c.atlasY, c.width, c.height, c.surface});
    return out;
  }
  std::vector<Box> Rectangles() const {
    std::vector<Box> out;
    for (const TextTestCall& c : renderer.CallsOf(TextSlot_RECTANGLE))
      out.push_back({c.rectangle.l, c.rectangle.r, c.rectangle.t, c.rectangle.b});
    return out;
  }
};

// ---- Callbacks and their order ----

TEST_F(TextDraw, AnEmptyClipAsksOnlyWhetherTheClipIsEmpty) {
  TextPlanPtr plan =
      TextTestLaidOut("underlined and struck", 0, 0,
                      {TextAttrDecoration(TextAttributeType_UNDERLINE, TextDecoration_SINGLE),
                       TextAttrDecoration(TextAttributeType_STRIKETHROUGH, TextDecoration_DOUBLE)});
  renderer.clipEmpty = true;
  Draw(plan.get(), 0, 0);
  EXPECT_EQ(renderer.Slots(), std::vector<u32>{TextSlot_CLIP_EMPTY});
  EXPECT_EQ(renderer.log[0].painter, &painter);
}

// Slot 7 prepares the painter and slot 3 undoes it with the words slot 7 gave; the glyphs and
// decorations come between, every one with the painter the caller handed in.
TEST_F(TextDraw, StartAndRestoreBracketTheDrawingAndTheWordsGoBack) {
  TextPlanPtr plan = TextTestLaidOut(
      "Words back", 0, 0, {TextAttrDecoration(TextAttributeType_UNDERLINE, TextDecoration_SINGLE)});
  renderer.startWords = {0x0123456789ABCDEFull, 0xFEDCBA9876543210ull};
  Draw(plan.get(), 3, 4);
  std::vector<u32> slots = renderer.Slots();
  ASSERT_GE(slots.size(), 5u);
  EXPECT_EQ(slots[0], TextSlot_CLIP_EMPTY);
  EXPECT_EQ(slots[1], TextSlot_CLIP_BOUNDS);
  EXPECT_EQ(slots[2], TextSlot_START_DRAWING);
  EXPECT_EQ(slots.back(), TextSlot_RESTORE_BLEND_MODE);
  EXPECT_EQ(renderer.calls[TextSlot_START_DRAWING], 1u);
  EXPECT_EQ(renderer.calls[TextSlot_RESTORE_BLEND_MODE], 1u);
  EXPECT_EQ(renderer.calls[TextSlot_SET_BLEND_MODE], 0u);
  const TextTestCall& restore = renderer.log.back();
  EXPECT_EQ(restore.words.first, renderer.startWords.first);
  EXPECT_EQ(restore.words.second, renderer.startWords.second);
  // Every glyph before the first decoration.
  bool rectangleSeen = false;
  for (u32 slot : slots) {
    rectangleSeen = rectangleSeen || slot == TextSlot_RECTANGLE;
    EXPECT_FALSE(rectangleSeen && slot == TextSlot_ATLAS_DRAW) << "a glyph after a decoration";
  }
  EXPECT_GT(renderer.calls[TextSlot_ATLAS_DRAW], 0u);
  EXPECT_EQ(renderer.calls[TextSlot_RECTANGLE], 1u);
  for (const TextTestCall& c : renderer.log) {
    if (c.slot == TextSlot_RECTANGLE || c.slot == TextSlot_ATLAS_DRAW ||
        c.slot == TextSlot_START_DRAWING || c.slot == TextSlot_RESTORE_BLEND_MODE ||
        c.slot == TextSlot_CLIP_EMPTY || c.slot == TextSlot_CLIP_BOUNDS) {
      EXPECT_EQ(c.painter, &painter) << "slot " << c.slot;
    }
  }
}

// ---- Where glyphs land ----

struct PlaceCase {
  const char* name;
  const char* text;
  std::vector<ZVTextPositionedAttribute> attributes;
  i32 width; // of the layout; 0: one unlimited line
  i32 x, y;  // the origin handed to the draw
};

TEST_F(TextDraw, GlyphsLandAtTheirPenWithTheBitmapsBearings) {
  const char* devanagari = "\xE0\xA4\xB9\xE0\xA4\xBF\xE0\xA4\x82\xE0\xA4\xA6\xE0\xA5\x80 "
                           "\xE0\xA4\xA6\xE0\xA5\x8D\xE0\xA4\xB0\xE0\xA5\x81";
  auto size = [](f32 points) { return TextAttrNumber(TextAttributeType_SIZE, points); };
  auto align = [](u32 alignment) { return TextAttrFlag(TextAttributeType_ALIGNMENT, alignment); };
  const PlaceCase cases[] = {
      {"one line", "Hello, world", {size(16)}, 0, 10, 20},
      {"origin left of and above 0", "Hello, world", {size(16)}, 0, -37, -5},
      {"wrapped, start", kParagraph, {size(16)}, kParagraphWidth, 0, 0},
      {"wrapped, centred",
       kParagraph,
       {size(16), align(TextAlignment_CENTER)},
       kParagraphWidth,
       7,
       3},
      {"wrapped, end", kParagraph, {size(16), align(TextAlignment_END)}, kParagraphWidth, 0, 0},
      {"wrapped, justified",
       kParagraph,
       {size(16), align(TextAlignment_JUSTIFY)},
       kParagraphWidth,
       5,
       9},
      {"mono, odd size", "mono 0123", {size(13.5f), TextAttrFamily("mono")}, 0, 1, 1},
      {"marks moved down (Devanagari)", devanagari, {size(40)}, 0, 2, 2},
      {"several fonts",
       "\xE4\xB8\xAD\xE6\x96\x87 and \xE0\xA4\xB9\xE0\xA4\xBF",
       {size(20)},
       0,
       0,
       0},
      // Pens left of 0: each one's pixel and phase must still add up to the pen.
      {"pen left of 0",
       "Wave",
       {size(16), TextAttrNumber(TextAttributeType_TRACKING, -1.0f)},
       0,
       0,
       0},
  };
  for (const PlaceCase& c : cases) {
    SCOPED_TRACE(c.name);
    TextPlanPtr plan = TextTestLaidOut(c.text, 0, c.width, c.attributes);
    Draw(plan.get(), c.x, c.y);
    std::vector<GlyphDraw> expected = ExpectedDraws(plan.get(), c.x, c.y);
    EXPECT_FALSE(expected.empty());
    EXPECT_EQ(Drawn(), expected);
  }

  // The cases reach what they are about.
  TextPlanPtr marks = TextTestLaidOut(devanagari, 0, 0, {size(40)});
  bool moved = false;
  for (u64 i = 0; i < FirArrayLength(marks->glyphs); i++)
    moved = moved || marks->glyphs[i].y != 0;
  EXPECT_TRUE(moved) << "no glyph has a y offset";
  TextPlanPtr left =
      TextTestLaidOut("Wave", 0, 0, {size(16), TextAttrNumber(TextAttributeType_TRACKING, -1.0f)});
  bool leftOfZero = false;
  for (u64 g = 0; g < FirArrayLength(left->lines[0].glyphs); g++)
    leftOfZero = leftOfZero || left->lines[0].glyphs[g].x % 64 < 0;
  EXPECT_TRUE(leftOfZero) << "no pen lies left of 0 between pixels";
  TextPlanPtr justified = Paragraph(TextAlignment_JUSTIFY);
  EXPECT_GT(FirArrayLength(justified->lines), 2u);
  EXPECT_GT(justified->lines[0].gaps, 0u);
  EXPECT_NE(ShiftOf(justified.get(), justified->lines[0]).extra, 0);
}

// A glyph starts where the caret before it is shown: drawing and hit testing place lines, and
// spread justified ones, alike.
TEST_F(TextDraw, GlyphsStartAtTheirCaretsOnEveryAlignment) {
  for (u32 alignment :
       {TextAlignment_START, TextAlignment_END, TextAlignment_CENTER, TextAlignment_JUSTIFY}) {
    SCOPED_TRACE("alignment " + std::to_string(alignment));
    TextPlanPtr plan = Paragraph(alignment);
    const i32 x = 11, y = 13;
    Draw(plan.get(), x, y);
    std::vector<GlyphDraw> drawn = Drawn();
    ASSERT_EQ(drawn, ExpectedDraws(plan.get(), x, y));
    u64 checked = 0;
    for (u64 l = 0; l < FirArrayLength(plan->lines); l++) {
      const TextLine& line = plan->lines[l];
      std::vector<i64> pens = Pens(plan.get(), line);
      for (u64 c = 0; c < FirArrayLength(line.carets); c++) {
        const TextCaret& caret = line.carets[c];
        if (caret.glyph >= FirArrayLength(line.glyphs)) continue;
        if (line.glyphs[caret.glyph].x != caret.x) continue; // inside a cluster
        u64 shown;
        TextCaretBounds bounds =
            TextPlanGetCaretInformation(plan.get(), x, y, caret.position, 0, &shown);
        if (shown != l) continue; // a wrap position is shown on the next line
        EXPECT_EQ(x + FloorDiv64(pens[caret.glyph]), bounds.left)
            << "line " << l << " position " << caret.position;
        checked++;
      }
    }
    EXPECT_GT(checked, 20u);
  }
}

// A cut line's ellipsis sits on the baseline of the glyphs it follows, inside the line: the dots'
// bitmap ends where the letters' does (x-height letters without descenders, overshoot aside).
TEST_F(TextDraw, TheEllipsisOfACutLineSitsOnItsBaseline) {
  TextPlanPtr plan = TextTestLaidOut("aaaaaaaaaaaaaaaaaaaa", ZVTextPlanLayout_ONE_LINE, 150,
                                     {TextAttrNumber(TextAttributeType_SIZE, 40)});
  ASSERT_EQ(plan->truncated, 1);
  const TextLine& line = plan->lines[0];
  Draw(plan.get(), 0, 0);
  std::vector<GlyphDraw> drawn = Drawn();
  ASSERT_EQ(drawn.size(), FirArrayLength(line.glyphs));
  i32 lineBottom = (line.ascender + line.descender) / 64;
  for (const GlyphDraw& d : drawn) {
    EXPECT_GE(d.y, 0);
    EXPECT_LE(d.y + (i32)d.height, lineBottom);
  }
  const GlyphDraw& letter = drawn.front();
  const GlyphDraw& ellipsis = drawn.back();
  EXPECT_NEAR(ellipsis.y + (i32)ellipsis.height, letter.y + (i32)letter.height, 2);
  EXPECT_EQ(Drawn(), ExpectedDraws(plan.get(), 0, 0));
}

TEST_F(TextDraw, TabsAreNeverDrawnAndSpacesReachNoAtlas) {
  TextPlanPtr plan =
      TextTestLaidOut("a\tb c\t\td", 0, 0, {TextAttrNumber(TextAttributeType_SIZE, 16)});
  const TextLine& line = plan->lines[0];
  std::vector<u64> tabs, spaces;
  for (u64 g = 0; g < FirArrayLength(line.glyphs); g++) {
    if (line.glyphs[g].flags & TextGlyphFlag_TAB) tabs.push_back(g);
    if (line.glyphs[g].flags & TextGlyphFlag_SPACE) spaces.push_back(g);
  }
  ASSERT_EQ(tabs.size(), 3u);
  ASSERT_EQ(spaces.size(), 1u);
  // A tab's glyph has pixels of its own: drawing it would show.
  {
    AttributeState state;
    AttributeStateInitialise(&state, 1.0f);
    AttributeStateApply(&state, &plan->document->attributes[1].attribute, nullptr);
    GlyphCacheEntry tab =
        AttributeStateOpenGlyph(&state, line.glyphs[tabs[0]].glyph, 0, line.glyphs[tabs[0]].font);
    EXPECT_NE(tab.atlas, nullptr) << "the tab's glyph has no pixels: the test shows nothing";
    AttributeStateFinish(&state);
  }
  Draw(plan.get(), 0, 0);
  EXPECT_EQ(renderer.calls[TextSlot_ATLAS_DRAW], 4u); // a, b, c, d
  EXPECT_EQ(Drawn(), ExpectedDraws(plan.get(), 0, 0));
}

// ---- The clip ----

// Of the glyphs of lines near the clip only those whose bitmap reaches into it are drawn, and only
// those are rendered: a line wholly outside the clip draws nothing however close, and a small glyph
// the clip cuts is drawn whole (the renderer trims it).
TEST_F(TextDraw, OnlyGlyphsReachingIntoTheClipAreDrawnOrRendered) {
  TextPlanPtr plan = TextTestLaidOut("AB\nCD", 0, 0, {TextAttrNumber(TextAttributeType_SIZE, 16)});
  ASSERT_EQ(FirArrayLength(plan->lines), 2u);
  const i32 x = 4, y = 6;
  std::vector<GlyphDraw> all = ExpectedDraws(plan.get(), x, y);
  ASSERT_EQ(all.size(), 4u);
  const GlyphDraw &a = all[0], &c = all[2];
  const TextLine& top = plan->lines[0];
  i32 firstBottom = y + (top.y + top.ascender + top.descender) / 64;
  i32 secondTop = y + plan->lines[1].y / 64;
  struct Case {
    const char* name;
    ZVRectangle clip;
    u32 drawn; // how many of the four glyphs reach into the clip
  };
  const Case cases[] = {
      {"everything", {-1000, 1000, -1000, 1000}, 4},
      {"A's last column, which C's reaches too",
       {a.x + (i32)a.width - 1, a.x + (i32)a.width, -1000, 1000},
       2},
      {"right of A and C",
       {std::max(a.x + (i32)a.width, c.x + (i32)c.width), 1000, -1000, 1000},
       2},
      {"A's bottom row, which B's reaches too",
       {-1000, 1000, a.y + (i32)a.height - 1, a.y + (i32)a.height},
       2},
      {"299 px below the first line", {-1000, 1000, firstBottom + 299, firstBottom + 349}, 0},
      {"299 px above the second line", {-1000, 1000, secondTop - 349, secondTop - 299}, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TextTestGlyphCacheClear();
    renderer.uploads.clear();
    renderer.clip = k.clip;
    Draw(plan.get(), x, y);
    std::vector<Box> want, drawn;
    for (const GlyphDraw& g : all) {
      Box box = {g.x, g.x + (i32)g.width, g.y, g.y + (i32)g.height};
      if (box.l < k.clip.r && k.clip.l < box.r && box.t < k.clip.b && k.clip.t < box.b)
        want.push_back(box);
    }
    for (const GlyphDraw& d : Drawn())
      drawn.push_back({d.x, d.x + (i32)d.width, d.y, d.y + (i32)d.height});
    EXPECT_EQ(want.size(), k.drawn) << "the case reaches what it is about";
    EXPECT_EQ(drawn, want);
    EXPECT_EQ(renderer.uploads.size(), want.size()) << "glyphs rendered";
  }
}

// Decorations are not clipped by the engine; glyphs of lines far from the clip are not even
// rendered.
TEST_F(TextDraw, FarFromTheClipNoGlyphIsRenderedButDecorationsAre) {
  std::string text = "Q";
  for (int i = 0; i < 40; i++)
    text += "\n";
  text += "abc";
  std::vector<ZVTextPositionedAttribute> attributes = {
      TextAttrNumber(TextAttributeType_SIZE, 16),
      TextAttrDecoration(TextAttributeType_UNDERLINE, TextDecoration_SINGLE)};
  // Preformatted: the empty lines keep their newline's height.
  TextPlanPtr plan = TextTestLaidOut(text.c_str(), ZVTextPlanLayout_PREFORMATTED, 0, attributes);
  const TextLine& last = plan->lines[FirArrayLength(plan->lines) - 1];
  ASSERT_GT(last.y / 64, 700) << "the lines are too close for the test";
  Draw(plan.get(), 0, 0);
  std::vector<Box> decorations = Rectangles();
  ASSERT_EQ(decorations.size(), 2u); // "Q" and "abc"; the empty lines have no width

  struct ClipCase {
    const char* name;
    i32 top, bottom;
    u32 glyphLine; // the one line whose glyphs are drawn
    bool any;
  } clips[] = {
      {"the whole plan 400 px below", -1000, -400, 0, false},
      {"below the last line", last.y / 64 + 400, last.y / 64 + 500, 0, false},
      {"at the first line only", 0, 10, 0, true},
      {"at the last line only", last.y / 64, last.y / 64 + 10, 1, true},
  };
  u32 q = plan->lines[0].glyphs[0].glyph, a = last.glyphs[0].glyph;
  for (const ClipCase& c : clips) {
    SCOPED_TRACE(c.name);
    TextTestGlyphCacheClear();
    renderer.clip = {-1000, 1000, c.top, c.bottom};
    Draw(plan.get(), 0, 0);
    EXPECT_EQ(Rectangles(), decorations);
    bool qOpened = false, aOpened = false;
    for (const FirArray<GlyphCacheEntry>& bucket : gtd.glyphCache)
      for (u64 i = 0; i < FirArrayLength(bucket); i++) {
        qOpened = qOpened || bucket[i].key.glyph == q;
        aOpened = aOpened || bucket[i].key.glyph == a;
      }
    EXPECT_EQ(qOpened, c.any && c.glyphLine == 0);
    EXPECT_EQ(aOpened, c.any && c.glyphLine == 1);
    EXPECT_EQ(renderer.calls[TextSlot_ATLAS_DRAW] > 0, c.any);
  }
}

// Ink that reaches far beyond its line's box is drawn wherever it shows, also when its line lies
// further from the clip than the fixed margin: marks stacked high above a small letter, and the
// ring of a capital at a large size, each over a line below the clip.
TEST_F(TextDraw, InkReachingIntoTheClipFromALineFarOutsideIsDrawn) {
  std::string stacked = "a";
  for (int i = 0; i < 30; i++)
    stacked += "\xCC\x81"; // U+0301 COMBINING ACUTE ACCENT
  struct Case {
    const char* name;
    std::string text;
    f32 size;
  };
  const Case cases[] = {
      {"thirty acute accents stacked on a", stacked, 200},
      {"A with ring and acute at 4,000 px", "\xC7\xBA", 4000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TextPlanPtr plan =
        TextTestLaidOut(c.text.c_str(), 0, 0, {TextAttrNumber(TextAttributeType_SIZE, c.size)});
    ASSERT_EQ(FirArrayLength(plan->lines), 1u);
    renderer.clip = {-100000, 100000, -100000, 100000};
    Draw(plan.get(), 0, 0);
    std::vector<Box> all;
    for (const GlyphDraw& d : Drawn())
      all.push_back({d.x, d.x + (i32)d.width, d.y, d.y + (i32)d.height});
    i32 inkTop = INT32_MAX;
    for (const Box& b : all)
      inkTop = std::min(inkTop, b.t);
    // A clip that ends 400 px above the line's top, over the ink that rises above it.
    const i32 gap = 400;
    ASSERT_LT(inkTop, -gap) << "the ink does not rise far enough for the test";
    renderer.clip = {-100000, 100000, inkTop, -gap};
    u32 reaching = 0;
    for (const Box& b : all)
      reaching += b.t < -gap;
    TextTestGlyphCacheClear();
    Draw(plan.get(), 0, 0);
    EXPECT_EQ(Drawn().size(), reaching) << "glyphs whose ink shows in the clip";
  }
}

// A scene drawn again renders nothing anew: one large glyph shown by many items a pixel apart,
// which together draw more than the glyph cache may hold, shares the tiles it is drawn in.
TEST_F(TextDraw, ASceneDrawnAgainRendersNothingAnew) {
  const i32 shown = 12, origin = -1000;
  TextPlanPtr plan = TextTestLaidOut("W", 0, 0, {TextAttrNumber(TextAttributeType_SIZE, 4000)});
  renderer.clip = {0, 3840, 0, 2160};
  auto frame = [&] {
    renderer.uploads.clear();
    u64 drawnBytes = 0;
    for (i32 i = 0; i < shown; i++) {
      Draw(plan.get(), origin - i, origin);
      for (const GlyphDraw& d : Drawn())
        drawnBytes += (u64)d.width * d.height;
    }
    return drawnBytes;
  };
  ASSERT_GT(frame(), kGlyphCacheByteLimit) << "the scene draws no more than the cache holds";
  frame();
  EXPECT_EQ(renderer.uploads.size(), 0u) << "glyphs rendered again for the same scene";
}

// ---- Decorations ----

TEST_F(TextDraw, WithoutADecorationNoRectangleIsDrawn) {
  const std::vector<ZVTextPositionedAttribute> cases[] = {
      {TextAttrNumber(TextAttributeType_SIZE, 16), TextAttrColor(TextTestSRGB(1, 0, 0))},
      {TextAttrDecoration(TextAttributeType_UNDERLINE, TextDecoration_NONE),
       TextAttrDecoration(TextAttributeType_STRIKETHROUGH, TextDecoration_NONE, {}, 2)},
      // Set and cleared at the same place: an empty span.
      {TextAttrDecoration(TextAttributeType_UNDERLINE, TextDecoration_DOTTED, {}, 3),
       TextAttrDecoration(TextAttributeType_UNDERLINE, TextDecoration_NONE, {}, 3)},
  };
  for (const auto& attributes : cases) {
    TextPlanPtr plan = TextTestLaidOut("plain text\nover lines", 0, 0, attributes);
    Draw(plan.get(), 0, 0);
    EXPECT_EQ(renderer.calls[TextSlot_RECTANGLE], 0u);
    EXPECT_GT(renderer.calls[TextSlot_ATLAS_DRAW], 0u);
  }
}

// Rectangles relative to the decorated run's left and the band's reference row: the baseline for
// underlines, the line's middle for strikethroughs, its bottom for kind 7 underlines.
struct KindCase {
  u32 kind;
  u32 strike;
  std::vector<Box> boxes;
};

// Mono at scale 2 makes 9-pixel advances and a thickness of 2 (the scale; the descender of 5
// pixels alone would give 1).
TEST_F(TextDraw, EveryDecorationKindDrawsItsPattern) {
  const i32 run = 27; // "abc"
  const KindCase cases[] = {
      {TextDecoration_SINGLE, 0, {{0, run, 2, 4}}},
      {TextDecoration_DOUBLE, 0, {{0, run, 2, 4}, {0, run, 6, 8}}},
      {TextDecoration_DOTTED,
       0,
       {{0, 2, 2, 4},
        {4, 6, 2, 4},
        {8, 10, 2, 4},
        {12, 14, 2, 4},
        {16, 18, 2, 4},
        {20, 22, 2, 4},
        {24, 26, 2, 4}}},
      {TextDecoration_DASHED, 0, {{0, 6, 2, 4}, {8, 14, 2, 4}, {16, 22, 2, 4}, {24, 27, 2, 4}}},
      {TextDecoration_DASH_DOT,
       0,
       {{0, 6, 2, 4}, {8, 10, 2, 4}, {12, 18, 2, 4}, {20, 22, 2, 4}, {24, 27, 2, 4}}},
      // Doubled: a band of three thicknesses, the zig on its top, the zag on its bottom.
      {TextDecoration_ZIGZAG,
       0,
       {{0, 6, 2, 4}, {6, 12, 6, 8}, {12, 18, 2, 4}, {18, 24, 6, 8}, {24, 27, 2, 4}}},
      {TextDecoration_SINGLE_BOTTOM, 0, {{0, run, -2, 0}}},
      {8, 0, {{0, run, 2, 4}}},
      {77, 0, {{0, run, 2, 4}}},
      {TextDecoration_SINGLE, 1, {{0, run, 2, 4}}},
      {TextDecoration_DOUBLE, 1, {{0, run, 2, 4}, {0, run, 6, 8}}},
      {TextDecoration_DOTTED,
       1,
       {{0, 2, 2, 4},
        {4, 6, 2, 4},
        {8, 10, 2, 4},
        {12, 14, 2, 4},
        {16, 18, 2, 4},
        {20, 22, 2, 4},
        {24, 26, 2, 4}}},
      {TextDecoration_SINGLE_BOTTOM, 1, {{0, run, 2, 4}}},
  };
  const i32 x = 30, y = 40;
  for (const KindCase& c : cases) {
    SCOPED_TRACE("kind " + std::to_string(c.kind) + (c.strike ? " strikethrough" : " underline"));
    u32 type = c.strike ? TextAttributeType_STRIKETHROUGH : TextAttributeType_UNDERLINE;
    TextPlanPtr plan =
        TextTestPlan("abc", {TextAttrNumber(TextAttributeType_SIZE, 7.5f), TextAttrFamily("mono"),
                             TextAttrDecoration(type, c.kind)});
    plan->scale = 2.0f;
    ZVTextPlanLayout(plan.get(), 0, 0, 0);
    const TextLine& line = plan->lines[0];
    ASSERT_EQ(line.width, run * 64);
    ASSERT_EQ(line.descender / 64, 5);
    i32 top = y + line.y / 64;
    i32 row = c.strike ? top + (line.ascender + line.descender) / 128
              : c.kind == TextDecoration_SINGLE_BOTTOM ? top + (line.ascender + line.descender) / 64
                                                       : top + line.ascender / 64;
    Draw(plan.get(), x, y);
    std::vector<Box> expected;
    for (Box b : c.boxes)
      expected.push_back({x + b.l, x + b.r, row + b.t, row + b.b});
    EXPECT_EQ(Rectangles(), expected);
  }
}

TEST_F(TextDraw, DottedBandOfTwoOverNinePixelsIsCutAtTheRight) {
  TextPlanPtr plan = TextTestPlan(
      "abc", {TextAttrNumber(TextAttributeType_SIZE, 7.5f), TextAttrFamily("mono"),
              TextAttrDecoration(TextAttributeType_UNDERLINE, TextDecoration_DOTTED),
              TextAttrDecoration(TextAttributeType_UNDERLINE, TextDecoration_NONE, {}, 1)});
  plan->scale = 2.0f;
  ZVTextPlanLayout(plan.get(), 0, 0, 0);
  const TextLine& line = plan->lines[0];
  i32 baseline = line.ascender / 64;
  Draw(plan.get(), 0, 0);
  std::vector<Box> expected = {{0, 2, baseline + 2, baseline + 4},
                               {4, 6, baseline + 2, baseline + 4},
                               {8, 9, baseline + 2, baseline + 4}};
  EXPECT_EQ(Rectangles(), expected);
}

// At scale 1 the thickness comes from the line's descender: a quarter of it for an underline, a
// sixth doubled, a third for a strikethrough, a fifth doubled; never under one pixel.
struct ThicknessCase {
  f32 size;
  i32 descender; // pixels, as the font gives them at that size
  u32 kind;
  u32 strike;
  i32 thickness;
};

TEST_F(TextDraw, ThicknessFollowsTheDescender) {
  const ThicknessCase cases[] = {
      {18, 5, TextDecoration_DOUBLE, 0, 1},  {18, 5, TextDecoration_SINGLE, 0, 1},
      {18, 5, TextDecoration_SINGLE, 1, 1},  {48, 12, TextDecoration_SINGLE, 0, 3},
      {48, 12, TextDecoration_DOUBLE, 0, 2}, {48, 12, TextDecoration_SINGLE, 1, 4},
      {48, 12, TextDecoration_DOUBLE, 1, 2}, {48, 12, TextDecoration_ZIGZAG, 0, 2},
  };
  for (const ThicknessCase& c : cases) {
    SCOPED_TRACE("size " + std::to_string(c.size) + " kind " + std::to_string(c.kind) +
                 (c.strike ? " strikethrough" : " underline"));
    u32 type = c.strike ? TextAttributeType_STRIKETHROUGH : TextAttributeType_UNDERLINE;
    TextPlanPtr plan = TextTestLaidOut(
        "Thick", 0, 0,
        {TextAttrNumber(TextAttributeType_SIZE, c.size), TextAttrDecoration(type, c.kind)});
    const TextLine& line = plan->lines[0];
    ASSERT_EQ(line.descender / 64, c.descender);
    Draw(plan.get(), 0, 0);
    std::vector<Box> boxes = Rectangles();
    ASSERT_FALSE(boxes.empty());
    i32 reference = c.strike ? (line.ascender + line.descender) / 128 : line.ascender / 64;
    i32 p = c.thickness;
    EXPECT_EQ(boxes[0].t, reference + p);
    EXPECT_EQ(boxes[0].b, reference + 2 * p);
    if (c.kind == TextDecoration_DOUBLE) {
      ASSERT_EQ(boxes.size(), 2u);
      EXPECT_EQ(boxes[1].t, reference + 3 * p);
      EXPECT_EQ(boxes[1].b, reference + 4 * p);
    }
  }
}

// A range over several lines: from its caret to the end of its first line, whole lines between,
// from the start of its last line to its caret; justified lines run the layout's full width.
TEST_F(TextDraw, AnUnderlineOverLinesFollowsEachLine) {
  for (u32 alignment : {TextAlignment_START, TextAlignment_CENTER, TextAlignment_JUSTIFY}) {
    SCOPED_TRACE("alignment " + std::to_string(alignment));
    const u32 start = 10, end = 70;
    TextPlanPtr plan = TextTestLaidOut(
        kParagraph, 0, kParagraphWidth,
        {TextAttrNumber(TextAttributeType_SIZE, 16),
         TextAttrFlag(TextAttributeType_ALIGNMENT, alignment),
         TextAttrDecoration(TextAttributeType_UNDERLINE, TextDecoration_SINGLE, {}, start),
         TextAttrDecoration(TextAttributeType_UNDERLINE, TextDecoration_NONE, {}, end)});
    const i32 x = 5, y = 7;
    u64 firstLine, lastLine;
    TextCaretBounds first = TextPlanGetCaretInformation(plan.get(), x, y, start, 0, &firstLine);
    TextCaretBounds last = TextPlanGetCaretInformation(plan.get(), x, y, end, 0, &lastLine);
    ASSERT_GE(lastLine, firstLine + 2) << "the range spans too few lines";
    std::vector<Box> expected;
    for (u64 l = firstLine; l <= lastLine; l++) {
      const TextLine& line = plan->lines[l];
      i32 lineLeft = x + ShiftOf(plan.get(), line).offset / 64;
      i32 lineRight =
          lineLeft + (alignment == TextAlignment_JUSTIFY ? kParagraphWidth : line.width / 64);
      i32 baseline = y + line.y / 64 + line.ascender / 64;
      expected.push_back({l == firstLine ? first.left : lineLeft,
                          l == lastLine ? last.left : lineRight, baseline + 1, baseline + 2});
    }
    Draw(plan.get(), x, y);
    EXPECT_EQ(Rectangles(), expected);
  }
}

// Spans end where an attribute sets the decoration again; a range given backwards, or ending
// past the text, is the same range. A run ends at its caret's left, also for a plan drawn left of
// 0 (where a caret's rounded right edge would lie a pixel further).
TEST_F(TextDraw, DecorationSpansFollowTheAttributes) {
  const char* text = "one two three four";
  const i64 length = (i64)strlen(text);
  TextPlanPtr plan = TextTestLaidOut(
      text, 0, 0,
      {TextAttrNumber(TextAttributeType_SIZE, 16),
       TextAttrDecoration(TextAttributeType_UNDERLINE, TextDecoration_SINGLE, {}, 4),
       TextAttrDecoration(TextAttributeType_UNDERLINE, TextDecoration_NONE, {}, 7),
       TextAttrDecoration(TextAttributeType_UNDERLINE, TextDecoration_SINGLE, {}, 14),
       TextAttrDecoration(TextAttributeType_STRIKETHROUGH, TextDecoration_SINGLE, {}, 14)});
  const TextLine& line = plan->lines[0];
  TextDecoration single = {TextDecoration_SINGLE, TextTestSRGB(0, 0, 0)};
  struct RangeCase {
    i64 start, end;
    i64 from, to; // the caret positions the rectangle runs between
  } ranges[] = {{4, 7, 4, 7},
                {7, 4, 4, 7},
                {14, -1, 14, length},
                {-1, 14, 14, length},
                {14, 1000, 14, length}};
  struct Origin {
    i32 x, y;
  } origins[] = {{0, 0}, {-300, -20}, {17, 5}};
  for (const Origin& o : origins) {
    SCOPED_TRACE("at " + std::to_string(o.x) + "," + std::to_string(o.y));
    auto left = [&](i64 position) {
      return ZVTextPlanGetCaretBounds(plan.get(), o.x, o.y, (u64)position, 0).left;
    };
    i32 baseline = o.y + line.ascender / 64, middle = o.y + (line.ascender + line.descender) / 128;
    Draw(plan.get(), o.x, o.y);
    std::vector<Box> expected = {{left(4), left(7), baseline + 1, baseline + 2},
                                 {left(14), left(length), baseline + 1, baseline + 2},
                                 {left(14), left(length), middle + 1, middle + 2}};
    EXPECT_EQ(Rectangles(), expected);

    for (const RangeCase& r : ranges) {
      renderer.log.clear();
      ZVDrawTextUnderline(&painter, plan.get(), o.x, o.y, r.start, r.end, single, 0);
      EXPECT_EQ(Rectangles(),
                (std::vector<Box>{{left(r.from), left(r.to), baseline + 1, baseline + 2}}))
          << r.start << ".." << r.end;
    }
    renderer.log.clear();
    ZVDrawTextUnderline(&painter, plan.get(), o.x, o.y, 5, 5, single, 0);
    ZVDrawTextUnderline(&painter, plan.get(), o.x, o.y, 4, 7, {TextDecoration_NONE, {}}, 0);
    EXPECT_TRUE(renderer.log.empty());
  }
}

// ---- Colours ----

TEST_F(TextDraw, ColoursComeFromTheDocumentUnlessOverridden) {
  const char* text = "red blue";
  ZVColor red = TextTestSRGB(1, 0, 0), blue = TextTestSRGB(0, 0, 1), green = TextTestSRGB(0, 1, 0);
  TextPlanPtr plan = TextTestLaidOut(
      text, 0, 0,
      {TextAttrNumber(TextAttributeType_SIZE, 16), TextAttrColor(red),
       TextAttrDecoration(TextAttributeType_UNDERLINE, TextDecoration_SINGLE, green),
       TextAttrDecoration(TextAttributeType_STRIKETHROUGH, TextDecoration_SINGLE, {}, 2),
       TextAttrColor(blue, 4)});
  Draw(plan.get(), 0, 0);
  std::vector<TextTestCall> glyphs = renderer.CallsOf(TextSlot_ATLAS_DRAW);
  ASSERT_EQ(glyphs.size(), 7u);
  for (u64 i = 0; i < glyphs.size(); i++)
    EXPECT_TRUE(SameColor(glyphs[i].color, i < 3 ? red : blue))
        << i << " " << Show(glyphs[i].color);
  std::vector<TextTestCall> decorations = renderer.CallsOf(TextSlot_RECTANGLE);
  ASSERT_EQ(decorations.size(), 2u);
  EXPECT_TRUE(SameColor(decorations[0].color, green)) << Show(decorations[0].color);
  // Without a colour of its own a decoration takes the text's where it starts.
  EXPECT_TRUE(SameColor(decorations[1].color, red)) << Show(decorations[1].color);

  ZVColor override = TextTestSRGB(0.25f, 0.5f, 0.75f, 0.5f);
  Draw(plan.get(), 0, 0, &override);
  EXPECT_EQ(renderer.calls[TextSlot_ATLAS_DRAW], 7u);
  EXPECT_EQ(renderer.calls[TextSlot_RECTANGLE], 2u);
  for (const TextTestCall& c : renderer.log) {
    if (c.slot == TextSlot_ATLAS_DRAW || c.slot == TextSlot_RECTANGLE) {
      EXPECT_TRUE(SameColor(c.color, override)) << "slot " << c.slot << " " << Show(c.color);
    }
  }
}

// A colour set on the first line still holds on the next: every line folds the attributes from
// the first again.
TEST_F(TextDraw, AttributesHoldAcrossLines) {
  ZVColor red = TextTestSRGB(1, 0, 0), blue = TextTestSRGB(0, 0, 1);
  TextPlanPtr plan = TextTestLaidOut(
      "ab\ncd\nef", 0, 0,
      {TextAttrNumber(TextAttributeType_SIZE, 16), TextAttrColor(red), TextAttrColor(blue, 1)});
  Draw(plan.get(), 0, 0);
  std::vector<TextTestCall> glyphs = renderer.CallsOf(TextSlot_ATLAS_DRAW);
  ASSERT_EQ(glyphs.size(), 6u);
  EXPECT_EQ(Drawn(), ExpectedDraws(plan.get(), 0, 0));
  for (u64 i = 0; i < glyphs.size(); i++)
    EXPECT_TRUE(SameColor(glyphs[i].color, i == 0 ? red : blue))
        << i << " " << Show(glyphs[i].color);
}

// ---- Before the first layout ----

using TextDrawDeathTest = TextDraw;

TEST_F(TextDrawDeathTest, DrawingPanicsBeforeTheFirstLayout) {
  TextPlanPtr plan = TextTestPlan("never laid out");
  auto report = [](const char* function) {
    return "Runtime panic: " +
           RegexEscape("Expect assertion failed: Call ZVTextPlanLayout first. (plan->layoutDone) "
                       "(in " +
                       std::string(function) + " at ");
  };
  EXPECT_DEATH(ZVDrawTextFlute(&painter, plan.get(), 0, 0, nullptr), report("ZVDrawTextFlute"));
  // The check comes before the clip's.
  renderer.clipEmpty = true;
  EXPECT_DEATH(ZVDrawTextFlute(&painter, plan.get(), 0, 0, nullptr), report("ZVDrawTextFlute"));
  EXPECT_DEATH(ZVDrawTextUnderline(&painter, plan.get(), 0, 0, 0, 5,
                                   {TextDecoration_SINGLE, TextTestSRGB(0, 0, 0)}, 0),
               report("ZVDrawTextUnderline"));
}

} // namespace
