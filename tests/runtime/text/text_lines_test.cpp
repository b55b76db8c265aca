// Lines of text plans: wrapping at break opportunities and inside long words, hard breaks, leading
// and trailing spaces, tabs, the one-line cut with an ellipsis, alignment offsets and the size.
// Every expected width comes from the same plan laid out on one unlimited line.
#include "panic_report.h"
#include "text_plan_support.h"

#include "text/unicode/breaking.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace zv;

namespace {

constexpr i32 kTab = 2304; // 36 points at scale 1.0

u64 LineCount(const ZVTextPlan* plan) {
  return FirArrayLength(plan->lines);
}
u64 GlyphCount(const TextLine& line) {
  return FirArrayLength(line.glyphs);
}
u64 CaretCount(const TextLine& line) {
  return FirArrayLength(line.carets);
}

// Sum of the shaped advances of glyphs [from, to) of an unlimited layout.
i32 Advance(const ZVTextPlan* plan, u64 from, u64 to) {
  i32 sum = 0;
  for (u64 i = from; i < to; i++)
    sum += plan->glyphs[i].advance;
  return sum;
}

std::vector<u32> Positions(const TextLine& line) {
  std::vector<u32> positions;
  for (u64 i = 0; i < CaretCount(line); i++)
    positions.push_back(line.carets[i].position);
  return positions;
}

const TextCaret* CaretAt(const TextLine& line, u32 position) {
  for (u64 i = 0; i < CaretCount(line); i++)
    if (line.carets[i].position == position) return &line.carets[i];
  return nullptr;
}

// The whole pixels whose limit (W x 64 | 63) first reaches width: that width just fits.
i32 PixelsFitting(i32 width) {
  return width / 64;
}

// ---- Wrapping ----

TEST(TextLines, HelloWorldWrapsAfterTheSpaceAndTrimsIt) {
  TextPlanPtr whole = TextTestLaidOut("hello world", 0, 0);
  ASSERT_EQ(FirArrayLength(whole->glyphs), 11u);
  i32 hello = Advance(whole.get(), 0, 5), helloSpace = Advance(whole.get(), 0, 6);
  i32 world = Advance(whole.get(), 6, 11);
  i32 total = whole->totalAdvance;
  ASSERT_EQ(total, helloSpace + world);

  // The first width that holds the whole text, and the pixel below it.
  TextPlanPtr fits = TextTestLaidOut("hello world", 0, PixelsFitting(total));
  EXPECT_EQ(LineCount(fits.get()), 1u);
  EXPECT_EQ(ZVTextPlanGetSize(fits.get()).width, total / 64);

  i32 widthPixels = PixelsFitting(total) - 1;
  ASSERT_GE(widthPixels * 64 | 63, helloSpace);
  TextPlanPtr plan = TextTestLaidOut("hello world", 0, widthPixels);
  ASSERT_EQ(LineCount(plan.get()), 2u);
  const TextLine& first = plan->lines[0];
  const TextLine& second = plan->lines[1];
  EXPECT_EQ(GlyphCount(first), 5u) << "the trailing space is removed";
  EXPECT_EQ(first.width, hello);
  EXPECT_EQ(second.width, world);
  EXPECT_EQ(second.firstGlyph, 6u);
  EXPECT_EQ(second.glyphs[0].x, 0);
  EXPECT_EQ(second.glyphs[4].x, whole->glyphs[10].x - helloSpace);
  EXPECT_EQ(first.softStart, 0);
  EXPECT_EQ(second.softStart, 1);
  EXPECT_EQ(second.y, first.ascender + first.descender);

  // The wrap position ends the first line where the space ended and starts the second at 0.
  EXPECT_EQ(Positions(first), (std::vector<u32>{0, 1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(first.carets[6].x, helloSpace);
  EXPECT_EQ(Positions(second), (std::vector<u32>{6, 7, 8, 9, 10, 11}));
  EXPECT_EQ(second.carets[0].x, 0);
  EXPECT_EQ(second.carets[0].glyph, 0u);
  EXPECT_EQ(second.carets[1].x, second.glyphs[1].x);
  EXPECT_EQ(second.carets[5].x, world);

  TextPlanSize size = ZVTextPlanGetSize(plan.get());
  EXPECT_EQ(size.width, std::max(hello, world) / 64);
  EXPECT_EQ(size.height,
            (first.ascender + first.descender + second.ascender + second.descender) / 64);
}

// A word without break opportunities fills each line with as many glyphs as fit under the limit.
TEST(TextLines, OverLongWordSplitsAtTheLastGlyphUnderTheLimit) {
  const char* text = "abcdefghijklmnop";
  TextPlanPtr whole = TextTestLaidOut(text, 0, 0);
  u64 count = FirArrayLength(whole->glyphs);
  ASSERT_EQ(count, strlen(text));
  for (u64 fitting : {1u, 4u, 7u}) {
    i32 widthPixels = PixelsFitting(Advance(whole.get(), 0, fitting));
    i64 limit = widthPixels * 64 | 63;
    TextPlanPtr plan = TextTestLaidOut(text, 0, widthPixels);
    u64 glyph = 0;
    for (u64 l = 0; l < LineCount(plan.get()); l++) {
      const TextLine& line = plan->lines[l];
      u64 end = glyph + 1; // a line takes at least one glyph
      while (end < count && Advance(whole.get(), glyph, end + 1) <= limit)
        end++;
      EXPECT_EQ(line.firstGlyph, glyph) << "fitting " << fitting << " line " << l;
      EXPECT_EQ(GlyphCount(line), end - glyph) << "fitting " << fitting << " line " << l;
      EXPECT_EQ(line.width, Advance(whole.get(), glyph, end));
      EXPECT_EQ(line.softStart, l > 0);
      glyph = end;
    }
    EXPECT_EQ(glyph, count) << "every glyph placed, fitting " << fitting;
  }
}

// A line too narrow for one glyph still takes a whole cluster: marks (in the letter's font or in
// another), a vowel sign drawn before its consonant and the second half of a flag stay on their
// cluster's line, so no caret stop starts two lines.
TEST(TextLines, NarrowLinesKeepClustersWhole) {
  struct Case {
    const char* text;
    std::vector<u32> lineStarts;
  };
  const Case cases[] = {
      {"ab", {0, 1}},
      {"\u4E2D\u0301\u4E2D", {0, 5}},                       // the mark from another font
      {"\u4E2D\u4E2D\u0301\u0302\u4E2D", {0, 3, 10}},       // two marks after a break
      {"x\u0302\u0323 y", {0, 5}},                          // marks in the letter's cluster
      {"a x\u0302\u0323\u0302", {0, 1}},                    // ... after a break opportunity
      {"\u0915\u093F\u0915", {0, 6}},                       // the sign is drawn first
      {"\U0001F1EB\U0001F1F7\U0001F1E9\U0001F1EA", {0, 8}}, // two flags
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
    TextPlanPtr plan = TextTestLaidOut(c.text, 0, 1);
    std::vector<u32> starts;
    for (u64 l = 0; l < LineCount(plan.get()); l++)
      starts.push_back(plan->lines[l].startPosition);
    EXPECT_EQ(starts, c.lineStarts);
  }
}

// Over a range of widths: every line fits (or holds one glyph), each line's carets sit over its
// glyphs, the lines stack, and every text position has a caret in some line.
TEST(TextLines, WrappedLinesKeepTheirCaretsOverTheirGlyphs) {
  const char* text =
      "The quick  brown fox\njumps over the\n\n   lazy dog; averyveryverylongword ok.";
  TextPlanPtr whole = TextTestLaidOut(text, 0, 0);
  for (i32 widthPixels = 1; widthPixels <= whole->totalAdvance / 64 + 2; widthPixels += 3) {
    TextPlanPtr plan = TextTestLaidOut(text, 0, widthPixels);
    std::vector<bool> seen(strlen(text) + 1);
    i32 y = 0;
    for (u64 l = 0; l < LineCount(plan.get()); l++) {
      const TextLine& line = plan->lines[l];
      SCOPED_TRACE("width " + std::to_string(widthPixels) + " line " + std::to_string(l));
      EXPECT_EQ(line.y, y);
      y += line.ascender + line.descender;
      if (GlyphCount(line) > 1) {
        EXPECT_LE(line.width, widthPixels * 64 | 63);
      }
      i32 sum = 0;
      for (u64 g = 0; g < GlyphCount(line); g++) {
        EXPECT_EQ(line.glyphs[g].x, sum);
        sum += line.glyphs[g].advance;
      }
      EXPECT_EQ(line.width, sum);
      for (u64 c = 0; c < CaretCount(line); c++) {
        const TextCaret& caret = line.carets[c];
        seen[caret.position] = true;
        if (c) {
          EXPECT_GE(caret.position, line.carets[c - 1].position);
          EXPECT_GE(caret.x, line.carets[c - 1].x);
        }
        if (caret.glyph < GlyphCount(line)) {
          EXPECT_EQ(caret.x, line.glyphs[caret.glyph].x) << "caret " << caret.position;
        }
      }
    }
    EXPECT_EQ(plan->totalHeight, y);
    for (u64 p = 0; p < seen.size(); p++)
      EXPECT_TRUE(seen[p]) << "position " << p;
  }
}

// ---- Hard breaks ----

TEST(TextLines, NewlineEndsALineAndIsInNeither) {
  TextPlanPtr plan = TextTestLaidOut("a\nb", 0, 0);
  ASSERT_EQ(LineCount(plan.get()), 2u);
  const TextLine& first = plan->lines[0];
  const TextLine& second = plan->lines[1];
  ASSERT_EQ(GlyphCount(first), 1u);
  ASSERT_EQ(GlyphCount(second), 1u);
  EXPECT_EQ(first.glyphs[0].glyph, plan->glyphs[0].glyph);
  EXPECT_EQ(second.glyphs[0].glyph, plan->glyphs[2].glyph);
  EXPECT_EQ(second.glyphs[0].x, 0);
  EXPECT_EQ(first.width, plan->glyphs[0].advance);
  EXPECT_EQ(Positions(first), (std::vector<u32>{0, 1}));
  EXPECT_EQ(Positions(second), (std::vector<u32>{2, 3}));
  EXPECT_EQ(first.carets[1].x, first.width);
  EXPECT_EQ(second.carets[0].x, 0);
  EXPECT_EQ(second.carets[0].glyph, 0u);
  EXPECT_EQ(second.softStart, 0);
}

// Every line ending ends its line, one after a CR LF too, so a blank line between two stays.
TEST(TextLines, EveryLineEndingEndsALine) {
  for (const char* text : {"a\n\nb", "a\r\n\r\nb", "a\r\n\nb", "a\r\r\nb", "a\n\r\nb"}) {
    for (u32 flags : {0u, (u32)ZVTextPlanLayout_PREFORMATTED}) {
      SCOPED_TRACE(testing::Message() << testing::PrintToString(text) << " flags " << flags);
      TextPlanPtr plan = TextTestLaidOut(text, flags, 0);
      ASSERT_EQ(LineCount(plan.get()), 3u);
      EXPECT_EQ(Positions(plan->lines[2]),
                (std::vector<u32>{(u32)strlen(text) - 1, (u32)strlen(text)}));
    }
  }
}

// A newline drawn larger than the text before it: only preformatted text counts its height.
TEST(TextLines, TrailingNewlineMakesAnEmptyLastLine) {
  std::vector<ZVTextPositionedAttribute> attributes = {
      TextAttrNumber(TextAttributeType_SIZE, 40.0f, 1)};
  for (u32 flags : {0u, (u32)ZVTextPlanLayout_PREFORMATTED}) {
    SCOPED_TRACE(flags);
    TextPlanPtr plan = TextTestLaidOut("a\n", flags, 0, attributes);
    ASSERT_EQ(FirArrayLength(plan->glyphs), 2u);
    const TextGlyph& letter = plan->glyphs[0];
    const TextGlyph& newline = plan->glyphs[1];
    ASSERT_GT(newline.ascender + newline.descender, letter.ascender + letter.descender);
    ASSERT_EQ(LineCount(plan.get()), 2u);
    const TextLine& first = plan->lines[0];
    const TextLine& last = plan->lines[1];
    EXPECT_EQ(GlyphCount(first), 1u);
    EXPECT_EQ(first.width, letter.advance);
    const TextGlyph& tallest = flags ? newline : letter;
    EXPECT_EQ(first.ascender, tallest.ascender);
    EXPECT_EQ(first.descender, tallest.descender);
    EXPECT_EQ(GlyphCount(last), 0u);
    EXPECT_EQ(last.ascender + last.descender, 0);
    EXPECT_EQ(Positions(last), (std::vector<u32>{2}));
    EXPECT_EQ(last.carets[0].x, 0);
    EXPECT_EQ(ZVTextPlanGetSize(plan.get()).height, (tallest.ascender + tallest.descender) / 64);
  }
}

TEST(TextLines, EmptyTextIsOneLineWithACaret) {
  for (u32 flags : {0u, (u32)ZVTextPlanLayout_ALWAYS_SET_HEIGHT}) {
    SCOPED_TRACE(flags);
    TextPlanPtr plan = TextTestLaidOut("", flags, 100);
    ASSERT_EQ(LineCount(plan.get()), 1u);
    const TextLine& line = plan->lines[0];
    EXPECT_EQ(Positions(line), (std::vector<u32>{0}));
    i32 height = flags ? plan->maxAscender + plan->maxDescender : 0;
    if (flags) {
      EXPECT_GT(height, 0);
    }
    EXPECT_EQ(line.ascender + line.descender, height);
    EXPECT_EQ(ZVTextPlanGetSize(plan.get()).height, height / 64);
    EXPECT_EQ(ZVTextPlanGetSize(plan.get()).width, 0);
  }
}

// ---- Spaces at line edges ----

// Leading spaces after a hard break, at the text start and at a wrap take no room unless the text
// is preformatted; their caret stops collapse onto the line start.
TEST(TextLines, LeadingSpacesDroppedUnlessPreformatted) {
  TextPlanPtr wrapSource = TextTestLaidOut("aaaa i", 0, 0);
  i32 aaaa = Advance(wrapSource.get(), 0, 4);
  ASSERT_GE(wrapSource->glyphs[4].advance, 64) << "the space must not fit in the limit's slack";
  i32 wrapPixels = PixelsFitting(aaaa);

  const struct {
    const char* text;
    i32 widthPixels;
    u64 line;   // the line that starts with the spaces
    u32 start;  // text position of its first space
    u32 spaces; // how many
  } cases[] = {
      {"a\n  b", 0, 1, 2, 2},
      {"  b", 0, 0, 0, 2},
      {"aaaa i", wrapPixels, 1, 4, 1},
  };
  for (const auto& c : cases) {
    for (bool preformatted : {false, true}) {
      SCOPED_TRACE(std::string(c.text) + (preformatted ? " preformatted" : ""));
      TextPlanPtr plan =
          TextTestLaidOut(c.text, preformatted ? ZVTextPlanLayout_PREFORMATTED : 0, c.widthPixels);
      ASSERT_EQ(LineCount(plan.get()), c.line + 1);
      const TextLine& line = plan->lines[c.line];
      i32 spaces = Advance(plan.get(), c.start, c.start + c.spaces);
      u32 letter = c.start + c.spaces;
      ASSERT_EQ(GlyphCount(line), preformatted ? c.spaces + 1u : 1u);
      const TextGlyph& last = line.glyphs[GlyphCount(line) - 1];
      EXPECT_EQ(last.glyph, plan->glyphs[letter].glyph);
      EXPECT_EQ(last.x, preformatted ? spaces : 0);
      EXPECT_EQ(line.width, (preformatted ? spaces : 0) + last.advance);
      // Whatever is dropped, the stop before the letter is at the letter.
      ASSERT_NE(CaretAt(line, letter), nullptr);
      EXPECT_EQ(CaretAt(line, letter)->x, last.x);
      EXPECT_EQ(line.glyphs[CaretAt(line, letter)->glyph].x, last.x);
      EXPECT_EQ(CaretAt(line, letter + 1)->x, last.x + last.advance);
      for (u32 p = c.start; p < letter; p++) {
        const TextCaret* caret = CaretAt(line, p);
        ASSERT_NE(caret, nullptr) << p;
        EXPECT_EQ(caret->x, preformatted ? Advance(plan.get(), c.start, p) : 0) << p;
        EXPECT_LT(caret->glyph, GlyphCount(line)) << p;
      }
    }
  }
}

// The last line keeps its trailing spaces; earlier ones lose theirs when the next is appended.
TEST(TextLines, TrailingSpacesTrimmedExceptOnTheLastLine) {
  TextPlanPtr plan = TextTestLaidOut("ab   \ncd   ", 0, 0);
  ASSERT_EQ(LineCount(plan.get()), 2u);
  EXPECT_EQ(GlyphCount(plan->lines[0]), 2u);
  EXPECT_EQ(plan->lines[0].width, Advance(plan.get(), 0, 2));
  EXPECT_EQ(GlyphCount(plan->lines[1]), 5u);
  EXPECT_EQ(plan->lines[1].width, Advance(plan.get(), 6, 11));
  EXPECT_EQ(plan->maxLineWidth, plan->lines[1].width);
}

// ---- Tabs ----

// Tabs advance to the next stop from where they land on their line, and the stops after a tab
// carry its advance.
TEST(TextLines, TabsReachTheNextStopOfTheirLine) {
  const char* kKsha = "\xE0\xA4\x95\xE0\xA5\x8D\xE0\xA4\xB7"; // one glyph over two graphemes
  const struct {
    std::string text;
    u64 line;
    u32 letter;  // text position of the letter after the tabs
    i32 letterX; // in tab stops
  } cases[] = {
      {"a\tb", 0, 2, 1},
      {"a\t\tb", 0, 3, 2},
      {"\tb", 0, 1, 1},
      {"mmmmmmmmmmmmmmmm\n\tb", 1, 18, 1}, // at the line start: a whole stop
      {std::string(kKsha) + "\tb", 0, 10, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    TextPlanPtr plan = TextTestLaidOut(c.text.c_str(), 0, 0);
    ASSERT_GT(LineCount(plan.get()), c.line);
    const TextLine& line = plan->lines[c.line];
    const TextGlyph& letter = line.glyphs[GlyphCount(line) - 1];
    EXPECT_EQ(letter.x, c.letterX * kTab);
    EXPECT_EQ(line.width, c.letterX * kTab + letter.advance);
    ASSERT_NE(CaretAt(line, c.letter), nullptr);
    EXPECT_EQ(CaretAt(line, c.letter)->x, c.letterX * kTab);
    EXPECT_EQ(CaretAt(line, c.letter + 1)->x, c.letterX * kTab + letter.advance);
    // The stop before the first tab stays where the tab starts.
    u32 tab = (u32)c.text.find('\t');
    i32 tabX = 0;
    for (u64 g = 0; g < GlyphCount(line); g++)
      if (line.glyphs[g].flags & TextGlyphFlag_TAB) {
        tabX = line.glyphs[g].x;
        break;
      }
    EXPECT_EQ(CaretAt(line, tab)->x, tabX);
    EXPECT_LT(tabX, kTab);
  }
}

// ---- One line ----

TEST(TextLines, OneLineIsCutJustPastTheWidthWithAnEllipsis) {
  const char* text = "The quick brown fox jumps";
  u32 length = (u32)strlen(text);
  // Right-aligned: a cut line fills the width and stays at the start.
  std::vector<ZVTextPositionedAttribute> end = {
      TextAttrFlag(TextAttributeType_ALIGNMENT, TextAlignment_END)};
  i32 advance = TextTestWidth(text, end);
  // Cut exactly when advance > W x 64 | 63 + 63, that is W x 64 + 126 < advance.
  i32 cutPixels = (advance - 127) / 64;
  ASSERT_GT(cutPixels, 10);

  TextPlanPtr fits = TextTestLaidOut(text, ZVTextPlanLayout_ONE_LINE, cutPixels + 1, end);
  EXPECT_EQ(fits->truncated, 0);
  ASSERT_EQ(LineCount(fits.get()), 1u);
  EXPECT_EQ(fits->lines[0].borrowed, 1);
  EXPECT_EQ(fits->lines[0].glyphs, fits->glyphs);
  EXPECT_EQ(fits->lines[0].carets, fits->carets);
  EXPECT_EQ(fits->lines[0].width, advance);
  EXPECT_EQ(ZVTextPlanGetSize(fits.get()).width, advance / 64);
  EXPECT_EQ(fits->lines[0].alignment, TextAlignment_END);

  TextPlanPtr plan = TextTestLaidOut(text, ZVTextPlanLayout_ONE_LINE, cutPixels, end);
  EXPECT_EQ(plan->truncated, 1);
  ASSERT_EQ(LineCount(plan.get()), 1u);
  const TextLine& line = plan->lines[0];
  EXPECT_EQ(line.borrowed, 0);
  EXPECT_EQ(line.alignment, TextAlignment_START);
  EXPECT_EQ(line.width, advance);
  EXPECT_EQ(line.ascender, plan->maxAscender);
  EXPECT_EQ(line.descender, plan->maxDescender);
  TextPlanSize size = ZVTextPlanGetSize(plan.get());
  EXPECT_EQ(size.width, cutPixels);
  EXPECT_EQ(size.height, (plan->maxAscender + plan->maxDescender) / 64);

  i64 room = (i64)(cutPixels * 64 | 63) - plan->ellipsisAdvance;
  u64 kept = GlyphCount(line) - 1;
  ASSERT_LT(kept, FirArrayLength(plan->glyphs));
  for (u64 g = 0; g < kept; g++) {
    EXPECT_EQ(line.glyphs[g].glyph, plan->glyphs[g].glyph);
    EXPECT_LE(plan->glyphs[g].x + plan->glyphs[g].advance, room);
  }
  EXPECT_GT(plan->glyphs[kept].x + plan->glyphs[kept].advance, room) << "the first cut glyph";
  const TextGlyph& ellipsis = line.glyphs[kept];
  EXPECT_EQ(ellipsis.glyph, plan->ellipsisGlyph);
  EXPECT_EQ(ellipsis.font, plan->ellipsisFont);
  EXPECT_EQ(ellipsis.advance, plan->ellipsisAdvance);
  EXPECT_EQ(ellipsis.x, plan->glyphs[kept].x);
  EXPECT_EQ(ellipsis.attributeEnd, plan->glyphs[kept].attributeEnd);
  // Hung from its face's ascender like the glyphs before it, of the same face.
  EXPECT_EQ(ellipsis.ascender, line.glyphs[0].ascender);
  EXPECT_EQ(ellipsis.descender, line.glyphs[0].descender);

  ASSERT_GE(CaretCount(line), 2u);
  const TextCaret& last = line.carets[CaretCount(line) - 1];
  EXPECT_EQ(last.position, length);
  EXPECT_EQ(last.x, ellipsis.x + ellipsis.advance);
  EXPECT_EQ(last.glyph, kept);
  EXPECT_EQ(line.carets[CaretCount(line) - 2].glyph, kept - 1) << "stops up to the cut glyph";
}

TEST(TextLines, OneLineWithoutRoomForTheEllipsisIsEmpty) {
  TextPlanPtr plan = TextTestLaidOut("The quick brown fox", ZVTextPlanLayout_ONE_LINE, 1);
  ASSERT_GT(plan->ellipsisAdvance, 127) << "the ellipsis must be wider than 1 pixel's limit";
  EXPECT_EQ(plan->truncated, 1);
  ASSERT_EQ(LineCount(plan.get()), 1u);
  EXPECT_EQ(GlyphCount(plan->lines[0]), 0u);
  EXPECT_EQ(CaretCount(plan->lines[0]), 0u);
  EXPECT_EQ(ZVTextPlanGetSize(plan.get()).width, 1);
}

TEST(TextLines, OneLineKeepsNewlinesOnTheLine) {
  TextPlanPtr plan = TextTestLaidOut("a\nb c", ZVTextPlanLayout_ONE_LINE, 1000);
  ASSERT_EQ(LineCount(plan.get()), 1u);
  EXPECT_EQ(GlyphCount(plan->lines[0]), FirArrayLength(plan->glyphs));
}

// Relayouts move between borrowed, cut and wrapped lines; none frees another's arrays (ASan).
TEST(TextLines, RelayoutFreesOnlyTheLinesOwnArrays) {
  TextPlanPtr plan = TextTestPlan("hello world hello world");
  const struct {
    u32 flags;
    i32 width;
  } layouts[] = {
      {ZVTextPlanLayout_ONE_LINE, 0},
      {ZVTextPlanLayout_ONE_LINE, 20},
      {0, 20},
      {ZVTextPlanLayout_ONE_LINE, 0},
      {0, 0},
      {ZVTextPlanLayout_ONE_LINE, 30},
      {ZVTextPlanLayout_ONE_LINE, 0},
  };
  for (const auto& layout : layouts) {
    ZVTextPlanLayout(plan.get(), layout.flags, layout.width, 0);
    ASSERT_GE(LineCount(plan.get()), 1u);
    EXPECT_EQ((bool)plan->lines[0].borrowed, plan->lines[0].glyphs == plan->glyphs);
  }
}

// ---- Texts past the i32 range of 26.6 ----

std::string Repeated(const char* piece, u64 times) {
  std::string text;
  for (u64 i = 0; i < times; i++)
    text += piece;
  return text;
}

i64 Saturated(i64 value) {
  return std::min<i64>(value, INT32_MAX);
}

// Each line starts at x 0 with its glyphs side by side and stacks under the one before; what no
// longer fits 32 bits stays at the top of the range.
void ExpectLinesSideBySide(const ZVTextPlan* plan) {
  i64 y = 0, widest = 0;
  for (u64 l = 0; l < LineCount(plan); l++) {
    const TextLine& line = plan->lines[l];
    ASSERT_EQ(line.y, Saturated(y)) << "line " << l;
    if (GlyphCount(line)) {
      ASSERT_GT(line.ascender + line.descender, 0) << "line " << l;
    }
    y += (i64)line.ascender + line.descender;
    i64 x = 0;
    for (u64 g = 0; g < GlyphCount(line); g++) {
      ASSERT_EQ(line.glyphs[g].x, Saturated(x)) << "line " << l << " glyph " << g;
      x += line.glyphs[g].advance;
    }
    ASSERT_EQ(line.width, Saturated(x)) << "line " << l;
    widest = std::max(widest, x);
  }
  EXPECT_EQ(plan->totalHeight, Saturated(y));
  EXPECT_EQ(plan->maxLineWidth, Saturated(widest));
}

// A guest may ask for any size and any length: lines are measured and placed in 64 bits, so a
// text taller or wider than 2^31 units (33.5 million pixels) neither overflows nor misplaces its
// late lines, and a size beyond what fonts are set to is the largest they are set to.
TEST(TextLines, TextsPastTheI32RangeKeepTheirLinesInPlace) {
  const struct {
    const char* name;
    std::string text;
    i32 width;
    u64 lines; // 0: many
    bool wide; // the shaped text is wider than 2^31 units
  } cases[] = {
      {"600 lines", Repeated("a\n", 600), 0, 601, false},
      {"taller than 2^31 units", Repeated("a\n", 5000), 0, 5001, true},
      {"one line of 1,300 glyphs", Repeated("a", 1300), 0, 1, false},
      {"one line wider than 2^31 units", Repeated("a", 10000), 0, 1, true},
      {"wrapped words", Repeated("aaaa ", 3000), 200000, 0, true},
  };
  i32 lineHeight = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TextPlanPtr plan = TextTestLaidOut(c.text.c_str(), 0, c.width,
                                       {TextAttrNumber(TextAttributeType_SIZE, 50000)});
    EXPECT_EQ(plan->totalAdvance == INT32_MAX, c.wide);
    if (c.lines)
      EXPECT_EQ(LineCount(plan.get()), c.lines);
    else
      EXPECT_GT(LineCount(plan.get()), 100u);
    ExpectLinesSideBySide(plan.get());
    const TextLine& last = plan->lines[LineCount(plan.get()) - (c.lines > 1 ? 2 : 1)];
    if (!lineHeight) lineHeight = last.ascender + last.descender;
    EXPECT_EQ(last.ascender + last.descender, lineHeight);
    // The caret of the last line's (or, after a last newline, the line before's) first stop is at
    // its start.
    ASSERT_GT(CaretCount(last), 0u);
    TextCaretBounds caret = ZVTextPlanGetCaretBounds(plan.get(), 0, 0, last.carets[0].position, 1);
    EXPECT_EQ(caret.left, 0);
    EXPECT_EQ(caret.top, last.y / 64);
  }
}

// ---- Alignment ----

struct AlignmentCase {
  u32 alignment;
  i32 widthPixels;
};

// Offsets and justify extras from the room each line leaves, in both directions of that room.
TEST(TextLines, AlignmentOffsetsFromTheRoomLeft) {
  const char* text = "a b c d";
  i32 advance = TextTestWidth(text);
  i32 tight = (advance - 1) / 64; // the line is wider than W, yet not cut
  for (AlignmentCase c : {AlignmentCase{TextAlignment_END, 250},
                          {TextAlignment_CENTER, 250},
                          {TextAlignment_JUSTIFY, 250},
                          {TextAlignment_END, tight},
                          {TextAlignment_CENTER, tight},
                          {TextAlignment_JUSTIFY, tight},
                          {TextAlignment_START, 250}}) {
    SCOPED_TRACE("alignment " + std::to_string(c.alignment) + " width " +
                 std::to_string(c.widthPixels));
    TextPlanPtr plan = TextTestLaidOut(text, ZVTextPlanLayout_ONE_LINE, c.widthPixels,
                                       {TextAttrFlag(TextAttributeType_ALIGNMENT, c.alignment)});
    ASSERT_EQ(plan->truncated, 0);
    const TextLine& line = plan->lines[0];
    ASSERT_EQ(line.width, advance);
    EXPECT_EQ(line.alignment, c.alignment);
    i32 room = c.widthPixels * 64 - advance;
    i32 offset = 0, extra = 0;
    if (c.alignment == TextAlignment_END) offset = room & ~63;
    if (c.alignment == TextAlignment_CENTER) offset = (room / 2) & ~63; // toward zero, then down
    if (c.alignment == TextAlignment_JUSTIFY) {
      EXPECT_EQ(line.gaps, 3u);
      extra = room / 3;
    } else {
      EXPECT_EQ(line.gaps, 0u);
    }
    EXPECT_EQ(TextLineOffset(plan.get(), &line), offset);
    EXPECT_EQ(TextLineGapExtra(plan.get(), &line), extra);
    EXPECT_EQ(TextLineOffset(plan.get(), &line) & 63, 0);
  }
}

// A justified line stretches between clusters only: marks after an opportunity stay on their
// letter.
TEST(TextLines, JustifiedLinesStretchBetweenClustersOnly) {
  TextPlanPtr plan =
      TextTestLaidOut("a x\u0302\u0323 b", ZVTextPlanLayout_ONE_LINE, 250,
                      {TextAttrFlag(TextAttributeType_ALIGNMENT, TextAlignment_JUSTIFY)});
  ASSERT_EQ(GlyphCount(plan->lines[0]), 7u);
  EXPECT_EQ(plan->lines[0].gaps, 2u);
}

TEST(TextLines, AlignmentOffsetRounding) {
  // Fixed lines, so the rounding is checked where floor and truncation differ.
  ZVTextPlan plan = {};
  plan.width = 16000; // 250 pixels
  const struct {
    u32 alignment;
    i32 width;
    u64 gaps;
    i32 offset;
    i32 extra;
  } cases[] = {
      {TextAlignment_END, 6432, 0, 9536, 0}, // room 9568, low bits cleared
      {TextAlignment_CENTER, 6432, 0, 4736, 0},
      {TextAlignment_JUSTIFY, 16030, 3, 0, -10},
      {TextAlignment_JUSTIFY, 16031, 3, 0, -10}, // -31 / 3 toward zero
      {TextAlignment_JUSTIFY, 16031, 0, 0, 0},
      {TextAlignment_CENTER, 16001, 0, 0, 0},   // -1 / 2 is 0
      {TextAlignment_CENTER, 16003, 0, -64, 0}, // -1 with the low bits cleared
      {TextAlignment_END, 16001, 0, -64, 0},
      {TextAlignment_START, 100, 0, 0, 0},
  };
  for (const auto& c : cases) {
    TextLine line = {};
    line.alignment = c.alignment;
    line.width = c.width;
    line.gaps = c.gaps;
    EXPECT_EQ(TextLineOffset(&plan, &line), c.offset) << c.alignment << " " << c.width;
    EXPECT_EQ(TextLineGapExtra(&plan, &line), c.extra) << c.alignment << " " << c.width;
  }
}

// An alignment attribute applies from the first line whose first glyph it reaches; an empty line
// keeps the start alignment.
TEST(TextLines, AlignmentAttributesApplyFromTheLineTheyReach) {
  const char* text = "first\nsecond\n\nthird\nfourth";
  std::vector<ZVTextPositionedAttribute> attributes = {
      TextAttrFlag(TextAttributeType_ALIGNMENT, TextAlignment_END, 3),      // inside "first"
      TextAttrFlag(TextAttributeType_ALIGNMENT, TextAlignment_CENTER, 9),   // inside "second"
      TextAttrFlag(TextAttributeType_ALIGNMENT, TextAlignment_JUSTIFY, 21), // inside "fourth"
  };
  TextPlanPtr plan = TextTestLaidOut(text, 0, 300, attributes);
  ASSERT_EQ(LineCount(plan.get()), 5u);
  const u32 expected[] = {TextAlignment_START, TextAlignment_END, TextAlignment_START,
                          TextAlignment_CENTER, TextAlignment_CENTER};
  for (u64 l = 0; l < 5; l++)
    EXPECT_EQ(plan->lines[l].alignment, expected[l]) << "line " << l;
  EXPECT_EQ(GlyphCount(plan->lines[2]), 0u);
  EXPECT_EQ(plan->lines[4].gaps, 0u);
}

TEST(TextLines, NoAlignmentAttributeLeavesEveryLineAtTheStart) {
  TextPlanPtr plan = TextTestLaidOut("one two three\nfour five six seven", 0, 60);
  ASSERT_GT(LineCount(plan.get()), 2u);
  for (u64 l = 0; l < LineCount(plan.get()); l++) {
    EXPECT_EQ(plan->lines[l].alignment, TextAlignment_START) << l;
    EXPECT_EQ(plan->lines[l].gaps, 0u) << l;
    EXPECT_EQ(TextLineOffset(plan.get(), &plan->lines[l]), 0) << l;
    EXPECT_EQ(TextLineGapExtra(plan.get(), &plan->lines[l]), 0) << l;
  }
}

// ---- Size ----

TEST(TextLinesDeathTest, SizeBeforeTheFirstLayout) {
  TextPlanPtr plan = TextTestPlan("abc");
  EXPECT_EXIT(ZVTextPlanGetSize(plan.get()), testing::KilledBySignal(SIGTRAP),
              "^\nRuntime panic: Expect assertion failed: Call ZVTextPlanLayout first\\. "
              "\\(plan->layoutDone\\) \\(in ZVTextPlanGetSize at .*text_lines\\.cpp:[0-9]+\\)\n");
}

} // namespace
