// Break-class tables generated at build time from the Unicode Character Database, and their
// lookups. Each class lookup is two table reads: a u8 block number per 128 code points, then the
// class inside the deduplicated 128-entry block.
#pragma once

#include "zv/base.h"

namespace zv {

enum GraphemeBreakClass : u8 {
  GraphemeBreak_Other,
  GraphemeBreak_CR,
  GraphemeBreak_LF,
  GraphemeBreak_Control,
  GraphemeBreak_Extend,
  GraphemeBreak_ZWJ,
  GraphemeBreak_Regional_Indicator,
  GraphemeBreak_Prepend,
  GraphemeBreak_SpacingMark,
  GraphemeBreak_L,
  GraphemeBreak_V,
  GraphemeBreak_T,
  GraphemeBreak_LV,
  GraphemeBreak_LVT,
};

enum WordBreakClass : u8 {
  WordBreak_Other,
  WordBreak_CR,
  WordBreak_LF,
  WordBreak_Newline,
  WordBreak_Extend,
  WordBreak_ZWJ,
  WordBreak_Regional_Indicator,
  WordBreak_Format,
  WordBreak_Katakana,
  WordBreak_Hebrew_Letter,
  WordBreak_ALetter,
  WordBreak_Single_Quote,
  WordBreak_Double_Quote,
  WordBreak_MidNumLet,
  WordBreak_MidLetter,
  WordBreak_MidNum,
  WordBreak_Numeric,
  WordBreak_ExtendNumLet,
  WordBreak_WSegSpace,
};

enum LineBreakClass : u8 {
  LineBreak_BK,
  LineBreak_CM,
  LineBreak_CR,
  LineBreak_GL,
  LineBreak_LF,
  LineBreak_NL,
  LineBreak_SP,
  LineBreak_WJ,
  LineBreak_ZW,
  LineBreak_ZWJ,
  LineBreak_AI,
  LineBreak_SY,
  LineBreak_AK,
  LineBreak_AL,
  LineBreak_AP,
  LineBreak_AS,
  LineBreak_B2,
  LineBreak_BA,
  LineBreak_BB,
  LineBreak_CB,
  LineBreak_CJ,
  LineBreak_CL,
  LineBreak_CP,
  LineBreak_VF,
  LineBreak_EB,
  LineBreak_EM,
  LineBreak_EX,
  LineBreak_H2,
  LineBreak_H3,
  LineBreak_HL,
  LineBreak_HY,
  LineBreak_ID,
  LineBreak_IN,
  LineBreak_IS,
  LineBreak_JL,
  LineBreak_VI,
  LineBreak_JT,
  LineBreak_JV,
  LineBreak_NS,
  LineBreak_NU,
  LineBreak_OP,
  LineBreak_PO,
  LineBreak_PR,
  LineBreak_QU,
  LineBreak_RI,
  LineBreak_SA,
  LineBreak_SG,
  LineBreak_XX,
};

// Upper limits of the tables; code points at or past them take the class 0 of their table.
constexpr u32 kGraphemeBreakLimit = 0xE1000;
constexpr u32 kWordBreakLimit = 0xE01F0;
constexpr u32 kLineBreakLimit = 0x10FFFE;
constexpr u32 kExtendedPictographLimit = 0x1FFFE;

extern const u8 graphemeBreakL0[kGraphemeBreakLimit / 128];
extern const u8 graphemeBreakL1[];
extern const u8 wordBreakL0[(kWordBreakLimit + 127) / 128];
extern const u8 wordBreakL1[];
extern const u8 lineBreakL0[0x110000 / 128];
extern const u8 lineBreakL1[];
// One block number per 1024 code points below 0x20000; the blocks hold one bit per code point.
extern const u8 extendedPictographL0[128];
extern const u8 extendedPictographL1[];

inline GraphemeBreakClass UnicodeGraphemeBreakClass(u32 cp) {
  if (cp >= kGraphemeBreakLimit) return GraphemeBreak_Other;
  return (GraphemeBreakClass)graphemeBreakL1[graphemeBreakL0[cp >> 7] * 128 + (cp & 127)];
}

inline WordBreakClass UnicodeWordBreakClass(u32 cp) {
  if (cp >= kWordBreakLimit) return WordBreak_Other;
  return (WordBreakClass)wordBreakL1[wordBreakL0[cp >> 7] * 128 + (cp & 127)];
}

inline LineBreakClass UnicodeLineBreakClass(u32 cp) {
  if (cp >= kLineBreakLimit) return LineBreak_BK;
  return (LineBreakClass)lineBreakL1[lineBreakL0[cp >> 7] * 128 + (cp & 127)];
}

inline bool UnicodeIsExtendedPictographic(u32 cp) {
  if (cp >= kExtendedPictographLimit) return false;
  u8 bits = extendedPictographL1[extendedPictographL0[cp >> 10] * 128 + ((cp >> 3) & 127)];
  return (bits >> (cp & 7)) & 1;
}

} // namespace zv
