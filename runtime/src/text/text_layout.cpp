// Text plans and their layout request: creation and release, the keep rule that skips work a new
// size cannot change, and shaping: the document's runs split into segments by font coverage,
// shaped with HarfBuzz into positioned glyphs, with a caret stop at every grapheme boundary.
#include "text/text_plan.h"

#include "rt_panic.h"
#include "text/unicode/breaking.h"
#include "zv/mem.h"

#include <string.h>

#include <atomic>

namespace zv {

namespace {

constexpr u32 kLayoutFlagsKnown = ZVTextPlanLayout_PREFORMATTED | ZVTextPlanLayout_ONE_LINE |
                                  ZVTextPlanLayout_ALWAYS_SET_HEIGHT |
                                  ZVTextPlanLayout_REPLACE_WITH_BULLETS;
constexpr i32 kLayoutSizeLimit = 10000000; // whole pixels, either sign; x 64 still fits an i32
constexpr i32 kKeepSlack = 63;             // under a pixel: a width that close cannot wrap
constexpr f32 kTabSize = 36.0f;            // points
constexpr u32 kBulletCodePoint = 0xE08C;
constexpr char kBulletText[] = "\xEE\x82\x8C"; // its UTF-8
constexpr u32 kEllipsisCodePoint = 0x2026;
constexpr u32 kMaxFeatures = kTextMaxFeatures;

std::atomic<i64> gLivePlans;

bool IsVisualAttribute(u32 type) {
  return type == TextAttributeType_UNDERLINE || type == TextAttributeType_STRIKETHROUGH ||
         type == TextAttributeType_COLOR;
}

i32 ClampToUnits(i32 pixels) {
  if (pixels < -kLayoutSizeLimit) pixels = -kLayoutSizeLimit;
  if (pixels > kLayoutSizeLimit) pixels = kLayoutSizeLimit;
  return pixels * 64;
}

// A guest's numbers can make any product; outside the i32 range (or NaN) the cast is undefined.
i32 TruncateToUnits(double value) {
  if (!(value > -2147483648.0)) return value != value ? 0 : INT32_MIN;
  if (value >= 2147483647.0) return INT32_MAX;
  return (i32)value;
}

i32 SaturateUnits(i64 value) {
  return value > INT32_MAX ? INT32_MAX : value < INT32_MIN ? INT32_MIN : (i32)value;
}

// Sums of guest-sized advances saturate rather than overflow.
i32 AddUnits(i32 a, i32 b) {
  return SaturateUnits((i64)a + b);
}

// The pen of a long text passes the i32 range; in 64 bits it saturates far beyond any text.
i64 AddWideUnits(i64 a, i64 b) {
  i64 sum;
  if (__builtin_add_overflow(a, b, &sum)) return a < 0 ? INT64_MIN : INT64_MAX;
  return sum;
}

i64 TruncateToWideUnits(double value) {
  constexpr double kLimit = 4611686018427387904.0; // 2^62
  if (!(value > -kLimit)) return value != value ? 0 : -(i64)kLimit;
  if (value >= kLimit) return (i64)kLimit;
  return (i64)value;
}

// ---- Keep rule ----

// Whether a size of at least the measure, less the slack, holds what was measured; in 64 bits, as
// negative tracking can take a measure down to the bottom of the i32 range.
bool Holds(i32 size, i32 measure) {
  return (i64)size >= (i64)measure - kKeepSlack;
}

bool WidthAndHeightKept(const ZVTextPlan* plan, u32 flags, i32 width, i32 height, i32 w, i32 h) {
  if (flags & ZVTextPlanLayout_ONE_LINE) {
    if (plan->truncated) return w == plan->width;
    return width == 0 || Holds(w, plan->maxLineWidth);
  }
  bool widthKept = w == plan->width || (plan->width == 0 && Holds(w, plan->maxLineWidth));
  if (!widthKept) return false;
  if (plan->truncated) return h == plan->height;
  return height == 0 || Holds(h, plan->totalHeight);
}

// True when the plan's layout holds for the request (the new size is then stored). A change of
// flags or scale also invalidates the shaping.
bool KeepLayout(ZVTextPlan* plan, u32 flags, i32 width, i32 height, i32 w, i32 h) {
  if (!plan->layoutDone) return false;
  if (flags != plan->flags || plan->scale != plan->lastScale) {
    plan->shaped = 0;
    return false;
  }
  if (!WidthAndHeightKept(plan, flags, width, height, w, h)) return false;
  plan->width = w;
  plan->height = h;
  return true;
}

void ClearLayout(ZVTextPlan* plan) {
  plan->layoutDone = 0;
  plan->truncated = 0;
  plan->maxLineWidth = 0;
  plan->totalHeight = 0;
  plan->width = 0;
  plan->height = 0;
  TextPlanFreeLines(plan);
}

// ---- Shaping ----

struct ShapingState {
  ZVTextPlan* plan;
  const char* text;
  u64 length;
  const ZVTextPositionedAttribute* attributes;
  u64 attributeCount;
  u32 flags;
  i32 tabStop;
  AttributeState state;
  hb_buffer_t* buffer;
  FirArray<u32> bulletClusters; // the segment's grapheme boundaries, reused per segment
  u64 bulletBoundary;           // the first grapheme boundary no segment has reached yet
  // The run being shaped: its own attribute and the visual ones inside it.
  u64 runAttribute;
  u64 runAttributeEnd; // the next structural attribute, or the count
  u64 attributeCursor; // last attribute found in effect, for the next glyph's search
  u32 font;            // the active font index
  i64 penX;            // from the text start: a long text passes the i32 range
  i32 penY;
  i32 lastAdvance;
  i64 lastCluster; // -1 after a segment: its next glyph gets tracking even at cluster 0
  u64 nonStarters; // in a row before the next code point to shape: runs start inside mark runs too
  u64 caretPending;
  bool caretsComplete; // the stop at the contents' end is recorded
  UnicodeLineBreaker breaker;
  FirArray<TextGlyph> glyphs;
  FirArray<TextCaret> carets;
  i32 totalAdvance;
  i32 maxAscender;
  i32 maxDescender;
  i32 maxGlyphOffset;
};

void ActivateFont(ShapingState* s, u32 font) {
  s->font = font;
  AttributeStateReloadActiveFont(&s->state, font);
}

bool ActiveFontCovers(const ShapingState* s, u32 codePoint) {
  return TextFontCovers(&gtd.fonts[s->font], codePoint);
}

// A glyph's or caret stop's x as the plan keeps it. One line is drawn at its shaped positions, so
// they saturate. Broken lines take every x relative to their own start, which the low 32 bits give
// exactly (the difference of two values modulo 2^32), so a long text's late lines stay right.
i32 StoredX(const ShapingState* s, i64 x) {
  if (s->flags & ZVTextPlanLayout_ONE_LINE) return SaturateUnits(x);
  return (i32)(u32)(u64)x;
}

// Caret stops at the grapheme boundaries from the pending position up to c, spread over the last
// glyph's advance so that the stop at c sits at the pen: a ligature's inner stops divide it evenly.
// The pending position is always a boundary, so the walk never looks back.
void RecordCarets(ShapingState* s, u64 c) {
  if (s->caretsComplete || c < s->caretPending) return;
  // Count the stops first; the boundary after the last one becomes the pending position.
  u64 n = 1, after = s->length;
  for (u64 b = s->caretPending; b < s->length; n++, b = after) {
    after = UnicodeNextGraphemeBoundary(s->text, s->length, b);
    if (after > c) break;
  }
  u64 b = s->caretPending;
  for (u64 k = n; k-- > 0;) {
    double x = (double)s->penX - (double)s->lastAdvance / (double)n * (double)k;
    u32 glyph = (u32)FirArrayLength(s->glyphs);
    FirArrayAppend(&s->carets, TextCaret{StoredX(s, TruncateToWideUnits(x)), (u32)b, glyph});
    if (b >= s->length) {
      s->caretsComplete = true;
      return;
    }
    if (k) b = UnicodeNextGraphemeBoundary(s->text, s->length, b);
  }
  s->caretPending = after;
}

// 1 + the last of the run's attributes (its own and the visual ones inside it) starting at or
// before c.
u32 AttributeEndAt(ShapingState* s, u64 c) {
  u64 k = s->attributeCursor;
  if (s->attributes[k].start > c) k = s->runAttribute;
  while (k + 1 < s->runAttributeEnd && s->attributes[k + 1].start <= c)
    k++;
  s->attributeCursor = k;
  return (u32)(k + 1);
}

// The breaker only moves forward: a cluster behind it (right-to-left text) has no break.
u8 BreakBefore(ShapingState* s, u64 c) {
  while (s->breaker.position < c)
    UnicodeLineBreakerStep(s->text, s->length, &s->breaker);
  return s->breaker.position == c ? s->breaker.result : (u8)UnicodeLineBreak_NONE;
}

i32 GlyphAdvance(const ShapingState* s, u8 flags, hb_position_t shaped) {
  if (flags & TextGlyphFlag_TAB) {
    // Other layouts place tabs per line.
    if (!(s->flags & ZVTextPlanLayout_ONE_LINE) || s->tabStop <= 0) return 0;
    i64 into = s->penX % s->tabStop;
    if (into < 0) into += s->tabStop;
    return (i32)(s->tabStop - into);
  }
  if (FT_IS_FIXED_WIDTH(s->state.face.face)) return (i32)(((i64)shaped + 32) & ~(i64)63);
  return shaped;
}

void ApplyTracking(ShapingState* s, u64 c) {
  if ((i64)c == s->lastCluster) return;
  s->lastCluster = (i64)c;
  i32 tracking = TruncateToUnits((double)s->state.tracking * s->state.size * 64.0);
  s->penX = AddWideUnits(s->penX, tracking);
  s->totalAdvance = AddUnits(s->totalAdvance, tracking);
  u64 count = FirArrayLength(s->glyphs);
  if (count) s->glyphs[count - 1].advance = AddUnits(s->glyphs[count - 1].advance, tracking);
}

void EmitGlyph(ShapingState* s, const hb_glyph_info_t& info, const hb_glyph_position_t& position,
               i32 ascender, i32 descender) {
  u64 c = info.cluster;
  bool continuesCluster = (i64)c == s->lastCluster; // no opportunity before a mark of it
  ApplyTracking(s, c);
  TextGlyph glyph = {};
  glyph.x = StoredX(s, AddWideUnits(s->penX, position.x_offset));
  glyph.y = AddUnits(s->penY, position.y_offset);
  i32 offset = glyph.y < 0 ? (glyph.y == INT32_MIN ? INT32_MAX : -glyph.y) : glyph.y;
  if (offset > s->maxGlyphOffset) s->maxGlyphOffset = offset;
  glyph.glyph = info.codepoint;
  glyph.attributeEnd = AttributeEndAt(s, c);
  glyph.breakBefore = continuesCluster ? (u8)UnicodeLineBreak_NONE : BreakBefore(s, c);
  char byte = s->text[c];
  // A bullet hides what it stands for: a tab's bullet takes no tab's room.
  if (!(s->flags & ZVTextPlanLayout_REPLACE_WITH_BULLETS))
    glyph.flags = byte == ' ' ? TextGlyphFlag_SPACE : byte == '\t' ? TextGlyphFlag_TAB : 0;
  glyph.font = (u16)s->font;
  glyph.advance = GlyphAdvance(s, glyph.flags, position.x_advance);
  glyph.ascender = ascender;
  glyph.descender = descender;
  RecordCarets(s, c);
  FirArrayAppend(&s->glyphs, glyph);
  s->penX = AddWideUnits(s->penX, glyph.advance);
  s->totalAdvance = AddUnits(s->totalAdvance, glyph.advance);
  s->penY = AddUnits(s->penY, position.y_advance);
  s->lastAdvance = glyph.advance;
}

// Appended in place after the state's own features, and dropped again with the segment: the
// returned count covers them.
u32 AppendFeatureExtras(ShapingState* s) {
  AttributeState* state = &s->state;
  u32 count = state->featureCount;
  auto add = [&](hb_tag_t tag, u32 value) {
    if (count < kMaxFeatures) state->features[count++] = {tag, value, 0, HB_FEATURE_GLOBAL_END};
  };
  if (!state->ligatures) {
    add(HB_TAG('l', 'i', 'g', 'a'), 0);
    add(HB_TAG('c', 'l', 'i', 'g'), 0);
    add(HB_TAG('c', 'a', 'l', 't'), 0);
  }
  if (!state->kerning) add(HB_TAG('k', 'e', 'r', 'n'), 0);
  if (state->numerals == 1) add(HB_TAG('t', 'n', 'u', 'm'), 1);
  if (state->numerals == 2) add(HB_TAG('o', 'n', 'u', 'm'), 1);
  if (state->superscript) add(HB_TAG('s', 'u', 'p', 's'), 1);
  if (state->subscript) add(HB_TAG('s', 'u', 'b', 's'), 1);
  if (state->smallCaps) add(HB_TAG('s', 'm', 'c', 'p'), 1);
  return count;
}

// The font that has the bullet: the family's, or when the family has none (mono) any font that
// has it; the active font (and its missing-glyph box) only when no font has it.
u32 BulletFont(const ShapingState* s) {
  u32 font = TextFontFallbackLocked(AttributeStateFamily(&s->state), kBulletCodePoint);
  if (TextFontCovers(&gtd.fonts[font], kBulletCodePoint)) return font;
  for (u32 i = 0; i < FirArrayLength(gtd.fonts); i++)
    if (TextFontCovers(&gtd.fonts[i], kBulletCodePoint)) return i;
  return s->font;
}

// The segment's text as bullets: one per grapheme cluster that starts in it, so the field shows
// one bullet a caret step whatever the cluster holds (a segment that starts inside a cluster, at a
// mark another font covers, adds none for it). Each takes its cluster's position, left to right
// (hidden text shows no direction), and is shaped with the bullet's font, which stays active for
// the glyphs. False when the bullets do not come out one glyph each (the segment then shows
// nothing).
bool ReplaceWithBullets(ShapingState* s, u64 start, u64 end) {
  if (s->bulletClusters) FirArrayHeaderOf(s->bulletClusters)->used = 0; // kept for the next one
  // Segments come in text order, so one walk over the boundaries serves them all.
  while (s->bulletBoundary < start)
    s->bulletBoundary = UnicodeNextGraphemeBoundary(s->text, s->length, s->bulletBoundary);
  for (; s->bulletBoundary < end;
       s->bulletBoundary = UnicodeNextGraphemeBoundary(s->text, s->length, s->bulletBoundary))
    if (!FirArrayAppend(&s->bulletClusters, (u32)s->bulletBoundary)) return false;
  ActivateFont(s, BulletFont(s));
  if (s->state.face.failed) return false;
  u64 clusters = FirArrayLength(s->bulletClusters);
  hb_buffer_clear_contents(s->buffer);
  for (u64 i = 0; i < clusters; i++)
    hb_buffer_add_utf8(s->buffer, kBulletText, sizeof kBulletText - 1, 0, sizeof kBulletText - 1);
  hb_buffer_guess_segment_properties(s->buffer);
  hb_shape(s->state.face.font, s->buffer, nullptr, 0);
  u32 count = 0;
  hb_glyph_info_t* bullets = hb_buffer_get_glyph_infos(s->buffer, &count);
  if (count != clusters) return false;
  for (u32 i = 0; i < count; i++)
    bullets[i].cluster = s->bulletClusters[i];
  return true;
}

// The segment's glyphs, or its bullets, with the metrics of the font that drew them; the segment's
// font is active again afterwards.
void ShapeSegment(ShapingState* s, u64 start, u64 end) {
  if (start >= end || s->state.face.failed) return;
  u32 segmentFont = s->font;
  bool shown = true;
  if (s->flags & ZVTextPlanLayout_REPLACE_WITH_BULLETS) {
    shown = ReplaceWithBullets(s, start, end);
  } else {
    hb_buffer_clear_contents(s->buffer);
    hb_buffer_add_utf8(s->buffer, s->text, (int)s->length, (unsigned)start, (int)(end - start));
    hb_buffer_guess_segment_properties(s->buffer);
    hb_shape(s->state.face.font, s->buffer, s->state.features, AppendFeatureExtras(s));
  }
  if (s->state.face.failed) ActivateFont(s, segmentFont); // the bullet's font did not open

  const FT_Size_Metrics& metrics = s->state.face.face->size->metrics;
  i32 ascender = (i32)metrics.ascender, descender = (i32)-metrics.descender;
  if (ascender > s->maxAscender) s->maxAscender = ascender;
  if (descender > s->maxDescender) s->maxDescender = descender;

  u32 count = 0;
  const hb_glyph_info_t* infos = hb_buffer_get_glyph_infos(s->buffer, &count);
  const hb_glyph_position_t* positions = hb_buffer_get_glyph_positions(s->buffer, &count);
  for (u32 i = 0; shown && i < count; i++)
    EmitGlyph(s, infos[i], positions[i], ascender, descender);
  s->lastCluster = -1;
  ActivateFont(s, segmentFont);
}

// HarfBuzz's work on one cluster grows with the square of its marks, so a run of non-starters is
// cut where the grapheme clusters cut it, into items of their own.
void ShapeRun(ShapingState* s, u64 start, u64 end) {
  i32 family = AttributeStateFamily(&s->state);
  ActivateFont(s, TextFontPrimaryLocked(family));
  u64 segmentStart = start;
  for (u64 at = start; at < end;) {
    u32 codePoint = UnicodeUTF8Decode(s->text, s->length, at);
    u64 next = UnicodeMoveByUTF8Codepoint(s->text, s->length, at, false);
    if (next > end) next = end; // a run may end inside a malformed sequence
    if (!UnicodeIsGraphemeNonStarter(codePoint)) {
      s->nonStarters = 0;
    } else {
      if (s->nonStarters && s->nonStarters % kUnicodeGraphemeNonStarterLimit == 0) {
        ShapeSegment(s, segmentStart, at);
        segmentStart = at;
      }
      s->nonStarters++;
    }
    if (ActiveFontCovers(s, codePoint)) {
      at = next;
      continue;
    }
    ShapeSegment(s, segmentStart, at);
    ActivateFont(s, TextFontFallbackLocked(family, codePoint));
    segmentStart = at;
    if (ActiveFontCovers(s, codePoint)) continue;
    // Nobody covers it: drawn alone with the fallback's answer, usually a missing-glyph box.
    ShapeSegment(s, at, next);
    segmentStart = at = next;
  }
  ShapeSegment(s, segmentStart, end);
}

// Each attribute applies as the walk reaches it; a structural one starts a run that ends at the
// next structural one, the visual ones (drawing only) inside it belong to it.
void ShapeRuns(ShapingState* s) {
  for (u64 i = 0; i < s->attributeCount; i++) {
    AttributeStateApply(&s->state, &s->attributes[i].attribute, &s->plan->styles);
    if (i && IsVisualAttribute(s->attributes[i].attribute.type)) continue;
    u64 next = i + 1;
    while (next < s->attributeCount && IsVisualAttribute(s->attributes[next].attribute.type))
      next++;
    u64 start = s->attributes[i].start;
    u64 end = next < s->attributeCount ? s->attributes[next].start : s->length;
    if (start >= end) continue;
    s->runAttribute = s->attributeCursor = i;
    s->runAttributeEnd = next;
    ShapeRun(s, start, end);
  }
}

// An empty text that still gets a line is one line of its primary font high.
void MeasureEmptyText(ShapingState* s) {
  if (s->length || !(s->flags & (ZVTextPlanLayout_ONE_LINE | ZVTextPlanLayout_ALWAYS_SET_HEIGHT)))
    return;
  ActivateFont(s, TextFontPrimaryLocked(AttributeStateFamily(&s->state)));
  if (s->state.face.failed) return;
  const FT_Size_Metrics& metrics = s->state.face.face->size->metrics;
  s->maxAscender = (i32)metrics.ascender;
  s->maxDescender = (i32)-metrics.descender;
}

int CompareAttributeEnd(const void* a, const void* b, void*) {
  u32 x = ((const TextGlyph*)a)->attributeEnd, y = ((const TextGlyph*)b)->attributeEnd;
  return x > y ? 1 : x < y ? -1 : 0;
}

void StoreShaping(ShapingState* s) {
  ZVTextPlan* plan = s->plan;
  // Drawing then applies the attributes in one forward pass.
  Sort(s->glyphs, FirArrayLength(s->glyphs), sizeof(TextGlyph), CompareAttributeEnd, nullptr);
  FirArrayFree(&plan->glyphs);
  FirArrayFree(&plan->carets);
  plan->glyphs = s->glyphs;
  plan->carets = s->carets;
  s->glyphs = nullptr;
  s->carets = nullptr;
  plan->totalAdvance = s->totalAdvance;
  plan->maxAscender = s->maxAscender;
  plan->maxDescender = s->maxDescender;
  plan->maxGlyphOffset = s->maxGlyphOffset;
  plan->shaped = 1;
}

// The ellipsis a cut line ends with: U+2026 in the primary font of the family the text ends in.
void StoreEllipsis(ShapingState* s) {
  ZVTextPlan* plan = s->plan;
  u32 font = TextFontPrimaryLocked(AttributeStateFamily(&s->state));
  ActivateFont(s, font);
  hb_codepoint_t glyph = 0;
  if (!s->state.face.failed &&
      !hb_font_get_nominal_glyph(s->state.face.font, kEllipsisCodePoint, &glyph))
    glyph = 0;
  // Measured only: nothing of it is visible until a draw opens it again.
  GlyphCacheEntry entry = AttributeStateOpenGlyphIn(&s->state, glyph, 0, font, {});
  plan->ellipsisAdvance = entry.advance;
  plan->ellipsisGlyph = glyph;
  plan->ellipsisFont = (u16)font;
  plan->ellipsisAscender = entry.ascender;
  plan->ellipsisDescender = entry.descender;
}

// With gtd.mutex held: the document into the plan's glyphs and carets, and the ellipsis.
void ShapeLocked(ZVTextPlan* plan) {
  ShapingState s;
  memset(&s, 0, sizeof s);
  s.plan = plan;
  s.text = plan->document->contents.pointer;
  s.length = plan->document->contents.length;
  s.attributes = plan->document->attributes;
  s.attributeCount = FirArrayLength(plan->document->attributes);
  s.flags = plan->flags;
  s.tabStop = TextPlanTabStop(plan);
  AttributeStateInitialiseLocked(&s.state, plan->scale);
  s.buffer = hb_buffer_create();

  ShapeRuns(&s);
  MeasureEmptyText(&s);
  RecordCarets(&s, s.length);
  StoreShaping(&s);
  StoreEllipsis(&s);

  hb_buffer_destroy(s.buffer);
  FirArrayFree(&s.bulletClusters);
  AttributeStateFinishLocked(&s.state);
}

} // namespace

ZVTextPlan* TextPlanCreateWithDocument(ZVTextDocument* document, void* userData) {
  TextInitialise();
  if (!FirArrayLength(gtd.fonts) || !document) return nullptr;
  if (document->type != TextDocumentType_TEXT)
    RT_PANIC("Expect assertion failed: %s (%s)",
             "Attempting to create a text plan from a non-text node.",
             "document->type == TextDocumentType_TEXT");
  ZVTextPlan* plan = (ZVTextPlan*)ZVMemAllocz(&gZVMemGPA, sizeof(ZVTextPlan));
  if (!plan) return nullptr;
  plan->referenceCount.store(1);
  ObjectRetain(document);
  plan->document = document;
  plan->scale = 1.0f;
  plan->tabSize = kTabSize;
  plan->userData = userData;
  gLivePlans.fetch_add(1);
  return plan;
}

ZVTextPlan* ZVTextPlanCreate(const char* contents, u64 length,
                             const ZVTextPositionedAttribute* attributes, u64 count,
                             void* userData) {
  ZVTextDocument* document =
      ZVTextDocumentCreateWithPositionedAttributes(contents, length, attributes, count, 0);
  if (!document) return nullptr;
  ZVTextPlan* plan = TextPlanCreateWithDocument(document, userData);
  ZVTextDocumentRelease(document);
  return plan;
}

void ZVTextPlanRetain(ZVTextPlan* plan) {
  ObjectRetain(plan);
}

void ZVTextPlanRelease(ZVTextPlan* plan) {
  if (!ObjectRelease(plan)) return;
  // Lines first: a borrowing line points into the plan's own arrays.
  TextPlanFreeLines(plan);
  FirArrayFree(&plan->glyphs);
  FirArrayFree(&plan->carets);
  ZVTextDocumentRelease(plan->document);
  for (u64 i = 0; i < plan->styles.count; i++)
    ZVTextStyleRelease(plan->styles.entries[i].style);
  ZVMemFree(&gZVMemGPA, plan->styles.entries);
  ZVMemFree(&gZVMemGPA, plan);
  gLivePlans.fetch_sub(1);
}

void ZVTextPlanLayout(ZVTextPlan* plan, u32 flags, i32 width, i32 height) {
  if (flags & ~kLayoutFlagsKnown)
    RT_PANIC("Expect assertion failed: %s (%s)",
             "Undefined bits passed to a ZVTextPlanLayoutFlags parameter.",
             "!((flags) & ~(0 | ZVTextPlanLayout_PREFORMATTED | ZVTextPlanLayout_ONE_LINE | "
             "ZVTextPlanLayout_ALWAYS_SET_HEIGHT | ZVTextPlanLayout_REPLACE_WITH_BULLETS))");
  i32 w = ClampToUnits(width), h = ClampToUnits(height);
  width = w / 64;
  height = h / 64;

  TextInitialise();
  // Held to the last line: a window drawing this plan never meets half-built lines.
  MutexLock(gtd.mutex);
  if (KeepLayout(plan, flags, width, height, w, h)) {
    MutexUnlock(gtd.mutex);
    return;
  }
  ClearLayout(plan);
  plan->layoutDone = 1;
  plan->width = w;
  plan->height = h;
  plan->flags = flags;
  plan->lastScale = plan->scale;
  if (!plan->shaped) ShapeLocked(plan);
  TextPlanBuildLinesLocked(plan);
  MutexUnlock(gtd.mutex);
}

i64 TextPlanLiveCountForTest() {
  return gLivePlans.load();
}

} // namespace zv
