// Unicode segmentation over UTF-8: grapheme clusters and words after UAX #29, line breaks after
// UAX #14 applied to grapheme clusters. The rule sets are deliberately smaller than the current
// annexes (see the notes at each rule list); layout, caret stops and caret moves depend on them.
#include "text/unicode/breaking.h"

#include "text/unicode/break_tables.h"
#include "zv/panic.h"

#include <atomic>

namespace zv {

namespace {

struct Text {
  const u8* ptr;
  u64 len;
};

constexpr u32 kReplacementCharacter = 0xFFFD;

bool IsContinuation(u8 byte) {
  return (byte & 0xC0) == 0x80;
}

// The code point of a sequence whose lead byte is not ASCII, at caret inside the text.
u32 DecodeMultibyte(Text text, u64 caret) {
  const u8* s = text.ptr + caret;
  u64 avail = text.len - caret;
  u32 lead = s[0];
  if ((lead & 0xE0) == 0xC0) {
    if (avail < 2 || !IsContinuation(s[1])) return kReplacementCharacter;
    u32 cp = (lead & 0x1F) << 6 | (s[1] & 0x3F);
    return cp >= 0x80 ? cp : kReplacementCharacter;
  }
  if ((lead & 0xF0) == 0xE0) {
    if (avail < 3 || !IsContinuation(s[1]) || !IsContinuation(s[2])) return kReplacementCharacter;
    u32 cp = (lead & 0x0F) << 12 | (s[1] & 0x3F) << 6 | (s[2] & 0x3F);
    bool surrogate = cp >= 0xD800 && cp <= 0xDFFF;
    return cp >= 0x800 && !surrogate ? cp : kReplacementCharacter;
  }
  if ((lead & 0xF8) == 0xF0) {
    if (avail < 4 || !IsContinuation(s[1]) || !IsContinuation(s[2]) || !IsContinuation(s[3]))
      return kReplacementCharacter;
    u32 cp = (lead & 0x07) << 18 | (s[1] & 0x3F) << 12 | (s[2] & 0x3F) << 6 | (s[3] & 0x3F);
    return cp >= 0x10000 && cp <= 0x10FFFF ? cp : kReplacementCharacter;
  }
  return kReplacementCharacter;
}

// The code point at caret, which must lie inside the text. Every step decodes, so ASCII stays
// inline at each caller.
inline __attribute__((always_inline)) u32 Decode(Text text, u64 caret) {
  u8 lead = text.ptr[caret];
  return lead < 0x80 ? lead : DecodeMultibyte(text, caret);
}

// Code points start at every byte that is not a continuation byte (and at 0), so stray
// continuation bytes belong to the code point before them in both directions.
u64 Next(Text text, u64 caret) {
  caret++;
  while (caret < text.len && IsContinuation(text.ptr[caret]))
    caret++;
  return caret;
}

u64 Previous(Text text, u64 caret) {
  caret--;
  while (caret > 0 && IsContinuation(text.ptr[caret]))
    caret--;
  return caret;
}

Text MakeText(const char* bytes, u64 length, u64 caret) {
  Text text = {(const u8*)bytes, length};
  ZVExpectMsg(caret <= text.len, "%s", "Caret out of text range.");
  return text;
}

// A rule for every pair of classes, worked out at compile time, so that deciding a boundary from
// its pair of classes is one table read.
template <typename Class, typename Rule, int kClasses, Rule (*kRuleOf)(Class, Class)>
struct PairTable {
  Rule of[kClasses][kClasses];
  constexpr PairTable() : of() {
    for (int x = 0; x < kClasses; x++)
      for (int y = 0; y < kClasses; y++)
        of[x][y] = kRuleOf((Class)x, (Class)y);
  }
};

// --- Grapheme clusters -------------------------------------------------------------------------

GraphemeBreakClass GraphemeClassAt(Text text, u64 caret) {
  return UnicodeGraphemeBreakClass(Decode(text, caret));
}

constexpr bool IsGraphemeControl(GraphemeBreakClass c) {
  return c == GraphemeBreak_Control || c == GraphemeBreak_CR || c == GraphemeBreak_LF;
}

// GB11's look-back from a ZWJ over Extend code points, bounded so that a long run of marks cannot
// make each boundary test expensive.
bool PictographBeforeZWJ(Text text, u64 zwj) {
  u64 caret = zwj;
  for (int examined = 0; examined < 15 && caret > 0; examined++) {
    caret = Previous(text, caret);
    u32 cp = Decode(text, caret);
    if (UnicodeIsExtendedPictographic(cp)) return true;
    if (UnicodeGraphemeBreakClass(cp) != GraphemeBreak_Extend) return false;
  }
  return false;
}

constexpr bool IsNonStarter(GraphemeBreakClass c) {
  return c == GraphemeBreak_Extend || c == GraphemeBreak_ZWJ;
}

// The runs two pair rules read: how many Regional_Indicators, and how many non-starters, end at a
// position. A scan from a boundary carries them from code point to code point, so no pair looks
// back; the runs ending at a boundary count as empty, as only their parity and their remainder
// past the non-starter limit matter, and both are zero there.
struct GraphemeRuns {
  u64 regionalIndicators;
  u64 nonStarters;
};

// The runs ending after the code point of class c, given those ending before it.
GraphemeRuns GraphemeRunsAfter(GraphemeRuns runs, GraphemeBreakClass c) {
  return {c == GraphemeBreak_Regional_Indicator ? runs.regionalIndicators + 1 : 0,
          IsNonStarter(c) ? runs.nonStarters + 1 : 0};
}

std::atomic<u64> gRunCodePointsCounted; // for the tests that bound the work of a walk

// The runs ending at caret, counted back once over the run the code point before it belongs to.
GraphemeRuns GraphemeRunsEndingAt(Text text, u64 caret) {
  GraphemeRuns runs = {};
  if (caret == 0) return runs;
  u64 counted = 0;
  GraphemeBreakClass run = GraphemeClassAt(text, Previous(text, caret));
  if (run == GraphemeBreak_Regional_Indicator || IsNonStarter(run)) {
    for (; caret > 0; counted++) {
      caret = Previous(text, caret);
      GraphemeBreakClass c = GraphemeClassAt(text, caret);
      if (run == GraphemeBreak_Regional_Indicator ? c != run : !IsNonStarter(c)) break;
    }
  }
  if (run == GraphemeBreak_Regional_Indicator) runs.regionalIndicators = counted;
  if (IsNonStarter(run)) runs.nonStarters = counted;
  gRunCodePointsCounted.fetch_add(counted, std::memory_order_relaxed);
  return runs;
}

// What a pair of grapheme classes decides; three rules also read the text or the runs around the
// pair.
enum GraphemePairRule : u8 {
  GraphemePair_JOIN,
  GraphemePair_BREAK,
  GraphemePair_ZWJ,          // GB11: joined when a pictograph follows one before the ZWJ
  GraphemePair_REGIONAL,     // GB12, GB13: joined when the run of indicators before is odd
  GraphemePair_NON_STARTERS, // GB9, bounded: see kUnicodeGraphemeNonStarterLimit
};

// Legacy grapheme clusters: no GB9a, GB9b or GB9c, so Prepend and SpacingMark break like Other.
// x and y are the classes of the code points before and at a code-point start.
constexpr GraphemePairRule GraphemePairRuleOf(GraphemeBreakClass x, GraphemeBreakClass y) {
  if (x == GraphemeBreak_CR && y == GraphemeBreak_LF) return GraphemePair_JOIN;
  if (IsGraphemeControl(x) || IsGraphemeControl(y)) return GraphemePair_BREAK;
  if (x == GraphemeBreak_L && (y == GraphemeBreak_L || y == GraphemeBreak_V ||
                               y == GraphemeBreak_LV || y == GraphemeBreak_LVT))
    return GraphemePair_JOIN;
  if ((x == GraphemeBreak_LV || x == GraphemeBreak_V) &&
      (y == GraphemeBreak_V || y == GraphemeBreak_T))
    return GraphemePair_JOIN;
  if ((x == GraphemeBreak_LVT || x == GraphemeBreak_T) && y == GraphemeBreak_T)
    return GraphemePair_JOIN;
  if (IsNonStarter(x) && IsNonStarter(y)) return GraphemePair_NON_STARTERS;
  if (IsNonStarter(y)) return GraphemePair_JOIN;
  if (x == GraphemeBreak_ZWJ) return GraphemePair_ZWJ;
  if (x == GraphemeBreak_Regional_Indicator && y == GraphemeBreak_Regional_Indicator)
    return GraphemePair_REGIONAL;
  return GraphemePair_BREAK;
}

constexpr PairTable<GraphemeBreakClass, GraphemePairRule, GraphemeBreak_LVT + 1, GraphemePairRuleOf>
    kGraphemePairs;

// runs: those ending at caret.
bool IsGraphemeBoundary(Text text, u64 caret, GraphemeBreakClass x, GraphemeBreakClass y,
                        GraphemeRuns runs) {
  switch (kGraphemePairs.of[x][y]) {
  case GraphemePair_JOIN:
    return false;
  case GraphemePair_ZWJ:
    return !UnicodeIsExtendedPictographic(Decode(text, caret)) ||
           !PictographBeforeZWJ(text, Previous(text, caret));
  case GraphemePair_REGIONAL:
    return runs.regionalIndicators % 2 == 0;
  case GraphemePair_NON_STARTERS:
    return runs.nonStarters % kUnicodeGraphemeNonStarterLimit == 0;
  default:
    return true;
  }
}

// A grapheme boundary and the code point that starts there.
struct GraphemeBoundary {
  u64 caret;
  u32 codepoint; // unset at the end of the text
};

// The grapheme boundary after caret, where the code point cp starts, with the code point there so
// that a caller needs no second decode; runs are those ending at caret. The moves carry one class
// and the runs from each code point to the next, so each code point is decoded once.
GraphemeBoundary ScanToGraphemeBoundary(Text text, u64 caret, u32 cp, GraphemeRuns runs) {
  GraphemeBreakClass x = UnicodeGraphemeBreakClass(cp);
  for (caret = Next(text, caret); caret < text.len; caret = Next(text, caret)) {
    runs = GraphemeRunsAfter(runs, x);
    cp = Decode(text, caret);
    GraphemeBreakClass y = UnicodeGraphemeBreakClass(cp);
    if (IsGraphemeBoundary(text, caret, x, y, runs)) return {caret, cp};
    x = y;
  }
  return {text.len, 0};
}

// The same, with the commonest case inline at each caller: no grapheme rule joins two ASCII
// characters but CR LF.
inline __attribute__((always_inline)) GraphemeBoundary
NextGraphemeBoundaryFrom(Text text, u64 caret, u32 cp, GraphemeRuns runs) {
  u64 next = caret + 1;
  if (cp < 0x80 && next < text.len && text.ptr[next] < 0x80 &&
      !(cp == '\r' && text.ptr[next] == '\n'))
    return {next, text.ptr[next]};
  return ScanToGraphemeBoundary(text, caret, cp, runs);
}

// From any position: the code point that holds the caret decides the first pair, with the runs
// that end where it starts.
u64 NextGraphemeBoundary(Text text, u64 caret) {
  if (caret > 0 && IsContinuation(text.ptr[caret])) caret = Previous(text, caret);
  u32 cp = Decode(text, caret);
  GraphemeBreakClass c = UnicodeGraphemeBreakClass(cp);
  bool continuesRun = c == GraphemeBreak_Regional_Indicator || IsNonStarter(c);
  GraphemeRuns runs = continuesRun ? GraphemeRunsEndingAt(text, caret) : GraphemeRuns{};
  return NextGraphemeBoundaryFrom(text, caret, cp, runs).caret;
}

// The runs are counted where the walk first meets a pair that reads them; each step back then
// shortens them by the code point it passes, until it passes the start of the run counted.
u64 PreviousGraphemeBoundary(Text text, u64 caret) {
  caret = Previous(text, caret);
  if (caret == 0) return 0;
  GraphemeBreakClass y = GraphemeClassAt(text, caret);
  GraphemeRuns runs = {};
  bool known = false; // runs holds the runs ending at caret
  while (caret > 0) {
    u64 previous = Previous(text, caret);
    GraphemeBreakClass x = GraphemeClassAt(text, previous);
    GraphemePairRule rule = kGraphemePairs.of[x][y];
    if (!known && (rule == GraphemePair_REGIONAL || rule == GraphemePair_NON_STARTERS)) {
      runs = GraphemeRunsEndingAt(text, caret);
      known = true;
    }
    if (IsGraphemeBoundary(text, caret, x, y, runs)) return caret;
    runs = {runs.regionalIndicators ? runs.regionalIndicators - 1 : 0,
            runs.nonStarters ? runs.nonStarters - 1 : 0};
    known = known && (runs.regionalIndicators || runs.nonStarters);
    caret = previous;
    y = x;
  }
  return 0;
}

// --- Words -------------------------------------------------------------------------------------

bool IsAHLetter(WordBreakClass c) {
  return c == WordBreak_ALetter || c == WordBreak_Hebrew_Letter;
}
bool IsMidNumLetQ(WordBreakClass c) {
  return c == WordBreak_MidNumLet || c == WordBreak_Single_Quote;
}
bool IsLineSeparator(WordBreakClass c) {
  return c == WordBreak_CR || c == WordBreak_LF || c == WordBreak_Newline;
}

WordBreakClass WordClassAt(Text text, u64 caret) {
  return UnicodeWordBreakClass(Decode(text, caret));
}

// The last non-Extend code point before `from`; *start receives where it begins (0 and Other when
// there is none, so that a further search finds nothing either).
WordBreakClass NonExtendBefore(Text text, u64 from, u64* start) {
  while (from > 0) {
    from = Previous(text, from);
    WordBreakClass c = WordClassAt(text, from);
    if (c != WordBreak_Extend) {
      *start = from;
      return c;
    }
  }
  *start = 0;
  return WordBreak_Other;
}

// The first non-Extend code point at or after `from`; *end receives where it ends (the length and
// Other when there is none).
WordBreakClass NonExtendFrom(Text text, u64 from, u64* end) {
  while (from < text.len) {
    WordBreakClass c = WordClassAt(text, from);
    from = Next(text, from);
    if (c != WordBreak_Extend) {
      *end = from;
      return c;
    }
  }
  *end = text.len;
  return WordBreak_Other;
}

// The classes around a candidate boundary: the raw pair, and the two code points on each side
// with Extend skipped. It slides one code point at a time instead of being recomputed.
struct WordWindow {
  Text text;
  u64 caret;
  WordBreakClass before, at; // raw classes of the code points just before and at the caret
  bool atPictographic;
  WordBreakClass b2, b1, a1, a2;
  u64 b1Start, b2Start; // where backward slides search for earlier non-Extend code points
  u64 a2End;            // where forward slides search for a later one
  // Whether an odd run of Regional_Indicators ends at b1, once counted: the same wherever the
  // caret sits in the Extend run after b1, so a long run there is not counted back at each caret.
  bool oddIndicatorsKnown;
  bool oddIndicators;
};

void WordWindowLoadAt(WordWindow* w) {
  u32 cp = Decode(w->text, w->caret);
  w->at = UnicodeWordBreakClass(cp);
  w->atPictographic = UnicodeIsExtendedPictographic(cp);
}

void WordWindowInit(WordWindow* w, Text text, u64 caret) {
  w->text = text;
  w->caret = caret;
  w->before = WordClassAt(text, Previous(text, caret));
  WordWindowLoadAt(w);
  w->b1 = NonExtendBefore(text, caret, &w->b1Start);
  w->b2 = NonExtendBefore(text, w->b1Start, &w->b2Start);
  u64 a1End;
  w->a1 = NonExtendFrom(text, caret, &a1End);
  w->a2 = NonExtendFrom(text, a1End, &w->a2End);
  w->oddIndicatorsKnown = false;
}

void WordWindowForward(WordWindow* w) {
  if (w->at != WordBreak_Extend) {
    w->b2 = w->b1;
    w->b1 = w->at;
    w->a1 = w->a2;
    w->a2 = NonExtendFrom(w->text, w->a2End, &w->a2End);
    w->oddIndicatorsKnown = false;
  }
  w->before = w->at;
  w->caret = Next(w->text, w->caret);
  if (w->caret < w->text.len) WordWindowLoadAt(w);
}

void WordWindowBackward(WordWindow* w) {
  w->caret = Previous(w->text, w->caret);
  WordWindowLoadAt(w);
  if (w->at != WordBreak_Extend) {
    w->a2 = w->a1;
    w->a1 = w->at;
    w->b1 = w->b2;
    w->b1Start = w->b2Start;
    w->b2 = NonExtendBefore(w->text, w->b2Start, &w->b2Start);
    w->oddIndicatorsKnown = false;
  }
  if (w->caret > 0) w->before = WordClassAt(w->text, Previous(w->text, w->caret));
}

// The length parity of the Regional_Indicator run before the caret, skipping Extend, ZWJ and
// Format.
bool OddRegionalIndicatorsBefore(Text text, u64 caret) {
  bool odd = false;
  while (caret > 0) {
    caret = Previous(text, caret);
    WordBreakClass c = WordClassAt(text, caret);
    if (c == WordBreak_Regional_Indicator)
      odd = !odd;
    else if (c != WordBreak_Extend && c != WordBreak_ZWJ && c != WordBreak_Format)
      break;
  }
  return odd;
}

// Only Extend is skipped (ZWJ and Format are ordinary code points in the window), and nothing keeps
// an Extend code point with what precedes it: the window decides there as anywhere else.
bool IsWordBoundary(WordWindow* w) {
  WordBreakClass before = w->before, at = w->at;
  if (before == WordBreak_CR && at == WordBreak_LF) return false;               // WB3
  if (IsLineSeparator(before) || IsLineSeparator(at)) return true;              // WB3a, WB3b
  if (before == WordBreak_ZWJ && w->atPictographic) return false;               // WB3c
  if (before == WordBreak_WSegSpace && at == WordBreak_WSegSpace) return false; // WB3d

  WordBreakClass b2 = w->b2, b1 = w->b1, a1 = w->a1, a2 = w->a2;
  if (IsAHLetter(b1) && IsAHLetter(a1)) return false; // WB5
  if (IsAHLetter(b1) && (a1 == WordBreak_MidLetter || IsMidNumLetQ(a1)) && IsAHLetter(a2))
    return false; // WB6
  if (IsAHLetter(b2) && (b1 == WordBreak_MidLetter || IsMidNumLetQ(b1)) && IsAHLetter(a1))
    return false;                                                                  // WB7
  if (b1 == WordBreak_Hebrew_Letter && a1 == WordBreak_Single_Quote) return false; // WB7a
  if (b1 == WordBreak_Hebrew_Letter && a1 == WordBreak_Double_Quote &&
      a2 == WordBreak_Hebrew_Letter)
    return false; // WB7b
  if (b2 == WordBreak_Hebrew_Letter && b1 == WordBreak_Double_Quote &&
      a1 == WordBreak_Hebrew_Letter)
    return false;                                                       // WB7c
  if (b1 == WordBreak_Numeric && a1 == WordBreak_Numeric) return false; // WB8
  if (IsAHLetter(b1) && a1 == WordBreak_Numeric) return false;          // WB9
  if (b1 == WordBreak_Numeric && IsAHLetter(a1)) return false;          // WB10
  if (b2 == WordBreak_Numeric && (b1 == WordBreak_MidNum || IsMidNumLetQ(b1)) &&
      a1 == WordBreak_Numeric)
    return false; // WB11
  if (b1 == WordBreak_Numeric && (a1 == WordBreak_MidNum || IsMidNumLetQ(a1)) &&
      a2 == WordBreak_Numeric)
    return false;                                                         // WB12
  if (b1 == WordBreak_Katakana && a1 == WordBreak_Katakana) return false; // WB13
  if ((IsAHLetter(b1) || b1 == WordBreak_Numeric || b1 == WordBreak_Katakana ||
       b1 == WordBreak_ExtendNumLet) &&
      a1 == WordBreak_ExtendNumLet)
    return false; // WB13a
  if (b1 == WordBreak_ExtendNumLet &&
      (IsAHLetter(a1) || a1 == WordBreak_Numeric || a1 == WordBreak_Katakana))
    return false; // WB13b
  if (b1 == WordBreak_Regional_Indicator && a1 == WordBreak_Regional_Indicator) {
    if (!w->oddIndicatorsKnown) w->oddIndicators = OddRegionalIndicatorsBefore(w->text, w->caret);
    w->oddIndicatorsKnown = true;
    if (w->oddIndicators) return false; // WB15, WB16
  }
  return true;
}

// --- Line breaks -------------------------------------------------------------------------------

// LB1 without the general-category split of SA: AI, SA, SG and XX become AL, CJ becomes NS.
struct ResolvedLineClasses {
  LineBreakClass of[LineBreak_XX + 1];
  constexpr ResolvedLineClasses() : of() {
    for (int c = 0; c <= LineBreak_XX; c++)
      of[c] = (LineBreakClass)c;
    of[LineBreak_AI] = of[LineBreak_SA] = of[LineBreak_SG] = of[LineBreak_XX] = LineBreak_AL;
    of[LineBreak_CJ] = LineBreak_NS;
  }
};
constexpr ResolvedLineClasses kResolvedLineClasses;

LineBreakClass ResolvedLineClass(u32 cp) {
  return kResolvedLineClasses.of[UnicodeLineBreakClass(cp)];
}

constexpr bool IsHardBreakClass(LineBreakClass c) {
  return c == LineBreak_BK || c == LineBreak_CR || c == LineBreak_LF || c == LineBreak_NL;
}
constexpr bool IsAlphabetic(LineBreakClass c) {
  return c == LineBreak_AL || c == LineBreak_HL;
}
constexpr bool IsIdeographicLike(LineBreakClass c) {
  return c == LineBreak_ID || c == LineBreak_EB || c == LineBreak_EM;
}
constexpr bool IsClose(LineBreakClass c) {
  return c == LineBreak_CL || c == LineBreak_CP;
}
constexpr bool IsHangul(LineBreakClass c) {
  return c == LineBreak_JL || c == LineBreak_JV || c == LineBreak_JT || c == LineBreak_H2 ||
         c == LineBreak_H3;
}

// LB25 in its pair form.
constexpr bool IsNumericPair(LineBreakClass before, LineBreakClass after) {
  switch (before) {
  case LineBreak_CL:
  case LineBreak_CP:
    return after == LineBreak_PO || after == LineBreak_PR;
  case LineBreak_NU:
    return after == LineBreak_PO || after == LineBreak_PR || after == LineBreak_NU;
  case LineBreak_PO:
  case LineBreak_PR:
    return after == LineBreak_OP || after == LineBreak_NU;
  case LineBreak_HY:
  case LineBreak_IS:
  case LineBreak_SY:
    return after == LineBreak_NU;
  default:
    return false;
  }
}

// What the rules decide from the pair of classes around a boundary; three outcomes also read the
// breaker's run flags.
enum LinePairRule : u8 {
  LinePair_NONE = UnicodeLineBreak_NONE,
  LinePair_ALLOWED = UnicodeLineBreak_ALLOWED,
  LinePair_REQUIRED = UnicodeLineBreak_REQUIRED,
  LinePair_SPACES_NONE,  // LB8 after a space run that follows ZW, else no break
  LinePair_AFTER_SPACES, // LB8, then LB14, LB16, LB17 and LB18 read what preceded the space run
  LinePair_AFTER_HYPHEN, // LB21a: no break when the hyphen follows HL, else allowed
};

// LB21b to LB31, the rules below LB21a.
constexpr LinePairRule LaterLinePairRule(LineBreakClass before, LineBreakClass after) {
  if (before == LineBreak_SY && after == LineBreak_HL) return LinePair_NONE; // LB21b
  if (after == LineBreak_IN) return LinePair_NONE;                           // LB22
  if ((IsAlphabetic(before) && after == LineBreak_NU) ||
      (before == LineBreak_NU && IsAlphabetic(after)))
    return LinePair_NONE; // LB23
  if ((before == LineBreak_PR && IsIdeographicLike(after)) ||
      (IsIdeographicLike(before) && after == LineBreak_PO))
    return LinePair_NONE; // LB23a
  if (((before == LineBreak_PR || before == LineBreak_PO) && IsAlphabetic(after)) ||
      (IsAlphabetic(before) && (after == LineBreak_PR || after == LineBreak_PO)))
    return LinePair_NONE;                                 // LB24
  if (IsNumericPair(before, after)) return LinePair_NONE; // LB25
  if ((before == LineBreak_JL && (after == LineBreak_JL || after == LineBreak_JV ||
                                  after == LineBreak_H2 || after == LineBreak_H3)) ||
      ((before == LineBreak_JV || before == LineBreak_H2) &&
       (after == LineBreak_JV || after == LineBreak_JT)) ||
      ((before == LineBreak_JT || before == LineBreak_H3) && after == LineBreak_JT))
    return LinePair_NONE; // LB26
  if ((IsHangul(before) && after == LineBreak_PO) || (before == LineBreak_PR && IsHangul(after)))
    return LinePair_NONE;                                                  // LB27
  if (IsAlphabetic(before) && IsAlphabetic(after)) return LinePair_NONE;   // LB28
  if (before == LineBreak_IS && IsAlphabetic(after)) return LinePair_NONE; // LB29
  if (((IsAlphabetic(before) || before == LineBreak_NU) && after == LineBreak_OP) ||
      (before == LineBreak_CP && (IsAlphabetic(after) || after == LineBreak_NU)))
    return LinePair_NONE;  // LB30
  return LinePair_ALLOWED; // LB31
}

// The rules after LB8.
constexpr LinePairRule LaterThanLB8(LineBreakClass before, LineBreakClass after) {
  if (after == LineBreak_ZWJ) return LinePair_NONE;
  if (before == LineBreak_CM || before == LineBreak_ZWJ) before = LineBreak_AL; // LB10
  if (after == LineBreak_CM) after = LineBreak_AL;
  if (after == LineBreak_WJ || before == LineBreak_WJ || before == LineBreak_GL)
    return LinePair_NONE; // LB11, LB12
  if (after == LineBreak_CL || after == LineBreak_CP || after == LineBreak_EX ||
      after == LineBreak_IS || after == LineBreak_SY)
    return LinePair_NONE; // LB13
  if (after == LineBreak_GL && before != LineBreak_SP && before != LineBreak_BA &&
      before != LineBreak_HY)
    return LinePair_NONE;                           // LB12a
  if (before == LineBreak_OP) return LinePair_NONE; // LB14
  if (before == LineBreak_SP) return LinePair_AFTER_SPACES;
  if (IsClose(before) && after == LineBreak_NS) return LinePair_NONE;           // LB16
  if (before == LineBreak_B2 && after == LineBreak_B2) return LinePair_NONE;    // LB17
  if (after == LineBreak_QU || before == LineBreak_QU) return LinePair_NONE;    // LB19
  if (after == LineBreak_CB || before == LineBreak_CB) return LinePair_ALLOWED; // LB20
  if (before == LineBreak_BB || after == LineBreak_BA || after == LineBreak_HY ||
      after == LineBreak_NS)
    return LinePair_NONE; // LB21
  LinePairRule later = LaterLinePairRule(before, after);
  bool hyphen = before == LineBreak_HY || before == LineBreak_BA;
  return hyphen && later == LinePair_ALLOWED ? LinePair_AFTER_HYPHEN : later; // LB21a
}

// The rules at one cluster boundary: before is the class before it, with combining clusters taking
// their base's class, after the class of the cluster that follows.
// Not applied: LB15a-LB15d, LB19a, LB20a, LB28a, LB25's regular-expression form and LB30's East
// Asian width condition; the grapheme clusters carry LB5's CR x LF, LB9, LB30a and LB30b. So a
// cluster of class CR ends its line like any other hard break, also when an LF follows it.
constexpr LinePairRule LinePairRuleOf(LineBreakClass before, LineBreakClass after) {
  if (IsHardBreakClass(before)) return LinePair_REQUIRED; // LB4, LB5
  if (IsHardBreakClass(after) || after == LineBreak_SP || after == LineBreak_ZW)
    return LinePair_NONE;                              // LB6, LB7
  if (before == LineBreak_ZW) return LinePair_ALLOWED; // LB8
  LinePairRule later = LaterThanLB8(before, after);
  if (before != LineBreak_SP) return later;
  return later == LinePair_NONE ? LinePair_SPACES_NONE : LinePair_AFTER_SPACES; // LB8
}

constexpr PairTable<LineBreakClass, LinePairRule, LineBreak_XX + 1, LinePairRuleOf> kLinePairs;

// The rules at one boundary, with the run flags already updated for it.
UnicodeLineBreak LineBreakRule(const UnicodeLineBreaker* s, LineBreakClass before,
                               LineBreakClass after, bool afterHL) {
  switch (kLinePairs.of[before][after]) {
  case LinePair_SPACES_NONE:
    return s->spacesAfterZW ? UnicodeLineBreak_ALLOWED : UnicodeLineBreak_NONE; // LB8
  case LinePair_AFTER_SPACES:
    if (s->spacesAfterZW) return UnicodeLineBreak_ALLOWED;                          // LB8
    if (s->spacesAfterOP) return UnicodeLineBreak_NONE;                             // LB14
    if (after == LineBreak_NS && s->spacesAfterClose) return UnicodeLineBreak_NONE; // LB16
    if (after == LineBreak_B2 && s->spacesAfterB2) return UnicodeLineBreak_NONE;    // LB17
    return UnicodeLineBreak_ALLOWED;                                                // LB18
  case LinePair_AFTER_HYPHEN:
    return afterHL ? UnicodeLineBreak_NONE : UnicodeLineBreak_ALLOWED; // LB21a
  default:
    return (UnicodeLineBreak)kLinePairs.of[before][after];
  }
}

} // namespace

u32 UnicodeUTF8Decode(const char* bytes, u64 length, u64 caret) {
  Text text = {(const u8*)bytes, length};
  ZVExpectMsg(caret < text.len, "%s", "Caret out of bounds in text.");
  return Decode(text, caret);
}

u64 UnicodeMoveByUTF8Codepoint(const char* bytes, u64 length, u64 caret, bool backward) {
  Text text = MakeText(bytes, length, caret);
  if (backward) return caret == 0 ? 0 : Previous(text, caret);
  return caret == text.len ? text.len : Next(text, caret);
}

bool UnicodeIsGraphemeNonStarter(u32 codePoint) {
  return IsNonStarter(UnicodeGraphemeBreakClass(codePoint));
}

u64 UnicodeMoveByGrapheme(const char* bytes, u64 length, u64 caret, bool backward) {
  Text text = MakeText(bytes, length, caret);
  if (backward) return caret == 0 ? 0 : PreviousGraphemeBoundary(text, caret);
  return caret == text.len ? text.len : NextGraphemeBoundary(text, caret);
}

u64 UnicodeNextGraphemeBoundary(const char* bytes, u64 length, u64 boundary) {
  Text text = MakeText(bytes, length, boundary);
  if (boundary == text.len) return text.len;
  return NextGraphemeBoundaryFrom(text, boundary, Decode(text, boundary), {}).caret;
}

u64 UnicodeGraphemeRunCodePointsCountedForTest() {
  return gRunCodePointsCounted.load(std::memory_order_relaxed);
}

u64 UnicodeMoveByWord(const char* bytes, u64 length, u64 caret, bool backward) {
  Text text = MakeText(bytes, length, caret);
  WordWindow window;
  if (backward) {
    if (caret == 0) return 0;
    caret = Previous(text, caret);
    if (caret == 0) return 0;
    for (WordWindowInit(&window, text, caret); window.caret > 0; WordWindowBackward(&window))
      if (IsWordBoundary(&window)) return window.caret;
    return 0;
  }
  if (caret == text.len) return text.len;
  caret = Next(text, caret);
  if (caret == text.len) return text.len;
  for (WordWindowInit(&window, text, caret); window.caret < text.len; WordWindowForward(&window))
    if (IsWordBoundary(&window)) return window.caret;
  return text.len;
}

u64 UnicodeMoveThroughWhitespace(const char* bytes, u64 length, u64 caret, bool backward) {
  Text text = MakeText(bytes, length, caret);
  if (backward) {
    while (caret > 0) {
      u64 previous = Previous(text, caret);
      if (WordClassAt(text, previous) != WordBreak_WSegSpace) break;
      caret = previous;
    }
    return caret;
  }
  while (caret < text.len && WordClassAt(text, caret) == WordBreak_WSegSpace)
    caret = Next(text, caret);
  return caret;
}

void UnicodeLineBreakerStep(const char* bytes, u64 length, UnicodeLineBreaker* breaker) {
  Text text = MakeText(bytes, length, breaker->position);
  breaker->result = UnicodeLineBreak_NONE;
  if (breaker->position == text.len) return; // the end is the caller's to handle
  // The rules read the class b of the cluster before the boundary only where it equals before
  // (b differs only in a combining cluster continuing its base, where none of those rules applies
  // to either), so b is looked up only at the start, where no class was kept yet.
  u32 cp = Decode(text, breaker->position);
  LineBreakClass last = (LineBreakClass)breaker->lastClass;
  LineBreakClass before = last != LineBreak_BK ? last : ResolvedLineClass(cp);
  GraphemeBoundary boundary = NextGraphemeBoundaryFrom(text, breaker->position, cp, {});
  breaker->position = boundary.caret;
  if (breaker->position == text.len) return;
  LineBreakClass after = ResolvedLineClass(boundary.codepoint);

  // A cluster that starts with a combining mark (one the grapheme rules do not attach, such as a
  // mark after a control) continues its base, except after breaks and spaces.
  bool continuation = after == LineBreak_CM || after == LineBreak_ZWJ;
  bool baseBreaks = IsHardBreakClass(last) || last == LineBreak_SP || last == LineBreak_ZW;
  // One that the non-starter limit cut from its base goes on with it: no break, no run changes.
  if (continuation && IsNonStarter(UnicodeGraphemeBreakClass(boundary.codepoint)) &&
      IsNonStarter(GraphemeClassAt(text, Previous(text, breaker->position))) &&
      !(IsHardBreakClass(before) || before == LineBreak_SP || before == LineBreak_ZW))
    return;
  if (!continuation || baseBreaks) breaker->lastClass = after;

  // Runs of spaces remember what preceded them, for LB8, LB14, LB16 and LB17.
  if (before != LineBreak_SP) {
    breaker->spacesAfterZW = before == LineBreak_ZW;
    breaker->spacesAfterOP = before == LineBreak_OP;
    breaker->spacesAfterClose = IsClose(before);
    breaker->spacesAfterB2 = before == LineBreak_B2;
  }
  bool afterHL = breaker->previousWasHL;
  breaker->previousWasHL = before == LineBreak_HL;
  breaker->result = LineBreakRule(breaker, before, after, afterHL);
}
} // namespace zv
