// Spot checks of the generated break tables: classes new in Unicode 15.1, unassigned code points
// that take the data's defaults, and the limits of each table.
#include "text/unicode/break_tables.h"

#include <gtest/gtest.h>

using namespace zv;

namespace {

// One code point with its expected class in each of the three break tables and its
// Extended_Pictographic flag, so one row checks four lookups.
struct ClassCase {
  u32 cp;
  GraphemeBreakClass grapheme;
  WordBreakClass word;
  LineBreakClass line;
  bool pictographic;
};

TEST(UnicodeBreakTables, Classes) {
  // The rows fall into four groups: common characters, line classes new in Unicode 15.1,
  // unassigned code points that take the data's defaults, and code points past a table's range.
  // The unassigned rows 0x1FC00 and 0x1FFFD expect the pictographic flag with line class ID, so
  // those defaults cover the flag as well as the classes. The rows around 0x10FFFD pin the exact
  // line class at the top of the code space, and 0xE0080 and 0xE01F0 pin the grapheme class on
  // both sides of a table limit.
  const ClassCase cases[] = {
      {'A', GraphemeBreak_Other, WordBreak_ALetter, LineBreak_AL, false},
      {'\r', GraphemeBreak_CR, WordBreak_CR, LineBreak_CR, false},
      {0x0308, GraphemeBreak_Extend, WordBreak_Extend, LineBreak_CM, false},
      {0x05D0, GraphemeBreak_Other, WordBreak_Hebrew_Letter, LineBreak_HL, false},
      {0x093E, GraphemeBreak_SpacingMark, WordBreak_Extend, LineBreak_CM, false},
      {0x1100, GraphemeBreak_L, WordBreak_ALetter, LineBreak_JL, false},
      {0xAC00, GraphemeBreak_LV, WordBreak_ALetter, LineBreak_H2, false},
      {0x200D, GraphemeBreak_ZWJ, WordBreak_ZWJ, LineBreak_ZWJ, false},
      {0x3000, GraphemeBreak_Other, WordBreak_WSegSpace, LineBreak_BA, false},
      {0x3041, GraphemeBreak_Other, WordBreak_Other, LineBreak_CJ, false},
      {0x30A2, GraphemeBreak_Other, WordBreak_Katakana, LineBreak_ID, false},
      {0x1F1E6, GraphemeBreak_Regional_Indicator, WordBreak_Regional_Indicator, LineBreak_RI,
       false},
      {0x1F600, GraphemeBreak_Other, WordBreak_Other, LineBreak_ID, true},
      {0x00A9, GraphemeBreak_Other, WordBreak_Other, LineBreak_AL, true},
      // Line classes that arrived with Unicode 15.1.
      {0x1B05, GraphemeBreak_Other, WordBreak_ALetter, LineBreak_AK, false},
      {0x11003, GraphemeBreak_Other, WordBreak_ALetter, LineBreak_AP, false},
      {0x1BC0, GraphemeBreak_Other, WordBreak_ALetter, LineBreak_AS, false},
      {0x1B44, GraphemeBreak_SpacingMark, WordBreak_Extend, LineBreak_VI, false},
      {0x1BF2, GraphemeBreak_SpacingMark, WordBreak_Extend, LineBreak_VF, false},
      // Unassigned code points take the defaults the data gives them.
      {0x3FFFD, GraphemeBreak_Other, WordBreak_Other, LineBreak_ID, false},
      {0x20C1, GraphemeBreak_Other, WordBreak_Other, LineBreak_PR, false},
      {0x1FC00, GraphemeBreak_Other, WordBreak_Other, LineBreak_ID, true},
      {0x1FFFD, GraphemeBreak_Other, WordBreak_Other, LineBreak_ID, true},
      {0x0378, GraphemeBreak_Other, WordBreak_Other, LineBreak_XX, false},
      {0x50005, GraphemeBreak_Other, WordBreak_Other, LineBreak_XX, false},
      {0xE0080, GraphemeBreak_Control, WordBreak_Other, LineBreak_XX, false},
      {0x10FFFD, GraphemeBreak_Other, WordBreak_Other, LineBreak_XX, false},
      // Past each table's range: class 0.
      {0xE01F0, GraphemeBreak_Control, WordBreak_Other, LineBreak_XX, false},
      {0xE1000, GraphemeBreak_Other, WordBreak_Other, LineBreak_XX, false},
      {0x1FFFE, GraphemeBreak_Other, WordBreak_Other, LineBreak_XX, false},
      {0x10FFFE, GraphemeBreak_Other, WordBreak_Other, LineBreak_BK, false},
      {0x10FFFF, GraphemeBreak_Other, WordBreak_Other, LineBreak_BK, false},
  };
  // Every row checks all four lookups, so one wrong entry in any table fails at least one row.
  for (const ClassCase& c : cases) {
    // The trace labels each failure with the code point in uppercase hex, for example U+1F600.
    // Without it a failure shows only enum values.
    SCOPED_TRACE(testing::Message() << "U+" << std::hex << std::uppercase << c.cp);
    // The four lookups are separate expectations, so a row reports every table that disagrees, not
    // just the first.
    EXPECT_EQ(UnicodeGraphemeBreakClass(c.cp), c.grapheme);
    EXPECT_EQ(UnicodeWordBreakClass(c.cp), c.word);
    EXPECT_EQ(UnicodeLineBreakClass(c.cp), c.line);
    EXPECT_EQ(UnicodeIsExtendedPictographic(c.cp), c.pictographic);
  }
}

} // namespace
