// The text engine's fonts: the one-time initialisation, the embedded font database parsed into
// fonts with coverage bitmaps, the choice of a font for a family and a code point, and the face
// cache that opens each font once per slant class and sizes and varies it on activation.
#include "text/text_internal.h"

#include "rt_panic.h"

#include <hb-ft.h>
#include FT_MULTIPLE_MASTERS_H

#include <math.h>
#include <string.h>

#include <mutex>

namespace zv {

TextGlobal gtd;

namespace {

// The database initialisation parses: the embedded one unless a test gave another.
const char* gDatabaseText;
u64 gDatabaseLength;
bool gDatabaseGiven;

std::once_flag gInitialiseOnce;

constexpr f32 kSlantItalicBoundary = 5.0f; // upright faces serve below it, italic ones from it
constexpr f32 kSlantWindowEnd = 1e10f;

// A token copied into a terminated buffer of at most 31 bytes and read as hexadecimal: the
// database text itself has no terminator.
u64 ReadHex(FirSpan token) {
  char buffer[32];
  u64 n = token.length < sizeof buffer - 1 ? token.length : sizeof buffer - 1;
  memcpy(buffer, token.pointer, n);
  buffer[n] = 0;
  return fir_strtoull(buffer, nullptr, 16);
}

// The run of non-blanks after any blanks from *at, which moves past it.
FirSpan NextToken(const char** at, const char* end) {
  const char* p = *at;
  while (p < end && *p == ' ')
    p++;
  const char* start = p;
  while (p < end && *p != ' ')
    p++;
  *at = p;
  return {start, (u64)(p - start)};
}

void SetFontBlobs(TextFont* font) {
  if (FirSpanEquals(font->name, "Ombrine")) {
    font->regular = {data_Ombrine_Variable_ttf, data_Ombrine_Variable_ttf_size};
    font->italic = {data_Ombrine_Variable_Italic_ttf, data_Ombrine_Variable_Italic_ttf_size};
  } else if (FirSpanEquals(font->name, "Jet Brains Mono")) {
    font->regular = {data_JetBrainsMono_wght__ttf, data_JetBrainsMono_wght__ttf_size};
    font->italic = {data_JetBrainsMono_Italic_wght__ttf, data_JetBrainsMono_Italic_wght__ttf_size};
  } else if (FirSpanEquals(font->name, "Noto Sans Devanagari")) {
    font->regular = {data_NotoSansDevanagari_wdth_wght__ttf,
                     data_NotoSansDevanagari_wdth_wght__ttf_size};
  } else if (FirSpanEquals(font->name, "Noto Sans Simplified Chinese")) {
    font->regular = {data_NotoSansSC_wdth_wght__ttf, data_NotoSansSC_wdth_wght__ttf_size};
  }
}

void SetCoverage(TextFont* font, u64 first, u64 last) {
  if (first >= kTextCodePointLimit || first > last) return;
  if (last > kTextCodePointLimit - 1) last = kTextCodePointLimit - 1;
  for (u64 codePoint = first; codePoint <= last; codePoint++)
    font->coverage[codePoint >> 3] |= (u8)(1u << (codePoint & 7));
}

// A code point goes to one priority level of a family: each font loses what a preferred font of
// its family covers.
void SubtractPreferredCoverage(FirArray<TextFont> fonts) {
  u64 count = FirArrayLength(fonts);
  for (u64 i = 0; i < count; i++) {
    for (u64 j = 0; j < count; j++) {
      if (fonts[i].family != fonts[j].family || fonts[j].priority >= fonts[i].priority) continue;
      for (u32 byte = 0; byte < kTextCoverageBytes; byte++)
        fonts[i].coverage[byte] &= (u8)~fonts[j].coverage[byte];
    }
  }
}

void InitialiseOnce() {
  gtd.mutex = MutexCreate();
  if (!gtd.mutex)
    RTPanic(__FILE__, __LINE__, "TextInitialise", "Expect assertion failed: %s", "gtd.mutex");
  // Without FreeType every face fails to open; text is then laid out without glyphs.
  if (FT_Init_FreeType(&gtd.library) != 0) gtd.library = nullptr;
  if (gDatabaseGiven) {
    TextFontsParse(gDatabaseText, gDatabaseLength, &gtd.fonts);
  } else {
    TextFontsParse((const char*)data_database_txt, data_database_txt_size, &gtd.fonts);
  }
}

// The cached face of a font for an upright or italic request, opened on first use. A face that
// cannot open comes back marked failed and is not cached, so the next activation tries again.
TextFace FontOpen(const AttributeState* state, u32 fontIndex) {
  f32 slant = state->italic ? kTextSlantItalicRequest : 0.0f;
  for (u64 i = 0; i < FirArrayLength(gtd.faces); i++) {
    const TextFace* face = &gtd.faces[i];
    if (face->fontIndex != fontIndex) continue;
    if (face->size != kTextFaceAny && face->size != state->size) continue;
    if (face->weight != kTextFaceAny && face->weight != state->weight) continue;
    if (slant >= face->slantMinimum && slant < face->slantMaximum) return *face;
  }

  TextFace failed = {};
  failed.fontIndex = fontIndex;
  failed.size = kTextFaceAny;
  failed.weight = kTextFaceAny;
  failed.failed = 1;
  if (fontIndex >= FirArrayLength(gtd.fonts)) return failed;

  const TextFont* font = &gtd.fonts[fontIndex];
  bool fromItalic = state->italic && font->italic.bytes;
  TextBlob blob = fromItalic ? font->italic : font->regular;
  TextFace entry = failed;
  entry.failed = 0;
  entry.slant = fromItalic ? kTextSlantItalicMark : 0.0f;
  entry.slantMinimum = fromItalic ? kSlantItalicBoundary : 0.0f;
  entry.slantMaximum = fromItalic || !font->italic.bytes ? kSlantWindowEnd : kSlantItalicBoundary;
  failed.slant = entry.slant;

  if (!blob.bytes ||
      FT_New_Memory_Face(gtd.library, blob.bytes, (FT_Long)blob.length, 0, &entry.face) != 0) {
    RTPrintf("error: FT_New_Memory_Face failed when loading font.\n (in %s)\n", "FontOpen");
    return failed;
  }
  entry.font = hb_ft_font_create_referenced(entry.face);
  if (!entry.font || entry.font == hb_font_get_empty()) {
    RTPrintf("error: hb_ft_font_create_referenced failed when loading font.\n (in %s)\n",
             "FontOpen");
    hb_font_destroy(entry.font);
    FT_Done_Face(entry.face);
    return failed;
  }
  if (!FirArrayAppend(&gtd.faces, entry)) {
    hb_font_destroy(entry.font);
    FT_Done_Face(entry.face);
    return failed;
  }
  return entry;
}

// Starts each axis from its default; size, slant and weight drive their axes, and an axis the
// state names explicitly overrides them.
void SetDesignCoordinates(AttributeState* state, FT_Face face, const FT_MM_Var* variations) {
  FT_Fixed coordinates[kTextMaxAxes];
  FT_UInt count = variations->num_axis < kTextMaxAxes ? variations->num_axis : kTextMaxAxes;
  u64 stateAxes = FirArrayLength(state->axes);
  for (FT_UInt i = 0; i < count; i++) {
    const FT_Var_Axis* axis = &variations->axis[i];
    // In axis units, clamped before the conversion so that no request can overflow it.
    double value = axis->def / 65536.0;
    if (axis->tag == FT_MAKE_TAG('o', 'p', 's', 'z')) {
      value = state->size;
    } else if (axis->tag == FT_MAKE_TAG('s', 'l', 'n', 't')) {
      value = state->italic ? kTextSlantItalicRequest : 0.0f;
    } else if (axis->tag == FT_MAKE_TAG('w', 'g', 'h', 't')) {
      value = state->weight;
    }
    for (u64 j = 0; j < stateAxes; j++) {
      if (state->axes[j].tag == axis->tag) value = state->axes[j].value;
    }
    double minimum = axis->minimum / 65536.0, maximum = axis->maximum / 65536.0;
    if (!(value >= minimum)) value = minimum; // NaN too
    if (value > maximum) value = maximum;
    coordinates[i] = (FT_Fixed)lround(value * 65536.0);
  }
  FT_Set_Var_Design_Coordinates(face, count, coordinates);
}

} // namespace

void TextUseDatabaseForTest(const char* text, u64 length) {
  gDatabaseText = text;
  gDatabaseLength = length;
  gDatabaseGiven = true;
}

// Two threads laying out their first text at once must not both build the engine.
void TextInitialise() {
  std::call_once(gInitialiseOnce, InitialiseOnce);
}

bool TextFontsParse(const char* text, u64 length, FirArray<TextFont>* fonts) {
  const char* at = text;
  const char* end = text + length;
  u64 current = FirArrayLength(*fonts); // the record being built; none until a name line
  bool building = false;
  bool complete = true;
  while (true) {
    while (at < end && *at == '\n')
      at++;
    if (at == end) break;
    const char* lineEnd = at;
    while (lineEnd < end && *lineEnd != '\n')
      lineEnd++;
    FirSpan keyword = NextToken(&at, lineEnd);
    while (at < lineEnd && *at == ' ')
      at++;
    FirSpan value = {at, (u64)(lineEnd - at)};
    at = lineEnd;

    if (FirSpanEquals(keyword, "name")) {
      // Filled in place: a record with its bitmap is too large for a stack.
      if (!FirArrayInsert(fonts, (const TextFont*)nullptr, FirArrayLength(*fonts), 1)) {
        complete = false;
        break;
      }
      current = FirArrayLength(*fonts) - 1;
      building = true;
      TextFont* font = &(*fonts)[current];
      font->name = value;
      SetFontBlobs(font);
      font->family = TextFamily_SANS;
      font->priority = 0;
    } else if (!building) {
      continue;
    } else if (FirSpanEquals(keyword, "family")) {
      (*fonts)[current].family = FirSpanEquals(value, "sans")   ? TextFamily_SANS
                                 : FirSpanEquals(value, "mono") ? TextFamily_MONO
                                                                : TextFamily_NONE;
    } else if (FirSpanEquals(keyword, "priority")) {
      (*fonts)[current].priority = (u32)StrToU64(value.pointer, value.length);
    } else if (FirSpanEquals(keyword, "range")) {
      const char* p = value.pointer;
      const char* valueEnd = value.pointer + value.length;
      u64 first = ReadHex(NextToken(&p, valueEnd));
      u64 last = ReadHex(NextToken(&p, valueEnd));
      SetCoverage(&(*fonts)[current], first, last);
    }
  }
  SubtractPreferredCoverage(*fonts);
  return complete;
}

bool TextFontCovers(const TextFont* font, u32 codePoint) {
  return codePoint < kTextCodePointLimit && (font->coverage[codePoint >> 3] >> (codePoint & 7)) & 1;
}

u32 TextFontPrimaryLocked(i32 family) {
  u32 best = 0;
  bool found = false;
  for (u64 i = 0; i < FirArrayLength(gtd.fonts); i++) {
    const TextFont* font = &gtd.fonts[i];
    if (font->family != family) continue;
    if (!found || font->priority <= gtd.fonts[best].priority) best = (u32)i;
    found = true;
  }
  return best;
}

u32 TextFontFallbackLocked(i32 family, u32 codePoint) {
  u32 best = 0;
  bool found = false;
  for (u64 i = 0; i < FirArrayLength(gtd.fonts); i++) {
    const TextFont* font = &gtd.fonts[i];
    if (font->family != family || !TextFontCovers(font, codePoint)) continue;
    if (!found || font->priority <= gtd.fonts[best].priority) best = (u32)i;
    found = true;
  }
  return best;
}

i32 AttributeStateFamily(const AttributeState* state) {
  return FirSpanEquals(state->family, "mono") ? TextFamily_MONO : TextFamily_SANS;
}

void AttributeStateReloadActiveFont(AttributeState* state, u32 fontIndex) {
  if (!state->fontDirty && state->face.fontIndex == fontIndex) return;
  state->face = FontOpen(state, fontIndex);
  state->fontDirty = 0;
  state->axisHash = Hash(state->axes, FirArrayLength(state->axes) * sizeof(TextAxis));
  if (state->face.failed) return;

  FT_Face face = state->face.face;
  // One point is one pixel at FreeType's default resolution. A face FreeType cannot size would
  // keep the size of its last user, so it shapes and draws nothing, like one that cannot open.
  if (FT_Set_Char_Size(face, 0, (FT_F26Dot6)lround((double)state->size * 64.0), 0, 0)) {
    state->face.failed = 1;
    return;
  }
  state->face.size = state->size;

  FT_MM_Var* variations = nullptr;
  if (FT_Get_MM_Var(face, &variations) == 0) {
    SetDesignCoordinates(state, face, variations);
    state->face.weight = state->weight;
    state->face.slant = state->italic ? kTextSlantItalicRequest : 0.0f;
    FT_Done_MM_Var(gtd.library, variations);
  }
  hb_ft_font_changed(state->face.font);
}

} // namespace zv
