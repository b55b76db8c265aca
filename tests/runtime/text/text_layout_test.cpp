// Shaping and the layout request: glyphs, advances and caret stops checked against HarfBuzz run on
// a face of its own, font choice by coverage, the feature list, the keep rule, tracking, bullets,
// tabs, the empty text, flag checking and the plan's lifetime.
#include "text/text_plan.h"
#include "text/unicode/breaking.h"
#include "text_plan_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <hb-ft.h>
#include FT_MULTIPLE_MASTERS_H

#include <math.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace zv;

namespace {

using testing::HasSubstr;

constexpr u32 kFontSC = 0;
constexpr u32 kFontDevanagari = 1;
constexpr u32 kFontSans = 2;
constexpr u32 kFontMono = 3;
constexpr f32 kDefaultSize = 12.0f;
constexpr f32 kDefaultWeight = 500.0f;
constexpr i32 kTabStop = 2304; // 36 points at scale 1

// U+0915 U+094D U+0937: one conjunct glyph over the graphemes [0, 6) and [6, 9).
const char kKsha[] = "\xE0\xA4\x95\xE0\xA5\x8D\xE0\xA4\xB7";

struct OracleGlyph {
  u32 glyph;
  u32 cluster;
  i32 xAdvance;
  i32 xOffset;
};

struct OracleFeature {
  const char* tag;
  u32 value;
};

// HarfBuzz on a fresh FreeType face of the same data, sized and varied as the engine does: one
// point a pixel, opsz following the size, wght the weight, every other axis at its default.
struct Oracle {
  FT_Library library = nullptr;
  FT_Face face = nullptr;
  hb_font_t* font = nullptr;

  Oracle(const u8* data, u64 length, f32 size = kDefaultSize, f32 weight = kDefaultWeight) {
    EXPECT_EQ(FT_Init_FreeType(&library), 0);
    EXPECT_EQ(FT_New_Memory_Face(library, data, (FT_Long)length, 0, &face), 0);
    FT_Set_Char_Size(face, 0, (FT_F26Dot6)lround(size * 64.0), 0, 0);
    FT_MM_Var* variations = nullptr;
    if (FT_Get_MM_Var(face, &variations) == 0) {
      std::vector<FT_Fixed> coordinates;
      for (FT_UInt i = 0; i < variations->num_axis; i++) {
        const FT_Var_Axis& axis = variations->axis[i];
        double value = axis.def / 65536.0;
        if (axis.tag == FT_MAKE_TAG('o', 'p', 's', 'z')) value = size;
        if (axis.tag == FT_MAKE_TAG('w', 'g', 'h', 't')) value = weight;
        value = std::min(std::max(value, axis.minimum / 65536.0), axis.maximum / 65536.0);
        coordinates.push_back((FT_Fixed)lround(value * 65536.0));
      }
      FT_Set_Var_Design_Coordinates(face, (FT_UInt)coordinates.size(), coordinates.data());
      FT_Done_MM_Var(library, variations);
    }
    font = hb_ft_font_create_referenced(face);
  }
  ~Oracle() {
    hb_font_destroy(font); // drops the face's reference
    FT_Done_Face(face);
    FT_Done_FreeType(library);
  }

  std::vector<OracleGlyph> Shape(const std::string& text,
                                 const std::vector<OracleFeature>& features = {}) const {
    std::vector<hb_feature_t> list;
    for (const OracleFeature& f : features)
      list.push_back(
          {HB_TAG(f.tag[0], f.tag[1], f.tag[2], f.tag[3]), f.value, 0, HB_FEATURE_GLOBAL_END});
    hb_buffer_t* buffer = hb_buffer_create();
    hb_buffer_add_utf8(buffer, text.data(), (int)text.size(), 0, (int)text.size());
    hb_buffer_guess_segment_properties(buffer);
    hb_shape(font, buffer, list.data(), (unsigned)list.size());
    u32 count = 0;
    const hb_glyph_info_t* infos = hb_buffer_get_glyph_infos(buffer, &count);
    const hb_glyph_position_t* positions = hb_buffer_get_glyph_positions(buffer, &count);
    std::vector<OracleGlyph> result;
    for (u32 i = 0; i < count; i++) {
      // A fixed-width face keeps whole-pixel advances.
      i32 advance = positions[i].x_advance;
      if (FT_IS_FIXED_WIDTH(face)) advance = (advance + 32) & ~63;
      result.push_back({infos[i].codepoint, infos[i].cluster, advance, positions[i].x_offset});
    }
    hb_buffer_destroy(buffer);
    return result;
  }

  u32 Nominal(u32 codePoint) const {
    hb_codepoint_t glyph = 0;
    EXPECT_TRUE(hb_font_get_nominal_glyph(font, codePoint, &glyph)) << std::hex << codePoint;
    return glyph;
  }
};

Oracle SansOracle(f32 size = kDefaultSize) {
  return Oracle(data_Ombrine_Variable_ttf, data_Ombrine_Variable_ttf_size, size);
}

std::vector<u32> GlyphIds(const ZVTextPlan* plan) {
  std::vector<u32> ids;
  for (u64 i = 0; i < FirArrayLength(plan->glyphs); i++)
    ids.push_back(plan->glyphs[i].glyph);
  return ids;
}

// Glyph ids with their advances, side by side.
std::vector<std::pair<u32, i32>> Shaped(const ZVTextPlan* plan) {
  std::vector<std::pair<u32, i32>> shaped;
  for (u64 i = 0; i < FirArrayLength(plan->glyphs); i++)
    shaped.push_back({plan->glyphs[i].glyph, plan->glyphs[i].advance});
  return shaped;
}
std::vector<std::pair<u32, i32>> Shaped(const std::vector<OracleGlyph>& glyphs) {
  std::vector<std::pair<u32, i32>> shaped;
  for (const OracleGlyph& g : glyphs)
    shaped.push_back({g.glyph, g.xAdvance});
  return shaped;
}

TEST(TextLayoutShaping, LatinMatchesHarfBuzzGlyphByGlyph) {
  TextPlanPtr plan = TextTestLaidOut("hello world", 0, 0);
  std::vector<OracleGlyph> expected = SansOracle().Shape("hello world", {{"cv10", 1}});
  ASSERT_EQ(FirArrayLength(plan->glyphs), expected.size());
  i32 pen = 0;
  for (u64 i = 0; i < expected.size(); i++) {
    const TextGlyph& g = plan->glyphs[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(g.glyph, expected[i].glyph);
    EXPECT_EQ(g.advance, expected[i].xAdvance);
    EXPECT_EQ(g.x, pen + expected[i].xOffset);
    EXPECT_EQ(g.font, kFontSans);
    EXPECT_EQ(g.attributeEnd, 1u); // the document's own style attribute
    EXPECT_EQ(g.flags, i == 5 ? TextGlyphFlag_SPACE : 0);
    // The only break opportunity is after the space.
    EXPECT_EQ(g.breakBefore, i == 6 ? UnicodeLineBreak_ALLOWED : UnicodeLineBreak_NONE);
    pen += expected[i].xAdvance;
  }
  EXPECT_EQ(plan->totalAdvance, pen);
  EXPECT_TRUE(plan->shaped);

  // One stop per letter and one at the end, each at the pen where its glyph starts.
  ASSERT_EQ(FirArrayLength(plan->carets), 12u);
  for (u32 i = 0; i < 12; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(plan->carets[i].position, i);
    EXPECT_EQ(plan->carets[i].glyph, i);
    EXPECT_EQ(plan->carets[i].x, i < 11 ? plan->glyphs[i].x - expected[i].xOffset : pen);
  }
}

// A conjunct is one glyph over two graphemes: the stop between them lies half-way through it.
TEST(TextLayoutShaping, CaretStopsInsideAClusterSpreadOverItsAdvance) {
  TextPlanPtr plan = TextTestLaidOut(kKsha, 0, 0);
  ASSERT_EQ(FirArrayLength(plan->glyphs), 1u);
  EXPECT_EQ(plan->glyphs[0].font, kFontDevanagari);
  i32 advance = plan->glyphs[0].advance;
  ASSERT_EQ(FirArrayLength(plan->carets), 3u);
  const TextCaret expected[3] = {
      {0, 0, 0}, {(i32)trunc(advance - advance / 2.0), 6, 1}, {advance, 9, 1}};
  for (int i = 0; i < 3; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(plan->carets[i].x, expected[i].x);
    EXPECT_EQ(plan->carets[i].position, expected[i].position);
    EXPECT_EQ(plan->carets[i].glyph, expected[i].glyph);
  }
}

// The family's default features, feature attributes and the flags that add features all reach
// HarfBuzz, later ones winning: each case's glyphs and advances are the oracle's under the listed
// features, and differ from those under the other list (so the feature did something).
TEST(TextLayoutShaping, FeaturesFromFamilyAttributesAndFlags) {
  Oracle sans = SansOracle();
  Oracle mono(data_JetBrainsMono_wght__ttf, data_JetBrainsMono_wght__ttf_size);
  const ZVTextPositionedAttribute monoFamily = TextAttrFamily("mono");
  const ZVTextPositionedAttribute calt = TextAttrFeature("calt", 1);
  struct Case {
    const char* name;
    const Oracle* oracle;
    const char* text;
    std::vector<ZVTextPositionedAttribute> attributes;
    std::vector<OracleFeature> features; // what the engine should have shaped with
    std::vector<OracleFeature> others;   // a list that gives other glyphs
  };
  const std::vector<Case> cases = {
      {"sans defaults to cv10", &sans, "G", {}, {{"cv10", 1}}, {{"cv10", 0}}},
      {"an attribute turns cv10 off",
       &sans,
       "G",
       {TextAttrFeature("cv10", 0)},
       {{"cv10", 0}},
       {{"cv10", 1}}},
      {"mono defaults to no calt", &mono, "->", {monoFamily}, {{"calt", 0}}, {{"calt", 1}}},
      {"an attribute turns calt on", &mono, "->", {monoFamily, calt}, {{"calt", 1}}, {{"calt", 0}}},
      {"ligatures off overrides the calt attribute",
       &mono,
       "->",
       {monoFamily, calt, TextAttrFlag(TextAttributeType_LIGATURES, 0)},
       {{"calt", 0}},
       {{"calt", 1}}},
      {"kerning off",
       &sans,
       "AV",
       {TextAttrFlag(TextAttributeType_KERNING, 0)},
       {{"cv10", 1}, {"kern", 0}},
       {{"cv10", 1}}},
      {"tabular numerals",
       &sans,
       "11",
       {TextAttrFlag(TextAttributeType_NUMERALS, 1)},
       {{"cv10", 1}, {"tnum", 1}},
       {{"cv10", 1}}},
      {"superscript",
       &sans,
       "2",
       {TextAttrFlag(TextAttributeType_SUPERSCRIPT, 1)},
       {{"cv10", 1}, {"sups", 1}},
       {{"cv10", 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TextPlanPtr plan = TextTestLaidOut(c.text, 0, 0, c.attributes);
    auto expected = Shaped(c.oracle->Shape(c.text, c.features));
    EXPECT_EQ(Shaped(plan.get()), expected);
    EXPECT_NE(Shaped(c.oracle->Shape(c.text, c.others)), expected);
  }
  // Without calt the arrow is its two characters' own glyphs.
  TextPlanPtr arrow = TextTestLaidOut("->", 0, 0, {monoFamily});
  EXPECT_EQ(GlyphIds(arrow.get()), (std::vector<u32>{mono.Nominal('-'), mono.Nominal('>')}));
  for (u64 i = 0; i < FirArrayLength(arrow->glyphs); i++)
    EXPECT_EQ(arrow->glyphs[i].font, kFontMono);
}

// Each code point goes to the first font of the family that covers it, in text order.
TEST(TextLayoutShaping, FallbackFontsFollowCoverage) {
  TextPlanPtr plan = TextTestLaidOut("a\xE0\xA4\x95\xE4\xB8\xAD", 0, 0); // a, U+0915, U+4E2D
  ASSERT_EQ(FirArrayLength(plan->glyphs), 3u);
  const u32 fonts[3] = {kFontSans, kFontDevanagari, kFontSC};
  const u32 positions[3] = {0, 1, 4};
  for (int i = 0; i < 3; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(plan->glyphs[i].font, fonts[i]);
    EXPECT_NE(plan->glyphs[i].glyph, 0u); // not the missing-glyph box
    EXPECT_EQ(plan->carets[i].position, positions[i]);
    EXPECT_EQ(plan->carets[i].glyph, (u32)i);
  }
  // Every segment after the first starts at the pen the previous one left.
  i32 pen = 0;
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(plan->carets[i].x, pen);
    pen += plan->glyphs[i].advance;
  }
  EXPECT_EQ(plan->totalAdvance, pen);
}

// A visual attribute (colour) neither starts a run nor splits a segment, so kerning across it
// survives, while it still counts in the attribute end of the glyphs after it.
TEST(TextLayoutShaping, VisualAttributesStayInsideTheRun) {
  ZVTextPositionedAttribute color = {};
  color.attribute.type = TextAttributeType_COLOR;
  color.attribute.color = ZVColorFromName(3);
  ZVTextPositionedAttribute color1 = color, color3 = color;
  color1.start = 1;
  color3.start = 3;
  // A structural attribute that changes nothing: the second pair is shaped on its own.
  TextPlanPtr plan = TextTestLaidOut(
      "AVAV", 0, 0, {color1, TextAttrNumber(TextAttributeType_SIZE, kDefaultSize, 2), color3});
  auto pair = Shaped(SansOracle().Shape("AV", {{"cv10", 1}}));
  EXPECT_NE(pair, Shaped(SansOracle().Shape("AV", {{"cv10", 1}, {"kern", 0}})));
  auto expected = pair;
  expected.insert(expected.end(), pair.begin(), pair.end());
  EXPECT_EQ(Shaped(plan.get()), expected);
  std::vector<u32> ends;
  for (u64 i = 0; i < FirArrayLength(plan->glyphs); i++)
    ends.push_back(plan->glyphs[i].attributeEnd);
  EXPECT_EQ(ends, (std::vector<u32>{1, 2, 3, 4}));
}

// Tracking goes before every cluster but the text's first, and into the advance of the glyph
// before it.
TEST(TextLayoutShaping, TrackingAddsRoomBetweenClusters) {
  const ZVTextPositionedAttribute size = TextAttrNumber(TextAttributeType_SIZE, 10);
  TextPlanPtr plain = TextTestLaidOut("abc", 0, 0, {size});
  TextPlanPtr tracked =
      TextTestLaidOut("abc", 0, 0, {size, TextAttrNumber(TextAttributeType_TRACKING, 0.1f)});
  EXPECT_EQ(tracked->totalAdvance, plain->totalAdvance + 128);
  ASSERT_EQ(FirArrayLength(tracked->glyphs), 3u);
  for (int i = 0; i < 3; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(tracked->glyphs[i].x, plain->glyphs[i].x + 64 * i);
    EXPECT_EQ(tracked->glyphs[i].advance, plain->glyphs[i].advance + (i < 2 ? 64 : 0));
    EXPECT_EQ(tracked->carets[i].x, plain->carets[i].x + 64 * i);
  }
  EXPECT_EQ(tracked->carets[3].x, tracked->totalAdvance);
}

// Every grapheme cluster becomes one bullet glyph that keeps the cluster's text position, so carets
// still land between characters, multi-byte ones included, and the field shows one bullet a caret
// step: not one per code point of a flag, an emoji sequence, a syllable with a trailing vowel, a
// conjunct or a mark no font covers. The bullets all come from the sans font, the only one that
// has the glyph, whatever font the text itself takes.
TEST(TextLayoutShaping, BulletsReplaceEveryCluster) {
  u32 bullet = SansOracle().Nominal(0xE08C);
  struct Case {
    const char* text;
    std::vector<u32> positions; // of the carets
    std::vector<ZVTextPositionedAttribute> attributes;
  };
  const Case cases[] = {
      {"abc", {0, 1, 2, 3}, {}},
      {"a\u00E9b", {0, 1, 3, 4}, {}},                  // e acute takes two bytes
      {"a\xE5\xAF\x86\xE0\xA4\xA8", {0, 1, 4, 7}, {}}, // a, U+5BC6, U+0928
      {"abc", {0, 1, 2, 3}, {TextAttrFamily("mono")}},
      {"\U0001F1EB\U0001F1F7ab", {0, 8, 9, 10}, {}},         // a flag: two indicators
      {"\U0001F468\u200D\U0001F469ab", {0, 11, 12, 13}, {}}, // ZWJ sequence
      {"\U0001F44D\U0001F3FBab", {0, 8, 9, 10}, {}},         // emoji and modifier
      {"\uAC00\u1160ab", {0, 6, 7, 8}, {}},                  // syllable and trailing vowel
      {"\u0915\u094D\u0937a", {0, 6, 9, 10}, {}},            // kKsha: one glyph, two clusters
      {"\u0915\u094D\u0937a", {0, 6, 9, 10}, {TextAttrFamily("mono")}},
      {"\u05D0\u05B8\u05D1a", {0, 4, 6, 7}, {}}, // Hebrew, each code point shaped alone
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    TextPlanPtr plan =
        TextTestLaidOut(c.text, ZVTextPlanLayout_REPLACE_WITH_BULLETS, 0, c.attributes);
    ASSERT_EQ(FirArrayLength(plan->glyphs), 3u);
    ASSERT_EQ(FirArrayLength(plan->carets), 4u);
    for (u32 i = 0; i < 4; i++) {
      SCOPED_TRACE(i);
      if (i < 3) {
        EXPECT_EQ(plan->glyphs[i].glyph, bullet);
        EXPECT_EQ(plan->glyphs[i].font, kFontSans);
        EXPECT_EQ(plan->glyphs[i].x, plan->carets[i].x);
        EXPECT_EQ(plan->glyphs[i].advance, plan->glyphs[0].advance);
      }
      EXPECT_EQ(plan->carets[i].position, c.positions[i]);
      EXPECT_EQ(plan->carets[i].glyph, i);
    }
    EXPECT_EQ(plan->totalAdvance, 3 * plan->glyphs[0].advance);
  }
}

// A bullet for a tab or a space is as wide as any other: the field's width tells nothing of them.
TEST(TextLayoutShaping, BulletsForTabsAndSpacesTakeABulletsRoom) {
  for (u32 flags : {0u, (u32)ZVTextPlanLayout_ONE_LINE}) {
    SCOPED_TRACE(flags);
    flags |= ZVTextPlanLayout_REPLACE_WITH_BULLETS;
    i32 letters = ZVTextPlanGetSize(TextTestLaidOut("abc", flags, 0).get()).width;
    for (const char* text : {"a\tb", "\tab", " ab"}) {
      SCOPED_TRACE(testing::PrintToString(std::string(text)));
      EXPECT_EQ(ZVTextPlanGetSize(TextTestLaidOut(text, flags, 0).get()).width, letters);
    }
  }
}

// Long runs of regional indicators and of combining marks: caret stops and line breaks walk them
// once, counting no run back, and a mark run reaches HarfBuzz in parts of at most 30 marks, each a
// cluster of its own, so the stop before each part points at the part's first glyph.
TEST(TextLayoutShaping, LongRunsOfFlagsAndMarksAreWalkedOnce) {
  std::string flags, marks = "a";
  for (int i = 0; i < 1000; i++)
    flags += "\U0001F1EB\U0001F1F7";
  for (int i = 0; i < 100; i++)
    marks += "\u0301";
  u64 counted = UnicodeGraphemeRunCodePointsCountedForTest();
  TextPlanPtr flagPlan = TextTestLaidOut(flags.c_str(), 0, 100);
  TextPlanPtr markPlan = TextTestLaidOut(marks.c_str(), 0, 100);
  EXPECT_EQ(UnicodeGraphemeRunCodePointsCountedForTest(), counted);

  std::vector<u32> stops, expected;
  for (u64 i = 0; i < FirArrayLength(flagPlan->carets); i++)
    stops.push_back(flagPlan->carets[i].position);
  for (u32 at = 0; at <= flags.size(); at += 8)
    expected.push_back(at);
  EXPECT_EQ(stops, expected);

  ASSERT_EQ(FirArrayLength(markPlan->carets), 5u);
  const u32 positions[5] = {0, 61, 121, 181, 201};
  for (u32 i = 0; i < 5; i++) {
    SCOPED_TRACE(i);
    const TextCaret& caret = markPlan->carets[i];
    EXPECT_EQ(caret.position, positions[i]);
    if (i) {
      EXPECT_GT(caret.glyph, markPlan->carets[i - 1].glyph);
    }
  }
  EXPECT_EQ(markPlan->carets[4].glyph, FirArrayLength(markPlan->glyphs));
}

// A run that starts inside a mark run (here at a size change) goes on counting the marks before
// it, so its parts still end where the clusters do and each stop points at its cluster's glyph.
TEST(TextLayoutShaping, MarkRunsSplitByAnAttributeAreCutWhereTheClustersAre) {
  std::string marks = "a";
  for (int i = 0; i < 70; i++)
    marks += "\u0301";
  marks += "b";
  auto glyphsAtStops = [&](std::vector<ZVTextPositionedAttribute> attributes) {
    TextPlanPtr plan = TextTestLaidOut(marks.c_str(), 0, 0, attributes);
    std::vector<std::pair<u32, u32>> stops;
    for (u64 i = 0; i < FirArrayLength(plan->carets); i++)
      stops.push_back({plan->carets[i].position, plan->carets[i].glyph});
    return stops;
  };
  const auto whole = glyphsAtStops({});
  for (u32 at : {41u, 63u, 101u}) {
    SCOPED_TRACE(at);
    EXPECT_EQ(glyphsAtStops({TextAttrNumber(TextAttributeType_SIZE, 20.0f, at)}), whole);
  }
}

// On one line a tab moves the pen to the next tab stop; elsewhere lines place it, and shaping
// gives it no width.
TEST(TextLayoutShaping, TabsReachTheNextStopOnlyOnOneLine) {
  struct Case {
    const char* text;
    u64 tab; // glyph index of the tab
    u32 flags;
  };
  const Case cases[] = {
      {"ab\tc", 2, ZVTextPlanLayout_ONE_LINE},
      {"ab\tc", 2, 0},
      {"abcdefghijkl\tc", 12, ZVTextPlanLayout_ONE_LINE}, // past the first stop
      {"\tc", 0, ZVTextPlanLayout_ONE_LINE},              // on a stop: a whole one
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.text << " flags " << c.flags);
    TextPlanPtr plan = TextTestLaidOut(c.text, c.flags, 0);
    ASSERT_GT(FirArrayLength(plan->glyphs), c.tab + 1);
    const TextGlyph& tab = plan->glyphs[c.tab];
    EXPECT_EQ(tab.flags, TextGlyphFlag_TAB);
    i32 expected = 0;
    if (c.flags & ZVTextPlanLayout_ONE_LINE) expected = kTabStop - tab.x % kTabStop;
    EXPECT_EQ(tab.advance, expected);
    EXPECT_EQ(plan->glyphs[c.tab + 1].x, tab.x + expected);
  }
  // The first case by the prefix's own width.
  i32 prefix = TextTestWidth("ab");
  TextPlanPtr plan = TextTestLaidOut("ab\tc", ZVTextPlanLayout_ONE_LINE, 0);
  EXPECT_EQ(plan->glyphs[2].advance, kTabStop - prefix % kTabStop);
}

// An empty text that gets a line takes its primary face's height; otherwise it has none. It has
// one caret either way.
TEST(TextLayoutShaping, EmptyTextHeight) {
  Oracle mono(data_JetBrainsMono_wght__ttf, data_JetBrainsMono_wght__ttf_size, 20);
  const FT_Size_Metrics& metrics = mono.face->size->metrics;
  i32 height = (i32)(metrics.ascender - metrics.descender);
  ASSERT_GT(height, 0);
  const std::vector<ZVTextPositionedAttribute> attributes = {
      TextAttrFamily("mono"), TextAttrNumber(TextAttributeType_SIZE, 20)};
  struct Case {
    u32 flags;
    i32 height;
  };
  const Case cases[] = {
      {ZVTextPlanLayout_ALWAYS_SET_HEIGHT, height},
      {ZVTextPlanLayout_ONE_LINE, height},
      {ZVTextPlanLayout_PREFORMATTED, 0},
      {0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    TextPlanPtr plan = TextTestLaidOut("", c.flags, 0, attributes);
    EXPECT_EQ(plan->maxAscender + plan->maxDescender, c.height);
    EXPECT_EQ(FirArrayLength(plan->glyphs), 0u);
    ASSERT_EQ(FirArrayLength(plan->carets), 1u);
    EXPECT_EQ(plan->carets[0].position, 0u);
    EXPECT_EQ(plan->carets[0].x, 0);
  }
}

// The ellipsis of a cut line comes from the primary font of the family the text ends in.
TEST(TextLayoutShaping, EllipsisFromTheFinalFamily) {
  Oracle mono(data_JetBrainsMono_wght__ttf, data_JetBrainsMono_wght__ttf_size);
  TextPlanPtr plan = TextTestLaidOut("ab", 0, 0, {TextAttrFamily("mono", 1)});
  EXPECT_EQ(plan->ellipsisFont, kFontMono);
  EXPECT_EQ(plan->ellipsisGlyph, mono.Nominal(0x2026));
  FT_Load_Glyph(mono.face, mono.Nominal(0x2026), FT_LOAD_DEFAULT);
  EXPECT_EQ(plan->ellipsisAdvance, (i32)mono.face->glyph->advance.x);
  EXPECT_GT(plan->ellipsisAdvance, 0);
}

std::string Broken(const std::string& message, const std::string& condition,
                   const std::string& function) {
  return "Expect assertion failed: " + message + " (" + condition + ") (in " + function + " at ";
}

TEST(TextLayoutRequest, UndefinedFlagBitsPanic) {
  TextPlanPtr plan = TextTestPlan("a");
  ZVTextPlanLayout(plan.get(), 15, 0, 0);
  EXPECT_TRUE(plan->layoutDone);
  EXPECT_EQ(plan->flags, 15u);
  const std::string expected =
      Broken("Undefined bits passed to a ZVTextPlanLayoutFlags parameter.",
             "!((flags) & ~(0 | ZVTextPlanLayout_PREFORMATTED | ZVTextPlanLayout_ONE_LINE | "
             "ZVTextPlanLayout_ALWAYS_SET_HEIGHT | ZVTextPlanLayout_REPLACE_WITH_BULLETS))",
             "ZVTextPlanLayout");
  for (u32 flags : {16u, 17u, 0x80000000u})
    EXPECT_DEATH(ZVTextPlanLayout(plan.get(), flags, 0, 0), HasSubstr(expected)) << flags;
}

struct LayoutRequest {
  u32 flags;
  i32 width;
  i32 height;
};

i32 StoredSize(i32 pixels) {
  return std::clamp(pixels, -10000000, 10000000) * 64;
}

// A second request keeps the first layout exactly when it cannot change it; a flag change also
// reshapes. Kept lines are told apart from rebuilt ones by a mark left in the first line.
TEST(TextLayoutRequest, KeepRule) {
  const char* text = "hello world";
  const i32 line = (TextTestWidth(text) + 63) / 64; // whole pixels, rounded up
  const i32 half = line / 2;
  const u32 one = ZVTextPlanLayout_ONE_LINE;
  struct Case {
    const char* name;
    LayoutRequest first, second;
    bool kept;
    bool reshaped;
  };
  const Case cases[] = {
      {"one line, wider", {one, line + 50, 0}, {one, line + 150, 0}, true, false},
      {"one line, narrower but still fits", {one, line + 150, 0}, {one, line + 1, 0}, true, false},
      {"one line, too narrow", {one, line + 50, 0}, {one, half, 0}, false, false},
      {"one line, cut, the same width", {one, half, 0}, {one, half, 0}, true, false},
      {"one line, cut, wide enough now", {one, half, 0}, {one, line + 50, 0}, false, false},
      {"one line, from unlimited", {one, 0, 0}, {one, line + 50, 0}, true, false},
      {"one line, to unlimited", {one, line + 50, 0}, {one, 0, 0}, true, false},
      {"wrapping, wider", {0, line + 50, 0}, {0, line + 150, 0}, false, false},
      {"wrapping, the same width", {0, line + 50, 0}, {0, line + 50, 0}, true, false},
      {"wrapping, from unlimited with room", {0, 0, 0}, {0, line + 150, 0}, true, false},
      {"wrapping, from unlimited too narrow", {0, 0, 0}, {0, half, 0}, false, false},
      {"wrapping, a height with room", {0, 0, 0}, {0, 0, 100}, true, false},
      {"wrapping, a height too low", {0, 0, 0}, {0, 0, 1}, false, false},
      {"flags change", {0, 0, 0}, {one, 0, 0}, false, true},
      {"flags change back", {one, 0, 0}, {0, 0, 0}, false, true},
      {"bullets", {0, 0, 0}, {ZVTextPlanLayout_REPLACE_WITH_BULLETS, 0, 0}, false, true},
      {"clamped, negative", {0, 0, 0}, {0, -20000000, -20000000}, false, false},
      {"clamped, positive", {0, 0, 0}, {0, 20000000, 20000000}, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TextPlanPtr plan = TextTestPlan(text);
    ZVTextPlanLayout(plan.get(), c.first.flags, c.first.width, c.first.height);
    ASSERT_EQ(FirArrayLength(plan->lines), 1u);
    constexpr i32 kMark = -12345;
    plan->lines[0].y = kMark;
    const TextGlyph* glyphs = plan->glyphs;
    ZVTextPlanLayout(plan.get(), c.second.flags, c.second.width, c.second.height);
    EXPECT_TRUE(plan->layoutDone);
    EXPECT_EQ(plan->width, StoredSize(c.second.width));
    EXPECT_EQ(plan->height, StoredSize(c.second.height));
    EXPECT_EQ(plan->flags, c.second.flags);
    EXPECT_TRUE(plan->shaped);
    // Reshaping makes the new glyphs before it frees the old ones: a new address.
    EXPECT_EQ(plan->glyphs != glyphs, c.reshaped);
    ASSERT_GE(FirArrayLength(plan->lines), 1u);
    EXPECT_EQ(plan->lines[0].y == kMark, c.kept);
  }
}

TEST(TextPlanLifetime, ThePlanHoldsItsDocumentAndTheLastReleaseFreesIt) {
  const i64 before = TextPlanLiveCountForTest();
  ZVTextDocument* document = ZVTextDocumentCreateWithPositionedAttributes("abc", 3, nullptr, 0, 0);
  ASSERT_NE(document, nullptr);
  int user = 0;
  ZVTextPlan* plan = TextPlanCreateWithDocument(document, &user);
  ASSERT_NE(plan, nullptr);
  EXPECT_EQ(document->referenceCount.load(), 2);
  ZVTextDocumentRelease(document); // the plan's reference keeps it
  EXPECT_EQ(plan->document, document);
  EXPECT_EQ(plan->userData, &user);
  EXPECT_EQ(plan->scale, 1.0f);
  EXPECT_EQ(plan->tabSize, 36.0f);
  EXPECT_FALSE(plan->layoutDone);
  EXPECT_EQ(TextPlanLiveCountForTest(), before + 1);

  ZVTextPlanLayout(plan, ZVTextPlanLayout_ONE_LINE, 0, 0);
  EXPECT_EQ(FirArrayLength(plan->glyphs), 3u);
  ZVTextPlanRetain(plan);
  ZVTextPlanRelease(plan);
  EXPECT_EQ(TextPlanLiveCountForTest(), before + 1);
  // A cut line owns its arrays; the leak checker sees whether the release freed them.
  ZVTextPlanLayout(plan, ZVTextPlanLayout_ONE_LINE, 1, 0);
  ZVTextPlanRelease(plan);
  EXPECT_EQ(TextPlanLiveCountForTest(), before);

  EXPECT_EQ(TextPlanCreateWithDocument(nullptr, nullptr), nullptr);
}

TEST(TextPlanLifetime, OnlyATextDocumentMakesAPlan) {
  ZVTextDocument* document = ZVTextDocumentCreateWithPositionedAttributes("a", 1, nullptr, 0, 0);
  ASSERT_NE(document, nullptr);
  document->type = 1;
  EXPECT_DEATH(
      TextPlanCreateWithDocument(document, nullptr),
      HasSubstr(Broken("Attempting to create a text plan from a non-text node.",
                       "document->type == TextDocumentType_TEXT", "TextPlanCreateWithDocument")));
  document->type = TextDocumentType_TEXT;
  ZVTextDocumentRelease(document);
}

// A fresh process (threadsafe death tests start the program again) whose database gives the
// capitals to a font without data, before the real one: they are laid out without glyphs, and the
// text around them is unaffected.
TEST(TextLayoutDeathTest, AFailedFaceContributesNoGlyphs) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  static const char database[] = "name Missing\nfamily sans\npriority 0\nrange 41 5a\n"
                                 "name Ombrine\nfamily sans\npriority 1\nrange 20 7e\n";
  EXPECT_EXIT(
      {
        fflush(stdout);
        dup2(2, 1); // the failed opens' diagnostics stay with the child's captured output
        TextUseDatabaseForTest(database, sizeof database - 1);
        ZVTextPlan* plan = ZVTextPlanCreate("aBc", 3, nullptr, 0, nullptr);
        bool ok = plan != nullptr;
        if (ok) ZVTextPlanLayout(plan, 0, 0, 0);
        ok = ok && FirArrayLength(plan->glyphs) == 2 && FirArrayLength(plan->carets) == 4;
        for (u64 i = 0; ok && i < 2; i++)
          ok = plan->glyphs[i].font == 1 && plan->glyphs[i].glyph != 0;
        ok = ok && plan->carets[3].position == 3 && plan->carets[3].x == plan->totalAdvance;
        exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

} // namespace
