// The text engine's documents: immutable UTF-8 text with a list of attributes sorted by the byte
// offset where each takes effect. An attribute stays in effect until a later one changes the same
// property; layout and drawing fold them, in order, into an attribute state (text_internal.h).
#pragma once

#include "text/fir.h"

namespace zv {

enum : u32 {
  TextDocumentType_TEXT = 0, // the only type made, laid out or drawn
};

enum TextAttributeType : u32 {
  TextAttributeType_STYLE = 0, // reset, then the style's attributes in order
  TextAttributeType_AXIS = 1,
  TextAttributeType_FEATURE = 2,
  TextAttributeType_LIGATURES = 3,
  TextAttributeType_SUPERSCRIPT = 4,
  TextAttributeType_SUBSCRIPT = 5,
  TextAttributeType_SMALL_CAPS = 6,
  TextAttributeType_NUMERALS = 7, // 0 default, 1 tabular, 2 old-style
  TextAttributeType_KERNING = 8,
  TextAttributeType_ITALIC = 9,
  TextAttributeType_UNDERLINE = 10,
  TextAttributeType_STRIKETHROUGH = 11,
  TextAttributeType_FAMILY = 12,
  TextAttributeType_SIZE = 13,
  TextAttributeType_WEIGHT = 14,
  TextAttributeType_TRACKING = 16,
  TextAttributeType_COLOR = 18,
  TextAttributeType_ALIGNMENT = 26, // read per line by layout, not folded into the state
  TextAttributeType_BYTES_30 = 30,  // owned bytes without effect
  TextAttributeType_STYLE_ID = 35,
  TextAttributeType_RESET = 36,
  TextAttributeType_BYTES_37 = 37, // owned bytes without effect
};

enum : u32 {
  TextDecoration_NONE = 0,
  TextDecoration_SINGLE = 1,
  TextDecoration_DOUBLE = 2,
  TextDecoration_DOTTED = 3,
  TextDecoration_DASHED = 4,
  TextDecoration_DASH_DOT = 5,
  TextDecoration_ZIGZAG = 6,
  TextDecoration_SINGLE_BOTTOM = 7, // at the bottom of the line
};

enum : u32 {
  TextAlignment_START = 0,
  TextAlignment_END = 1,
  TextAlignment_CENTER = 2,
  TextAlignment_JUSTIFY = 3,
};

struct ZVTextStyle;

struct TextDecoration {
  u32 kind;
  ZVColor color; // colour space 0: the text colour where the attribute is applied
};

struct ZVTextAttribute {
  u32 type; // TextAttributeType
  union {
    ZVTextStyle* style; // STYLE: holds a reference
    struct {
      u32 tag;
      i32 value; // whole axis units
    } axis;
    struct {
      u32 tag;
      u32 value;
    } feature;
    u32 flag;                  // LIGATURES to ITALIC: non-zero is on; NUMERALS; ALIGNMENT
    TextDecoration decoration; // UNDERLINE, STRIKETHROUGH
    FirStr bytes;              // FAMILY, 30, 37: owned
    f32 number;                // SIZE in points, WEIGHT 1-999, TRACKING in ems
    ZVColor color;             // COLOR
    u16 styleId;               // STYLE_ID
  };
};

struct ZVTextPositionedAttribute {
  u32 start; // byte offset into the contents, at most their length
  ZVTextAttribute attribute;
};

struct ZVTextDocument {
  ObjectCount referenceCount;
  u32 type; // TextDocumentType_TEXT
  FirStr contents;
  FirArray<ZVTextPositionedAttribute> attributes; // sorted by start, shrunk to fit
};

struct ZVTextStyle {
  ObjectCount referenceCount;
  ZVTextAttribute* attributes;
  u64 count;
};

// A document of contents (below 2^31 bytes, copied) whose first attribute is a STYLE_ID of
// styleId at 0, followed by copies of the given ones (styles retained, byte strings copied).
// Null for contents too long or an allocation failure, with nothing left allocated. Attributes
// starting past the contents or out of order panic.
ZVTextDocument*
ZVTextDocumentCreateWithPositionedAttributes(const char* contents, u64 length,
                                             const ZVTextPositionedAttribute* attributes, u64 count,
                                             u16 styleId);
void ZVTextDocumentRelease(ZVTextDocument* document);
// Frees the attribute's owned value: releases a style, frees a byte string.
void TextAttributeFree(ZVTextAttribute* attribute);
void ZVTextStyleRelease(ZVTextStyle* style);

enum : u32 {
  TextFamilyArgument_SANS = 0,
  TextFamilyArgument_MONO = 1,
};

// The document of a text-plan object: colour from 0xRRGGBBAA, size in 64ths of a point, weight
// clamped to 1-999, family mono or sans; all four attributes at 0. Null as above.
ZVTextDocument* TextDocumentCreateForTextplan(const char* contents, u64 length, u32 rgba,
                                              u32 size64, u32 weight, u32 family);

} // namespace zv
