// Text plans: one document shaped into positioned glyphs and caret stops (text_layout.cpp), broken
// into lines (text_lines.cpp), and asked where positions and points lie (text_hittest.cpp).
// Every length is 26.6 fixed point (1/64 pixel); a point is a pixel at scale 1.0.
//
// A plan is not locked. Its layout holds gtd.mutex from the keep decision to the last line, and
// drawing holds it for a whole draw, so a window drawing a plan on its thread never sees lines
// being rebuilt; the editing questions read the plan unlocked, on the one thread that owns it.
#pragma once

#include "text/text_internal.h"
#include "zv/textplan.h"

namespace zv {

enum : u8 {
  TextGlyphFlag_SPACE = 1, // the text at the glyph's cluster is 0x20
  TextGlyphFlag_TAB = 2,   // ... is 0x09
};

struct TextGlyph {
  i32 x; // pen position plus HarfBuzz offset: from the text start, or the line start in a line
  i32 y;
  u32 glyph;        // index in its font
  u32 attributeEnd; // the document attributes below this index apply to the glyph
  u8 breakBefore;   // UnicodeLineBreak of the opportunity before the glyph
  u8 flags;         // TextGlyphFlag
  u16 font;         // index into gtd.fonts
  i32 advance;      // tracking and tabs included
  i32 ascender;     // of the glyph's face at its size
  i32 descender;    // positive
};
static_assert(sizeof(TextGlyph) == 32);

struct TextCaret {
  i32 x;
  u32 position; // byte offset at a grapheme boundary
  u32 glyph;    // the first glyph at or after the position; relative to the line in a line's copy
};

struct TextLine {
  FirArray<TextGlyph> glyphs; // x from the line start
  FirArray<TextCaret> carets;
  i32 width; // sum of the glyphs' advances
  i32 ascender;
  i32 descender;
  u32 alignment; // TextAlignment
  u64 gaps;      // justified: glyphs after the first with an allowed break before them
  u8 borrowed;   // the arrays are the plan's own (one line, not cut): never freed through the line
  u8 softStart;  // began at a wrap
  i32 y;         // top of the line
  i32 xBase;     // while breaking: text x minus line x
  u32 startPosition; // text position of the previous line's last caret
  u64 firstGlyph;    // index of the line's first glyph in the plan's glyphs
};

struct ZVTextPlan {
  ObjectCount referenceCount;
  ZVTextDocument* document; // holds a reference
  TextStyleTable styles;    // empty in this system
  u8 layoutDone;
  i32 width; // of the last layout request, after clamping
  i32 height;
  i32 maxLineWidth; // results of the last layout
  i32 totalHeight;
  FirArray<TextLine> lines;
  u32 flags; // ZVTextPlanLayout_ of the last layout
  u8 truncated;
  void* userData;
  f32 lastScale;
  f32 scale;           // 1.0
  i32 ellipsisAdvance; // U+2026 in the family's primary font
  u32 ellipsisGlyph;
  u16 ellipsisFont;
  i32 ellipsisAscender; // of the ellipsis' face, which drawing hangs it from
  i32 ellipsisDescender;
  FirArray<TextGlyph> glyphs; // the shaping result, stably sorted by attribute end
  FirArray<TextCaret> carets;
  i32 totalAdvance;
  i32 maxAscender;
  i32 maxDescender;
  i32 maxGlyphOffset; // the furthest shaping moved a glyph up or down, 26.6
  u8 shaped;          // glyphs and carets hold for the stored flags and scale
  f32 tabSize;        // points
};

// ---- Plans and layout (text_layout.cpp) ----
// A plan of the document (retained), not laid out. Null when the engine has no fonts or there is
// no document, or on an allocation failure; a document that is not text panics.
ZVTextPlan* TextPlanCreateWithDocument(ZVTextDocument* document, void* userData);
// A plan of a new document with style id 0 made from the arguments.
ZVTextPlan* ZVTextPlanCreate(const char* contents, u64 length,
                             const ZVTextPositionedAttribute* attributes, u64 count,
                             void* userData);
void ZVTextPlanRetain(ZVTextPlan* plan);
// The last release frees the shaping, the lines (not the arrays a line borrows), the document
// reference, the styles and the plan.
void ZVTextPlanRelease(ZVTextPlan* plan);
// Lays the plan out for width and height in whole pixels (0: unlimited), holding gtd.mutex
// throughout; keeps the last layout when the request cannot change it. Flags above 15 panic.
void ZVTextPlanLayout(ZVTextPlan* plan, u32 flags, i32 width, i32 height);
// Tests: plans made and not yet freed, process-wide.
i64 TextPlanLiveCountForTest();

// ---- Lines (text_lines.cpp) ----
// With gtd.mutex held: breaks, cuts and aligns the shaped glyphs into the plan's lines and
// measures them, for the plan's stored width, height and flags.
void TextPlanBuildLinesLocked(ZVTextPlan* plan);
// Frees every line's own arrays and the line array.
void TextPlanFreeLines(ZVTextPlan* plan);
// The tab stop: trunc(tab size x 64 x last scale).
i32 TextPlanTabStop(const ZVTextPlan* plan);
// Where a line is drawn: its x offset from the plan's origin, and for a justified line the extra
// room before each gap glyph (0 otherwise).
i32 TextLineOffset(const ZVTextPlan* plan, const TextLine* line);
i32 TextLineGapExtra(const ZVTextPlan* plan, const TextLine* line);
// Whole pixels of the last layout: width (the layout width when cut) and total height. Panics
// before the first layout.
struct TextPlanSize {
  i32 width;
  i32 height;
};
TextPlanSize ZVTextPlanGetSize(const ZVTextPlan* plan);

// ---- Positions and points (text_hittest.cpp) ----
struct TextCaretBounds {
  i32 left;
  i32 right;
  i32 top;
  i32 bottom;
};

// Flags of ZVTextPlanMoveSelectionToPoint.
enum : u32 {
  TextSelectPoint_WORDS = 0x01,
  TextSelectPoint_PARAGRAPHS = 0x02,
  TextSelectPoint_ALL = 0x04,
  TextSelectPoint_EXTEND = 0x10,               // keep the origin
  TextSelectPoint_KEEP_SELECTION = 0x80000000, // a press inside the selection changes nothing
};
// Flags of ZVTextPlanMoveSelection.
// LINE_EDGE, TEXT_EDGE and DOCUMENT_EDGE all move to the text's edge; only TEXT_EDGE moves the
// caret of a non-empty selection rather than collapsing it.
enum : u32 {
  TextSelectMove_WORD = 0x01,
  TextSelectMove_LINE_EDGE = 0x02,
  TextSelectMove_TEXT_EDGE = 0x04,
  TextSelectMove_BACKWARD = 0x08,
  TextSelectMove_EXTEND = 0x10, // keep the anchor
  TextSelectMove_DOCUMENT_EDGE = 0x20,
};

// Each of these reads the plan's last layout and panics before the first.
// The text position whose caret stop lies nearest to the point (x, y in whole pixels).
u64 ZVTextPlanHitTest(const ZVTextPlan* plan, i32 x, i32 y);
// The caret of a position for a plan drawn at (x0, y0); lineIndex: the line used (0 when none).
TextCaretBounds TextPlanGetCaretInformation(const ZVTextPlan* plan, i32 x0, i32 y0, u64 position,
                                            f32 caretWidth, u64* lineIndex);
TextCaretBounds ZVTextPlanGetCaretBounds(const ZVTextPlan* plan, i32 x0, i32 y0, u64 position,
                                         f32 caretWidth);
// The selection moves: 1 when the selection changed, else 0.
u32 ZVTextPlanMoveSelectionToPoint(const ZVTextPlan* plan, u32 flags, i32 x, i32 y,
                                   ZVSysTextplanSelection* selection);
// The same on a selection in the engine's order {caret, other end, origin}.
u32 TextPlanMoveCaretToMouse(const ZVTextPlan* plan, u32 flags, i32 x, i32 y, u64 selection[3]);
u32 ZVTextPlanMoveSelection(const ZVTextPlan* plan, u32 flags, ZVSysTextplanSelection* selection);
u32 ZVTextPlanMoveSelectionVertical(const ZVTextPlan* plan, i32 x, u32 up, u32 extend,
                                    ZVSysTextplanSelection* selection);
// The rectangles covering [start, end) for a plan drawn at (x0, y0), one per line spanned; at
// most capacity are written, the count of lines spanned is returned. -1 means the text's end.
u64 ZVTextPlanGetSelectionRects(const ZVTextPlan* plan, i32 x0, i32 y0, u64 start, u64 end,
                                ZVSysTextplanRect* rects, u64 capacity);

// ---- Drawing (text_draw.cpp) ----
// Draws the plan with its top-left corner at pixel (x, y) through textRendererCallbacks, handing
// painter to every callback; a non-null colour replaces the document's colours for glyphs and
// decorations. Holds gtd.mutex throughout; panics before the first layout.
void ZVDrawTextFlute(void* painter, ZVTextPlan* plan, i32 x, i32 y, const ZVColor* color);
// One decoration under (strike 0) or through (strike 1) the text range [start, end), -1 meaning
// the text's end, as rectangles through the rectangle callback. gtd.mutex held; panics before the
// first layout.
void ZVDrawTextUnderline(void* painter, ZVTextPlan* plan, i32 x, i32 y, i64 start, i64 end,
                         TextDecoration decoration, u32 strike);

} // namespace zv
