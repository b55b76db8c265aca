// Text documents and styles (copies, references, contracts), the text-plan document, and the
// attribute state: defaults, resets, family feature defaults, font dirty marks, decorations.
#include "text/text_internal.h"

#include "zv/mem.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

using namespace zv;

namespace {

using ::testing::HasSubstr;

// Zeroes the whole attribute first, so union members and fields a case leaves unset read as 0.
ZVTextAttribute Attribute(u32 type) {
  ZVTextAttribute a;
  memset(&a, 0, sizeof a);
  a.type = type;
  return a;
}
ZVTextAttribute Flag(u32 type, u32 value) {
  ZVTextAttribute a = Attribute(type);
  a.flag = value;
  return a;
}
ZVTextAttribute Number(u32 type, f32 value) {
  ZVTextAttribute a = Attribute(type);
  a.number = value;
  return a;
}
// Borrowed bytes: fine for applying, and for creating a document, which copies them.
ZVTextAttribute Bytes(u32 type, const char* text) {
  ZVTextAttribute a = Attribute(type);
  // The length leaves out the terminator.
  a.bytes = {(char*)text, strlen(text)};
  return a;
}
ZVTextAttribute Family(const char* name) {
  return Bytes(TextAttributeType_FAMILY, name);
}
// Packs four characters with the first in the highest byte, the order Features unpacks them in.
u32 Tag(const char* t) {
  return HB_TAG(t[0], t[1], t[2], t[3]);
}
ZVTextAttribute Feature(const char* tag, u32 value) {
  ZVTextAttribute a = Attribute(TextAttributeType_FEATURE);
  a.feature = {Tag(tag), value};
  return a;
}
// Axis values are signed, as GRAD -5 below needs.
ZVTextAttribute Axis(const char* tag, i32 value) {
  ZVTextAttribute a = Attribute(TextAttributeType_AXIS);
  a.axis = {Tag(tag), value};
  return a;
}
ZVTextAttribute Color(ZVColor color) {
  ZVTextAttribute a = Attribute(TextAttributeType_COLOR);
  a.color = color;
  return a;
}
// A zero colour, kNoColor, leaves the decoration to take the current colour when applied.
ZVTextAttribute Decoration(u32 type, u32 kind, ZVColor color) {
  ZVTextAttribute a = Attribute(type);
  a.decoration = {kind, color};
  return a;
}
// Holds the pointer only; neither this nor At retains the style.
ZVTextAttribute Style(ZVTextStyle* style) {
  ZVTextAttribute a = Attribute(TextAttributeType_STYLE);
  a.style = style;
  return a;
}
ZVTextAttribute StyleId(u16 id) {
  ZVTextAttribute a = Attribute(TextAttributeType_STYLE_ID);
  a.styleId = id;
  return a;
}
// Zeroed too, so fields other than start and attribute read as 0.
ZVTextPositionedAttribute At(u32 start, ZVTextAttribute attribute) {
  ZVTextPositionedAttribute p;
  memset(&p, 0, sizeof p);
  p.start = start;
  p.attribute = attribute;
  return p;
}

// Field order is colour space, alpha, then three channels, so kBlue is half transparent.
constexpr ZVColor kRed = {ZVColorSpaceID_SRGB, 1, 1, 0, 0};
constexpr ZVColor kGreen = {ZVColorSpaceID_SRGB, 1, 0, 1, 0};
constexpr ZVColor kBlue = {ZVColorSpaceID_SRGB, 0.5f, 0, 0, 1};
constexpr ZVColor kNoColor = {};

// Exact float comparison, field by field.
bool SameColor(const ZVColor& a, const ZVColor& b) {
  return a.colorSpace == b.colorSpace && a.alpha == b.alpha && a.c0 == b.c0 && a.c1 == b.c1 &&
         a.c2 == b.c2;
}

// Null pointers read as empty, which is how empty contents and empty byte strings are stored.
std::string Text(const char* pointer, u64 length) {
  return pointer ? std::string(pointer, length) : std::string();
}

// A style as its owner would make it: count 1, attributes owning their values.
ZVTextStyle* MakeStyle(const std::vector<ZVTextAttribute>& attributes) {
  // A zeroed block with the count at 1 for the caller's reference.
  ZVTextStyle* style = (ZVTextStyle*)ZVMemAllocz(&gZVMemGPA, sizeof(ZVTextStyle));
  style->referenceCount.store(1);
  style->count = attributes.size();
  style->attributes =
      (ZVTextAttribute*)ZVMemAlloc(&gZVMemGPA, sizeof(ZVTextAttribute) * attributes.size(), 0);
  for (u64 i = 0; i < attributes.size(); i++) {
    ZVTextAttribute a = attributes[i];
    // Family bytes are copied so the style owns them. Nested styles are retained, so this style's
    // last release drops them too.
    if (a.type == TextAttributeType_FAMILY)
      a.bytes = StrCreateBytes(a.bytes.pointer, a.bytes.length);
    if (a.type == TextAttributeType_STYLE) ObjectRetain(a.style);
    style->attributes[i] = a;
  }
  return style;
}

// ---- Documents ----

TEST(TextDocument, EmptyContentsGiveOnlyTheStyleIdAttribute) {
  // With no contents, the pointer is null and the only attribute is the STYLE_ID entry at 0, with
  // the given id 0 and capacity exactly 1.
  ZVTextDocument* document = ZVTextDocumentCreateWithPositionedAttributes("", 0, nullptr, 0, 0);
  ASSERT_NE(document, nullptr);
  EXPECT_EQ(document->referenceCount.load(), 1);
  EXPECT_EQ(document->type, (u32)TextDocumentType_TEXT);
  EXPECT_EQ(document->contents.pointer, nullptr);
  EXPECT_EQ(document->contents.length, 0u);
  ASSERT_EQ(FirArrayLength(document->attributes), 1u);
  EXPECT_EQ(FirArrayHeaderOf(document->attributes)->capacity, 1u);
  EXPECT_EQ(document->attributes[0].start, 0u);
  EXPECT_EQ(document->attributes[0].attribute.type, (u32)TextAttributeType_STYLE_ID);
  EXPECT_EQ(document->attributes[0].attribute.styleId, 0u);
  ZVTextDocumentRelease(document);

  // Contents of 2^31 bytes or more are refused before a byte is read.
  EXPECT_EQ(ZVTextDocumentCreateWithPositionedAttributes("ab", 1ull << 31, nullptr, 0, 0), nullptr);
}

TEST(TextDocument, ContentsAndByteStringsAreCopied) {
  const std::string text = "h\xC3\xA9llo world";
  auto contents = std::make_unique<char[]>(text.size());
  memcpy(contents.get(), text.data(), text.size());
  auto family = std::make_unique<char[]>(5), opaque = std::make_unique<char[]>(4);
  memcpy(family.get(), "mono", 5);
  memcpy(opaque.get(), "xyz", 4);
  // Start 12 equals the contents length: h, two bytes for é, then "llo world" make 12 bytes, and
  // an attribute may start there.
  ZVTextPositionedAttribute given[] = {
      At(0, Family(family.get())),
      At(0, Color(kRed)),
      At(3, Bytes(TextAttributeType_BYTES_30, opaque.get())),
      At(3, Bytes(TextAttributeType_BYTES_37, "")),
      At(12, Number(TextAttributeType_SIZE, 14)),
  };
  ZVTextDocument* document = ZVTextDocumentCreateWithPositionedAttributes(
      contents.get(), text.size(), given, ZV_COUNTOF(given), 7);
  ASSERT_NE(document, nullptr);
  // Nothing of the document may still point into what the caller gave.
  contents.reset();
  family.reset();
  opaque.reset();

  EXPECT_EQ(Text(document->contents.pointer, document->contents.length), text);
  ASSERT_EQ(FirArrayLength(document->attributes), 6u);
  // The capacity is exactly the five given plus the STYLE_ID entry.
  EXPECT_EQ(FirArrayHeaderOf(document->attributes)->capacity, 6u);
  const ZVTextPositionedAttribute* a = document->attributes;
  EXPECT_EQ(a[0].attribute.type, (u32)TextAttributeType_STYLE_ID);
  EXPECT_EQ(a[0].attribute.styleId, 7u);
  const u32 starts[] = {0, 0, 0, 3, 3, 12};
  // The STYLE_ID entry, 35, comes first; the given ones follow in order: 12 family, 18 colour, 30,
  // 37, then 13 size.
  const u32 types[] = {35, 12, 18, 30, 37, 13};
  for (int i = 0; i < 6; i++) {
    EXPECT_EQ(a[i].start, starts[i]) << i;
    EXPECT_EQ(a[i].attribute.type, types[i]) << i;
  }
  EXPECT_EQ(Text(a[1].attribute.bytes.pointer, a[1].attribute.bytes.length), "mono");
  EXPECT_TRUE(SameColor(a[2].attribute.color, kRed));
  EXPECT_EQ(Text(a[3].attribute.bytes.pointer, a[3].attribute.bytes.length), "xyz");
  // An empty byte string is stored as null with zero length.
  EXPECT_EQ(a[4].attribute.bytes.pointer, nullptr);
  EXPECT_EQ(a[4].attribute.bytes.length, 0u);
  EXPECT_EQ(a[5].attribute.number, 14.0f);
  ZVTextDocumentRelease(document);
}

TEST(TextDocument, AttributeStartsMustBeInsideAndInOrder) {
  const char* text = "abc";
  // Starts may repeat and may equal the contents length, 3; four given plus STYLE_ID makes 5.
  ZVTextPositionedAttribute accepted[] = {
      At(0, Flag(TextAttributeType_ITALIC, 1)),
      At(2, Flag(TextAttributeType_ITALIC, 0)),
      At(2, Flag(TextAttributeType_KERNING, 0)),
      At(3, Flag(TextAttributeType_ITALIC, 1)),
  };
  ZVTextDocument* document =
      ZVTextDocumentCreateWithPositionedAttributes(text, 3, accepted, ZV_COUNTOF(accepted), 0);
  ASSERT_NE(document, nullptr);
  EXPECT_EQ(FirArrayLength(document->attributes), 5u);
  ZVTextDocumentRelease(document);

  const std::string where = ") (in ZVTextDocumentCreateWithPositionedAttributes at ";
  const std::string past = "Expect assertion failed: A text attribute starts past the end of the "
                           "contents string. (attributes[i].start <= contents.len" +
                           where;
  const std::string unsorted = "Expect assertion failed: The text attributes array is not sorted "
                               "by start position. (!i || attributes[i - 1].start <= "
                               "attributes[i].start" +
                               where;
  // In "decreasing after equal ones", 0, 2, 2 pass and the fourth start, 0, fails against 2. "past
  // empty contents" shows that even start 1 is past length 0.
  struct Case {
    const char* name;
    std::vector<u32> starts;
    u64 length;
    const std::string* report;
  } cases[] = {
      {"first past the end", {4}, 3, &past},
      {"later past the end", {0, 1, 4}, 3, &past},
      {"past empty contents", {1}, 0, &past},
      {"decreasing", {2, 1}, 3, &unsorted},
      {"decreasing after equal ones", {0, 2, 2, 0}, 3, &unsorted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ZVTextPositionedAttribute> attributes;
    for (u32 start : c.starts)
      attributes.push_back(At(start, Flag(TextAttributeType_ITALIC, 1)));
    // Each case must end the process with its own report.
    EXPECT_DEATH(ZVTextDocumentCreateWithPositionedAttributes(text, c.length, attributes.data(),
                                                              attributes.size(), 0),
                 HasSubstr(*c.report));
  }
}

TEST(TextDocument, StylesAreRetainedByDocumentsAndReleasedWithThem) {
  ZVTextStyle* inner = MakeStyle({Number(TextAttributeType_WEIGHT, 300)});
  ZVTextStyle* outer = MakeStyle({Family("mono"), Style(inner)});
  // inner counts 2: MakeStyle's own 1 plus outer's retain.
  EXPECT_EQ(inner->referenceCount.load(), 2);

  ZVTextPositionedAttribute given[] = {At(0, Style(outer)), At(1, Style(outer))};
  ZVTextDocument* document =
      ZVTextDocumentCreateWithPositionedAttributes("ab", 2, given, ZV_COUNTOF(given), 0);
  ASSERT_NE(document, nullptr);
  // The document retains outer once per attribute naming it, so 1 + 2 = 3; releasing the document
  // gives both back.
  EXPECT_EQ(outer->referenceCount.load(), 3);
  EXPECT_EQ(document->attributes[1].attribute.style, outer);
  ZVTextDocumentRelease(document);
  EXPECT_EQ(outer->referenceCount.load(), 1);

  // The last release of a style frees its values, releasing the styles it names.
  ZVTextStyleRelease(outer);
  EXPECT_EQ(inner->referenceCount.load(), 1);
  ZVTextStyleRelease(inner);

  ZVTextStyle dead;
  // A count of 0 marks a destroyed or unready object, so retaining it while creating the document
  // dies.
  dead.referenceCount.store(0);
  dead.attributes = nullptr;
  dead.count = 0;
  ZVTextPositionedAttribute deadStyle[] = {At(0, Style(&dead))};
  EXPECT_DEATH(ZVTextDocumentCreateWithPositionedAttributes("", 0, deadStyle, 1, 0),
               HasSubstr("Trying to retain an object that has been destroyed or is not yet "
                         "initialized."));
}

TEST(TextDocument, TheTextPlanDocument) {
  // Colour is packed red, green, blue, alpha from the top byte down, each over 255. size64 is in
  // sixty-fourths, so 2560 is 40 and 1 is 1/64. Weights 0, 5000 and 1000 come out as 1, 999 and
  // 999, while 700 and 999 are kept. Family 1 is mono; 0 and 2 here are sans.
  struct Case {
    u32 rgba, size64, weight, family;
    f32 red, green, blue, alpha, size, weightValue;
    const char* name;
  } cases[] = {
      {0x11223380, 2560, 0, 1, 0x11 / 255.0f, 0x22 / 255.0f, 0x33 / 255.0f, 0x80 / 255.0f, 40, 1,
       "mono"},
      {0xFF00FF00, 832, 5000, 0, 1, 0, 1, 0, 13, 999, "sans"},
      {0x000000FF, 1, 700, 2, 0, 0, 0, 1, 1.0f / 64, 700, "sans"},
      {0x12345678, 0, 999, 1, 0x12 / 255.0f, 0x34 / 255.0f, 0x56 / 255.0f, 0x78 / 255.0f, 0, 999,
       "mono"},
      {0, 768, 1000, 0, 0, 0, 0, 0, 12, 999, "sans"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.rgba << std::dec << " size " << c.size64
                                    << " weight " << c.weight << " family " << c.family);
    ZVTextDocument* document =
        TextDocumentCreateForTextplan("Hi", 2, c.rgba, c.size64, c.weight, c.family);
    ASSERT_NE(document, nullptr);
    EXPECT_EQ(Text(document->contents.pointer, document->contents.length), "Hi");
    ASSERT_EQ(FirArrayLength(document->attributes), 5u);
    const ZVTextPositionedAttribute* a = document->attributes;
    // STYLE_ID with id 0, then colour, size, weight and family, all starting at 0.
    const u32 types[] = {35, 18, 13, 14, 12};
    for (int i = 0; i < 5; i++) {
      EXPECT_EQ(a[i].start, 0u);
      EXPECT_EQ(a[i].attribute.type, types[i]);
    }
    EXPECT_EQ(a[0].attribute.styleId, 0u);
    EXPECT_TRUE(SameColor(a[1].attribute.color,
                          ZVColor{ZVColorSpaceID_SRGB, c.alpha, c.red, c.green, c.blue}));
    EXPECT_EQ(a[2].attribute.number, c.size);
    EXPECT_EQ(a[3].attribute.number, c.weightValue);
    EXPECT_EQ(Text(a[4].attribute.bytes.pointer, a[4].attribute.bytes.length), c.name);
    ZVTextDocumentRelease(document);
  }
}

// ---- Attribute state ----

// "tag=value" per feature, "*" after the family's defaults.
std::string Features(const AttributeState& state) {
  std::string out;
  for (u32 i = 0; i < state.featureCount; i++) {
    const hb_feature_t& f = state.features[i];
    // Unpacks the tag from the highest byte down, the reverse of Tag.
    char tag[5] = {(char)(f.tag >> 24), (char)(f.tag >> 16), (char)(f.tag >> 8), (char)f.tag, 0};
    if (!out.empty()) out += " ";
    out += std::string(tag) + "=" + std::to_string(f.value);
    // Bit i of familyFeatureMask marks feature i as one the family brought.
    if (state.familyFeatureMask >> i & 1) out += "*";
    // Every feature must cover the whole text, from 0 to 0xFFFFFFFF.
    EXPECT_EQ(f.start, 0u) << tag;
    EXPECT_EQ(f.end, 0xFFFFFFFFu) << tag;
  }
  // No mark may sit past the last feature.
  EXPECT_EQ(state.familyFeatureMask >> state.featureCount, 0u) << "marks past the last feature";
  return out;
}

void ExpectDefaults(const AttributeState& state, f32 scale) {
  // Defaults are sans at 12 times the scale, weight 500, ligatures and kerning on, named colour
  // 25, and no decorations, with both decorations marked changed. The font is marked dirty,
  // face.failed is set, and the family default cv10=1 is marked.
  EXPECT_EQ(Text(state.family.pointer, state.family.length), "sans");
  EXPECT_EQ(state.size, 12 * scale);
  EXPECT_EQ(state.weight, 500.0f);
  EXPECT_EQ(state.tracking, 0.0f);
  EXPECT_EQ(state.italic, 0u);
  EXPECT_EQ(state.smallCaps, 0u);
  EXPECT_EQ(state.superscript, 0u);
  EXPECT_EQ(state.subscript, 0u);
  EXPECT_EQ(state.numerals, 0u);
  EXPECT_EQ(state.ligatures, 1u);
  EXPECT_EQ(state.kerning, 1u);
  EXPECT_EQ(FirArrayLength(state.axes), 0u);
  EXPECT_TRUE(SameColor(state.color, ZVColor{ZVColorSpaceID_NAMED, 1, 25, 0, 0}));
  EXPECT_EQ(state.underline.kind, 0u);
  EXPECT_EQ(state.strikethrough.kind, 0u);
  EXPECT_EQ(state.underlineChanged, 1u);
  EXPECT_EQ(state.strikethroughChanged, 1u);
  EXPECT_EQ(Features(state), "cv10=1*");
  EXPECT_EQ(state.fontDirty, 1u);
  EXPECT_EQ(state.face.failed, 1u);
  EXPECT_EQ(state.scale, scale);
}

// Sets a field of each kind away from its default.
void ChangeEverything(AttributeState* state) {
  const ZVTextAttribute changes[] = {
      Family("mono"),
      Number(TextAttributeType_SIZE, 30),
      Number(TextAttributeType_WEIGHT, 800),
      Number(TextAttributeType_TRACKING, 0.25f),
      Flag(TextAttributeType_ITALIC, 1),
      Flag(TextAttributeType_SMALL_CAPS, 1),
      Flag(TextAttributeType_SUPERSCRIPT, 1),
      Flag(TextAttributeType_SUBSCRIPT, 1),
      Flag(TextAttributeType_NUMERALS, 2),
      Flag(TextAttributeType_LIGATURES, 0),
      Flag(TextAttributeType_KERNING, 0),
      Axis("wdth", 80),
      Axis("GRAD", -5),
      Color(kGreen),
      Decoration(TextAttributeType_UNDERLINE, 2, kRed),
      Decoration(TextAttributeType_STRIKETHROUGH, 1, kNoColor),
      Feature("ss01", 1),
  };
  for (const ZVTextAttribute& a : changes)
    AttributeStateApply(state, &a, nullptr);
  // The marks are cleared too, so a reset must set them again for ExpectDefaults to pass.
  state->underlineChanged = state->strikethroughChanged = 0;
  state->fontDirty = 0;
  state->face.failed = 0;
}

TEST(TextAttributeState, InitialiseSetsTheDefaultsAndHoldsTheLock) {
  AttributeState state;
  memset(&state, 0xA5, sizeof state); // whatever the stack held before
  // Returns the scaled size, 12 × 1.5 = 18, and leaves gtd.mutex locked until Finish.
  EXPECT_EQ(AttributeStateInitialise(&state, 1.5f), 18.0f);
  ASSERT_NE(gtd.mutex, nullptr);
  EXPECT_TRUE(ZVMutexIsLocked(gtd.mutex));
  ExpectDefaults(state, 1.5f);
  AttributeStateFinish(&state);
  EXPECT_FALSE(ZVMutexIsLocked(gtd.mutex));
}

TEST(TextAttributeState, ResetsGoBackToTheDefaultsKeepingTheScale) {
  ZVTextStyle* size20 = MakeStyle({Number(TextAttributeType_SIZE, 20)});
  TextStyleTableEntry entries[] = {{3, size20}};
  TextStyleTable table = {entries, 1};
  // Each reset must undo ChangeEverything and keep scale 2. An id the table lacks, 4 with only 3
  // listed, resets like a plain reset.
  struct Case {
    const char* name;
    ZVTextAttribute reset;
    const TextStyleTable* styles;
  } cases[] = {
      {"reset", Attribute(TextAttributeType_RESET), nullptr},
      {"style id without a table", StyleId(0), nullptr},
      {"style id the table lacks", StyleId(4), &table},
      {"an empty style", Style(MakeStyle({})), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AttributeState state;
    AttributeStateInitialise(&state, 2);
    ChangeEverything(&state);
    AttributeStateApply(&state, &c.reset, c.styles);
    ExpectDefaults(state, 2);
    AttributeStateFinish(&state);
  }
  // The empty style made inside the cases is released after its use.
  ZVTextStyleRelease(cases[3].reset.style);

  // A style, directly or by id, resets and then applies its own attributes.
  const ZVTextAttribute byStyle[] = {Style(size20), StyleId(3)};
  for (const ZVTextAttribute& a : byStyle) {
    AttributeState state;
    AttributeStateInitialise(&state, 2);
    ChangeEverything(&state);
    AttributeStateApply(&state, &a, &table);
    // Reset, then the style's size 20 scaled by 2 gives 40; putting the default 24 back lets the
    // rest be checked as defaults.
    EXPECT_EQ(state.size, 40.0f);
    state.size = 24;
    ExpectDefaults(state, 2);
    AttributeStateFinish(&state);
  }
  ZVTextStyleRelease(size20);
}

TEST(TextAttributeState, FontDirtyMarks) {
  const ZVTextAttribute none = Attribute(999);
  // Only a change to the axes, italic, family, size or weight sets the mark; the same value leaves
  // it clear, and the other kinds here do not set it. "sansa" and "sanz" show the family is
  // compared on both bytes and length.
  struct Case {
    const char* name;
    ZVTextAttribute before; // applied before the mark is cleared
    ZVTextAttribute attribute;
    bool dirty;
  } cases[] = {
      {"new axis", none, Axis("wght", 300), true},
      {"axis unchanged", Axis("wght", 300), Axis("wght", 300), false},
      {"axis changed", Axis("wght", 300), Axis("wght", 301), true},
      {"another axis", Axis("wght", 300), Axis("opsz", 300), true},
      {"italic unchanged", none, Flag(TextAttributeType_ITALIC, 0), false},
      {"italic on", none, Flag(TextAttributeType_ITALIC, 1), true},
      {"italic off", Flag(TextAttributeType_ITALIC, 1), Flag(TextAttributeType_ITALIC, 0), true},
      {"same family", none, Family("sans"), false},
      {"other family", none, Family("mono"), true},
      {"family with the same bytes and more", none, Family("sansa"), true},
      {"family of the same length", none, Family("sanz"), true},
      {"size unchanged", none, Number(TextAttributeType_SIZE, 12), false},
      {"size", none, Number(TextAttributeType_SIZE, 13), true},
      {"weight unchanged", none, Number(TextAttributeType_WEIGHT, 500), false},
      {"weight", none, Number(TextAttributeType_WEIGHT, 700), true},
      {"tracking", none, Number(TextAttributeType_TRACKING, 1), false},
      {"colour", none, Color(kRed), false},
      {"feature", none, Feature("liga", 0), false},
      {"ligatures", none, Flag(TextAttributeType_LIGATURES, 0), false},
      {"underline", none, Decoration(TextAttributeType_UNDERLINE, 1, kRed), false},
      {"alignment", none, Flag(TextAttributeType_ALIGNMENT, 2), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AttributeState state;
    AttributeStateInitialise(&state, 1);
    // The first attribute is applied before the mark is cleared, so only the second one is judged.
    AttributeStateApply(&state, &c.before, nullptr);
    state.fontDirty = 0;
    AttributeStateApply(&state, &c.attribute, nullptr);
    EXPECT_EQ(state.fontDirty, c.dirty ? 1u : 0u);
    AttributeStateFinish(&state);
  }
}

TEST(TextAttributeState, FlagsScaleAndAxes) {
  AttributeState state;
  EXPECT_EQ(AttributeStateInitialise(&state, 2), 24.0f);
  // 256 has a zero low byte yet ligatures read 1, so the flag is not cut to a byte; size and
  // tracking are both scaled, giving 13 × 2 = 26 and 0.5 × 2 = 1.
  const ZVTextAttribute changes[] = {
      Number(TextAttributeType_SIZE, 13),
      Number(TextAttributeType_TRACKING, 0.5f),
      Flag(TextAttributeType_LIGATURES, 256),
      Flag(TextAttributeType_KERNING, 0),
      Flag(TextAttributeType_NUMERALS, 2),
      Axis("wght", 300),
      Axis("wdth", 90),
      Axis("wght", 350),
  };
  for (const ZVTextAttribute& a : changes)
    AttributeStateApply(&state, &a, nullptr);
  EXPECT_EQ(state.size, 26.0f);
  EXPECT_EQ(state.tracking, 1.0f);
  EXPECT_EQ(state.ligatures, 1u); // any non-zero value is on
  EXPECT_EQ(state.kerning, 0u);
  EXPECT_EQ(state.numerals, 2u);
  // A repeated axis tag replaces its value in place: wght keeps slot 0 with 350, and wdth is
  // appended after it.
  ASSERT_EQ(FirArrayLength(state.axes), 2u);
  EXPECT_EQ(state.axes[0].tag, Tag("wght"));
  EXPECT_EQ(state.axes[0].value, 350);
  EXPECT_EQ(state.axes[1].tag, Tag("wdth"));
  EXPECT_EQ(state.axes[1].value, 90);
  AttributeStateFinish(&state);
  // Finish frees the axes array and clears the pointer.
  EXPECT_EQ(state.axes, nullptr);
}

TEST(TextAttributeState, AFamilyChangeSwapsTheFamilyFeatures) {
  // Sans brings cv10=1 and mono brings calt=0, each marked, and a family change drops the marked
  // features before adding the new family's. Setting a feature by hand clears its mark, even at
  // its default value, so it survives. Only the exact names sans and mono bring defaults.
  struct Case {
    const char* name;
    std::vector<ZVTextAttribute> steps;
    const char* features;
  } cases[] = {
      {"mono", {Family("mono")}, "calt=0*"},
      {"mono keeps a feature set before it",
       {Feature("cv10", 0), Family("mono")},
       "cv10=0 calt=0*"},
      {"sans keeps the value set on purpose",
       {Feature("cv10", 0), Family("mono"), Family("sans")},
       "cv10=0"},
      {"back to sans", {Family("mono"), Family("sans")}, "cv10=1*"},
      {"another name brings nothing", {Family("serif")}, ""},
      {"the name must be exactly mono", {Family("monospace")}, ""},
      {"the last feature fills the freed slot",
       {Feature("aaaa", 1), Feature("bbbb", 2), Family("mono")},
       "bbbb=2 aaaa=1 calt=0*"},
      {"setting a default's value keeps it", {Feature("cv10", 1), Family("serif")}, "cv10=1"},
  };
  // Removing a feature moves the last one into its slot: in the aaaa/bbbb case cv10 at slot 0
  // goes, bbbb takes slot 0, then calt is appended.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AttributeState state;
    AttributeStateInitialise(&state, 1);
    for (const ZVTextAttribute& a : c.steps)
      AttributeStateApply(&state, &a, nullptr);
    EXPECT_EQ(Features(state), c.features);
    AttributeStateFinish(&state);
  }

  // A marked feature moved into a freed slot keeps its mark, and goes too.
  AttributeState state;
  AttributeStateInitialise(&state, 1);
  ZVTextAttribute explicitly = Feature("aaaa", 1), mono = Family("mono");
  AttributeStateApply(&state, &explicitly, nullptr);
  // Features from a string are marked as the family's.
  AttributeStateSetFeaturesFromString(&state, "xxxx=5", 6);
  ASSERT_EQ(Features(state), "cv10=1* aaaa=1 xxxx=5*");
  // cv10 at slot 0 goes and xxxx moves there with its mark, so it goes too, leaving aaaa and then
  // calt.
  AttributeStateApply(&state, &mono, nullptr);
  EXPECT_EQ(Features(state), "aaaa=1 calt=0*");
  AttributeStateFinish(&state);
}

TEST(TextAttributeState, FeaturesFromAString) {
  const std::string zeros(29, '0');
  // Entries are tag=value split by commas, and the value is its leading digits, so x gives 0 and
  // 12x gives 12. A tag already held keeps its value. A fifth character other than =, as in
  // ss01x1, stops reading before ss02, and ss01= adds nothing. 29 zeros then 12345 is cut at 31
  // digits, leaving 12.
  struct Case {
    std::string text;
    const char* features;
  } cases[] = {
      {"ss01=3,ss02=x,ss03=12x,ss04=4", "cv10=1* ss01=3* ss02=0* ss03=12* ss04=4*"},
      {"cv10=7,ss01=1,ss01=2", "cv10=1* ss01=1*"}, // a listed tag stays as it is
      {"ss01=1,bad,ss02=2", "cv10=1* ss01=1*"},    // stops at the first malformed entry
      {"ss01x1,ss02=2", "cv10=1*"},
      {"ss01=", "cv10=1*"},
      {"ss01=" + zeros + "12345", "cv10=1* ss01=12*"}, // at most 31 digits
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    AttributeState state;
    AttributeStateInitialise(&state, 1);
    AttributeStateSetFeaturesFromString(&state, c.text.data(), c.text.size());
    EXPECT_EQ(Features(state), c.features);
    AttributeStateFinish(&state);
  }
}

TEST(TextAttributeState, AtMost32FeaturesAreHeld) {
  AttributeState state;
  AttributeStateInitialise(&state, 1);
  char tag[5];
  for (int i = 0; i < 32; i++) { // cv10 and these make 33 distinct tags
    snprintf(tag, sizeof tag, "f%03d", i);
    ZVTextAttribute a = Feature(tag, 1);
    AttributeStateApply(&state, &a, nullptr);
  }
  // cv10 and f000 to f030 fill all 32 slots, so f031 was dropped.
  ASSERT_EQ(state.featureCount, 32u);
  EXPECT_EQ(state.features[31].tag, Tag("f030"));
  for (u32 i = 0; i < 32; i++)
    EXPECT_NE(state.features[i].tag, Tag("f031"));

  // A listed tag still takes a new value; the family's defaults find no room.
  ZVTextAttribute again = Feature("f005", 9);
  AttributeStateApply(&state, &again, nullptr);
  // cv10 is slot 0 and f000 slot 1, so f005 sits at 6.
  EXPECT_EQ(state.features[6].value, 9u);
  AttributeStateSetFeaturesFromString(&state, "ss01=1", 6);
  EXPECT_EQ(state.featureCount, 32u);

  // Mono drops cv10, whose slot f030 takes, and appends calt in the room made.
  ZVTextAttribute mono = Family("mono");
  AttributeStateApply(&state, &mono, nullptr);
  ASSERT_EQ(state.featureCount, 32u);
  EXPECT_EQ(state.features[0].tag, Tag("f030"));
  EXPECT_EQ(state.features[31].tag, Tag("calt"));
  // Only calt, in the last slot, is the family's.
  EXPECT_EQ(state.familyFeatureMask, 1u << 31);
  AttributeStateFinish(&state);
}

TEST(TextAttributeState, DecorationsWithoutColourTakeTheCurrentOne) {
  AttributeState state;
  AttributeStateInitialise(&state, 1);
  // Until a colour is given, the default named colour is the current one.
  ZVTextAttribute early = Decoration(TextAttributeType_STRIKETHROUGH, 3, kNoColor);
  AttributeStateApply(&state, &early, nullptr);
  // The decoration takes the colour current when it is applied.
  EXPECT_TRUE(SameColor(state.strikethrough.color, ZVColorFromName(25)));

  const ZVTextAttribute steps[] = {
      Color(kRed),
      Decoration(TextAttributeType_UNDERLINE, 1, kNoColor),
      Decoration(TextAttributeType_STRIKETHROUGH, 2, kGreen),
      Color(kBlue),
  };
  // Clearing the marks shows that the steps below set them again.
  state.underlineChanged = state.strikethroughChanged = 0;
  for (const ZVTextAttribute& a : steps)
    AttributeStateApply(&state, &a, nullptr);
  // Changing the colour to blue afterwards leaves the underline red: a decoration copies the
  // colour and does not follow later changes.
  EXPECT_EQ(state.underline.kind, 1u);
  EXPECT_TRUE(SameColor(state.underline.color, kRed));
  EXPECT_EQ(state.strikethrough.kind, 2u);
  EXPECT_TRUE(SameColor(state.strikethrough.color, kGreen));
  EXPECT_EQ(state.underlineChanged, 1u);
  EXPECT_EQ(state.strikethroughChanged, 1u);
  EXPECT_TRUE(SameColor(state.color, kBlue));

  ZVTextAttribute later = Decoration(TextAttributeType_UNDERLINE, 7, kNoColor);
  // A new underline without a colour now takes blue.
  AttributeStateApply(&state, &later, nullptr);
  EXPECT_EQ(state.underline.kind, 7u);
  EXPECT_TRUE(SameColor(state.underline.color, kBlue));
  AttributeStateFinish(&state);
}

} // namespace
