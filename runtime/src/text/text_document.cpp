// Documents, styles and the attribute state that layout and drawing fold a document's attributes
// into: defaults, family feature defaults, font dirty marking and decoration colours.
#include "text/text_internal.h"

#include "rt_panic.h"
#include "zv/mem.h"

#include <string.h>

namespace zv {

namespace {

// Contents of 2^31 bytes or more are refused; below that, every byte offset fits in the u32 start
// field.
constexpr u64 kDocumentContentsLimit = 1ull << 31;
constexpr char kFamilySans[] = "sans";
constexpr char kFamilyMono[] = "mono";
// Feature lists are comma-separated entries of a four-character tag, '=' and a decimal value,
// parsed by AttributeStateSetFeaturesFromString.
constexpr char kSansFeatures[] = "cv10=1";
constexpr char kMonoFeatures[] = "calt=0";

// These are the attribute types whose value is an owned FirStr: creation copies it and
// TextAttributeFree frees it.
bool OwnsBytes(u32 type) {
  return type == TextAttributeType_FAMILY || type == TextAttributeType_BYTES_30 ||
         type == TextAttributeType_BYTES_37;
}

// A copy that holds its own reference or bytes; false when the bytes could not be copied.
bool CopyAttributeValue(ZVTextAttribute* copy) {
  if (copy->type == TextAttributeType_STYLE) {
    ObjectRetain(copy->style);
  } else if (OwnsBytes(copy->type)) {
    FirStr bytes = StrCreateBytes(copy->bytes.pointer, copy->bytes.length);
    // StrCreateBytes gives a null pointer for length 0 too, so only a null with a non-zero length
    // is a failure; the copy's bytes are then cleared so that it never points at the caller's
    // string.
    if (!bytes.pointer && copy->bytes.length) {
      copy->bytes = {nullptr, 0};
      return false;
    }
    copy->bytes = bytes;
  }
  return true;
}

void SetDefaults(AttributeState* state) {
  // The default family points at a static string, not at any attribute's bytes.
  state->family = {kFamilySans, sizeof kFamilySans - 1};
  // Sizes in the state are already multiplied by scale, like SIZE attributes.
  state->size = kTextDefaultSize * state->scale;
  state->weight = kTextDefaultWeight;
  state->ligatures = 1;
  state->kerning = 1;
  state->color = ZVColorFromName(kTextDefaultColorName);
  // Marked so that drawing starts a decoration span at the first attribute.
  state->underlineChanged = 1;
  state->strikethroughChanged = 1;
  // The sans defaults are added and marked in familyFeatureMask as family features, so a later
  // family change drops them.
  AttributeStateSetFeaturesFromString(state, kSansFeatures, sizeof kSansFeatures - 1);
  state->fontDirty = 1;
  state->face.failed = 1;
}

// Drops the features the old family brought, then adds the new family's; features set by an
// attribute stay.
void SwapFamilyFeatures(AttributeState* state) {
  // Marked features are removed by moving the last one into their slot without advancing i. With
  // [A marked, B, C marked], C replaces A and keeps its mark, then B replaces C, leaving [B].
  for (u32 i = 0; i < state->featureCount;) {
    if (!(state->familyFeatureMask >> i & 1)) {
      i++;
      continue;
    }
    // The last feature fills the slot with its mark, and is looked at next.
    u32 last = --state->featureCount;
    bool lastMarked = state->familyFeatureMask >> last & 1;
    state->features[i] = state->features[last];
    state->familyFeatureMask &= ~(1u << last);
    state->familyFeatureMask &= ~(1u << i);
    // When i is the last slot the feature is simply dropped, and its cleared bit must not be set
    // again.
    if (lastMarked && i != last) state->familyFeatureMask |= 1u << i;
  }
  // Only mono and sans bring features; any other family leaves only the features set by
  // attributes.
  if (FirSpanEquals(state->family, kFamilyMono))
    AttributeStateSetFeaturesFromString(state, kMonoFeatures, sizeof kMonoFeatures - 1);
  else if (FirSpanEquals(state->family, kFamilySans))
    AttributeStateSetFeaturesFromString(state, kSansFeatures, sizeof kSansFeatures - 1);
}

void SetFeature(AttributeState* state, u32 tag, u32 value) {
  for (u32 i = 0; i < state->featureCount; i++) {
    if (state->features[i].tag != tag) continue;
    state->features[i].value = value;
    // Set on purpose: it outlives the family's defaults.
    state->familyFeatureMask &= ~(1u << i);
    return;
  }
  // A new feature beyond kTextMaxFeatures is dropped; an added one applies to the whole run, from
  // 0 to HarfBuzz's global end.
  if (state->featureCount < kTextMaxFeatures)
    state->features[state->featureCount++] = {tag, value, 0, HB_FEATURE_GLOBAL_END};
}

void SetAxis(AttributeState* state, u32 tag, i32 value) {
  for (u64 i = 0; i < FirArrayLength(state->axes); i++) {
    if (state->axes[i].tag != tag) continue;
    // The font is marked dirty only when an axis value really changes or a new axis is added.
    if (state->axes[i].value != value) state->fontDirty = 1;
    state->axes[i].value = value;
    return;
  }
  // Without room the axis keeps its default, as if never asked for.
  if (FirArrayAppend(&state->axes, TextAxis{tag, value})) state->fontDirty = 1;
}

void SetDecoration(const AttributeState* state, TextDecoration* decoration, u8* changed,
                   const TextDecoration& value) {
  *decoration = value;
  // Colour space 0 takes the text colour in effect now, so a later COLOR attribute does not change
  // this decoration.
  if (!value.color.colorSpace) decoration->color = state->color;
  *changed = 1;
}

void ApplyStyle(AttributeState* state, const ZVTextStyle* style, const TextStyleTable* styles) {
  // A style replaces the whole state: defaults first, then its own attributes in order.
  AttributeStateReset(state);
  for (u64 i = 0; i < style->count; i++)
    AttributeStateApply(state, &style->attributes[i], styles);
}

} // namespace

ZVTextDocument*
ZVTextDocumentCreateWithPositionedAttributes(const char* contents, u64 length,
                                             const ZVTextPositionedAttribute* attributes, u64 count,
                                             u16 styleId) {
  // The checks come before any allocation, so a refused or panicking call leaves nothing
  // allocated.
  if (length >= kDocumentContentsLimit) return nullptr;
  for (u64 i = 0; i < count; i++) {
    if (attributes[i].start > length)
      RT_PANIC("Expect assertion failed: %s (%s)",
               "A text attribute starts past the end of the contents string.",
               "attributes[i].start <= contents.len");
    if (i && attributes[i - 1].start > attributes[i].start)
      RT_PANIC("Expect assertion failed: %s (%s)",
               "The text attributes array is not sorted by start position.",
               "!i || attributes[i - 1].start <= attributes[i].start");
  }

  // Zero-filled, so a document released partway through creation has a null attribute array and
  // {null, 0} contents to free.
  ZVTextDocument* document = (ZVTextDocument*)ZVMemAllocz(&gZVMemGPA, sizeof(ZVTextDocument));
  if (!document) return nullptr;
  document->referenceCount.store(1);
  document->type = TextDocumentType_TEXT;

  ZVTextPositionedAttribute first;
  // The whole union is zeroed before styleId is set.
  memset(&first, 0, sizeof first);
  first.attribute.type = TextAttributeType_STYLE_ID;
  first.attribute.styleId = styleId;
  // The STYLE_ID at 0 goes first; since the given attributes are already sorted, the array stays
  // sorted by start.
  bool ok = FirArrayAppend(&document->attributes, first);
  for (u64 i = 0; ok && i < count; i++) {
    ZVTextPositionedAttribute copy = attributes[i];
    ok = CopyAttributeValue(&copy.attribute);
    // A copy that could not be appended is not in the array for release to free, so its reference
    // or bytes are freed here.
    if (ok && !FirArrayAppend(&document->attributes, copy)) {
      TextAttributeFree(&copy.attribute);
      ok = false;
    }
  }
  if (ok) {
    document->contents = StrCreateBytes(contents, length);
    // Empty contents give a null pointer without counting as a failure.
    ok = document->contents.pointer || !length;
  }
  if (!ok) {
    // Release frees every attribute appended so far, along with the document.
    ZVTextDocumentRelease(document);
    return nullptr;
  }
  // Shrinking only trims spare capacity; if it fails, the document keeps the larger block.
  FirArrayShrink(&document->attributes);
  return document;
}

void ZVTextDocumentRelease(ZVTextDocument* document) {
  // Only the last reference frees: first the attribute values, which may release styles in turn,
  // then the array, the contents and the record.
  if (!ObjectRelease(document)) return;
  for (u64 i = 0; i < FirArrayLength(document->attributes); i++)
    TextAttributeFree(&document->attributes[i].attribute);
  FirArrayFree(&document->attributes);
  StrFree(&document->contents);
  ZVMemFree(&gZVMemGPA, document);
}

void TextAttributeFree(ZVTextAttribute* attribute) {
  if (attribute->type == TextAttributeType_STYLE) {
    ZVTextStyleRelease(attribute->style);
    attribute->style = nullptr;
  } else if (OwnsBytes(attribute->type)) {
    StrFree(&attribute->bytes);
  }
}

void ZVTextStyleRelease(ZVTextStyle* style) {
  if (!ObjectRelease(style)) return;
  for (u64 i = 0; i < style->count; i++)
    TextAttributeFree(&style->attributes[i]);
  // A style's attributes are one plain block, not a FirArray.
  ZVMemFree(&gZVMemGPA, style->attributes);
  ZVMemFree(&gZVMemGPA, style);
}

ZVTextDocument* TextDocumentCreateForTextplan(const char* contents, u64 length, u32 rgba,
                                              u32 size64, u32 weight, u32 family) {
  ZVTextPositionedAttribute attributes[4];
  memset(attributes, 0, sizeof attributes);
  attributes[0].attribute.type = TextAttributeType_COLOR;
  // The input is 0xRRGGBBAA, so alpha is the low byte and red the high one; 0xFF8000C0 gives alpha
  // 0.753, red 1, green 0.502 and blue 0.
  attributes[0].attribute.color = {ZVColorSpaceID_SRGB, (f32)(rgba & 0xFF) / 255.0f,
                                   (f32)(rgba >> 24) / 255.0f, (f32)(rgba >> 16 & 0xFF) / 255.0f,
                                   (f32)(rgba >> 8 & 0xFF) / 255.0f};
  attributes[1].attribute.type = TextAttributeType_SIZE;
  // Size arrives in 64ths of a point: 768 gives 12.
  attributes[1].attribute.number = (f32)size64 * (1.0f / 64.0f);
  attributes[2].attribute.type = TextAttributeType_WEIGHT;
  // Weight 0 becomes 1, and anything above 999 becomes 999.
  attributes[2].attribute.number = (f32)(weight == 0 ? 1 : weight > 999 ? 999 : weight);
  attributes[3].attribute.type = TextAttributeType_FAMILY;
  // Creation copies the bytes; the name itself is never written.
  const char* name = family == TextFamilyArgument_MONO ? kFamilyMono : kFamilySans;
  attributes[3].attribute.bytes = {(char*)name, 4};
  return ZVTextDocumentCreateWithPositionedAttributes(contents, length, attributes, 4, 0);
}

f32 AttributeStateInitialiseLocked(AttributeState* state, f32 scale) {
  // A caller holding the lock has run it already; it costs nothing then.
  TextInitialise();
  // Everything but scale starts at zero before the defaults are set.
  memset(state, 0, sizeof *state);
  state->scale = scale;
  SetDefaults(state);
  return state->size;
}

// Takes gtd.mutex and returns still holding it; AttributeStateFinish releases it, so the two calls
// must be paired.
f32 AttributeStateInitialise(AttributeState* state, f32 scale) {
  TextInitialise();
  MutexLock(gtd.mutex);
  return AttributeStateInitialiseLocked(state, scale);
}

void AttributeStateFinishLocked(AttributeState* state) {
  // The axes array is the only storage this state allocates; the family span borrows its bytes.
  FirArrayFree(&state->axes);
}

void AttributeStateFinish(AttributeState* state) {
  AttributeStateFinishLocked(state);
  MutexUnlock(gtd.mutex);
}

void AttributeStateReset(AttributeState* state) {
  // The axes are freed before the memset, which would otherwise lose the pointer; scale survives
  // the reset.
  FirArrayFree(&state->axes);
  f32 scale = state->scale;
  memset(state, 0, sizeof *state);
  state->scale = scale;
  SetDefaults(state);
}

void AttributeStateApply(AttributeState* state, const ZVTextAttribute* attribute,
                         const TextStyleTable* styles) {
  switch (attribute->type) {
  case TextAttributeType_STYLE:
    ApplyStyle(state, attribute->style, styles);
    break;
  case TextAttributeType_AXIS:
    SetAxis(state, attribute->axis.tag, attribute->axis.value);
    break;
  case TextAttributeType_FEATURE:
    SetFeature(state, attribute->feature.tag, attribute->feature.value);
    break;
  case TextAttributeType_LIGATURES:
    state->ligatures = attribute->flag != 0;
    break;
  case TextAttributeType_SUPERSCRIPT:
    state->superscript = attribute->flag != 0;
    break;
  case TextAttributeType_SUBSCRIPT:
    state->subscript = attribute->flag != 0;
    break;
  case TextAttributeType_SMALL_CAPS:
    state->smallCaps = attribute->flag != 0;
    break;
  case TextAttributeType_NUMERALS:
    state->numerals = attribute->flag;
    break;
  case TextAttributeType_KERNING:
    state->kerning = attribute->flag != 0;
    break;
  case TextAttributeType_ITALIC: {
    u32 italic = attribute->flag != 0;
    if (italic != state->italic) state->fontDirty = 1;
    state->italic = italic;
    break;
  }
  case TextAttributeType_UNDERLINE:
    SetDecoration(state, &state->underline, &state->underlineChanged, attribute->decoration);
    break;
  case TextAttributeType_STRIKETHROUGH:
    SetDecoration(state, &state->strikethrough, &state->strikethroughChanged,
                  attribute->decoration);
    break;
  case TextAttributeType_FAMILY: {
    FirSpan family = {attribute->bytes.pointer, attribute->bytes.length};
    // The compare comes before the span is replaced, so fontDirty is set only when the family name
    // changes; the state borrows the attribute's bytes, which must outlive its use.
    if (!FirSpanEquals(state->family, family.pointer, family.length)) state->fontDirty = 1;
    state->family = family;
    SwapFamilyFeatures(state);
    break;
  }
  case TextAttributeType_SIZE: {
    f32 size = attribute->number * state->scale;
    // The size is scaled, then capped at kTextMaxSize: 12 points at scale 2 is 24.
    if (size > kTextMaxSize) size = kTextMaxSize;
    if (size != state->size) state->fontDirty = 1;
    state->size = size;
    break;
  }
  case TextAttributeType_WEIGHT:
    if (attribute->number != state->weight) state->fontDirty = 1;
    state->weight = attribute->number;
    break;
  case TextAttributeType_TRACKING:
    state->tracking = attribute->number * state->scale;
    break;
  case TextAttributeType_COLOR:
    state->color = attribute->color;
    break;
  case TextAttributeType_STYLE_ID: {
    // The first entry with a matching id is applied; with no table or no match, the state goes
    // back to its defaults.
    for (u64 i = 0; styles && i < styles->count; i++) {
      if (styles->entries[i].id != attribute->styleId) continue;
      ApplyStyle(state, styles->entries[i].style, styles);
      return;
    }
    AttributeStateReset(state);
    break;
  }
  case TextAttributeType_RESET:
    AttributeStateReset(state);
    break;
  default: // alignment is read by layout per line; the byte strings and unknown types do nothing
    break;
  }
}

void AttributeStateSetFeaturesFromString(AttributeState* state, const char* text, u64 length) {
  FirSpan entry = {nullptr, 0};
  while (StrSplitIterate(text, length, &entry, ',', false)) {
    // An entry shorter than six bytes or without '=' after its four-character tag ends the
    // parsing, and the entries after it are ignored.
    if (entry.length < 6 || entry.pointer[4] != '=') return;
    const char* t = entry.pointer;
    u32 tag = HB_TAG(t[0], t[1], t[2], t[3]);
    // Only the leading decimal digits after '=' count: "cv10=1" gives the tag c, v, 1, 0 and the
    // value 1.
    u32 value = (u32)StrToU64(t + 5, entry.length - 5);
    bool listed = false;
    for (u32 i = 0; i < state->featureCount; i++)
      listed = listed || state->features[i].tag == tag;
    // A tag already present, such as one set by an attribute, keeps its value; when there is no
    // room, the entry is skipped.
    if (listed || state->featureCount >= kTextMaxFeatures) continue;
    // The new entry's bit in familyFeatureMask marks it as a family default.
    state->familyFeatureMask |= 1u << state->featureCount;
    state->features[state->featureCount++] = {tag, value, 0, HB_FEATURE_GLOBAL_END};
  }
}

} // namespace zv
