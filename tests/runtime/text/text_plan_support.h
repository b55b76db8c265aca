// Plans for the layout, line and hit-test tests: attributes built by kind, plans made from text and
// attributes and released at the end of the scope, and the measures tests derive their expected
// values from.
#pragma once

#include "text/text_plan.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

using namespace zv;

struct TextPlanDeleter {
  void operator()(ZVTextPlan* plan) const { ZVTextPlanRelease(plan); }
};
using TextPlanPtr = std::unique_ptr<ZVTextPlan, TextPlanDeleter>;

inline ZVTextPositionedAttribute TextAttrNumber(u32 type, f32 value, u32 start = 0) {
  ZVTextPositionedAttribute a = {};
  a.start = start;
  a.attribute.type = type;
  a.attribute.number = value;
  return a;
}
inline ZVTextPositionedAttribute TextAttrFlag(u32 type, u32 value, u32 start = 0) {
  ZVTextPositionedAttribute a = {};
  a.start = start;
  a.attribute.type = type;
  a.attribute.flag = value;
  return a;
}
// The name is copied when the document is made.
inline ZVTextPositionedAttribute TextAttrFamily(const char* name, u32 start = 0) {
  ZVTextPositionedAttribute a = {};
  a.start = start;
  a.attribute.type = TextAttributeType_FAMILY;
  a.attribute.bytes = {(char*)name, strlen(name)};
  return a;
}
inline ZVTextPositionedAttribute TextAttrFeature(const char tag[4], u32 value, u32 start = 0) {
  ZVTextPositionedAttribute a = {};
  a.start = start;
  a.attribute.type = TextAttributeType_FEATURE;
  a.attribute.feature.tag = HB_TAG(tag[0], tag[1], tag[2], tag[3]);
  a.attribute.feature.value = value;
  return a;
}

// UNDERLINE or STRIKETHROUGH; a colour of space 0 takes the text's colour where it applies.
inline ZVTextPositionedAttribute TextAttrDecoration(u32 type, u32 kind, ZVColor color = {},
                                                    u32 start = 0) {
  ZVTextPositionedAttribute a = {};
  a.start = start;
  a.attribute.type = type;
  a.attribute.decoration = {kind, color};
  return a;
}
inline ZVTextPositionedAttribute TextAttrColor(ZVColor color, u32 start = 0) {
  ZVTextPositionedAttribute a = {};
  a.start = start;
  a.attribute.type = TextAttributeType_COLOR;
  a.attribute.color = color;
  return a;
}
inline ZVColor TextTestSRGB(f32 red, f32 green, f32 blue, f32 alpha = 1.0f) {
  return {ZVColorSpaceID_SRGB, alpha, red, green, blue};
}

inline TextPlanPtr TextTestPlan(const char* text,
                                const std::vector<ZVTextPositionedAttribute>& attributes = {}) {
  ZVTextPlan* plan =
      ZVTextPlanCreate(text, strlen(text), attributes.data(), attributes.size(), nullptr);
  EXPECT_NE(plan, nullptr);
  return TextPlanPtr(plan);
}

inline TextPlanPtr TextTestLaidOut(const char* text, u32 flags, i32 width,
                                   const std::vector<ZVTextPositionedAttribute>& attributes = {}) {
  TextPlanPtr plan = TextTestPlan(text, attributes);
  ZVTextPlanLayout(plan.get(), flags, width, 0);
  return plan;
}

// The shaped width (26.6) of a text on one unlimited line, with the same attributes.
inline i32 TextTestWidth(const char* text,
                         const std::vector<ZVTextPositionedAttribute>& attributes = {}) {
  return TextTestLaidOut(text, 0, 0, attributes)->totalAdvance;
}
