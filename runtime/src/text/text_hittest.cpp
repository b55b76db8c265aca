// Editing questions on a laid-out plan: the position under a point, the caret of a position, the
// selection moves (by point, by keyboard step, by line) and the rectangles a range covers. They
// read the last layout's lines and the document's text, take no lock and change nothing in the
// plan. A guest may hand in any selection, so every position is clamped to the text's length
// before text is read or a caret looked up at it; a position not moved goes back as it came.
#include "rt_panic.h"
#include "text/text_plan.h"
#include "text/unicode/breaking.h"

#include <string.h>

namespace zv {

namespace {

// The operations name themselves in the report, whichever entry point the caller used.
void ExpectLaidOut(const ZVTextPlan* plan, const char* operation, const char* condition) {
  if (!plan->layoutDone)
    RTPanic(__FILE__, __LINE__, operation, "Expect assertion failed: %s (%s)",
            "Call ZVTextPlanLayout first.", condition);
}

FirSpan PlanText(const ZVTextPlan* plan) {
  if (plan->document->type != TextDocumentType_TEXT)
    RT_PANIC("Expect assertion failed: %s (%s)", "Attempting to get the text from a non-text node.",
             "plan->doc->type == TextDocumentType_TEXT");
  return {plan->document->contents.pointer, plan->document->contents.length};
}

u64 Clamp(u64 position, u64 length) {
  return position < length ? position : length;
}

u64 Distance(i64 a, i64 b) {
  return a < b ? (u64)(b - a) : (u64)(a - b);
}

// Where a line's caret stops are drawn: the line's offset plus, on a justified line, the extra
// room before every gap glyph from index 1 up to the stop's glyph. The gap count is carried from
// one stop to the next, so a walk along the line's stops counts each glyph once.
struct StopPlacer {
  const TextLine* line;
  i64 offset;
  i64 extra;
  u64 glyph; // gap glyphs with index 1..glyph are counted in gaps
  i64 gaps;
};

StopPlacer StopPlacerOf(const ZVTextPlan* plan, const TextLine* line) {
  return {line, TextLineOffset(plan, line), TextLineGapExtra(plan, line), 0, 0};
}

// 26.6 from the plan's origin.
i64 StopX(StopPlacer* placer, const TextCaret& stop) {
  i64 x = (i64)stop.x + placer->offset;
  if (!placer->extra) return x;
  u64 count = FirArrayLength(placer->line->glyphs);
  u64 glyph = stop.glyph;
  if (count == 0) return x;
  if (glyph > count - 1) glyph = count - 1;
  if (glyph < placer->glyph) placer->glyph = 0, placer->gaps = 0;
  while (placer->glyph < glyph) {
    placer->glyph++;
    if (placer->line->glyphs[placer->glyph].breakBefore == UnicodeLineBreak_ALLOWED) placer->gaps++;
  }
  return x + placer->gaps * placer->extra;
}

// What decides whether a stop's caret is shown on its line (see OwnsPosition).
struct OwnLine {
  u64 first;  // the line's first stop position
  u64 beyond; // the first stop position of the next line with stops (UINT64_MAX: none)
  u64 length; // of the text
};

// A position's caret is looked up on the last line with stops whose first stop is at or before
// it, so a wrap position listed at the end of one line is shown at the start of the next.
bool OwnsPosition(const OwnLine& own, u64 position) {
  position = Clamp(position, own.length);
  return own.first <= position && position < own.beyond;
}

// The index of the line's stop nearest to x (26.6), the first of equal distances; -1 without
// stops. With own, only the stops whose caret is shown on this line count.
i64 NearestStop(const ZVTextPlan* plan, const TextLine* line, i64 x, const OwnLine* own) {
  StopPlacer placer = StopPlacerOf(plan, line);
  i64 best = -1;
  u64 bestDistance = 0;
  for (u64 i = 0; i < FirArrayLength(line->carets); i++) {
    const TextCaret& stop = line->carets[i];
    if (own && !OwnsPosition(*own, stop.position)) continue;
    u64 distance = Distance(StopX(&placer, stop), x);
    if (best < 0 || distance < bestDistance) best = (i64)i, bestDistance = distance;
  }
  return best;
}

i32 LineHeight(const TextLine* line) {
  return line->ascender + line->descender;
}

// Line y and x values to whole pixels: signed, rounding toward zero.
i32 Pixels(i64 value) {
  return (i32)(value / 64);
}

TextCaretBounds CaretInformation(const ZVTextPlan* plan, i32 x0, i32 y0, u64 position,
                                 f32 caretWidth, u64* lineIndex) {
  *lineIndex = 0;
  u64 p = Clamp(position, PlanText(plan).length);
  for (u64 index = FirArrayLength(plan->lines); index-- > 0;) {
    const TextLine* line = &plan->lines[index];
    u64 count = FirArrayLength(line->carets);
    if (count == 0 || line->carets[0].position > p) continue;
    StopPlacer placer = StopPlacerOf(plan, line);
    for (u64 i = 0; i < count; i++) {
      // Every stop goes through the placer so that the gap count follows the line.
      i64 x = StopX(&placer, line->carets[i]);
      if (line->carets[i].position < p) continue;
      TextCaretBounds bounds;
      bounds.left = (i32)((i64)x0 + Pixels(x));
      bounds.right = (i32)((f64)bounds.left + (f64)caretWidth * (f64)plan->lastScale + 0.5);
      bounds.top = (i32)((i64)y0 + Pixels(line->y));
      bounds.bottom = bounds.top + Pixels(LineHeight(line));
      *lineIndex = index;
      return bounds;
    }
    return {};
  }
  return {};
}

} // namespace

u64 ZVTextPlanHitTest(const ZVTextPlan* plan, i32 x, i32 y) {
  ExpectLaidOut(plan, "ZVTextPlanHitTest", "textPlan->layoutDone");
  u64 lineCount = FirArrayLength(plan->lines);
  if (lineCount == 0) return 0;
  // 64 bits: a guest's y or x of 2^25 or more would overflow 26.6 in 32.
  i64 y64 = (i64)y * 64;
  u64 index = 0;
  while (index + 1 < lineCount && y64 >= LineHeight(&plan->lines[index])) {
    y64 -= LineHeight(&plan->lines[index]);
    index++;
  }
  const TextLine* line = &plan->lines[index];
  i64 stop = NearestStop(plan, line, (i64)x * 64, nullptr);
  return stop < 0 ? 0 : line->carets[stop].position;
}

TextCaretBounds TextPlanGetCaretInformation(const ZVTextPlan* plan, i32 x0, i32 y0, u64 position,
                                            f32 caretWidth, u64* lineIndex) {
  ExpectLaidOut(plan, "ZVTextPlanGetCaretBounds", "plan->layoutDone");
  return CaretInformation(plan, x0, y0, position, caretWidth, lineIndex);
}

TextCaretBounds ZVTextPlanGetCaretBounds(const ZVTextPlan* plan, i32 x0, i32 y0, u64 position,
                                         f32 caretWidth) {
  u64 lineIndex;
  return TextPlanGetCaretInformation(plan, x0, y0, position, caretWidth, &lineIndex);
}

u32 TextPlanMoveCaretToMouse(const ZVTextPlan* plan, u32 flags, i32 x, i32 y, u64 selection[3]) {
  u64 position = ZVTextPlanHitTest(plan, x, y);
  FirSpan text = PlanText(plan);
  if (position > text.length)
    RT_PANIC("Expect assertion failed: %s (%s)",
             "Result of ZVTextPlanHitTest not in range of text.", "index <= contents.len");
  u64& caret = selection[0];
  u64& anchor = selection[1];
  u64& origin = selection[2];

  u64 low = caret < anchor ? caret : anchor;
  u64 high = caret < anchor ? anchor : caret;
  if ((flags & TextSelectPoint_KEEP_SELECTION) && caret != anchor && low <= position &&
      position <= high)
    return 0;

  if (!(flags & TextSelectPoint_EXTEND)) origin = position;
  caret = position;
  anchor = origin;

  if (flags & TextSelectPoint_ALL) {
    caret = text.length;
    anchor = 0;
  } else if (flags & (TextSelectPoint_PARAGRAPHS | TextSelectPoint_WORDS)) {
    // The origin may be a guest's position beyond the text.
    u64 c = Clamp(caret, text.length), a = Clamp(anchor, text.length);
    u64 start = c < a ? c : a, end = c < a ? a : c;
    if (flags & TextSelectPoint_PARAGRAPHS) {
      while (start > 0 && text.pointer[start - 1] != '\n')
        start--;
      while (end < text.length && text.pointer[end] != '\n')
        end++;
    } else {
      start = UnicodeMoveByWord(text.pointer, text.length, start, true);
      end = UnicodeMoveByWord(text.pointer, text.length, end, false);
    }
    // The caret keeps its end; a click without extent runs forward.
    bool caretLow = c < a;
    caret = caretLow ? start : end;
    anchor = caretLow ? end : start;
  }
  return 1;
}

u32 ZVTextPlanMoveSelectionToPoint(const ZVTextPlan* plan, u32 flags, i32 x, i32 y,
                                   ZVSysTextplanSelection* selection) {
  u64 engine[3] = {selection->caret, selection->anchor, selection->origin};
  u32 result = TextPlanMoveCaretToMouse(plan, flags, x, y, engine);
  selection->caret = engine[0];
  selection->anchor = engine[1];
  selection->origin = engine[2];
  return result;
}

u32 ZVTextPlanMoveSelection(const ZVTextPlan* plan, u32 flags, ZVSysTextplanSelection* selection) {
  FirSpan text = PlanText(plan);
  bool backward = flags & TextSelectMove_BACKWARD;
  u64 anchor = selection->anchor, caret = selection->caret;

  if (!(flags & (TextSelectMove_EXTEND | TextSelectMove_TEXT_EDGE)) && anchor != caret) {
    u64 low = caret < anchor ? caret : anchor;
    u64 high = caret < anchor ? anchor : caret;
    caret = anchor = backward ? low : high;
  } else {
    u64 position = Clamp(caret, text.length);
    if (flags &
        (TextSelectMove_LINE_EDGE | TextSelectMove_TEXT_EDGE | TextSelectMove_DOCUMENT_EDGE)) {
      position = backward ? 0 : text.length;
    } else if (flags & TextSelectMove_WORD) {
      position = UnicodeMoveThroughWhitespace(text.pointer, text.length, position, backward);
      position = UnicodeMoveByWord(text.pointer, text.length, position, backward);
    } else {
      position = UnicodeMoveByGrapheme(text.pointer, text.length, position, backward);
    }
    caret = position;
    if (!(flags & TextSelectMove_EXTEND)) anchor = caret;
  }

  u32 changed = anchor != selection->anchor || caret != selection->caret;
  selection->anchor = anchor;
  selection->caret = caret;
  return changed;
}

u32 ZVTextPlanMoveSelectionVertical(const ZVTextPlan* plan, i32 x, u32 up, u32 extend,
                                    ZVSysTextplanSelection* selection) {
  ExpectLaidOut(plan, "ZVTextPlanMoveSelectionVertical", "plan->layoutDone");
  u64 lineCount = FirArrayLength(plan->lines);
  if (lineCount == 0) return 0;
  u64 length = PlanText(plan).length;
  u64 current = Clamp(selection->caret, length);
  u64 index;
  CaretInformation(plan, 0, 0, current, 0, &index);

  i64 x64 = (i64)x * 64;
  u64 position;
  while (true) {
    if (up ? index == 0 : index + 1 >= lineCount) return 0;
    index = up ? index - 1 : index + 1;
    const TextLine* line = &plan->lines[index];
    if (FirArrayLength(line->carets) == 0) continue;
    OwnLine own = {line->carets[0].position, UINT64_MAX, length};
    for (u64 next = index + 1; next < lineCount; next++) {
      const TextLine* after = &plan->lines[next];
      if (FirArrayLength(after->carets) == 0) continue;
      // The earliest later line start decides, as the caret lookup searches from the last line.
      if (after->carets[0].position < own.beyond) own.beyond = after->carets[0].position;
    }
    i64 stop = NearestStop(plan, line, x64, &own);
    if (stop < 0 || line->carets[stop].position == current) continue;
    position = line->carets[stop].position;
    break;
  }

  ZVSysTextplanSelection before = *selection;
  selection->caret = position;
  if (!(extend & 1)) selection->origin = position;
  selection->anchor = selection->origin;
  return memcmp(&before, selection, sizeof before) != 0;
}

u64 ZVTextPlanGetSelectionRects(const ZVTextPlan* plan, i32 x0, i32 y0, u64 start, u64 end,
                                ZVSysTextplanRect* rects, u64 capacity) {
  ExpectLaidOut(plan, "ZVTextPlanGetSelectionRects", "plan->layoutDone");
  // -1, the guest's "to the end", is one of the positions beyond the text; an empty range is
  // told by where its carets are looked up.
  u64 length = PlanText(plan).length;
  start = Clamp(start, length);
  end = Clamp(end, length);
  if (start == end || FirArrayLength(plan->lines) == 0) return 0;

  u64 first, last;
  TextCaretBounds low = CaretInformation(plan, x0, y0, start < end ? start : end, 0, &first);
  TextCaretBounds high = CaretInformation(plan, x0, y0, start < end ? end : start, 0, &last);
  if (last < first) return 0;

  for (u64 index = first; index <= last && index - first < capacity && rects; index++) {
    const TextLine* line = &plan->lines[index];
    i32 lineX = (i32)((i64)x0 + Pixels(TextLineOffset(plan, line)));
    i32 lineWidth = line->alignment == TextAlignment_JUSTIFY ? plan->width : line->width;
    i32 x = index == first ? low.left : lineX;
    i32 right = index == last ? high.right : lineX + Pixels(lineWidth);
    ZVSysTextplanRect& rect = rects[index - first];
    rect.x = x;
    rect.y = (i32)((i64)y0 + Pixels(line->y));
    rect.width = right - x;
    rect.height = Pixels(LineHeight(line));
  }
  return last - first + 1;
}

} // namespace zv
