// Reproductions of older faults found at the edges of the text engine, disabled because they fail:
// run with --gtest_also_run_disabled_tests. Drop this file once each is mended or declined.
#include "text_plan_support.h"

using namespace zv;

namespace {

// Every grapheme cluster should be one bullet; HarfBuzz's clusters are smaller for flags, emoji
// sequences and Hangul syllable plus vowel, so those show several bullets for one caret step.
TEST(Edge65Repro, DISABLED_OneBulletPerGraphemeCluster) {
  for (const char* text : {"\U0001F1EB\U0001F1F7", "\U0001F468\u200D\U0001F469",
                           "\U0001F44D\U0001F3FB", "\uAC00\u1160"}) {
    SCOPED_TRACE(testing::PrintToString(std::string(text)));
    TextPlanPtr plan = TextTestLaidOut(text, ZVTextPlanLayout_REPLACE_WITH_BULLETS, 0);
    EXPECT_EQ(FirArrayLength(plan->carets), 2u);
    EXPECT_EQ(FirArrayLength(plan->glyphs), 1u);
  }
}

// A line too narrow for one glyph wraps before every glyph, so a mark goes to the next line without
// its letter, and the stop before the cluster shows on both lines.
TEST(Edge65Repro, DISABLED_NarrowLinesKeepClustersWhole) {
  for (const char* text : {"\u4E2D\u0301\u4E2D", "x\u0302\u0323 y"}) {
    SCOPED_TRACE(testing::PrintToString(std::string(text)));
    TextPlanPtr plan = TextTestLaidOut(text, 0, 1);
    ASSERT_GE(FirArrayLength(plan->lines), 2u);
    EXPECT_NE(plan->lines[1].startPosition, 0u);
  }
}

} // namespace
