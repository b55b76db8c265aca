// The text engine's global record `gtd` and the records under it: the font list, the face cache,
// the glyph cache with its atlases, and the attribute state that layout and drawing fold a
// document's attributes into. Everything reached through gtd is touched only with gtd.mutex held;
// a function that expects the lock held says so, or ends in Locked.
#pragma once

#include "text/text.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include <hb.h>

namespace zv {

// ---- Embedded data (one object assembled from the prepared files) ----
extern "C" {
extern const u8 data_database_txt[];
extern const u64 data_database_txt_size;
extern const u8 data_Ombrine_Variable_ttf[];
extern const u64 data_Ombrine_Variable_ttf_size;
extern const u8 data_Ombrine_Variable_Italic_ttf[];
extern const u64 data_Ombrine_Variable_Italic_ttf_size;
extern const u8 data_JetBrainsMono_wght__ttf[];
extern const u64 data_JetBrainsMono_wght__ttf_size;
extern const u8 data_JetBrainsMono_Italic_wght__ttf[];
extern const u64 data_JetBrainsMono_Italic_wght__ttf_size;
extern const u8 data_NotoSansDevanagari_wdth_wght__ttf[];
extern const u64 data_NotoSansDevanagari_wdth_wght__ttf_size;
extern const u8 data_NotoSansSC_wdth_wght__ttf[];
extern const u64 data_NotoSansSC_wdth_wght__ttf_size;
}

// ---- Fonts and faces ----
enum : i32 {
  TextFamily_SANS = 0,
  TextFamily_MONO = 1,
  TextFamily_NONE = -1, // a family nobody asks for
};

constexpr u32 kTextCodePointLimit = 0x200000; // coverage bitmaps end below this
constexpr u32 kTextCoverageBytes = kTextCodePointLimit / 8;

struct TextBlob {
  const u8* bytes;
  u64 length;
};

struct TextFont {
  FirSpan name; // into the database text
  TextBlob regular;
  TextBlob italic;                 // zero when the font has none
  i32 family;                      // TextFamily
  u32 priority;                    // lower is preferred
  u8 coverage[kTextCoverageBytes]; // bit n: code point n is this font's to draw
};

constexpr f32 kTextFaceAny = -1.0f;
constexpr f32 kTextSlantItalicRequest = 90.0f; // what an italic state asks for
constexpr f32 kTextSlantItalicMark = 10.0f;    // the slant mark of a face opened from italic data

// A face-cache entry, and the active face an attribute state keeps a copy of.
struct TextFace {
  u32 fontIndex;
  f32 size;   // kTextFaceAny in the cache; the size set, in a state's copy
  f32 weight; // likewise
  f32 slant;  // 0 upright, kTextSlantItalicMark italic; a variable font's copy holds the request
  u8 failed;  // nothing is shaped or drawn with a failed face
  FT_Face face;
  hb_font_t* font;
  f32 slantMinimum; // the face serves requests whose slant lies in [minimum, maximum)
  f32 slantMaximum;
};

// ---- Glyph cache and atlases ----
constexpr u32 kGlyphCacheBuckets = 64;
constexpr u32 kTextAtlasSize = 1024;
constexpr u32 kTextAtlasSharedLimit =
    200; // bitmaps this large either way get an atlas of their own
constexpr u32 kTextGlyphPixelLimit = 8192; // the largest texture side a renderer must offer
// The cache keeps at most this many coverage bytes in atlases (each renderer's texture copy holds
// as many again): one glyph of the largest size fits, or 64 shared atlases of small text.
constexpr u64 kGlyphCacheByteLimit = (u64)kTextGlyphPixelLimit * kTextGlyphPixelLimit;
// ... and at most this many entries, so that tiny glyphs cannot pile up records either.
constexpr u64 kGlyphCacheEntryLimit = 65536;
// The bitmap boxes kept of glyphs seen but not rendered whole (outside the clip, or drawn in
// tiles); past this many they are all dropped and measured again when next seen.
constexpr u64 kGlyphBoxLimit = 16384;
// A glyph too large for a shared atlas is drawn in tiles this many pixels a side, on a grid from
// its bitmap's top-left corner: every place and scroll position of the glyph shares them, and they
// fit the shared atlases.
constexpr u32 kGlyphTileSize = 192;
static_assert(kGlyphTileSize < kTextAtlasSharedLimit);

struct TextAtlasSegment {
  u32 size;   // width of the glyph placed here, 0 when empty
  u32 free;   // free width after it
  u32 height; // height of the glyph placed here
};

// Rows stack from y 0 down in array order; segments lie left to right from x 0.
struct TextAtlasRow {
  u32 height;
  FirArray<TextAtlasSegment> segments;
};

struct TextAtlas {
  void* surface; // the renderer's texture (text_callbacks.h)
  u8 own;        // 1: holds one large glyph
  FirArray<TextAtlasRow> rows;
  u64 bytes;          // coverage bytes it counts against the cache's limit
  u64 lastUse;        // gtd.glyphTick when a glyph in it was last opened
  u64 pinnedUse;      // ... by a thread holding a pin it had no room to record in pins (0: never)
  FirArray<u64> pins; // the pins of the frames that opened a glyph in it (some let go of since)
};

// Compared bytewise: the variant of a glyph that one bitmap serves.
struct GlyphCacheKey {
  u32 fontIndex; // the state's active face copy: index, size, weight, slant, failed mark
  f32 size;
  f32 weight;
  f32 slant;
  u32 failed;
  u32 glyph;
  u32 phase; // sub-pixel phase in 1/64 px: 0, 8, ..., 56
  u32 zero;
  u64 axisHash;
  // A large glyph is cached by tiles of its bitmap: the tile's corner from the bitmap's top-left
  // and its size, in pixels; all 0 for the whole bitmap.
  u16 partX;
  u16 partY;
  u16 partWidth;
  u16 partHeight;
};
static_assert(sizeof(GlyphCacheKey) == 48);

// An empty result (all zero but the glyph index) draws nothing.
struct GlyphCacheEntry {
  GlyphCacheKey key;
  TextAtlas* atlas; // null for a glyph without pixels
  i32 left;         // bitmap left bearing, px
  i32 top;          // first bitmap row below the ascender line, px
  u32 width;
  u32 height;
  i32 atlasX;
  i32 atlasY;
  i32 advance;   // 26.6
  i32 ascender;  // 26.6, of the face at its size
  i32 descender; // 26.6, positive
};

// ---- The global record ----
struct TextGlobal {
  ZVMutex* mutex; // made once by TextInitialise, kept for the life of the process
  FirArray<TextFace> faces;
  FirArray<GlyphCacheEntry> glyphCache[kGlyphCacheBuckets]; // bucket = glyph index & 63
  FirArray<TextAtlas*> atlases;                             // shared atlases, oldest first
  // Entries without atlas holding the metrics and bitmap box of glyphs seen but not rendered whole,
  // so that a glyph outside the clip costs a lookup, not a load, on every draw.
  FirArray<GlyphCacheEntry> glyphBoxes[kGlyphCacheBuckets];
  u64 glyphBoxCount;
  // The cache's accounts: the coverage bytes of every atlas not yet freed; its clock, which counts
  // glyphs rendered and pins taken; and the clock at each pin held.
  u64 atlasBytes;
  u64 glyphTick;
  FirArray<u64> glyphPins;
  FirArray<TextFont> fonts;
  FT_Library library; // null when FreeType could not start: every face then fails
};
extern TextGlobal gtd;

// ---- Attribute state ----
constexpr u32 kTextMaxFeatures = 32;
constexpr u32 kTextMaxAxes = 32; // of a variable font, the ones given coordinates
constexpr f32 kTextDefaultSize = 12.0f;
// The largest size, in pixels, that faces are set to. HarfBuzz takes FreeType's advances in 32-bit
// 16.16 pixels, which overflow at 32,768 px; the widest embedded glyph is 3 em.
constexpr f32 kTextMaxSize = 10000.0f;
constexpr f32 kTextDefaultWeight = 500.0f;
constexpr u32 kTextDefaultColorName = 25;

struct TextAxis {
  u32 tag;
  i32 value; // whole axis units
};

struct TextStyleTableEntry {
  u16 id;
  ZVTextStyle* style;
};

// A plan's styles; this system never adds any, so a STYLE_ID attribute always resets.
struct TextStyleTable {
  TextStyleTableEntry* entries;
  u64 count;
};

// Lives on the stack of one layout or drawing call, used only while gtd.mutex is held.
struct AttributeState {
  FirSpan family; // into the document's attribute, not copied
  f32 size;       // px: points x scale
  f32 weight;
  f32 tracking; // ems x scale
  u32 italic;
  u32 smallCaps;
  u32 superscript;
  u32 subscript;
  u32 numerals;
  u8 ligatures;
  u8 kerning;
  FirArray<TextAxis> axes;
  ZVColor color;
  TextDecoration underline;
  TextDecoration strikethrough;
  u8 underlineChanged;
  u8 strikethroughChanged;
  hb_feature_t features[kTextMaxFeatures];
  u32 familyFeatureMask; // bit i: features[i] came from the family's defaults
  u32 featureCount;
  u64 axisHash;  // Hash of the axis list's bytes, taken when a font is activated
  u8 fontDirty;  // the active face no longer matches family, size, weight, slant or axes
  TextFace face; // copy of the active face; failed until a font is activated
  f32 scale;
};
static_assert(sizeof(hb_feature_t) == 16);

// The one-time initialisation: the lock, FreeType and the font list; runs exactly once however
// many threads call it at the same time.
void TextInitialise();
// Tests: the font database the initialisation parses, in place of the embedded one; call before
// anything initialises the engine.
void TextUseDatabaseForTest(const char* text, u64 length);

// Runs TextInitialise, takes gtd.mutex (the caller releases it with AttributeStateFinish) and
// sets every default. Returns the default size, 12 x scale.
f32 AttributeStateInitialise(AttributeState* state, f32 scale);
// Frees the axis list and releases gtd.mutex.
void AttributeStateFinish(AttributeState* state);
// The same two for a caller that holds gtd.mutex already and keeps it.
f32 AttributeStateInitialiseLocked(AttributeState* state, f32 scale);
void AttributeStateFinishLocked(AttributeState* state);
// Back to the defaults, keeping the scale.
void AttributeStateReset(AttributeState* state);
// Folds one attribute in; styles come from the plan's table, null when there is no plan.
void AttributeStateApply(AttributeState* state, const ZVTextAttribute* attribute,
                         const TextStyleTable* styles);
// Adds the features of "tag=value,tag=value" not already listed, as family defaults; reading stops
// at the first malformed entry, and at 32 features.
void AttributeStateSetFeaturesFromString(AttributeState* state, const char* text, u64 length);
// TextFamily of the state's family name: "mono" selects mono, every other name sans.
i32 AttributeStateFamily(const AttributeState* state);

// Parses a font database text into fonts (appended), names pointing into the text, then removes
// from each font the code points a preferred font of its family covers. False when an allocation
// failed (what was parsed so far stays).
bool TextFontsParse(const char* text, u64 length, FirArray<TextFont>* fonts);
bool TextFontCovers(const TextFont* font, u32 codePoint);
// Font indices into gtd.fonts: the family's lowest priority number (the later font on ties),
// and the same among the fonts covering the code point; 0 when no font qualifies.
u32 TextFontPrimaryLocked(i32 family);
u32 TextFontFallbackLocked(i32 family, u32 codePoint);
// Makes fontIndex the state's active font: opens or reuses its face, sizes it and sets its
// variation coordinates. A face that cannot open leaves the state's copy marked failed.
void AttributeStateReloadActiveFont(AttributeState* state, u32 fontIndex);

// With gtd.mutex held: the cached variant of a glyph of fontIndex at a sub-pixel position
// (26.6 fraction), rendered on first use. The empty result draws nothing.
GlyphCacheEntry AttributeStateOpenGlyph(AttributeState* state, u32 glyph, u32 subpixel,
                                        u32 fontIndex);
// The same for drawing where only visible can show: a rectangle in pixels from the glyph's origin
// (the pixel of its pen, and its line's ascender line: where left and top are measured from).
// Nothing is rendered of a glyph outside it. A glyph small enough for a shared atlas that reaches
// into it is rendered and cached whole and comes with its atlas; a larger one comes without atlas,
// its metrics and whole bitmap's place and size given, to be drawn in tiles: the tiles
// GlyphTilesIn names, each opened with AttributeStateOpenGlyphTile.
GlyphCacheEntry AttributeStateOpenGlyphIn(AttributeState* state, u32 glyph, u32 subpixel,
                                          u32 fontIndex, ZVRectangle visible);
// The tiles of such a glyph that reach into visible, as tile columns [l, r) and rows [t, b); none
// for a glyph drawn whole or not at all.
ZVRectangle GlyphTilesIn(const GlyphCacheEntry& glyph, ZVRectangle visible);
// With gtd.mutex held: tile (column, row) of such a glyph of fontIndex, rendered and cached on
// first use; its left, top, width and height place it as a glyph's place its bitmap.
GlyphCacheEntry AttributeStateOpenGlyphTile(AttributeState* state, const GlyphCacheEntry& glyph,
                                            u32 fontIndex, u32 column, u32 row);
// With gtd.mutex held: a place for a w x h bitmap in a shared atlas; false when it has none.
bool AtlasAllocate(TextAtlas* atlas, u32 width, u32 height, ZVRectangle* rectangle);
// With gtd.mutex held: gives a place back; panics on a place the atlas never gave.
void AtlasDeallocate(TextAtlas* atlas, ZVRectangle rectangle);
// With gtd.mutex held: gives the entry's place back and frees its atlas once empty.
void CloseGlyph(GlyphCacheEntry* entry);
// A frame that draws glyphs holds a pin until its draws are submitted: no atlas the pinning thread
// opened a glyph from since the pin is evicted meanwhile, so its place cannot be given to another
// glyph whose pixels would reach the texture before the frame's draws read it. Other threads'
// glyphs stay evictable. Both take gtd.mutex; the unpin comes on the thread that pinned.
u64 TextGlyphCachePin();
void TextGlyphCacheUnpin(u64 pin);
// With gtd.mutex held: pins keep the cache past its limits.
bool TextGlyphCacheOverLimitsLocked();
// With gtd.mutex held, on the thread that took pin, once every draw it made under the pin has been
// submitted: a new pin in its place, holding only the atlas of keepSurface (a glyph about to be
// drawn), and the cache back within its limits as far as other pins let it. 0 when no pin could be
// taken.
u64 TextGlyphCacheRenewPinLocked(u64 pin, const void* keepSurface);

} // namespace zv
