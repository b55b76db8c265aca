// Unicode segmentation of UTF-8 text held in memory: code points, grapheme clusters, words, white
// space and line-break opportunities. Every position is a byte offset into the text; every function
// takes the text and its byte length.
#pragma once

#include "zv/base.h"

namespace zv {

// Results of a line-breaker step.
enum UnicodeLineBreak : u8 {
  UnicodeLineBreak_NONE = 0,
  UnicodeLineBreak_ALLOWED = 1,
  UnicodeLineBreak_REQUIRED = 2,
};

// The line breaker's state. Zero-fill it, set the position to where the text starts (or to another
// grapheme boundary), then step.
struct UnicodeLineBreaker {
  u64 position;        // the last boundary reached
  u8 result;           // a UnicodeLineBreak for that boundary
  u8 spacesAfterZW;    // the space run before the current boundary follows ZW
  u8 spacesAfterOP;    // ... follows OP
  u8 spacesAfterClose; // ... follows CL or CP
  u8 spacesAfterB2;    // ... follows B2
  u8 previousWasHL;    // the class before the boundary at the previous step was HL
  u8 lastClass;        // resolved class of the last cluster that was not a combining continuation
};

// The code point starting at the position; invalid or truncated sequences give U+FFFD.
u32 UnicodeUTF8Decode(const char* bytes, u64 length, u64 caret);

// The start of the next (previous) code point: forward from the last code point or the end gives
// the length, backward from 0 gives 0.
u64 UnicodeMoveByUTF8Codepoint(const char* bytes, u64 length, u64 caret, bool backward);

// A grapheme cluster holds at most this many non-starters (code points of grapheme class Extend
// or ZWJ) in a row, as in the Unicode stream-safe format: a longer run goes on in further
// clusters, so that no cluster makes its users (the shaper above all) do unbounded work.
constexpr u64 kUnicodeGraphemeNonStarterLimit = 30;

// Whether the code point is a non-starter in that sense.
bool UnicodeIsGraphemeNonStarter(u32 codePoint);

// The next (previous) grapheme-cluster boundary, with the same end rules. From inside a code point
// the move starts from that code point. Inside a run of Regional_Indicators or non-starters it
// counts the run back to its start, once.
u64 UnicodeMoveByGrapheme(const char* bytes, u64 length, u64 caret, bool backward);

// The grapheme-cluster boundary after one (the length from the end). It reads nothing before the
// boundary, so a walk from boundary to boundary takes time linear in the text, runs included.
u64 UnicodeNextGraphemeBoundary(const char* bytes, u64 length, u64 boundary);

// Tests: how many code points the grapheme moves have counted back over, in the whole process.
u64 UnicodeGraphemeRunCodePointsCountedForTest();

// The next (previous) word boundary, with the same end rules.
u64 UnicodeMoveByWord(const char* bytes, u64 length, u64 caret, bool backward);

// The position after the white space (word class WSegSpace) that starts (forward) or ends
// (backward) at the position.
u64 UnicodeMoveThroughWhitespace(const char* bytes, u64 length, u64 caret, bool backward);

// Advances the breaker by one grapheme cluster and sets its result; at the end of the text the
// result is NONE.
void UnicodeLineBreakerStep(const char* bytes, u64 length, UnicodeLineBreaker* breaker);

} // namespace zv
