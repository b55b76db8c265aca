// Drawing a laid-out plan through the renderer's callbacks (text_callbacks.h): every visible glyph
// from the glyph cache to the atlas-drawing slot, then underlines and strikethroughs as filled
// rectangles. A draw holds gtd.mutex from before it first reads the plan to its end, so a layout
// on another thread never clears or rebuilds the lines under it.
#include "rt_panic.h"
#include "text/text_callbacks.h"
#include "text/text_plan.h"
#include "text/unicode/breaking.h"

#include <stdint.h>

namespace zv {

namespace {

// Lines this close to the clip (scaled pixels) are drawn, or further where the plan's ink reaches
// further.
constexpr f32 kClipMargin = 300.0f;
// Far beyond any line's descender: a thickness from a wild scale stays inside 64-bit arithmetic.
constexpr i64 kThicknessLimit = 1 << 20;

void ExpectLaidOut(const ZVTextPlan* plan, const char* function) {
  if (!plan->layoutDone)
    RTPanic(__FILE__, __LINE__, function, "Expect assertion failed: %s (%s)",
            "Call ZVTextPlanLayout first.", "plan->layoutDone");
}

// 26.6 to whole pixels, signed, rounding toward zero.
i64 Pixels(i64 units) {
  return units / 64;
}

// 26.6 to the whole pixel at or left of it.
i64 FloorPixels(i64 units) {
  return units >= 0 ? units / 64 : -((-units + 63) / 64);
}

bool FitsI32(i64 value) {
  return value >= INT32_MIN && value <= INT32_MAX;
}

i32 ClampToI32(i64 value) {
  return value < INT32_MIN ? INT32_MIN : value > INT32_MAX ? INT32_MAX : (i32)value;
}

// trunc(value) for a scale-derived number; NaN counts as 0.
i64 Truncate(f32 value, i64 limit) {
  if (!(value > 0.0f)) return 0;
  return value >= (f32)limit ? limit : (i64)value;
}

i32 ClipHalf(u64 word, bool high) {
  return (i32)(u32)(high ? word >> 32 : word);
}

// The rectangle slot takes i32 halves; a side beyond them lies outside every clip anyway.
void FillRectangle(void* painter, i64 left, i64 right, i64 top, i64 bottom, const ZVColor* color) {
  textRendererCallbacks.drawRectangle(painter, TextPackPair(ClampToI32(left), ClampToI32(right)),
                                      TextPackPair(ClampToI32(top), ClampToI32(bottom)), color);
}

bool IsDouble(u32 kind) {
  return kind == TextDecoration_DOUBLE || kind == TextDecoration_ZIGZAG;
}

struct Band {
  i64 top;
  i64 bottom;
  i64 thickness;
};

// Where a decoration of a line lies, from the line's top and metrics (26.6).
Band DecorationBand(const ZVTextPlan* plan, const TextLine* line, i64 top, u32 kind, u32 strike) {
  bool doubled = IsDouble(kind);
  i32 divisor = strike ? (doubled ? 5 : 3) : (doubled ? 6 : 4);
  f32 fromDescender = (f32)(line->descender / 64 / divisor);
  f32 thickness = 1.0f;
  if (plan->lastScale > thickness) thickness = plan->lastScale;
  if (fromDescender > thickness) thickness = fromDescender;
  i64 p = Truncate(thickness, kThicknessLimit);
  if (p < 1) p = 1;

  i64 height = (i64)line->ascender + line->descender;
  i64 bottom = top + Pixels(height);
  i64 start;
  if (strike)
    start = top + height / 128 + p;
  else if (kind == TextDecoration_SINGLE_BOTTOM)
    return {bottom - p, bottom, p};
  else
    start = top + Pixels(line->ascender) + p;
  return {start, start + (doubled ? 3 * p : p), p};
}

// The kind's pattern of rectangles over [left, right) in the band; every piece is cut at right.
void DrawPattern(void* painter, u32 kind, i64 left, i64 right, Band band, const ZVColor* color) {
  i64 d = band.bottom - band.top, p = band.thickness;
  auto piece = [&](i64 l, i64 r, i64 t, i64 b) {
    if (l < right) FillRectangle(painter, l, r < right ? r : right, t, b, color);
  };
  switch (kind) {
  case TextDecoration_DOUBLE:
    piece(left, right, band.top, band.top + p);
    piece(left, right, band.bottom - p, band.bottom);
    break;
  case TextDecoration_DOTTED:
    for (i64 h = left; h < right; h += 2 * d)
      piece(h, h + d, band.top, band.bottom);
    break;
  case TextDecoration_DASHED:
    for (i64 h = left; h < right; h += 4 * d)
      piece(h, h + 3 * d, band.top, band.bottom);
    break;
  case TextDecoration_DASH_DOT:
    for (i64 h = left; h < right; h += 6 * d) {
      piece(h, h + 3 * d, band.top, band.bottom);
      piece(h + 4 * d, h + 5 * d, band.top, band.bottom);
    }
    break;
  case TextDecoration_ZIGZAG:
    for (i64 h = left; h < right; h += 2 * d) {
      piece(h, h + d, band.top, band.top + p);
      piece(h + d, h + 2 * d, band.bottom - p, band.bottom);
    }
    break;
  default: // single, bottom, and kinds this system does not know
    piece(left, right, band.top, band.bottom);
    break;
  }
}

// The clip's side at offset from an origin, within i32: a glyph's box never reaches that far.
i32 ClipOffset(i64 side, i64 origin) {
  return ClampToI32(side - origin);
}

// One glyph, or tile of a glyph, at its place from the glyph's origin.
void DrawPiece(void* painter, i64 originX, i64 originY, const GlyphCacheEntry& piece,
               const ZVColor* tint) {
  i64 x = originX + piece.left, y = originY + piece.top;
  // Out of the slot's range means out of every clip.
  if (!FitsI32(x) || !FitsI32(y)) return;
  textRendererCallbacks.fontAtlasDraw(painter, (i32)x, (i32)y, piece.atlasX, piece.atlasY,
                                      piece.width, piece.height, piece.atlas->surface, tint);
}

// Glyphs of the lines near the clip's rows, each through the atlas-drawing slot; of each glyph only
// what lies inside the clip is rendered and drawn.
void DrawGlyphs(void* painter, const ZVTextPlan* plan, i32 x, i32 y, const ZVColor* color,
                AttributeState* state, ZVRectangle clip) {
  const FirArray<ZVTextPositionedAttribute> attributes = plan->document->attributes;
  u64 attributeCount = FirArrayLength(attributes);
  // Ink reaches beyond its line's box by a glyph's own height at most, and further only where
  // shaping moved a glyph up or down (stacked marks): lines that far from the clip may show.
  i64 margin = Truncate(kClipMargin * plan->lastScale, INT32_MAX);
  i64 reach = Pixels((i64)plan->maxAscender + plan->maxDescender + plan->maxGlyphOffset);
  if (reach > margin) margin = reach;
  for (u64 i = 0; i < FirArrayLength(plan->lines); i++) {
    const TextLine* line = &plan->lines[i];
    i64 top = (i64)y + Pixels(line->y);
    if (top > (i64)clip.b + margin) break;
    i64 bottom = top + Pixels((i64)line->ascender + line->descender);
    bool aboveClip = bottom < (i64)clip.t - margin;
    i64 offset = TextLineOffset(plan, line);
    i64 extra = TextLineGapExtra(plan, line);
    // The attributes are folded from the first again on every line; the first one resets.
    u64 applied = 0;
    for (u64 g = 0; g < FirArrayLength(line->glyphs); g++) {
      const TextGlyph& glyph = line->glyphs[g];
      for (; applied < glyph.attributeEnd && applied < attributeCount; applied++)
        AttributeStateApply(state, &attributes[applied].attribute, &plan->styles);
      if (g && glyph.breakBefore == UnicodeLineBreak_ALLOWED) offset += extra;
      if ((glyph.flags & TextGlyphFlag_TAB) || aboveClip) continue;
      // The phase is the fraction right of the pixel, so that pixel + phase is the pen position
      // also left of 0 (a toward-zero split would give a negative phase there).
      i64 pen = offset + glyph.x;
      i64 pixel = FloorPixels(pen);
      u32 phase = (u32)(pen - pixel * 64);
      // The glyph's origin: its pen's pixel, and the ascender line of its line moved by its own
      // offset. HarfBuzz's y offsets point up (a mark moved below its base is negative); rows
      // count down.
      i64 originX = (i64)x + pixel;
      i64 originY = (i64)y + Pixels((i64)line->y + line->ascender - glyph.y - glyph.ascender);
      ZVRectangle visible = {ClipOffset(clip.l, originX), ClipOffset(clip.r, originX),
                             ClipOffset(clip.t, originY), ClipOffset(clip.b, originY)};
      GlyphCacheEntry entry =
          AttributeStateOpenGlyphIn(state, glyph.glyph, phase, glyph.font, visible);
      if (state->face.failed) continue;
      ZVColor tint = color ? *color : state->color;
      if (entry.atlas) {
        DrawPiece(painter, originX, originY, entry, &tint);
        continue;
      }
      ZVRectangle tiles = GlyphTilesIn(entry, visible);
      for (i32 row = tiles.t; row < tiles.b; row++)
        for (i32 column = tiles.l; column < tiles.r; column++) {
          GlyphCacheEntry tile =
              AttributeStateOpenGlyphTile(state, entry, glyph.font, (u32)column, (u32)row);
          if (tile.atlas) DrawPiece(painter, originX, originY, tile, &tint);
        }
    }
  }
}

// Underlines (strike 0) or strikethroughs (1) as spans over the document's attributes: a span
// ends where an attribute sets the decoration again, and is drawn unless its kind is none.
void DrawDecorations(void* painter, ZVTextPlan* plan, i32 x, i32 y, const ZVColor* color,
                     AttributeState* state, u32 strike) {
  AttributeStateReset(state);
  const FirArray<ZVTextPositionedAttribute> attributes = plan->document->attributes;
  u64 count = FirArrayLength(attributes);
  u64 length = plan->document->contents.length;
  u64 spanStart = 0;
  TextDecoration span = {};
  for (u64 k = 0; k <= count; k++) {
    if (k < count) AttributeStateApply(state, &attributes[k].attribute, &plan->styles);
    u8* changed = strike ? &state->strikethroughChanged : &state->underlineChanged;
    if (k < count && !*changed) continue;
    u64 spanEnd = k == count ? length : attributes[k].start;
    if (span.kind != TextDecoration_NONE) {
      TextDecoration drawn = span;
      if (color) drawn.color = *color;
      ZVDrawTextUnderline(painter, plan, x, y, (i64)spanStart, (i64)spanEnd, drawn, strike);
    }
    spanStart = spanEnd;
    span = strike ? state->strikethrough : state->underline;
    *changed = 0;
  }
}

} // namespace

void ZVDrawTextFlute(void* painter, ZVTextPlan* plan, i32 x, i32 y, const ZVColor* color) {
  // Locked before the plan is first read: a layout clears and rebuilds it under this lock.
  TextInitialise();
  MutexLock(gtd.mutex);
  ExpectLaidOut(plan, "ZVDrawTextFlute");
  if (textRendererCallbacks.painterIsClipRegionEmpty(painter)) {
    MutexUnlock(gtd.mutex);
    return;
  }
  TextRectangleWords words = textRendererCallbacks.painterGetBoundingRectangleOfClipRegion(painter);
  ZVRectangle clip = {ClipHalf(words.leftRight, false), ClipHalf(words.leftRight, true),
                      ClipHalf(words.topBottom, false), ClipHalf(words.topBottom, true)};

  AttributeState state;
  AttributeStateInitialiseLocked(&state, plan->lastScale);
  TextPainterWords started = textRendererCallbacks.fontAtlasStartDrawing(painter);
  DrawGlyphs(painter, plan, x, y, color, &state, clip);
  DrawDecorations(painter, plan, x, y, color, &state, 0);
  DrawDecorations(painter, plan, x, y, color, &state, 1);
  textRendererCallbacks.painterRestoreBlendMode(painter, started.first, started.second);
  AttributeStateFinish(&state);
}

void ZVDrawTextUnderline(void* painter, ZVTextPlan* plan, i32 x, i32 y, i64 start, i64 end,
                         TextDecoration decoration, u32 strike) {
  ExpectLaidOut(plan, "ZVDrawTextUnderline");
  if (decoration.kind == TextDecoration_NONE) return;
  // -1 (or any position past the text) is the text's end.
  u64 length = plan->document->contents.length;
  u64 low = (u64)start < length ? (u64)start : length;
  u64 high = (u64)end < length ? (u64)end : length;
  if (low > high) {
    u64 swap = low;
    low = high;
    high = swap;
  }
  if (low == high || !FirArrayLength(plan->lines)) return;

  u64 firstLine = 0, lastLine = 0;
  TextCaretBounds first = TextPlanGetCaretInformation(plan, x, y, low, 0.0f, &firstLine);
  TextCaretBounds last = TextPlanGetCaretInformation(plan, x, y, high, 0.0f, &lastLine);
  if (lastLine < firstLine) return;
  for (u64 i = firstLine; i <= lastLine; i++) {
    const TextLine* line = &plan->lines[i];
    i64 lineLeft = (i64)x + Pixels(TextLineOffset(plan, line));
    i32 span = line->alignment == TextAlignment_JUSTIFY ? plan->width : line->width;
    i64 lineRight = lineLeft + Pixels(span);
    i64 left = i == firstLine ? first.left : lineLeft;
    // A caret of width 0 ends where it starts; its rounded right would be one pixel further for
    // a caret left of 0.
    i64 right = i == lastLine ? last.left : lineRight;
    i64 top = (i64)y + Pixels(line->y);
    Band band = DecorationBand(plan, line, top, decoration.kind, strike);
    if (left < right && band.top < band.bottom)
      DrawPattern(painter, decoration.kind, left, right, band, &decoration.color);
  }
}

} // namespace zv
