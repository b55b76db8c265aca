// Hit testing, caret bounds, the three selection moves and selection rectangles on laid-out plans.
// Every expected pixel comes from measurements of the same run: layout widths from shaped text,
// points from the caret bounds of positions.
#include "text_plan_support.h"

#include "text/unicode/breaking.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

using namespace zv;

namespace {

using ::testing::HasSubstr;
using Selection = ZVSysTextplanSelection;

// Laid out at WordWidth, this text wraps into two lines after "hello ", so position 6 is the wrap
// position and 11 is the end.
constexpr const char* kHelloWorld = "hello world";
// Newlines sit at positions 2 and 5, so the three lines start at 0, 3 and 6, and the text ends at
// 8.
constexpr const char* kLines = "ab\ncd\nef";
// Nine bytes. The forward-move case expects the first grapheme to end at byte 6.
constexpr const char* kConjunct =
    "\xE0\xA4\x95\xE0\xA5\x8D\xE0\xA4\xB7"; // two graphemes, one glyph
// Passed as both ends of a rectangle range, it yields no rectangles. With a start of 4, it reaches
// the last caret.
constexpr u64 kAll = UINT64_MAX;            // a range end meaning the text's end

// All three fields are compared, so a move that changes only the origin still fails the case.
bool operator==(const Selection& a, const Selection& b) {
  return a.anchor == b.anchor && a.caret == b.caret && a.origin == b.origin;
}

// Used only in failure messages, so a mismatch prints all three fields by name.
std::string Show(const Selection& s) {
  return "{anchor " + std::to_string(s.anchor) + ", caret " + std::to_string(s.caret) +
         ", origin " + std::to_string(s.origin) + "}";
}

// The narrowest whole-pixel width every word of the text fits in, each with the spaces after it:
// a text of short words laid out at it puts each word on a line of its own.
i32 WordWidth(const char* text) {
  // An empty text never enters the loop and gets width 0.
  i32 widest = 0;
  for (const char* word = text; *word;) {
    // The piece runs to the next space, or to the terminator when there is none.
    const char* end = word + strcspn(word, " ");
    // Trailing spaces join the word before them, so "hello world" gives the pieces "hello " and
    // "world".
    end += strspn(end, " ");
    std::string piece(word, end);
    // Rounds the width in 1/64 pixel units up to whole pixels: 700 units gives (700 + 63) / 64 =
    // 11.
    widest = std::max(widest, (TextTestWidth(piece.c_str()) + 63) / 64);
    word = end;
  }
  return widest;
}

// Uses origin (0, 0) and a caret width of 0. When the caller does not want the line index, it is
// written to a local and dropped.
TextCaretBounds Bounds(const ZVTextPlan* plan, u64 position, u64* line = nullptr) {
  u64 unused;
  return TextPlanGetCaretInformation(plan, 0, 0, position, 0, line ? line : &unused);
}

// A point on the caret of the position: its left edge, halfway down its line.
struct Point {
  i32 x, y;
};
// The y is the middle of the line, not its top or bottom, so the point cannot fall on the boundary
// shared with a neighbouring line. For example, top 0 and bottom 17 give y 8.
Point PointAt(const ZVTextPlan* plan, u64 position) {
  TextCaretBounds b = Bounds(plan, position);
  return {b.left, (b.top + b.bottom) / 2};
}

// ---- The edge cases, one row per question ----

enum class Call { HIT, MOVE, TO_POINT, UP, DOWN };

// A sentinel for EdgeAsk::at, since every real position is non-negative.
constexpr i64 kNoPosition = -1;

// One call's inputs. The point comes from `at` when that is set, else from x and y. `in` is the
// selection the call starts from.
struct EdgeAsk {
  const char* text;
  bool wrap;  // laid out at WordWidth, else at an unlimited width
  u32 layout; // ZVTextPlanLayout_ flags
  Call call;
  u32 flags; // of the move; UP and DOWN: extend
  i64 at;    // the point is on this position's caret; kNoPosition: (x, y)
  i32 x, y;
  Selection in; // {anchor, caret, origin}
};

// What the call returned and the selection afterwards. For HIT, the selection is never passed, so
// `out` stays zeroed.
struct EdgeAnswer {
  u64 result;
  Selection out;
};

struct EdgeCase {
  const char* name;
  EdgeAsk ask;
  EdgeAnswer answer;
};

// The move flags, as the case names use them: 0x01 word, 0x02 line edge, 0x04 text edge, 0x08
// backward, 0x10 extend, 0x20 document edge. To a point: 0x01 words, 0x02 paragraphs, 0x04
// everything, 0x10 extend, 0x80000000 keep. For example, in "ACaretBeyondTheTextMovesFromTheEnd" a
// caret of 50 in "abc" is treated as 3 and moves back to 2. The origin of 50 is kept.
const EdgeCase kEdgeCases[] = {
    // Hit testing.
    {"BelowTheLastLineAtXMinus100IsTheLastLinesFirstStop",
     {kLines, false, 0, Call::HIT, 0, kNoPosition, -100, 10000, {}},
     {6, {}}},
    {"RightOfAHardBreakIsTheNewlinesPosition",
     {kLines, false, 0, Call::HIT, 0, kNoPosition, 10000, 0, {}},
     {2, {}}},
    {"AboveTheFirstLineIsTheFirstLine",
     {kLines, false, 0, Call::HIT, 0, kNoPosition, 10000, -50, {}},
     {2, {}}},
    {"RightOfAWrappedLineIsTheWrapPosition",
     {kHelloWorld, true, 0, Call::HIT, 0, kNoPosition, 10000, 0, {}},
     {6, {}}},
    {"OneLineKeepsNewlinesOnTheLine",
     {kLines, false, ZVTextPlanLayout_ONE_LINE, Call::HIT, 0, kNoPosition, 10000, 10000, {}},
     {8, {}}},

    // Keyboard moves.
    {"BackwardAtTheStartStays",
     {kHelloWorld, false, 0, Call::MOVE, 0x08, kNoPosition, 0, 0, {0, 0, 0}},
     {0, {0, 0, 0}}},
    {"ForwardAtTheEndStays",
     {"abc", false, 0, Call::MOVE, 0, kNoPosition, 0, 0, {3, 3, 3}},
     {0, {3, 3, 3}}},
    {"ForwardOverOneGraphemeOfTwoCodePoints",
     {"e\xCC\x81x", false, 0, Call::MOVE, 0, kNoPosition, 0, 0, {0, 0, 0}},
     {1, {3, 3, 0}}},
    {"ForwardOverAConjunctsFirstGrapheme",
     {kConjunct, false, 0, Call::MOVE, 0, kNoPosition, 0, 0, {0, 0, 0}},
     {1, {6, 6, 0}}},
    {"WordForwardSkipsSpacesThenTheWord",
     {"x  foo bar", false, 0, Call::MOVE, 0x01, kNoPosition, 0, 0, {1, 1, 1}},
     {1, {6, 6, 1}}},
    {"WordBackwardSkipsSpacesThenTheWord",
     {"foo  bar", false, 0, Call::MOVE, 0x09, kNoPosition, 0, 0, {5, 5, 5}},
     {1, {0, 0, 5}}},
    {"LineEdgeOnASelectionOnlyCollapsesForward",
     {kHelloWorld, false, 0, Call::MOVE, 0x02, kNoPosition, 0, 0, {1, 4, 9}},
     {1, {4, 4, 9}}},
    {"LineEdgeOnASelectionOnlyCollapsesBackward",
     {kHelloWorld, false, 0, Call::MOVE, 0x0A, kNoPosition, 0, 0, {4, 1, 9}},
     {1, {1, 1, 9}}},
    {"DocumentEdgeOnASelectionOnlyCollapses",
     {kHelloWorld, false, 0, Call::MOVE, 0x20, kNoPosition, 0, 0, {4, 1, 9}},
     {1, {4, 4, 9}}},
    {"TextEdgeMovesTheCaretAndCollapsesThere",
     {kHelloWorld, false, 0, Call::MOVE, 0x04, kNoPosition, 0, 0, {1, 4, 9}},
     {1, {11, 11, 9}}},
    {"TextEdgeBackwardExtendingKeepsTheAnchor",
     {kHelloWorld, false, 0, Call::MOVE, 0x1C, kNoPosition, 0, 0, {1, 4, 9}},
     {1, {1, 0, 9}}},
    {"ExtendingMovesTheCaretOfASelection",
     {kHelloWorld, false, 0, Call::MOVE, 0x10, kNoPosition, 0, 0, {1, 4, 9}},
     {1, {1, 5, 9}}},
    {"ACaretBeyondTheTextMovesFromTheEnd",
     {"abc", false, 0, Call::MOVE, 0x08, kNoPosition, 0, 0, {50, 50, 50}},
     {1, {2, 2, 50}}},
    {"AnAnchorBeyondTheTextIsKeptAsGiven",
     {"abc", false, 0, Call::MOVE, 0x10, kNoPosition, 0, 0, {50, 1, 7}},
     {1, {50, 2, 7}}},

    // Moves to a point.
    {"APressPutsAllThreeAtThePoint",
     {kHelloWorld, false, 0, Call::TO_POINT, 0, 8, 0, 0, {1, 2, 3}},
     {1, {8, 8, 8}}},
    {"ExtendingKeepsTheOriginAsAnchor",
     {kHelloWorld, false, 0, Call::TO_POINT, 0x10, 8, 0, 0, {2, 2, 3}},
     {1, {3, 8, 3}}},
    {"WordsSelectTheWordUnderThePress",
     {kHelloWorld, false, 0, Call::TO_POINT, 0x01, 8, 0, 0, {0, 0, 0}},
     {1, {6, 11, 8}}},
    {"WordsExtendingGrowBothEndsByAWord",
     {kHelloWorld, false, 0, Call::TO_POINT, 0x11, 8, 0, 0, {0, 0, 1}},
     {1, {0, 11, 1}}},
    {"EverythingSelectsTheWholeText",
     {kHelloWorld, false, 0, Call::TO_POINT, 0x04, 8, 0, 0, {0, 0, 0}},
     {1, {0, 11, 8}}},
    {"ParagraphsSelectTheParagraphUnderThePress",
     {"ab\ncd ef\ngh", false, 0, Call::TO_POINT, 0x02, 5, 0, 0, {0, 0, 0}},
     {1, {3, 8, 5}}},
    {"ParagraphsExtendingForward",
     {"ab\ncd ef\ngh", false, 0, Call::TO_POINT, 0x12, 7, 0, 0, {0, 0, 1}},
     {1, {0, 8, 1}}},
    {"ParagraphsExtendingBackwardKeepTheCaretLow",
     {"ab\ncd ef\ngh", false, 0, Call::TO_POINT, 0x12, 4, 0, 0, {0, 0, 10}},
     {1, {11, 3, 10}}},
    {"KeepInsideTheSelectionChangesNothing",
     {kHelloWorld, false, 0, Call::TO_POINT, 0x80000000, 5, 0, 0, {2, 9, 2}},
     {0, {2, 9, 2}}},
    {"KeepAtTheSelectionsEndChangesNothing",
     {kHelloWorld, false, 0, Call::TO_POINT, 0x80000000, 9, 0, 0, {9, 2, 2}},
     {0, {9, 2, 2}}},
    {"KeepOutsideTheSelectionMoves",
     {kHelloWorld, false, 0, Call::TO_POINT, 0x80000000, 10, 0, 0, {2, 9, 2}},
     {1, {10, 10, 10}}},
    {"KeepOnAnEmptySelectionMoves",
     {kHelloWorld, false, 0, Call::TO_POINT, 0x80000000, 5, 0, 0, {5, 5, 5}},
     {1, {5, 5, 5}}},

    // Moves by line.
    {"UpFromTheFirstLineChangesNothing",
     {kLines, false, 0, Call::UP, 0, kNoPosition, 0, 0, {1, 1, 1}},
     {0, {1, 1, 1}}},
    {"DownFromTheLastLineChangesNothing",
     {kLines, false, 0, Call::DOWN, 0, kNoPosition, 0, 0, {7, 7, 7}},
     {0, {7, 7, 7}}},
    {"DownTakesTheNearestStopOfTheNextLine",
     {kLines, false, 0, Call::DOWN, 0, kNoPosition, -100, 0, {1, 1, 1}},
     {1, {3, 3, 3}}},
    {"DownExtendingKeepsTheOrigin",
     {kLines, false, 0, Call::DOWN, 1, kNoPosition, 10000, 0, {0, 1, 0}},
     {1, {0, 5, 0}}},
    {"UpSkipsTheWrapPositionShownOnTheNextLine",
     {kHelloWorld, true, 0, Call::UP, 0, kNoPosition, 10000, 0, {8, 8, 8}},
     {1, {5, 5, 5}}},
    {"ACaretBeyondTheTextMovesFromTheLastLine",
     {kLines, false, 0, Call::UP, 0, kNoPosition, -100, 0, {99, 99, 99}},
     {1, {3, 3, 3}}},
};

// gtest prints parameters through this overload, so a failing case shows its name instead of the
// struct's bytes.
void PrintTo(const EdgeCase& c, std::ostream* os) {
  *os << c.name;
}

class TextHitTestEdge : public ::testing::TestWithParam<EdgeCase> {};

TEST_P(TextHitTestEdge, AnswersAndSelection) {
  const EdgeAsk& ask = GetParam().ask;
  const EdgeAnswer& answer = GetParam().answer;
  // A layout width of 0 means unlimited. Only wrapped cases use WordWidth, which gives one word
  // per line.
  TextPlanPtr plan = TextTestLaidOut(ask.text, ask.layout, ask.wrap ? WordWidth(ask.text) : 0);
  ASSERT_NE(plan, nullptr);
  Point point = {ask.x, ask.y};
  // The position is turned into a point through its own caret, so the case does not depend on font
  // metrics.
  if (ask.at != kNoPosition) point = PointAt(plan.get(), (u64)ask.at);
  // The copy is the in-out argument. For HIT it is never touched and must match the zeroed
  // expected selection.
  Selection selection = ask.in;
  u64 result = 0;
  switch (ask.call) {
  case Call::HIT:
    result = ZVTextPlanHitTest(plan.get(), point.x, point.y);
    break;
  case Call::MOVE:
    result = ZVTextPlanMoveSelection(plan.get(), ask.flags, &selection);
    break;
  case Call::TO_POINT:
    result = ZVTextPlanMoveSelectionToPoint(plan.get(), ask.flags, point.x, point.y, &selection);
    break;
  case Call::UP:
  case Call::DOWN:
    // The third argument is true for up and false for down.
    result = ZVTextPlanMoveSelectionVertical(plan.get(), point.x, ask.call == Call::UP, ask.flags,
                                             &selection);
    break;
  }
  EXPECT_EQ(result, answer.result);
  EXPECT_TRUE(selection == answer.out) << Show(selection) << " != " << Show(answer.out);
}

// The case names double as test names. gtest requires these to be unique and made only of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, TextHitTestEdge, ::testing::ValuesIn(kEdgeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The engine's order {caret, other end, origin} is the guest's with the first two swapped.
TEST(TextHitTest, TheEngineOrderSwapsCaretAndAnchor) {
  TextPlanPtr plan = TextTestLaidOut(kHelloWorld, 0, 0);
  ASSERT_NE(plan, nullptr);
  Point point = PointAt(plan.get(), 8);
  // This mirrors "WordsExtendingGrowBothEndsByAWord". There the guest gets anchor 0 and caret 11,
  // while here the same result shows up as engine[0] = 11 and engine[1] = 0.
  u64 engine[3] = {0, 0, 1}; // caret, anchor, origin
  EXPECT_EQ(TextPlanMoveCaretToMouse(plan.get(), 0x11, point.x, point.y, engine), 1u);
  EXPECT_EQ(engine[0], 11u);
  EXPECT_EQ(engine[1], 0u);
  EXPECT_EQ(engine[2], 1u);
}

// ---- Caret bounds ----

TEST(TextCaretBounds, AWrapPositionStartsTheNextLineAndPastTheEndIsTheEnd) {
  // The two-line layout of "hello " and "world" gives a wrap position of 6 and an end of 11.
  TextPlanPtr plan = TextTestLaidOut(kHelloWorld, 0, WordWidth(kHelloWorld));
  ASSERT_NE(plan, nullptr);
  ASSERT_EQ(FirArrayLength(plan->lines), 2u);
  u64 line;
  // An origin of (10, 20) here, against (0, 0) for the reference bounds, checks that the origin is
  // added to both axes.
  TextCaretBounds wrap = TextPlanGetCaretInformation(plan.get(), 10, 20, 6, 0, &line);
  TextCaretBounds first = Bounds(plan.get(), 0);
  TextCaretBounds end = Bounds(plan.get(), 11);
  EXPECT_EQ(line, 1u);
  // The wrap position starts the second line, so it sits at the origin x. With caret width 0, its
  // right edge equals its left.
  EXPECT_EQ(wrap.left, 10);
  EXPECT_EQ(wrap.right, 10);
  // The second line begins where the first line ends, shifted down by the origin's y.
  EXPECT_EQ(wrap.top, 20 + first.bottom);
  EXPECT_EQ(wrap.bottom - wrap.top, end.bottom - end.top);
  EXPECT_GT(end.left, 0);

  // The last stop of the first line is the one before the wrap.
  EXPECT_EQ(Bounds(plan.get(), 5, &line).top, first.top);
  EXPECT_EQ(line, 0u);

  // Any position past the end, up to the largest u64, is clamped to the end's caret on the last
  // line.
  for (u64 beyond : {12ull, 1000ull, ~0ull}) {
    TextCaretBounds b = TextPlanGetCaretInformation(plan.get(), 0, 0, beyond, 0, &line);
    EXPECT_EQ(line, 1u) << beyond;
    EXPECT_EQ(b.left, end.left) << beyond;
    EXPECT_EQ(b.right, end.right) << beyond;
    EXPECT_EQ(b.top, end.top) << beyond;
    EXPECT_EQ(b.bottom, end.bottom) << beyond;
  }
}

// With width 0, the right edge equals the left, and the base bounds `b` give the reference left
// edge.
TEST(TextCaretBounds, TheCaretWidthIsScaledAndRounded) {
  TextPlanPtr plan = TextTestLaidOut(kHelloWorld, 0, 0);
  ASSERT_NE(plan, nullptr);
  TextCaretBounds b = ZVTextPlanGetCaretBounds(plan.get(), 3, 0, 5, 0);
  struct {
    f32 width;
    i32 extra;
  } cases[] = {{0, 0}, {0.4f, 0}, {0.6f, 1}, {2.3f, 2}, {2.6f, 3}};
  for (auto c : cases) {
    TextCaretBounds w = ZVTextPlanGetCaretBounds(plan.get(), 3, 0, 5, c.width);
    EXPECT_EQ(w.left, b.left) << c.width;
    EXPECT_EQ(w.right, b.left + c.extra) << c.width;
  }
}

// ---- Hit testing and moves by line, position by position ----

constexpr const char* kParagraph =
    "The quick brown fox jumps over the lazy dog, then naps in the warm afternoon sun.";
// Narrow enough that kParagraph wraps into at least three lines, so there are middle lines with
// lines above and below.
constexpr i32 kParagraphWidth = 160;

struct AlignedCase {
  const char* name;
  u32 alignment;
};

void PrintTo(const AlignedCase& c, std::ostream* os) {
  *os << c.name;
}

// The instantiation below indexes this array by TextAlignment_END and TextAlignment_JUSTIFY. Each
// entry must therefore sit at its alignment value's index.
const AlignedCase kAlignments[] = {{"Start", TextAlignment_START},
                                   {"End", TextAlignment_END},
                                   {"Centre", TextAlignment_CENTER},
                                   {"Justify", TextAlignment_JUSTIFY}};

class TextHitTestRoundTrip : public ::testing::TestWithParam<AlignedCase> {};

// Every stop's caret, hit at its left edge halfway down its line, gives its position back or an
// earlier one drawn at the same place; moving down and back up with that x returns there too.
TEST_P(TextHitTestRoundTrip, EveryStopIsFoundAtItsCaret) {
  TextPlanPtr plan =
      TextTestLaidOut(kParagraph, 0, kParagraphWidth,
                      {TextAttrFlag(TextAttributeType_ALIGNMENT, GetParam().alignment)});
  ASSERT_NE(plan, nullptr);
  u64 lineCount = FirArrayLength(plan->lines);
  ASSERT_GE(lineCount, 3u);
  u64 moves = 0;
  // Walks the plan's stops in order. Each is checked by hit testing and, unless it is on the last
  // line, by a move down and back up.
  for (u64 i = 0; i < FirArrayLength(plan->carets); i++) {
    u64 position = plan->carets[i].position, line;
    TextCaretBounds b = Bounds(plan.get(), position, &line);
    Point point = PointAt(plan.get(), position);

    u64 hit = ZVTextPlanHitTest(plan.get(), point.x, point.y), hitLine;
    // An earlier position is accepted when it is drawn at the same left edge, since several stops
    // can share one x.
    EXPECT_LE(hit, position);
    EXPECT_EQ(Bounds(plan.get(), hit, &hitLine).left, b.left) << position << " hit " << hit;
    EXPECT_EQ(hitLine, line) << position;

    // The last line has no line below, so the vertical round trip is skipped.
    if (line + 1 == lineCount) continue;
    Selection s = {position, position, position};
    // Arguments 0, 0 mean down and not extending. The line the caret lands on is then read back
    // through Bounds.
    ASSERT_EQ(ZVTextPlanMoveSelectionVertical(plan.get(), point.x, 0, 0, &s), 1u) << position;
    u64 below;
    Bounds(plan.get(), s.caret, &below);
    EXPECT_EQ(below, line + 1) << position;
    // Moving up with the same x must land on the starting line at the same left edge. Without
    // extend, all three ends collapse to the caret.
    EXPECT_EQ(ZVTextPlanMoveSelectionVertical(plan.get(), point.x, 1, 0, &s), 1u) << position;
    u64 back;
    EXPECT_LE(s.caret, position);
    EXPECT_EQ(Bounds(plan.get(), s.caret, &back).left, b.left) << position << " back " << s.caret;
    EXPECT_EQ(back, line) << position;
    EXPECT_EQ(s.anchor, s.caret);
    EXPECT_EQ(s.origin, s.caret);
    moves++;
  }
  // Guards against a layout where every stop sat on the last line, which would check nothing.
  EXPECT_GT(moves, 0u);
}

// Where the lines' right ends are drawn: against the right edge for end alignment and for the
// justified lines that have room to spread, so carets follow each line's offset and gap extras.
class TextHitTestLineEnds : public ::testing::TestWithParam<AlignedCase> {};

TEST_P(TextHitTestLineEnds, SitWhereTheAlignmentPutsThem) {
  u32 alignment = GetParam().alignment;
  TextPlanPtr plan = TextTestLaidOut(kParagraph, 0, kParagraphWidth,
                                     {TextAttrFlag(TextAttributeType_ALIGNMENT, alignment)});
  ASSERT_NE(plan, nullptr);
  u64 spread = 0;
  for (u64 index = 0; index < FirArrayLength(plan->lines); index++) {
    const TextLine& line = plan->lines[index];
    // A justified line with no gaps cannot spread, so its right end is not against the edge.
    if (alignment == TextAlignment_JUSTIFY && line.gaps == 0) continue;
    // The rightmost caret drawn on the line (the wrap position is drawn on the next one).
    i32 right = INT32_MIN;
    for (u64 i = 0; i < FirArrayLength(line.carets); i++) {
      u64 shownOn;
      TextCaretBounds b = Bounds(plan.get(), line.carets[i].position, &shownOn);
      // Skips carets reported on another line, such as the wrap position, which belongs to the
      // next line.
      if (shownOn == index && b.left > right) right = b.left;
    }
    // Rounding of the 1/64 pixel offsets lets the rightmost caret land one pixel short of the
    // width.
    EXPECT_GE(right, kParagraphWidth - 1) << index;
    EXPECT_LE(right, kParagraphWidth) << index;
    spread++;
  }
  // More than one line must qualify, so the check cannot pass on a single line.
  EXPECT_GT(spread, 1u);
}

INSTANTIATE_TEST_SUITE_P(Alignments, TextHitTestRoundTrip, ::testing::ValuesIn(kAlignments),
                         [](const auto& info) { return std::string(info.param.name); });
// Start and centre alignment do not put right ends at the width, so only end and justify are run.
INSTANTIATE_TEST_SUITE_P(Alignments, TextHitTestLineEnds,
                         ::testing::Values(kAlignments[TextAlignment_END],
                                           kAlignments[TextAlignment_JUSTIFY]),
                         [](const auto& info) { return std::string(info.param.name); });

// On a justified line a stop moves right by the extra of every gap glyph from the line's second
// glyph up to and including its own, compared with the same text laid out from the start.
TEST(TextHitTest, JustifiedStopsMoveByTheGapsUpToTheirGlyph) {
  TextPlanPtr start = TextTestLaidOut(kParagraph, 0, kParagraphWidth,
                                      {TextAttrFlag(TextAttributeType_ALIGNMENT, 0)});
  TextPlanPtr justified =
      TextTestLaidOut(kParagraph, 0, kParagraphWidth,
                      {TextAttrFlag(TextAttributeType_ALIGNMENT, TextAlignment_JUSTIFY)});
  ASSERT_NE(start, nullptr);
  ASSERT_NE(justified, nullptr);
  // Justifying only adds gap space, so both plans must break into the same lines for stops to be
  // compared line by line.
  ASSERT_EQ(FirArrayLength(justified->lines), FirArrayLength(start->lines));
  i32 widest = 0;
  for (u64 index = 0; index < FirArrayLength(justified->lines); index++) {
    const TextLine& line = justified->lines[index];
    // The extra width added to each gap, in 1/64 pixels.
    i32 extra = TextLineGapExtra(justified.get(), &line);
    widest = std::max(widest, extra);
    u64 glyphs = FirArrayLength(line.glyphs);
    for (u64 i = 0; i < FirArrayLength(line.carets); i++) {
      const TextCaret& stop = line.carets[i];
      u64 shownOn;
      TextCaretBounds moved = Bounds(justified.get(), stop.position, &shownOn);
      if (shownOn != index) continue;
      i64 gaps = 0;
      // Glyph 0's break is never counted, and the index is capped at the glyph count. A stop past
      // the last glyph counts every gap on the line.
      for (u64 g = 1; g <= stop.glyph && g < glyphs; g++)
        gaps += line.glyphs[g].breakBefore == UnicodeLineBreak_ALLOWED;
      i32 shift = moved.left - Bounds(start.get(), stop.position).left;
      // For example, two gaps with an extra of 400 shift a stop by 800 / 64 = 12 pixels, within
      // one pixel for rounding.
      EXPECT_NEAR(shift, gaps * extra / 64, 1) << "line " << index << " position " << stop.position;
    }
  }
  // At 3 pixels per gap, miscounting one gap misses the one-pixel tolerance.
  EXPECT_GE(widest, 3 * 64); // a stop one gap off would be more than a pixel off
}

// A guest's point far outside the plan: y and x x 64 do not fit 32 bits.
TEST(TextHitTest, PointsBeyond32BitsLandOnTheEdgeStops) {
  // Same two-line layout as the caret bounds test: the wrap position is 6 and the end is 11.
  TextPlanPtr plan = TextTestLaidOut(kHelloWorld, 0, WordWidth(kHelloWorld));
  ASSERT_NE(plan, nullptr);
  ASSERT_EQ(FirArrayLength(plan->lines), 2u);
  struct {
    i32 x, y;
    u64 position;
  } cases[] = {
      {INT32_MIN, 1 << 25, 6},    {INT32_MAX, 1 << 25, 11},   {INT32_MIN, INT32_MAX, 6},
      {INT32_MAX, INT32_MAX, 11}, {INT32_MIN, -(1 << 25), 0}, {INT32_MAX, -(1 << 25), 6},
      {INT32_MIN, INT32_MIN, 0},  {INT32_MAX, INT32_MIN, 6},
  };
  for (auto c : cases)
    EXPECT_EQ(ZVTextPlanHitTest(plan.get(), c.x, c.y), c.position) << c.x << ", " << c.y;
}

// ---- Selection rectangles ----

ZVSysTextplanRect Rect(i32 x, i32 y, i32 right, i32 bottom) {
  // Turns right and bottom edges into the width and height the rectangle stores.
  return {x, y, right - x, bottom - y};
}

std::string Show(const ZVSysTextplanRect& r) {
  return "{" + std::to_string(r.x) + ", " + std::to_string(r.y) + ", " + std::to_string(r.width) +
         ", " + std::to_string(r.height) + "}";
}

// The rectangles are compared as strings, so a mismatch prints every field of every rectangle.
std::vector<std::string> Show(const ZVSysTextplanRect* rects, u64 count) {
  std::vector<std::string> shown;
  for (u64 i = 0; i < count; i++)
    shown.push_back(Show(rects[i]));
  return shown;
}

TEST(TextSelectionRects, OneRectanglePerLineFromTheCaretsToTheLineEnds) {
  TextPlanPtr plan = TextTestLaidOut(kLines, 0, 0);
  ASSERT_NE(plan, nullptr);
  ASSERT_EQ(FirArrayLength(plan->lines), 3u);
  const ZVTextPlan* p = plan.get();
  // A non-zero origin checks that the rectangles are offset by it like the caret bounds are.
  const i32 x0 = 5, y0 = 7;
  auto at = [&](u64 position) { return ZVTextPlanGetCaretBounds(p, x0, y0, position, 0); };
  // Lines two and three start at x0; a line that goes on ends where its newline's caret is.
  const ZVSysTextplanRect expected[] = {
      Rect(at(1).left, at(1).top, at(2).left, at(1).bottom),
      Rect(x0, at(3).top, at(5).left, at(3).bottom),
      Rect(x0, at(6).top, at(7).right, at(6).bottom),
  };
  const ZVSysTextplanRect untouched = {-1, -1, -1, -1};

  struct {
    const char* name;
    // `count` is how many rectangles the range needs; `written` is how many fit in `capacity`.
    u64 start, end, capacity, count, written;
  } cases[] = {
      {"three lines, room for one", 1, 7, 1, 3, 1},
      {"three lines, room for all", 1, 7, 3, 3, 3},
      {"ends given backwards", 7, 1, 3, 3, 3},
      {"no room", 1, 7, 0, 3, 0},
      {"an empty range", 4, 4, 3, 0, 0},
      {"both ends at the text's end", kAll, kAll, 3, 0, 0},
      {"the end and a position beyond it", 8, 20, 3, 0, 0},
  };
  for (auto c : cases) {
    // The -1 fill shows any rectangle written past `written` or past `capacity`.
    ZVSysTextplanRect rects[4] = {untouched, untouched, untouched, untouched};
    EXPECT_EQ(ZVTextPlanGetSelectionRects(p, x0, y0, c.start, c.end, rects, c.capacity), c.count)
        << c.name;
    std::vector<std::string> want = Show(expected, c.written);
    for (u64 i = c.written; i < 4; i++)
      want.push_back(Show(untouched));
    EXPECT_EQ(Show(rects, 4), want) << c.name;
  }
  // A null array with a capacity still reports the count.
  EXPECT_EQ(ZVTextPlanGetSelectionRects(p, x0, y0, 1, 7, nullptr, 3), 3u);

  // -1 is the text's end, so the last rectangle reaches the last caret.
  ZVSysTextplanRect rects[3];
  // The range 4 to the end covers the rest of the middle line from caret 4, then the last line up
  // to the last caret's right edge.
  ASSERT_EQ(ZVTextPlanGetSelectionRects(p, x0, y0, 4, kAll, rects, 3), 2u);
  EXPECT_EQ(Show(rects[0]), Show(Rect(at(4).left, at(4).top, at(5).left, at(4).bottom)));
  EXPECT_EQ(Show(rects[1]), Show(Rect(x0, at(6).top, at(8).right, at(6).bottom)));
}

// Rectangles of lines the range passes through cover the line as drawn: from its offset, the
// whole width for a justified line.
TEST(TextSelectionRects, WholeLinesFollowTheAlignment) {
  for (u32 alignment : {TextAlignment_END, TextAlignment_CENTER, TextAlignment_JUSTIFY}) {
    TextPlanPtr plan = TextTestLaidOut(kParagraph, 0, kParagraphWidth,
                                       {TextAttrFlag(TextAttributeType_ALIGNMENT, alignment)});
    ASSERT_NE(plan, nullptr);
    u64 lineCount = FirArrayLength(plan->lines);
    ASSERT_GE(lineCount, 3u);
    std::vector<ZVSysTextplanRect> rects(lineCount);
    ASSERT_EQ(ZVTextPlanGetSelectionRects(plan.get(), 0, 0, 0, kAll, rects.data(), lineCount),
              lineCount);
    // Only middle lines are checked, since the range covers them whole. The first and last lines
    // end at the range's carets.
    for (u64 index = 1; index + 1 < lineCount; index++) {
      const TextLine& line = plan->lines[index];
      TextCaretBounds start = Bounds(plan.get(), line.carets[0].position);
      EXPECT_EQ(rects[index].x, start.left) << alignment << " line " << index;
      EXPECT_EQ(rects[index].y, start.top) << alignment << " line " << index;
      EXPECT_EQ(rects[index].height, start.bottom - start.top) << alignment << " line " << index;
      // A justified middle line spans the full layout width. Other alignments span the line's own
      // width, rounded down to pixels.
      i32 width = alignment == TextAlignment_JUSTIFY ? kParagraphWidth : line.width / 64;
      EXPECT_EQ(rects[index].width, width) << alignment << " line " << index;
    }
  }
}

// ---- Before the first layout ----

struct UnlaidCase {
  const char* name;
  // Each call names the function and condition in which the layout check fires. Moves to a point
  // report ZVTextPlanHitTest because they fail inside the hit test.
  std::function<void(const ZVTextPlan*)> call;
  const char* function;
  const char* condition;
};

TEST(TextHitTestDeathTest, EveryLayoutQuestionPanicsBeforeTheFirstLayout) {
  // TextTestPlan makes the plan without laying it out, unlike TextTestLaidOut.
  TextPlanPtr plan = TextTestPlan(kHelloWorld);
  ASSERT_NE(plan, nullptr);
  Selection selection = {1, 1, 1};
  u64 engine[3] = {1, 1, 1};
  ZVSysTextplanRect rect;
  const UnlaidCase cases[] = {
      {"hit test", [](const ZVTextPlan* p) { ZVTextPlanHitTest(p, 0, 0); }, "ZVTextPlanHitTest",
       "textPlan->layoutDone"},
      {"caret bounds", [](const ZVTextPlan* p) { ZVTextPlanGetCaretBounds(p, 0, 0, 0, 0); },
       "ZVTextPlanGetCaretBounds", "plan->layoutDone"},
      {"caret information",
       [](const ZVTextPlan* p) {
         u64 line;
         TextPlanGetCaretInformation(p, 0, 0, 0, 0, &line);
       },
       "ZVTextPlanGetCaretBounds", "plan->layoutDone"},
      {"move to point",
       [&](const ZVTextPlan* p) { ZVTextPlanMoveSelectionToPoint(p, 0, 0, 0, &selection); },
       "ZVTextPlanHitTest", "textPlan->layoutDone"},
      {"caret to mouse", [&](const ZVTextPlan* p) { TextPlanMoveCaretToMouse(p, 0, 0, 0, engine); },
       "ZVTextPlanHitTest", "textPlan->layoutDone"},
      {"move by line",
       [&](const ZVTextPlan* p) { ZVTextPlanMoveSelectionVertical(p, 0, 1, 0, &selection); },
       "ZVTextPlanMoveSelectionVertical", "plan->layoutDone"},
      {"selection rectangles",
       [&](const ZVTextPlan* p) { ZVTextPlanGetSelectionRects(p, 0, 0, 0, 5, &rect, 1); },
       "ZVTextPlanGetSelectionRects", "plan->layoutDone"},
  };
  // The expected report is built from the fixed message, the condition and the function. Only the
  // part up to " at " is matched, so the location after it may vary.
  for (const UnlaidCase& c : cases) {
    std::string report = std::string("Runtime panic: Expect assertion failed: Call ") +
                         "ZVTextPlanLayout first. (" + c.condition + ") (in " + c.function + " at ";
    EXPECT_DEATH(c.call(plan.get()), HasSubstr(report)) << c.name;
  }

  // A keyboard move reads only the text.
  EXPECT_EQ(ZVTextPlanMoveSelection(plan.get(), 0, &selection), 1u);
  EXPECT_EQ(selection.caret, 2u);
}

// A plan whose stops or document are not what a layout makes: the moves stop rather than hand a
// guest a position outside the text or read a document that has none.
TEST(TextHitTestDeathTest, BrokenPlansPanic) {
  // Each EXPECT_DEATH statement runs in a child process, so its changes to the plan do not reach
  // the parent.
  Selection selection = {0, 0, 0};
  {
    TextPlanPtr plan = TextTestLaidOut("ab", 0, 0);
    ASSERT_NE(plan, nullptr);
    ASSERT_EQ(FirArrayLength(plan->lines), 1u);
    EXPECT_DEATH(
        {
          TextLine& line = plan->lines[0];
          for (u64 i = 0; i < FirArrayLength(line.carets); i++)
            line.carets[i].position = 3;
          ZVTextPlanMoveSelectionToPoint(plan.get(), 0, 0, 0, &selection);
        },
        HasSubstr("Expect assertion failed: Result of ZVTextPlanHitTest not in range of text. "
                  "(index <= contents.len) (in TextPlanMoveCaretToMouse at "));
  }
  {
    TextPlanPtr plan = TextTestLaidOut("ab", 0, 0);
    ASSERT_NE(plan, nullptr);
    EXPECT_DEATH(
        {
          plan->document->type = TextDocumentType_TEXT + 1;
          ZVTextPlanMoveSelection(plan.get(), 0, &selection);
        },
        HasSubstr("Expect assertion failed: Attempting to get the text from a non-text node. "
                  "(plan->doc->type == TextDocumentType_TEXT)"));
  }
}

} // namespace
