// The font database, the choice of a font for a family and a code point, and the face cache with
// its sizes and variation coordinates.
#include "text/text_internal.h"

#include <gtest/gtest.h>

#include <hb-ft.h>
#include FT_MULTIPLE_MASTERS_H

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

using namespace zv;

namespace {

// An inclusive range of code points: both first and last are counted, so {0x41, 0x43} stands for
// three code points.
struct Range {
  u32 first;
  u32 last;
};

// One font the parser should produce. ExpectCoverage compares total counts, so the ranges in
// covered must not overlap, or a shared code point would be counted twice.
struct FontExpect {
  std::string name;
  i32 family;
  u32 priority;
  std::vector<Range> covered; // exactly these code points
};

struct ParseCase {
  const char* name;
  std::string text;
  std::vector<FontExpect> fonts;
};

// Sums the set bits over all kTextCoverageBytes bytes of the coverage bitmap. ExpectCoverage
// compares this total with a count of code points, which relies on each covered code point setting
// exactly one bit.
u64 CoveredCount(const TextFont* font) {
  u64 count = 0;
  for (u32 byte = 0; byte < kTextCoverageBytes; byte++)
    count += (u64)__builtin_popcount(font->coverage[byte]);
  return count;
}

// Checks both directions. Every code point in the ranges must be covered, and the bitmap's total
// bit count must equal the summed range lengths, so a single stray code point outside the ranges
// makes the counts differ. For example, {{0x41, 0x43}} expects exactly 3 set bits.
void ExpectCoverage(const TextFont* font, const std::vector<Range>& ranges) {
  u64 expected = 0;
  for (const Range& range : ranges) {
    expected += range.last - range.first + 1;
    for (u32 codePoint = range.first; codePoint <= range.last; codePoint++)
      ASSERT_TRUE(TextFontCovers(font, codePoint)) << std::hex << codePoint;
  }
  EXPECT_EQ(CoveredCount(font), expected);
}

TEST(TextFontsParse, Database) {
  // The case texts show that range bounds are hexadecimal in either letter case, and that ranges
  // are cut at 0x1FFFFF. In the last case a smaller priority number is preferred within a family:
  // B (priority 0) takes 8..f from A (1), leaving A 0..7, and D (2) keeps only 18..1f after A and
  // B. C, being mono, keeps all of 0..f.
  const ParseCase cases[] = {
      {"blank lines and leading blanks; the value keeps inner blanks",
       "\n\n   name   Two Words\n\n  family  mono\n priority 3\n\n\nrange   41   43\n\n",
       {{"Two Words", TextFamily_MONO, 3, {{0x41, 0x43}}}}},
      {"the last line needs no line feed", "name A\nrange aB Ad", {{"A", 0, 0, {{0xAB, 0xAD}}}}},
      {"unknown keywords are ignored",
       "name A\nweight 700\nrange 10 10\nranges 20 20\nfamily\n",
       {{"A", TextFamily_NONE, 0, {{0x10, 0x10}}}}},
      {"a range whose first value exceeds its second sets nothing",
       "name A\nrange 5 3\nrange 7 7\n",
       {{"A", 0, 0, {{7, 7}}}}},
      {"ranges end at the coverage limit",
       "name A\nrange 1ffffe 2000ff\nrange 200000 200010\nrange fffffffffffffffff 0\n",
       {{"A", 0, 0, {{0x1FFFFE, 0x1FFFFF}}}}},
      {"an unknown family is nobody's; priority without digits is 0",
       "name A\nfamily serif\npriority x\nname B\nfamily sans\npriority 12abc\n",
       {{"A", TextFamily_NONE, 0, {}}, {"B", TextFamily_SANS, 12, {}}}},
      {"lines before the first name and texts without one make no font",
       "family mono\nrange 0 10\npriority 1\n",
       {}},
      {"an empty text", "", {}},
      {"preferred fonts of the same family take their code points",
       "name A\npriority 1\nrange 0 f\n"
       "name B\nrange 8 17\n"
       "name C\nfamily mono\npriority 5\nrange 0 f\n"
       "name D\npriority 2\nrange 0 1f\n",
       {{"A", 0, 1, {{0x0, 0x7}}},
        {"B", 0, 0, {{0x8, 0x17}}},
        {"C", TextFamily_MONO, 5, {{0x0, 0xF}}},
        {"D", 0, 2, {{0x18, 0x1F}}}}},
  };
  // Each case parses into a fresh array that is freed before the next case starts.
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A heap copy of exactly the text's length, so a read past its end is caught.
    std::unique_ptr<char[]> bytes(new char[c.text.size()]);
    std::copy(c.text.begin(), c.text.end(), bytes.get());
    FirArray<TextFont> fonts = nullptr;
    // Parsing succeeds even when it yields no font, as in the empty text and the text with no name
    // line.
    EXPECT_TRUE(TextFontsParse(bytes.get(), c.text.size(), &fonts));
    ASSERT_EQ(FirArrayLength(fonts), c.fonts.size());
    for (u64 i = 0; i < c.fonts.size(); i++) {
      const TextFont* font = &fonts[i];
      const FontExpect& expect = c.fonts[i];
      SCOPED_TRACE(expect.name);
      EXPECT_EQ(std::string(font->name.pointer, font->name.length), expect.name);
      // The name is not copied but points at or after the start of the caller's text, so that
      // buffer must outlive the parsed fonts.
      EXPECT_GE(font->name.pointer, bytes.get()); // points into the text
      EXPECT_EQ(font->family, expect.family);
      EXPECT_EQ(font->priority, expect.priority);
      ExpectCoverage(font, expect.covered);
    }
    FirArrayFree(&fonts);
  }
}

// The parser attaches embedded font data by exact name: the lower-case "ombrine" and the invented
// "Ombrine Italic" get none. Devanagari and Chinese have an upright file but no italic one.
TEST(TextFontsParse, BlobsByExactName) {
  struct BlobCase {
    const char* name;
    const u8* regular;
    u64 regularLength;
    const u8* italic;
    u64 italicLength;
  };
  const BlobCase cases[] = {
      {"Ombrine", data_Ombrine_Variable_ttf, data_Ombrine_Variable_ttf_size,
       data_Ombrine_Variable_Italic_ttf, data_Ombrine_Variable_Italic_ttf_size},
      {"Jet Brains Mono", data_JetBrainsMono_wght__ttf, data_JetBrainsMono_wght__ttf_size,
       data_JetBrainsMono_Italic_wght__ttf, data_JetBrainsMono_Italic_wght__ttf_size},
      {"Noto Sans Devanagari", data_NotoSansDevanagari_wdth_wght__ttf,
       data_NotoSansDevanagari_wdth_wght__ttf_size, nullptr, 0},
      {"Noto Sans Simplified Chinese", data_NotoSansSC_wdth_wght__ttf,
       data_NotoSansSC_wdth_wght__ttf_size, nullptr, 0},
      {"ombrine", nullptr, 0, nullptr, 0},
      {"Ombrine Italic", nullptr, 0, nullptr, 0},
  };
  std::string text;
  // One name line per case, so each case becomes one font, in the same order as the cases.
  for (const BlobCase& c : cases)
    text += std::string("name ") + c.name + "\n";
  FirArray<TextFont> fonts = nullptr;
  ASSERT_TRUE(TextFontsParse(text.data(), text.size(), &fonts));
  ASSERT_EQ(FirArrayLength(fonts), std::size(cases));
  for (u64 i = 0; i < std::size(cases); i++) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(fonts[i].regular.bytes, cases[i].regular);
    EXPECT_EQ(fonts[i].regular.length, cases[i].regularLength);
    EXPECT_EQ(fonts[i].italic.bytes, cases[i].italic);
    EXPECT_EQ(fonts[i].italic.length, cases[i].italicLength);
  }
  FirArrayFree(&fonts);
}

// ---- The embedded database ----

class EmbeddedFonts : public testing::Test {
protected:
  // The lock is held for the whole test because the tests read gtd.fonts directly and call the
  // Locked functions; TearDown releases it.
  void SetUp() override {
    TextInitialise();
    MutexLock(gtd.mutex);
  }
  void TearDown() override { MutexUnlock(gtd.mutex); }
};

TEST_F(EmbeddedFonts, FourFontsInOrder) {
  struct Expect {
    const char* name;
    i32 family;
    u32 priority;
    bool italic;
  };
  // This order fixes the font indices used by every later test: 0 Chinese, 1 Devanagari, 2
  // Ombrine, 3 Jet Brains Mono. Only Ombrine and Jet Brains Mono have italic files.
  const Expect fonts[] = {
      {"Noto Sans Simplified Chinese", TextFamily_SANS, 2, false},
      {"Noto Sans Devanagari", TextFamily_SANS, 1, false},
      {"Ombrine", TextFamily_SANS, 0, true},
      {"Jet Brains Mono", TextFamily_MONO, 0, true},
  };
  ASSERT_EQ(FirArrayLength(gtd.fonts), std::size(fonts));
  for (u64 i = 0; i < std::size(fonts); i++) {
    const TextFont* font = &gtd.fonts[i];
    SCOPED_TRACE(fonts[i].name);
    EXPECT_EQ(std::string(font->name.pointer, font->name.length), fonts[i].name);
    EXPECT_EQ(font->family, fonts[i].family);
    EXPECT_EQ(font->priority, fonts[i].priority);
    EXPECT_NE(font->regular.bytes, nullptr);
    EXPECT_EQ(font->italic.bytes != nullptr, fonts[i].italic);
  }
}

// Checked against the font files themselves: a covered code point always has a glyph, and every
// code point a file maps is drawn with it unless a preferred font of its family takes it.
TEST_F(EmbeddedFonts, CoverageMatchesEachUprightFile) {
  // Each font's coverage is checked against its upright file, in both directions, through a
  // separate FreeType library.
  FT_Library library;
  ASSERT_EQ(FT_Init_FreeType(&library), 0);
  u64 fontCount = FirArrayLength(gtd.fonts);
  ASSERT_EQ(fontCount, 4u);
  for (u64 i = 0; i < fontCount; i++) {
    const TextFont* font = &gtd.fonts[i];
    SCOPED_TRACE(std::string(font->name.pointer, font->name.length));
    FT_Face face;
    ASSERT_EQ(
        FT_New_Memory_Face(library, font->regular.bytes, (FT_Long)font->regular.length, 0, &face),
        0);
    u64 covered = 0, withoutGlyph = 0;
    // First direction: every covered code point must have a glyph. Only the first five misses are
    // reported, to keep the output short.
    for (u32 codePoint = 0; codePoint < kTextCodePointLimit; codePoint++) {
      if (!TextFontCovers(font, codePoint)) continue;
      covered++;
      if (FT_Get_Char_Index(face, codePoint) == 0) {
        if (withoutGlyph++ < 5) ADD_FAILURE() << "no glyph for U+" << std::hex << codePoint;
      }
    }
    EXPECT_GT(covered, 0u);
    EXPECT_EQ(withoutGlyph, 0u);

    u64 mapped = 0, leftOut = 0;
    FT_UInt glyph;
    // Second direction: the loop walks the file's character map until FreeType returns glyph 0. A
    // mapped code point the font does not cover must be covered by a font of the same family with
    // a smaller priority number.
    for (FT_ULong codePoint = FT_Get_First_Char(face, &glyph); glyph != 0;
         codePoint = FT_Get_Next_Char(face, codePoint, &glyph)) {
      mapped++;
      bool drawn = TextFontCovers(font, (u32)codePoint);
      for (u64 j = 0; j < fontCount && !drawn; j++) {
        const TextFont* other = &gtd.fonts[j];
        drawn = other->family == font->family && other->priority < font->priority &&
                TextFontCovers(other, (u32)codePoint);
      }
      if (!drawn && leftOut++ < 5) ADD_FAILURE() << "left out: U+" << std::hex << codePoint;
    }
    // Every covered code point was shown to have a glyph, so the map must list at least as many
    // code points as are covered.
    EXPECT_GE(mapped, covered);
    EXPECT_EQ(leftOut, 0u);
    FT_Done_Face(face);
  }
  FT_Done_FreeType(library);
}

TEST_F(EmbeddedFonts, ACodePointBelongsToOneFontOfItsFamily) {
  struct Owner {
    u32 codePoint;
    u32 font;
  };
  // 'A' belongs only to font 2, U+0915 only to font 1, and U+4E2D only to font 0. Only the three
  // sans fonts, indices 0 to 2, are checked, because mono font 3 also covers 'A'.
  const Owner owners[] = {{0x41, 2}, {0x915, 1}, {0x4E2D, 0}};
  ASSERT_EQ(FirArrayLength(gtd.fonts), 4u);
  for (const Owner& owner : owners) {
    for (u32 i = 0; i < 3; i++) {
      EXPECT_EQ(TextFontCovers(&gtd.fonts[i], owner.codePoint), i == owner.font)
          << "font " << i << " U+" << std::hex << owner.codePoint;
    }
  }
}

TEST_F(EmbeddedFonts, PrimaryAndFallbackFonts) {
  struct FallbackCase {
    const char* name;
    i32 family;
    u32 codePoint;
    u32 font;
  };
  // When no font of the family covers the code point, the result is 0. That happens for U+4E2D in
  // mono, for a code point past the limit and for a family with no fonts.
  const FallbackCase cases[] = {
      {"Latin in sans", TextFamily_SANS, 'A', 2},
      {"Devanagari in sans", TextFamily_SANS, 0x915, 1},
      {"Chinese in sans", TextFamily_SANS, 0x4E2D, 0},
      {"Chinese in mono: no mono font has it", TextFamily_MONO, 0x4E2D, 0},
      {"Latin in mono", TextFamily_MONO, 'A', 3},
      {"past the coverage limit", TextFamily_SANS, 0x200000, 0},
      {"a family without fonts", TextFamily_NONE, 'A', 0},
  };
  for (const FallbackCase& c : cases)
    EXPECT_EQ(TextFontFallbackLocked(c.family, c.codePoint), c.font) << c.name;
  // The primary font of sans is Ombrine (2), not a font with a larger priority number. A family
  // without fonts gives 0.
  EXPECT_EQ(TextFontPrimaryLocked(TextFamily_SANS), 2u);
  EXPECT_EQ(TextFontPrimaryLocked(TextFamily_MONO), 3u);
  EXPECT_EQ(TextFontPrimaryLocked(TextFamily_NONE), 0u);
}

// Ties go to the later font.
TEST(TextFonts, TiesGoToTheLaterFont) {
  TextInitialise();
  MutexLock(gtd.mutex);
  // The embedded database is set aside and restored at the end, under the same lock, so later
  // tests see the four embedded fonts again.
  FirArray<TextFont> saved = gtd.fonts;
  gtd.fonts = nullptr;
  const char text[] = "name W\npriority 3\n"
                      "name X\npriority 1\nrange 41 43\n"
                      "name Y\nrange 41 41\n"
                      "name Z\nrange 41 42\n";
  // sizeof text - 1 leaves out the terminating NUL. None of these fonts names a family, yet the
  // calls below find them as sans.
  ASSERT_TRUE(TextFontsParse(text, sizeof text - 1, &gtd.fonts));
  // Y and Z both have priority 0, and the later one, Z (3), is primary.
  EXPECT_EQ(TextFontPrimaryLocked(TextFamily_SANS), 3u);
  struct Case {
    u32 codePoint;
    u32 font;
  };
  // 0x41 and 0x42 go to Z, the later of the priority-0 fonts. 0x43 is covered only by X (1). 0x44
  // is covered by none, and the result is 0, not the primary font 3.
  for (Case c : {Case{0x41, 3}, Case{0x42, 3}, Case{0x43, 1}, Case{0x44, 0}})
    EXPECT_EQ(TextFontFallbackLocked(TextFamily_SANS, c.codePoint), c.font) << c.codePoint;
  FirArrayFree(&gtd.fonts);
  gtd.fonts = saved;
  MutexUnlock(gtd.mutex);
}

// ---- Faces ----

void ApplyNumber(AttributeState* state, u32 type, f32 number) {
  // Builds a zeroed attribute with only the type and the number set, and applies it to the state.
  ZVTextAttribute attribute = {};
  attribute.type = type;
  attribute.number = number;
  AttributeStateApply(state, &attribute, nullptr);
}

// The same as ApplyNumber, but sets the flag field instead of the number.
void ApplyFlag(AttributeState* state, u32 type, u32 flag) {
  ZVTextAttribute attribute = {};
  attribute.type = type;
  attribute.flag = flag;
  AttributeStateApply(state, &attribute, nullptr);
}

// Builds an axis attribute that sets one variation axis, named by its tag, to a value.
void ApplyAxis(AttributeState* state, u32 tag, i32 value) {
  ZVTextAttribute attribute = {};
  attribute.type = TextAttributeType_AXIS;
  attribute.axis.tag = tag;
  attribute.axis.value = value;
  AttributeStateApply(state, &attribute, nullptr);
}

// Counts the entries in the shared face cache that belong to one font index.
u64 CachedFaces(u32 fontIndex) {
  u64 count = 0;
  for (u64 i = 0; i < FirArrayLength(gtd.faces); i++)
    count += gtd.faces[i].fontIndex == fontIndex;
  return count;
}

// Finds the cache entry that holds a given FreeType face, or nullptr if none does.
const TextFace* CachedFace(FT_Face face) {
  for (u64 i = 0; i < FirArrayLength(gtd.faces); i++) {
    if (gtd.faces[i].face == face) return &gtd.faces[i];
  }
  return nullptr;
}

// Each test starts from a freshly initialised state. The face cache in gtd outlives the tests, so
// the tests compare cache counts with what was there before, not with zero.
class TextFaces : public testing::Test {
protected:
  void SetUp() override { AttributeStateInitialise(&state, 1.0f); }
  void TearDown() override { AttributeStateFinish(&state); }
  AttributeState state;
};

// Switching 12, 24, 12 keeps one FT_Face and sets its size again each time. The cache grows by at
// most one entry, and by none if an earlier test already opened font 2.
TEST_F(TextFaces, SizesShareOneFaceResizedAtEachSwitch) {
  u64 before = FirArrayLength(gtd.faces);
  bool opened = CachedFaces(2) != 0;
  FT_Face first = nullptr;
  for (f32 size : {12.0f, 24.0f, 12.0f}) {
    ApplyNumber(&state, TextAttributeType_SIZE, size);
    AttributeStateReloadActiveFont(&state, 2);
    ASSERT_FALSE(state.face.failed);
    if (!first) first = state.face.face;
    EXPECT_EQ(state.face.face, first);
    EXPECT_EQ(state.face.size, size);
    EXPECT_EQ(state.face.face->size->metrics.y_ppem, (FT_UShort)size);
  }
  EXPECT_EQ(FirArrayLength(gtd.faces), before + (opened ? 0 : 1));
  const TextFace* cached = CachedFace(first);
  ASSERT_NE(cached, nullptr);
  // The cached entry is tied to no single size or weight, which is why one face can serve every
  // size.
  EXPECT_EQ(cached->size, kTextFaceAny);
  EXPECT_EQ(cached->weight, kTextFaceAny);
}

// FreeType sets no size from 65,536 px, and HarfBuzz's advances overflow from 32,768 px (a 3 em
// glyph at 10,923 px): larger sizes are set to the largest size whose advances all hold, whatever
// size the shared face had before.
TEST_F(TextFaces, SizesBeyondTheLargestAreSetToIt) {
  // Returns the horizontal advance of 'W' as HarfBuzz reports it for the current face.
  auto advanceOfW = [&] {
    hb_codepoint_t glyph = 0;
    EXPECT_TRUE(hb_font_get_nominal_glyph(state.face.font, 'W', &glyph));
    return hb_font_get_glyph_h_advance(state.face.font, glyph);
  };
  // 10000 px is the reference size: the values measured here are what every larger request must
  // reproduce.
  ApplyNumber(&state, TextAttributeType_SIZE, 10000);
  AttributeStateReloadActiveFont(&state, 2);
  ASSERT_FALSE(state.face.failed);
  hb_position_t largest = advanceOfW();
  FT_Pos ascender = state.face.face->size->metrics.ascender;
  ASSERT_GT(largest, 0);
  // Before each large size the face is set to 100 px, so a large request cannot pass by leaving
  // the 10000 px setting in place. INFINITY must clamp like any finite size.
  for (f32 size : {10001.0f, 16384.0f, 32768.0f, 65535.0f, 65536.0f, 67108864.0f, INFINITY}) {
    SCOPED_TRACE(size);
    ApplyNumber(&state, TextAttributeType_SIZE, 100);
    AttributeStateReloadActiveFont(&state, 2);
    ApplyNumber(&state, TextAttributeType_SIZE, size);
    AttributeStateReloadActiveFont(&state, 2);
    ASSERT_FALSE(state.face.failed);
    EXPECT_EQ(state.face.face->size->metrics.y_ppem, 10000);
    EXPECT_EQ(state.face.face->size->metrics.ascender, ascender);
    EXPECT_EQ(advanceOfW(), largest);
  }
}

TEST_F(TextFaces, ItalicSansOpensTheItalicFile) {
  // With no attributes applied, font 2 opens its upright file, whose slant range is 0 to 5.
  AttributeStateReloadActiveFont(&state, 2);
  ASSERT_FALSE(state.face.failed);
  FT_Face upright = state.face.face;
  EXPECT_EQ(upright->stream->base, data_Ombrine_Variable_ttf);
  EXPECT_EQ(state.face.slantMinimum, 0.0f);
  EXPECT_EQ(state.face.slantMaximum, 5.0f);

  // The italic flag selects Ombrine's separate italic file as a second cached face, with a slant
  // range of 5 to 1e10.
  ApplyFlag(&state, TextAttributeType_ITALIC, 1);
  AttributeStateReloadActiveFont(&state, 2);
  ASSERT_FALSE(state.face.failed);
  EXPECT_NE(state.face.face, upright);
  EXPECT_EQ(state.face.face->stream->base, data_Ombrine_Variable_Italic_ttf);
  EXPECT_EQ(state.face.slantMinimum, 5.0f);
  EXPECT_EQ(state.face.slantMaximum, 1e10f);
  // The state keeps kTextSlantItalicRequest while the cache entry records kTextSlantItalicMark.
  // Font 2 then has exactly two cache entries, upright and italic.
  EXPECT_EQ(state.face.slant, kTextSlantItalicRequest); // a variable font's copy: the request
  const TextFace* cached = CachedFace(state.face.face);
  ASSERT_NE(cached, nullptr);
  EXPECT_EQ(cached->slant, kTextSlantItalicMark);
  EXPECT_EQ(CachedFaces(2), 2u);

  // Back upright: the first face again.
  ApplyFlag(&state, TextAttributeType_ITALIC, 0);
  // Clearing the flag returns the same upright face handle from the cache, without opening the
  // file again.
  AttributeStateReloadActiveFont(&state, 2);
  EXPECT_EQ(state.face.face, upright);
}

TEST_F(TextFaces, ItalicChineseReusesTheUprightFace) {
  // The Chinese font has no italic file, so its upright face already spans the slant range 0 to
  // 1e10.
  AttributeStateReloadActiveFont(&state, 0);
  ASSERT_FALSE(state.face.failed);
  FT_Face upright = state.face.face;
  EXPECT_EQ(state.face.slantMinimum, 0.0f);
  EXPECT_EQ(state.face.slantMaximum, 1e10f);
  u64 faces = FirArrayLength(gtd.faces);

  // The italic request therefore reuses the upright face and adds no cache entry.
  ApplyFlag(&state, TextAttributeType_ITALIC, 1);
  AttributeStateReloadActiveFont(&state, 0);
  ASSERT_FALSE(state.face.failed);
  EXPECT_EQ(state.face.face, upright);
  EXPECT_EQ(FirArrayLength(gtd.faces), faces);
  EXPECT_EQ(CachedFaces(0), 1u);
}

constexpr u32 kOpsz = FT_MAKE_TAG('o', 'p', 's', 'z');
constexpr u32 kWght = FT_MAKE_TAG('w', 'g', 'h', 't');

// The face's design coordinate on an axis, in axis units; NaN when it has no such axis.
double DesignCoordinate(FT_Face face, u32 tag) {
  FT_MM_Var* variations;
  if (FT_Get_MM_Var(face, &variations) != 0) return NAN;
  std::vector<FT_Fixed> coordinates(variations->num_axis);
  double value = NAN;
  if (FT_Get_Var_Design_Coordinates(face, variations->num_axis, coordinates.data()) == 0) {
    for (FT_UInt i = 0; i < variations->num_axis; i++) {
      if (variations->axis[i].tag == tag) value = coordinates[i] / 65536.0;
    }
  }
  FT_Done_MM_Var(gtd.library, variations);
  return value;
}

TEST_F(TextFaces, VariationCoordinatesFollowTheState) {
  struct CoordinateCase {
    const char* name;
    f32 size;
    f32 weight;
    i32 axisWeight; // 0: no axis attribute
    double opsz;
    double wght;
  };
  // The expected values show opsz following the size, clamped to 14..32, and wght following the
  // weight, clamped at 100. An explicit wght axis attribute of 300 overrides a weight of 700 on
  // the face, while state.face.weight still records 700.
  const CoordinateCase cases[] = {
      {"size and weight", 20, 700, 0, 20, 700},
      {"size above the axis: clamped", 40, 500, 0, 32, 500},
      {"size below the axis: clamped", 9, 500, 0, 14, 500},
      {"weight below the axis: clamped", 16, 50, 0, 16, 100},
      {"an axis attribute wins over the weight", 16, 700, 300, 16, 300},
  };
  // Each case runs on a newly initialised state, so sizes, weights and axes do not carry over
  // between cases. The final AttributeStateInitialise leaves a state for TearDown to finish.
  AttributeStateFinish(&state);
  for (const CoordinateCase& c : cases) {
    SCOPED_TRACE(c.name);
    AttributeStateInitialise(&state, 1.0f);
    ApplyNumber(&state, TextAttributeType_SIZE, c.size);
    ApplyNumber(&state, TextAttributeType_WEIGHT, c.weight);
    if (c.axisWeight) ApplyAxis(&state, kWght, c.axisWeight);
    AttributeStateReloadActiveFont(&state, 2);
    EXPECT_FALSE(state.face.failed);
    if (!state.face.failed) {
      EXPECT_NEAR(DesignCoordinate(state.face.face, kOpsz), c.opsz, 1e-3);
      EXPECT_NEAR(DesignCoordinate(state.face.face, kWght), c.wght, 1e-3);
      EXPECT_EQ(state.face.weight, c.weight);
    }
    AttributeStateFinish(&state);
  }
  AttributeStateInitialise(&state, 1.0f);
}

// The face is varied rather than swapped, so HarfBuzz must pick up the new coordinates: 'W' is
// wider at weight 900 than at weight 100.
TEST_F(TextFaces, HarfBuzzFollowsTheWeight) {
  hb_position_t advances[2];
  const f32 weights[2] = {900, 100};
  for (int i = 0; i < 2; i++) {
    ApplyNumber(&state, TextAttributeType_WEIGHT, weights[i]);
    AttributeStateReloadActiveFont(&state, 2);
    ASSERT_FALSE(state.face.failed);
    hb_codepoint_t glyph;
    ASSERT_TRUE(hb_font_get_nominal_glyph(state.face.font, 'W', &glyph));
    advances[i] = hb_font_get_glyph_h_advance(state.face.font, glyph);
  }
  EXPECT_GT(advances[0], advances[1]);
}

// Font 3 has no variation axes, so the weight of 700 changes nothing and the face weight stays
// kTextFaceAny. With no size attribute applied, the face size is 12.
TEST_F(TextFaces, MonoIsNotVariable) {
  ApplyNumber(&state, TextAttributeType_WEIGHT, 700);
  AttributeStateReloadActiveFont(&state, 3);
  ASSERT_FALSE(state.face.failed);
  EXPECT_FALSE(FT_HAS_MULTIPLE_MASTERS(state.face.face));
  EXPECT_EQ(state.face.weight, kTextFaceAny); // nothing was varied
  EXPECT_EQ(state.face.size, 12.0f);
}

// A fresh process (threadsafe death tests start the program again) where the engine reads a
// database naming a font that has no data.
TEST(TextFontDeathTest, AFontWithoutDataFailsAtEveryActivation) {
  // Threadsafe death tests run the statement in a newly started copy of the program, so replacing
  // the database there does not touch this process's gtd.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The single font named Missing matches no embedded data, so opening it with FreeType fails.
  static const char database[] = "name Missing\nfamily sans\nrange 41 5a\n";
  EXPECT_EXIT(
      {
        fflush(stdout);
        dup2(2, 1); // the diagnostics go to standard output
        TextUseDatabaseForTest(database, sizeof database - 1);
        bool ok = true;
        for (int i = 0; i < 2; i++) {
          // Each pass uses a new state, so the second activation cannot rely on anything the first
          // one left behind.
          AttributeState state;
          AttributeStateInitialise(&state, 1.0f);
          ok = ok && FirArrayLength(gtd.fonts) == 1;
          // The failed activation leaves no face and no HarfBuzz font, and it adds nothing to the
          // cache. Because nothing is cached, the second pass tries again and logs the error
          // again, which is why the pattern expects the message exactly twice.
          AttributeStateReloadActiveFont(&state, 0);
          ok = ok && state.face.failed && !state.face.face && !state.face.font;
          ok = ok && FirArrayLength(gtd.faces) == 0;
          AttributeStateFinish(&state);
        }
        fflush(stdout);
        exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0),
      "^error: FT_New_Memory_Face failed when loading font\\.\n \\(in FontOpen\\)\n"
      "error: FT_New_Memory_Face failed when loading font\\.\n \\(in FontOpen\\)\n$");
}

} // namespace
