// Lines of a text plan: the shaped glyphs broken at mandatory breaks and, for a width, wrapped at
// break opportunities (inside words wider than the line); or one line cut with an ellipsis. Then
// the lines are measured and given their alignment, and the plan's size is read from them.
#include "text/text_plan.h"

#include "rt_panic.h"
#include "text/unicode/breaking.h"

namespace zv {

namespace {

// The state of one breaking pass; `line` is the line being built, not yet in the plan.
struct LineBreaker {
  ZVTextPlan* plan;
  TextLine line;
  i64 width;       // of the line being built; its i32 field saturates when it is appended
  i64 base;        // line x minus text x for the next glyph placed
  u64 caretCursor; // the next plan caret still to give to a line
  u64 stopCursor;  // the first plan caret not before the glyph last asked about
  i64 limit;       // L: the widest a wrapped line may grow
  bool wrapping;   // a width was given
  bool preformatted;
  i32 tabStop;
};

// A run of glyphs [start, end] that wraps as a unit.
struct LineWord {
  u64 end;
  i64 width;
  bool mandatory; // ends with a newline glyph, which is left out of the width and the line
};

i32 ClampToI32(i64 value) {
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return (i32)value;
}

// The low 32 bits: the shaped x of a long text passes the i32 range, so broken lines work in
// differences modulo 2^32, which are exact.
i32 Wrapped(i64 value) {
  return (i32)(u32)(u64)value;
}

// The value that agrees with the low 32 bits given and lies within 2^31 of the reference.
i64 NearReference(i64 reference, u32 low) {
  return reference + (i32)(low - (u32)(u64)reference);
}

// A glyph's x in the line being built: beside the line's pen, which is its width so far.
i64 LineX(const LineBreaker& b, i32 textX) {
  return NearReference(b.width, (u32)textX + (u32)(u64)b.base);
}

// The layout width plus 63/64 of a pixel, so a line exactly W pixels wide fits.
i64 WidthLimit(i32 width) {
  return (i64)(width | 63);
}

// From line x p to the next tab stop; a whole stop when already on one.
i32 TabAdvance(i32 tabStop, i64 lineX) {
  if (tabStop <= 0) return 0;
  i64 phase = lineX % tabStop;
  if (phase < 0) phase += tabStop;
  return (i32)(tabStop - phase);
}

bool IsTab(const TextGlyph& glyph) {
  return glyph.flags & TextGlyphFlag_TAB;
}
bool IsSpace(const TextGlyph& glyph) {
  return glyph.flags & TextGlyphFlag_SPACE;
}

// The advance a glyph takes in the line: a tab's reaches the next stop from where it lands.
i32 PlacedAdvance(const LineBreaker& b, const TextGlyph& glyph) {
  return IsTab(glyph) ? TabAdvance(b.tabStop, LineX(b, glyph.x)) : glyph.advance;
}

bool TextEndsWithNewline(const ZVTextPlan* plan) {
  const FirStr& contents = plan->document->contents;
  return contents.length && contents.pointer[contents.length - 1] == '\n';
}

// A word runs to the glyph before an opportunity. An opportunity directly after the word's first
// glyph is not taken, so a word that is allowed to wrap has at least two glyphs.
LineWord ScanWord(const LineBreaker& b, u64 start) {
  const FirArray<TextGlyph> glyphs = b.plan->glyphs;
  u64 count = FirArrayLength(glyphs);
  i64 width = 0;
  for (u64 g = start;; g++) {
    i32 advance = IsTab(glyphs[g]) ? TabAdvance(b.tabStop, LineX(b, glyphs[start].x) + width)
                                   : glyphs[g].advance;
    if (g + 1 == count) {
      if (TextEndsWithNewline(b.plan)) return {g, width, true};
      return {g, width + advance, false};
    }
    u8 next = glyphs[g + 1].breakBefore;
    if (next == UnicodeLineBreak_REQUIRED) return {g, width, true};
    if (next == UnicodeLineBreak_ALLOWED && g != start) return {g, width + advance, false};
    width += advance;
  }
}

void RaiseExtent(TextLine* line, const TextGlyph& glyph) {
  if (glyph.ascender > line->ascender) line->ascender = glyph.ascender;
  if (glyph.descender > line->descender) line->descender = glyph.descender;
}

void FreeLineArrays(TextLine* line) {
  if (line->borrowed) return;
  FirArrayFree(&line->glyphs);
  FirArrayFree(&line->carets);
}

// A line that cannot be inserted is left out, and its arrays with it.
void AppendLine(ZVTextPlan* plan, TextLine* line) {
  if (!FirArrayAppend(&plan->lines, *line)) FreeLineArrays(line);
}

TextLine* LastLine(ZVTextPlan* plan) {
  u64 count = FirArrayLength(plan->lines);
  return count ? &plan->lines[count - 1] : nullptr;
}

// Spaces that end a wrapped line take no room; the last line of a layout keeps its own.
void TrimTrailingSpaces(TextLine* line) {
  for (u64 count = FirArrayLength(line->glyphs); count && IsSpace(line->glyphs[count - 1]);
       count--) {
    line->width = ClampToI32((i64)line->width - line->glyphs[count - 1].advance);
    FirArrayDelete(line->glyphs, count - 1);
  }
}

// Gives the line the plan's caret stops up to glyph a, in line coordinates. A tab's advance was
// not in the shaped positions, so every stop after a tab of the line moves by that advance. A stop
// lies beside the line glyph it is before, or at the line's end after the last.
void GiveCarets(LineBreaker* b, u64 a) {
  const ZVTextPlan* plan = b->plan;
  TextLine* line = &b->line;
  u64 caretCount = FirArrayLength(plan->carets);
  u64 glyphCount = FirArrayLength(line->glyphs);
  i64 tabShift = 0;
  u64 passed = 0; // line glyphs whose tab advance is in tabShift
  for (; b->caretCursor < caretCount && plan->carets[b->caretCursor].glyph <= a; b->caretCursor++) {
    const TextCaret& caret = plan->carets[b->caretCursor];
    // Stops of leading spaces that were dropped come before the line's first glyph: glyph 0.
    u64 glyph = caret.glyph > line->firstGlyph ? caret.glyph - line->firstGlyph : 0;
    for (; passed < glyph && passed < glyphCount; passed++)
      if (IsTab(line->glyphs[passed])) tabShift += line->glyphs[passed].advance;
    i64 beside = glyph < glyphCount ? line->glyphs[glyph].x : b->width;
    i64 x = NearReference(beside, (u32)caret.x + (u32)line->xBase + (u32)(u64)tabShift);
    TextCaret copy = {x > 0 ? ClampToI32(x) : 0, caret.position, (u32)glyph};
    FirArrayAppend(&line->carets, copy);
  }
}

// Ends the line being built before glyph a and begins the next one there.
void StartLine(LineBreaker* b, u64 a, bool soft) {
  TextLine* previous = LastLine(b->plan);
  if (previous) TrimTrailingSpaces(previous);
  TextLine* line = &b->line;
  // After a wrap the wrap position ends the earlier line and also starts this one at x 0.
  if (line->softStart && previous && FirArrayLength(previous->carets)) {
    TextCaret start = {0, line->startPosition, 0};
    FirArrayAppend(&line->carets, start);
  }
  GiveCarets(b, a);
  b->base -= b->width;
  line->width = ClampToI32(b->width);
  u64 caretCount = FirArrayLength(line->carets);
  TextLine next = {};
  next.xBase = Wrapped(b->base);
  next.startPosition = caretCount ? line->carets[caretCount - 1].position : 0;
  next.firstGlyph = a;
  next.softStart = soft;
  next.y = ClampToI32((i64)line->y + line->ascender + line->descender);
  AppendLine(b->plan, line);
  b->line = next;
  b->width = 0;
}

bool LineIsEmpty(const LineBreaker& b) {
  return FirArrayLength(b.line.glyphs) == 0;
}

// A space at the start of a line takes no room unless the text is preformatted. The line's base
// moves with it so the line's caret stops stay over its glyphs.
bool DropLeadingSpace(LineBreaker* b, const TextGlyph& glyph, i32 advance) {
  if (b->preformatted || !IsSpace(glyph) || !LineIsEmpty(*b)) return false;
  b->base -= advance;
  b->line.xBase = Wrapped((i64)b->line.xBase - advance);
  return true;
}

// Whether a caret stop lies before glyph g. A glyph without one continues a cluster (a mark, a
// vowel sign drawn before its consonant), which a line never ends inside. Asked in glyph order.
bool StartsCluster(LineBreaker* b, u64 g) {
  const FirArray<TextCaret> carets = b->plan->carets;
  u64 count = FirArrayLength(carets);
  while (b->stopCursor < count && carets[b->stopCursor].glyph < g)
    b->stopCursor++;
  return b->stopCursor < count && carets[b->stopCursor].glyph == g;
}

void PlaceGlyph(LineBreaker* b, u64 g, bool isNewline) {
  const TextGlyph& glyph = b->plan->glyphs[g];
  i32 advance = PlacedAdvance(*b, glyph);
  if (isNewline) {
    b->base -= advance;
    if (b->preformatted) RaiseExtent(&b->line, glyph);
    return;
  }
  if (DropLeadingSpace(b, glyph, advance)) return;
  if (b->wrapping && !LineIsEmpty(*b) && b->width + advance > b->limit && StartsCluster(b, g)) {
    StartLine(b, g, true);
    advance = PlacedAdvance(*b, glyph);
    // A space the line broke at would otherwise lead the next line.
    if (DropLeadingSpace(b, glyph, advance)) return;
  }
  if (LineIsEmpty(*b)) b->line.firstGlyph = g;
  TextGlyph copy = glyph;
  copy.x = ClampToI32(LineX(*b, glyph.x));
  copy.advance = advance;
  if (FirArrayAppend(&b->line.glyphs, copy)) {
    b->width += advance;
    RaiseExtent(&b->line, glyph);
  }
  if (IsTab(glyph)) b->base += advance;
}

void BuildBrokenLines(ZVTextPlan* plan) {
  LineBreaker b = {};
  b.plan = plan;
  b.wrapping = plan->width != 0;
  b.limit = WidthLimit(plan->width);
  b.preformatted = plan->flags & ZVTextPlanLayout_PREFORMATTED;
  b.tabStop = TextPlanTabStop(plan);
  if (plan->document->contents.length == 0 && (plan->flags & ZVTextPlanLayout_ALWAYS_SET_HEIGHT)) {
    b.line.ascender = plan->maxAscender;
    b.line.descender = plan->maxDescender;
  }
  u64 count = FirArrayLength(plan->glyphs);
  for (u64 i = 0; i < count;) {
    LineWord word = ScanWord(b, i);
    if (b.wrapping && !LineIsEmpty(b) && b.width + word.width > b.limit && word.width <= b.limit)
      StartLine(&b, i, true);
    for (u64 g = i; g <= word.end; g++)
      PlaceGlyph(&b, g, word.mandatory && g == word.end);
    if (word.mandatory) StartLine(&b, word.end, false);
    i = word.end + 1;
  }
  StartLine(&b, count, false);
}

// The glyphs that fit before the ellipsis, the ellipsis, and a last stop after it for the text's
// end. With no room for the ellipsis the line stays empty.
void CutOneLine(ZVTextPlan* plan, TextLine* line, i64 limit) {
  i64 room = limit - plan->ellipsisAdvance;
  if (room < 0) return;
  const FirArray<TextGlyph> glyphs = plan->glyphs;
  u64 count = FirArrayLength(glyphs);
  u64 k = 0;
  while (k < count && (i64)glyphs[k].x + glyphs[k].advance <= room)
    k++;
  FirArrayInsert(&line->glyphs, glyphs, 0, k);

  TextGlyph ellipsis = {};
  if (k < count) {
    ellipsis.x = glyphs[k].x;
    ellipsis.y = glyphs[k].y;
    ellipsis.attributeEnd = glyphs[k].attributeEnd;
  } else if (count) {
    // Every glyph fits although the text is too wide (glyphs out of x order): follow the last.
    ellipsis.x = glyphs[count - 1].x + glyphs[count - 1].advance;
    ellipsis.attributeEnd = glyphs[count - 1].attributeEnd;
  }
  ellipsis.glyph = plan->ellipsisGlyph;
  ellipsis.font = plan->ellipsisFont;
  ellipsis.advance = plan->ellipsisAdvance;
  ellipsis.ascender = plan->ellipsisAscender;
  ellipsis.descender = plan->ellipsisDescender;
  u64 ellipsisIndex = FirArrayLength(line->glyphs);
  FirArrayAppend(&line->glyphs, ellipsis);

  u64 caretCount = FirArrayLength(plan->carets);
  for (u64 i = 0; i < caretCount; i++)
    if (plan->carets[i].glyph < k) FirArrayAppend(&line->carets, plan->carets[i]);
  u32 end =
      caretCount ? plan->carets[caretCount - 1].position : (u32)plan->document->contents.length;
  TextCaret last = {ellipsis.x + ellipsis.advance, end, (u32)ellipsisIndex};
  FirArrayAppend(&line->carets, last);
}

void BuildOneLine(ZVTextPlan* plan) {
  TextLine line = {};
  line.width = plan->totalAdvance;
  line.ascender = plan->maxAscender;
  line.descender = plan->maxDescender;
  i64 limit = WidthLimit(plan->width);
  if (plan->width != 0 && (i64)plan->totalAdvance > limit + 63) {
    plan->truncated = 1;
    CutOneLine(plan, &line, limit);
  } else {
    line.glyphs = plan->glyphs;
    line.carets = plan->carets;
    line.borrowed = 1;
  }
  AppendLine(plan, &line);
}

void MeasureLines(ZVTextPlan* plan) {
  i32 maxWidth = 0;
  i64 height = 0;
  for (u64 i = 0; i < FirArrayLength(plan->lines); i++) {
    const TextLine& line = plan->lines[i];
    if (line.width > maxWidth) maxWidth = line.width;
    height += (i64)line.ascender + line.descender;
  }
  plan->maxLineWidth = maxWidth;
  plan->totalHeight = ClampToI32(height);
}

// Justified lines stretch at their allowed breaks, never before their first glyph.
u64 CountGaps(const TextLine& line) {
  u64 gaps = 0;
  for (u64 i = 1; i < FirArrayLength(line.glyphs); i++)
    gaps += line.glyphs[i].breakBefore == UnicodeLineBreak_ALLOWED;
  return gaps;
}

// An alignment attribute holds from the line whose first glyph it reaches.
void AlignLines(ZVTextPlan* plan) {
  const FirArray<ZVTextPositionedAttribute> attributes = plan->document->attributes;
  u64 attributeCount = FirArrayLength(attributes);
  u32 alignment = TextAlignment_START;
  u64 next = 0;
  for (u64 i = 0; i < FirArrayLength(plan->lines); i++) {
    TextLine* line = &plan->lines[i];
    u64 glyphCount = FirArrayLength(line->glyphs);
    if (!glyphCount) continue;
    u64 end = line->glyphs[0].attributeEnd;
    for (; next < end && next < attributeCount; next++)
      if (attributes[next].attribute.type == TextAttributeType_ALIGNMENT)
        alignment = attributes[next].attribute.flag;
    next = end;
    line->alignment = alignment;
    if (alignment == TextAlignment_JUSTIFY && glyphCount >= 2) line->gaps = CountGaps(*line);
  }
}

// Room left on the line: the layout width minus the line's width.
i64 LineSlack(const ZVTextPlan* plan, const TextLine* line) {
  return (i64)plan->width - line->width;
}

} // namespace

void TextPlanBuildLinesLocked(ZVTextPlan* plan) {
  TextPlanFreeLines(plan);
  plan->truncated = 0;
  if (plan->flags & ZVTextPlanLayout_ONE_LINE)
    BuildOneLine(plan);
  else
    BuildBrokenLines(plan);
  MeasureLines(plan);
  if (!plan->truncated) AlignLines(plan);
}

void TextPlanFreeLines(ZVTextPlan* plan) {
  for (u64 i = 0; i < FirArrayLength(plan->lines); i++)
    FreeLineArrays(&plan->lines[i]);
  FirArrayFree(&plan->lines);
}

i32 TextPlanTabStop(const ZVTextPlan* plan) {
  return (i32)(plan->tabSize * 64.0f * plan->lastScale);
}

// Offsets are whole pixels so that a line's glyphs keep their sub-pixel phase.
i32 TextLineOffset(const ZVTextPlan* plan, const TextLine* line) {
  i64 slack = LineSlack(plan, line);
  switch (line->alignment) {
  case TextAlignment_END:
    return ClampToI32(slack & ~(i64)63);
  case TextAlignment_CENTER:
    return ClampToI32((slack / 2) & ~(i64)63);
  default:
    return 0;
  }
}

i32 TextLineGapExtra(const ZVTextPlan* plan, const TextLine* line) {
  if (line->alignment != TextAlignment_JUSTIFY || line->gaps == 0) return 0;
  return ClampToI32(LineSlack(plan, line) / (i64)line->gaps);
}

TextPlanSize ZVTextPlanGetSize(const ZVTextPlan* plan) {
  if (!plan->layoutDone)
    RT_PANIC("Expect assertion failed: %s (%s)", "Call ZVTextPlanLayout first.",
             "plan->layoutDone");
  i32 width = plan->truncated ? plan->width : plan->maxLineWidth;
  return {width / 64, plan->totalHeight / 64};
}

} // namespace zv
