// UTF-8 decoding, grapheme, word and white-space moves, and the line breaker.
#include "text/unicode/breaking.h"

#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

using namespace zv;

namespace {

// Returns the length as u64, the type the breaking functions take.
u64 Len(const std::string& s) {
  return s.size();
}

// One byte string with the code point the decoder must return at offset 0.
struct DecodeCase {
  const char* name;
  std::string bytes;
  u32 cp;
  u64 advance; // where the forward code-point move from 0 lands
};

// Valid sequences decode to their code point. Overlong forms, surrogates, values above U+10FFFF,
// bad lead bytes and truncated or broken sequences decode to U+FFFD. advance shows how far one
// move goes: a whole bad sequence such as the five-byte F8 form counts as one step, a lead byte
// followed by a non-continuation counts as one byte, and a run of stray continuations is one step
// on its own or joins the ASCII character before it.
TEST(UnicodeUTF8, DecodeAndAdvance) {
  const DecodeCase cases[] = {
      {"ASCII", "A", 'A', 1},
      {"two bytes", "\xC3\xA9", 0xE9, 2},
      {"three bytes", "\xE2\x82\xAC", 0x20AC, 3},
      {"four bytes", "\xF0\x9F\x98\x80", 0x1F600, 4},
      {"last before surrogates", "\xED\x9F\xBF", 0xD7FF, 3},
      {"largest code point", "\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
      {"overlong two bytes", std::string("\xC0\x80", 2), 0xFFFD, 2},
      {"overlong C1", "\xC1\xBF", 0xFFFD, 2},
      {"overlong three bytes", "\xE0\x80\x80", 0xFFFD, 3},
      {"overlong four bytes", "\xF0\x80\x80\x80", 0xFFFD, 4},
      {"surrogate", "\xED\xA0\x80", 0xFFFD, 3},
      {"above U+10FFFF", "\xF4\x90\x80\x80", 0xFFFD, 4},
      {"lead F5", "\xF5\x80\x80\x80", 0xFFFD, 4},
      {"lead F8", "\xF8\x88\x80\x80\x80", 0xFFFD, 5},
      {"lead FF",
       "\xFF"
       "A",
       0xFFFD, 1},
      {"lone continuation", "\x80", 0xFFFD, 1},
      {"continuations then ASCII",
       "\x80\x80"
       "A",
       0xFFFD, 2},
      {"ASCII absorbs stray continuations",
       "A\x80\x80"
       "B",
       'A', 3},
      {"truncated two bytes", "\xC3", 0xFFFD, 1},
      {"truncated three bytes", "\xE2\x82", 0xFFFD, 2},
      {"truncated four bytes", "\xF0\x9F\x98", 0xFFFD, 3},
      {"bad continuation",
       "\xE2"
       "A",
       0xFFFD, 1},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    const char* s = c.bytes.data();
    EXPECT_EQ(UnicodeUTF8Decode(s, Len(c.bytes), 0), c.cp);
    EXPECT_EQ(UnicodeMoveByUTF8Codepoint(s, Len(c.bytes), 0, false), c.advance);
    // Moving backward from advance must return to 0, so each case is one unit in both directions.
    EXPECT_EQ(UnicodeMoveByUTF8Codepoint(s, Len(c.bytes), c.advance, true), 0u);
  }
}

// s is "a" followed by the two-byte é, with code point starts at 0, 1 and 3. A backward move from
// 2, inside é, lands on 1, the start of that code point. "aé" is one word, so word moves from 1 go
// to its ends, 3 forward and 0 backward. Forward moves from the end, backward moves from 0, and
// any move on empty text stay where they are.
TEST(UnicodeUTF8, MovesStopAtTheEnds) {
  std::string s = "a\xC3\xA9";
  EXPECT_EQ(UnicodeMoveByUTF8Codepoint(s.data(), Len(s), 1, false), 3u);
  EXPECT_EQ(UnicodeMoveByUTF8Codepoint(s.data(), Len(s), 3, false), 3u);
  EXPECT_EQ(UnicodeMoveByUTF8Codepoint(s.data(), Len(s), 0, true), 0u);
  EXPECT_EQ(UnicodeMoveByUTF8Codepoint(s.data(), Len(s), 2, true), 1u); // from inside a sequence
  EXPECT_EQ(UnicodeMoveByGrapheme(s.data(), Len(s), 3, false), 3u);
  EXPECT_EQ(UnicodeMoveByGrapheme(s.data(), Len(s), 0, true), 0u);
  EXPECT_EQ(UnicodeMoveByWord(s.data(), Len(s), 1, false), 3u);
  EXPECT_EQ(UnicodeMoveByWord(s.data(), Len(s), 3, false), 3u);
  EXPECT_EQ(UnicodeMoveByWord(s.data(), Len(s), 1, true), 0u);
  EXPECT_EQ(UnicodeMoveByGrapheme("", 0, 0, false), 0u);
  EXPECT_EQ(UnicodeMoveByWord("", 0, 0, true), 0u);
}

// Decoding requires caret < len, while moves also accept caret == len. The death messages quote
// those checks, so offset 2 in "ab" is refused for decoding and offset 3 for moving.
TEST(UnicodeBreakingDeathTest, PositionsOutsideTheText) {
  std::string s = "ab";
  EXPECT_DEATH(UnicodeUTF8Decode(s.data(), Len(s), 2),
               "Expect assertion failed: Caret out of bounds in text\\. \\(caret < text\\.len\\)");
  EXPECT_DEATH(UnicodeMoveByWord(s.data(), Len(s), 3, false),
               "Expect assertion failed: Caret out of text range\\. \\(caret <= text\\.len\\)");
  EXPECT_DEATH(UnicodeMoveByGrapheme(s.data(), Len(s), 3, true),
               "Expect assertion failed: Caret out of text range\\. \\(caret <= text\\.len\\)");
}

// Texts with their expected breaks marked in place: "|" a grapheme or word boundary; for the line
// breaker "/" a break allowed and "!" a break required at a cluster boundary, no mark no break.
enum class Kind { Grapheme, Word, Line };

// The marked string carries both the text and its expected breaks; Unmark separates them.
struct MarkedCase {
  const char* name;
  Kind kind;
  std::string marked;
};

std::string Repeated(const std::string& piece, int times) {
  std::string s;
  for (int i = 0; i < times; i++)
    s += piece;
  return s;
}

// Each mark pairs a byte offset in text with the mark character found there.
struct Unmarked {
  std::string text;
  std::vector<std::pair<u64, char>> marks;
};

// A mark records the length of the text built so far, so "a|b|" gives text "ab" with marks at 1
// and 2. The mark characters are always removed, so a case text cannot itself contain |, / or !.
Unmarked Unmark(const std::string& marked) {
  Unmarked out;
  for (const char* p = marked.c_str(); *p; p++) {
    if (*p == '|' || *p == '/' || *p == '!')
      out.marks.push_back({out.text.size(), *p});
    else
      out.text += *p;
  }
  return out;
}

// Going forward records every landing position, including the end. Going backward inserts the
// current position before each move, so 0 is never recorded. Both directions therefore give
// ascending lists in the same form as Unmark, which never marks offset 0.
std::vector<std::pair<u64, char>> Segment(const std::string& text, Kind kind, bool backward) {
  auto move = kind == Kind::Grapheme ? UnicodeMoveByGrapheme : UnicodeMoveByWord;
  std::vector<std::pair<u64, char>> found;
  if (!backward) {
    for (u64 at = 0; at < text.size();) {
      at = move(text.data(), text.size(), at, false);
      found.push_back({at, '|'});
    }
  } else {
    for (u64 at = text.size(); at > 0;) {
      found.insert(found.begin(), {at, '|'});
      at = move(text.data(), text.size(), at, true);
    }
  }
  return found;
}

// Steps until the breaker reaches the end of the text, recording each earlier stop that has a
// break: '!' when required, '/' when allowed. The step that reaches the end is not recorded and
// must report NONE, so the text's end never carries a mark.
std::vector<std::pair<u64, char>> LineBreaks(const std::string& text) {
  std::vector<std::pair<u64, char>> found;
  UnicodeLineBreaker breaker = {};
  for (;;) {
    UnicodeLineBreakerStep(text.data(), text.size(), &breaker);
    if (breaker.position == text.size()) break;
    if (breaker.result != UnicodeLineBreak_NONE)
      found.push_back({breaker.position, breaker.result == UnicodeLineBreak_REQUIRED ? '!' : '/'});
  }
  EXPECT_EQ(breaker.result, UnicodeLineBreak_NONE);
  return found;
}

TEST(UnicodeBreaking, EdgeCases) {
  // In the capped-run rows, a cluster holds a starter plus at most 30 non-starters: after "a" and
  // 30 U+0301, 29 marks and the ZWJ fill the next cluster and the last mark stands alone. The line
  // rows with 65 marks check that a mark run longer than one cluster still stays with the
  // character before it.
  const MarkedCase cases[] = {
      {"CR LF is one grapheme", Kind::Grapheme, "a|\r\n|b|"},
      {"a flag is one grapheme", Kind::Grapheme, "\U0001F1EB\U0001F1F7|"},
      {"three regional indicators are two", Kind::Grapheme, "\U0001F1EB\U0001F1F7|\U0001F1E9|"},
      {"letter and combining accent", Kind::Grapheme, "e\u0301|x|"},
      {"ZWJ emoji sequence", Kind::Grapheme, "\U0001F469\u200D\U0001F4BB|"},
      {"ZWJ after a letter does not join", Kind::Grapheme, "a\u200D|\U0001F4BB|"},
      {"Devanagari spacing mark breaks", Kind::Grapheme, "\u0915|\u093E|"},
      {"Hangul syllable from jamo", Kind::Grapheme, "\u1100\u1161\u11A8|\u1100|"},
      {"at most 30 non-starters in a row per cluster", Kind::Grapheme,
       "a" + Repeated("\u0301", 30) + "|" + Repeated("\u0301", 29) + "\u200D|\u0301|b|"},
      {"a run of non-starters counts from its first", Kind::Grapheme,
       "\n|" + Repeated("\u0301", 30) + "|\u0301|"},
      {"a flag after a non-starter run", Kind::Grapheme,
       "a" + Repeated("\u0301", 30) + "|\u0301|\U0001F1EB\U0001F1F7|\U0001F1E9|"},
      {"a non-starter run after a flag", Kind::Grapheme,
       "\U0001F1EB\U0001F1F7" + Repeated("\u0301", 30) + "|\u0301|\U0001F1E9|"},
      {"a stray continuation byte stays with the letter before it", Kind::Grapheme,
       "a\x80"
       "|b|"},
      {"apostrophe inside a word", Kind::Word, "can't| |stop|"},
      {"full stop between digits", Kind::Word, "3.14| |x|"},
      {"both sides of a space run", Kind::Word, "a|  |b|"},
      {"Hebrew letter keeps a single quote", Kind::Word, "\u05D0'| |"},
      {"a Latin letter does not", Kind::Word, "a|'| |"},
      {"Hebrew gershayim", Kind::Word, "\u05D0\"\u05D1|"},
      {"Katakana run", Kind::Word, "\u30A2\u30A4|\u3042|"},
      {"numbers with a comma", Kind::Word, "1,000|.|"},
      {"flags pair up in words", Kind::Word, "\U0001F1EB\U0001F1F7|\U0001F1E9|"},
      {"flags pair up in words across marks", Kind::Word,
       "\U0001F1EB\u0301\u0301\U0001F1F7|\u0301|\U0001F1E9\u0301\u0301\U0001F1EA|"},
      {"never before a space, after the run", Kind::Line, "a  /b"},
      {"line feed requires a break", Kind::Line, "a\n!b"},
      {"CR LF requires one break", Kind::Line, "a\r\n!b"},
      {"CR LF then LF requires two", Kind::Line, "a\r\n!\n!b"},
      {"CR then CR LF requires two", Kind::Line, "a\r!\r\n!b"},
      {"a mark run past one cluster stays with its letter", Kind::Line,
       "a" + Repeated("\u0301", 65) + " /b"},
      {"a mark run past one cluster stays with its ideograph", Kind::Line,
       "\u4E2D" + Repeated("\u0301", 65) + "/\u4E2D"},
      {"and with its hyphen after a Hebrew letter", Kind::Line,
       "\u05D0-" + Repeated("\u0301", 65) + "\u4E2D"},
      {"opening parenthesis stays with the word", Kind::Line, "a /(b"},
      {"also with spaces between", Kind::Line, "a /(  b"},
      {"closing punctuation", Kind::Line, "(a) /b"},
      {"numbers with a prefix and postfix", Kind::Line, "x /$1.50% /y"},
      {"hyphen", Kind::Line, "well-/known"},
      {"ideographs break anywhere", Kind::Line, "\u4E00/\u4E8C/\u4E09"},
      {"but not before small kana", Kind::Line, "\u4E00\u3041"},
      {"combining mark after a space", Kind::Line, "a \u0301/b"},
      {"zero width space", Kind::Line, "a\u200B/b"},
      {"no-break space glues", Kind::Line, "a\u00A0b"},
      {"a stray continuation byte stays with the space before it", Kind::Line,
       "a \x80"
       "/b"},
  };
  // Grapheme and word cases must give the same boundaries in both directions; line cases go
  // through the stepping breaker only.
  for (const MarkedCase& c : cases) {
    SCOPED_TRACE(c.name);
    Unmarked expected = Unmark(c.marked);
    if (c.kind == Kind::Line) {
      EXPECT_EQ(LineBreaks(expected.text), expected.marks);
    } else {
      EXPECT_EQ(Segment(expected.text, c.kind, false), expected.marks);
      EXPECT_EQ(Segment(expected.text, c.kind, true), expected.marks);
    }
  }
}

// A move from inside a code point starts from the code point that holds the caret: the Hangul LV
// syllable and the vowel after it are one cluster, and so are the first two indicators.
TEST(UnicodeBreaking, GraphemeMovesFromInsideACodePoint) {
  // U+AC00 and U+1160 are three bytes each and form one cluster from 0 to 6. Each regional
  // indicator is four bytes: the first pair spans 0 to 8 and the third indicator spans 8 to 12, so
  // from caret 9 the moves go to 12 forward and 8 backward.
  const struct {
    const char* text;
    u64 caret;
    bool backward;
    u64 expected;
  } cases[] = {
      {"\uAC00\u1160x", 1, false, 6},
      {"\uAC00\u1160x", 2, false, 6},
      {"\uAC00\u1160x", 4, false, 6},
      {"\U0001F1EB\U0001F1F7\U0001F1E9", 1, false, 8},
      {"\U0001F1EB\U0001F1F7\U0001F1E9", 9, false, 12},
      {"\uAC00\u1160x", 4, true, 0},
      {"\U0001F1EB\U0001F1F7\U0001F1E9", 9, true, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << '"' << c.text << "\" from " << c.caret);
    EXPECT_EQ(UnicodeMoveByGrapheme(c.text, strlen(c.text), c.caret, c.backward), c.expected);
  }
}

// Walks from boundary to boundary (the line breaker, the layout's caret stops) carry the runs of
// indicators and non-starters along and never count back; a single move from inside a run counts
// the run back once, and no further than its start.
TEST(UnicodeBreaking, RunsAreCountedBackOnlyByMovesFromInsideThem) {
  // Each run has 2000 code points: 1000 flags, or "a" with 2000 marks. Walking with
  // UnicodeNextGraphemeBoundary and stepping the line breaker must leave the test counter
  // unchanged and find the same boundaries. Repeated UnicodeMoveByGrapheme calls must match the
  // walk as well.
  constexpr int kRun = 2000;
  const std::string flags = Repeated("\U0001F1EB\U0001F1F7", kRun / 2);
  const std::string marks = "a" + Repeated("\u0301", kRun);
  for (const std::string& run : {flags, marks}) {
    std::string s = "x " + run + " y";
    u64 counted = UnicodeGraphemeRunCodePointsCountedForTest();
    std::vector<u64> walked, stepped;
    for (u64 at = 0; at < s.size();)
      walked.push_back(at = UnicodeNextGraphemeBoundary(s.data(), Len(s), at));
    UnicodeLineBreaker breaker = {};
    while (breaker.position < s.size()) {
      UnicodeLineBreakerStep(s.data(), Len(s), &breaker);
      stepped.push_back(breaker.position);
    }
    EXPECT_EQ(UnicodeGraphemeRunCodePointsCountedForTest(), counted);
    EXPECT_EQ(stepped, walked);
    std::vector<u64> moved;
    for (u64 at = 0; at < s.size();)
      moved.push_back(at = UnicodeMoveByGrapheme(s.data(), Len(s), at, false));
    EXPECT_EQ(moved, walked);

    // From the boundary half-way through the run, each way.
    u64 middle = walked[walked.size() / 2];
    // Counts the code points from byte 2, just after "x ", up to middle. That is the most a single
    // move from middle may count back.
    u64 before = 0; // code points of the run before the middle
    for (u64 at = 2; at < middle; at = UnicodeMoveByUTF8Codepoint(s.data(), Len(s), at, false))
      before++;
    for (bool backward : {false, true}) {
      SCOPED_TRACE(backward ? "backward" : "forward");
      counted = UnicodeGraphemeRunCodePointsCountedForTest();
      u64 moved = UnicodeMoveByGrapheme(s.data(), Len(s), middle, backward);
      // From the middle boundary, the move must land on the neighbouring boundary found by the
      // walk.
      EXPECT_EQ(moved, walked[walked.size() / 2 + (backward ? -1 : 1)]);
      EXPECT_LE(UnicodeGraphemeRunCodePointsCountedForTest() - counted, before);
    }
  }
}

TEST(UnicodeBreaking, LineBreakerStepAtTheEnd) {
  std::string s = "a b";
  UnicodeLineBreaker breaker = {};
  // Starting one code point before the end, the first step reaches 3 with NONE. A second step at
  // the end must keep position 3 and NONE.
  breaker.position = 2;
  UnicodeLineBreakerStep(s.data(), Len(s), &breaker);
  EXPECT_EQ(breaker.position, 3u);
  EXPECT_EQ(breaker.result, UnicodeLineBreak_NONE);
  UnicodeLineBreakerStep(s.data(), Len(s), &breaker);
  EXPECT_EQ(breaker.position, 3u);
  EXPECT_EQ(breaker.result, UnicodeLineBreak_NONE);
}

// GB11 looks back at most 15 code points from the ZWJ.
TEST(UnicodeBreaking, PictographicSequenceLookBackIsBounded) {
  // sequence(n) is U+1F469, n combining marks, a ZWJ and U+1F4BB. With 14 marks the pictograph is
  // 15 code points back from the ZWJ and the whole sequence joins. With 15 marks it is out of
  // reach, so the cluster ends before the four-byte U+1F4BB.
  auto sequence = [](int marks) {
    std::string s = "\U0001F469";
    for (int i = 0; i < marks; i++)
      s += "\u0301";
    return s + "\u200D\U0001F4BB";
  };
  std::string joined = sequence(14), split = sequence(15);
  EXPECT_EQ(UnicodeMoveByGrapheme(joined.data(), Len(joined), 0, false), Len(joined));
  EXPECT_EQ(UnicodeMoveByGrapheme(split.data(), Len(split), 0, false), Len(split) - 4);
}

struct WhitespaceCase {
  const char* text;
  u64 caret;
  bool backward;
  u64 expected;
};

// U+3000 is three bytes, so with the space after it the skip ends at 4. A tab ends the skip at
// once, leaving the caret at 0.
TEST(UnicodeBreaking, MoveThroughWhitespace) {
  const WhitespaceCase cases[] = {
      {"  a", 0, false, 2},
      {"  a", 2, true, 0},
      {"  a", 3, true, 3},                 // a letter ends it at once
      {"a  ", 1, false, 3},                // the text's end ends it
      {"\u3000 x", 0, false, 4},           // ideographic space is white space too
      {"\t x", 0, false, 0},               // a tab is not
      {"a \xF3\xA0\x87\xB0", 1, false, 2}, // U+E01F0 and above end the skip
  };
  for (const WhitespaceCase& c : cases) {
    SCOPED_TRACE(testing::Message() << '"' << c.text << "\" from " << c.caret);
    EXPECT_EQ(UnicodeMoveThroughWhitespace(c.text, strlen(c.text), c.caret, c.backward),
              c.expected);
  }
}

// Over a longer mixed text the sliding word window must give the boundaries a fresh window gives
// at each position, in both directions.
TEST(UnicodeBreaking, SlidingWordWindowMatchesFreshWindows) {
  // The text mixes apostrophes, decimals, Hebrew gershayim, a stacked accent, Katakana, flags, a
  // ZWJ between letters, an emoji ZWJ sequence, an underscore and a Devanagari conjunct.
  std::string s = "It's 3.14 o'clock\u2014\u05D0\"\u05D1 caf\u00E9\u0301s, \u30A2\u30A4 "
                  "\U0001F1EB\U0001F1F7\U0001F1E9 a\u200Db 1,000.5 \U0001F469\u200D\U0001F4BB "
                  "x_y \u0915\u093E\u0930\u094D\u092F";
  std::vector<u64> forward, backward, fresh;
  for (u64 at = 0; at < s.size();)
    forward.push_back(at = UnicodeMoveByWord(s.data(), Len(s), at, false));
  for (u64 at = s.size(); at > 0;)
    backward.insert(backward.begin(), at), at = UnicodeMoveByWord(s.data(), Len(s), at, true);
  // A word move from any code point start lands on the first boundary after it, so the next code
  // point start is a boundary exactly when the move lands there. Each call therefore starts
  // without state carried over from the previous one.
  for (u64 at = 0; at < s.size();) {
    u64 next = UnicodeMoveByUTF8Codepoint(s.data(), Len(s), at, false);
    if (next == s.size() || UnicodeMoveByWord(s.data(), Len(s), at, false) == next)
      fresh.push_back(next);
    at = next;
  }
  EXPECT_EQ(forward, backward);
  EXPECT_EQ(forward, fresh);
  // Guards against a text that yields too few boundaries for the comparison to mean much.
  EXPECT_GT(forward.size(), 20u);
}

} // namespace
