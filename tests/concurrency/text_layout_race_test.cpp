// A plan laid out again and again on one thread while another walks its lines, glyphs and carets
// under the engine's lock, or draws it through a recording renderer as a window's thread does: the
// walker never sees a line half rebuilt or already freed, and every draw is the whole of one
// layout or the other.
#include "../runtime/text/text_support.h"
#include "text/text_plan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

namespace {

// What the walker checks in each line: its width is its glyphs' advances, and its caret stops
// run forward through the text. Returns the number of lines that break either.
u64 BrokenLinesLocked(const ZVTextPlan* plan) {
  u64 broken = 0;
  u64 length = plan->document->contents.length;
  for (u64 i = 0; i < FirArrayLength(plan->lines); i++) {
    const TextLine& line = plan->lines[i];
    i64 width = 0;
    for (u64 g = 0; g < FirArrayLength(line.glyphs); g++)
      width += line.glyphs[g].advance;
    bool caretsInOrder = true;
    for (u64 c = 0; c < FirArrayLength(line.carets); c++) {
      u32 position = line.carets[c].position;
      caretsInOrder &= position <= length && (c == 0 || line.carets[c - 1].position < position);
    }
    if (width != line.width || !caretsInOrder) broken++;
  }
  return broken;
}

TEST(TextLayoutRace, DrawingUnderTheLockNeverSeesLinesBeingRebuilt) {
  const char* text = "The quick brown fox jumps over the lazy dog, and then back again.";
  ZVTextPlan* plan = ZVTextPlanCreate(text, strlen(text), nullptr, 0, nullptr);
  ASSERT_NE(plan, nullptr);
  // The two widths break the text differently, so each layout rebuilds the lines.
  ZVTextPlanLayout(plan, 0, 80, 0);
  u64 narrowLines = FirArrayLength(plan->lines);
  ZVTextPlanLayout(plan, 0, 200, 0);
  ASSERT_NE(FirArrayLength(plan->lines), narrowLines);

  std::atomic<bool> done{false};
  std::atomic<u64> walks{0}, broken{0};
  std::thread drawer([&] {
    while (!done.load()) {
      MutexLock(gtd.mutex);
      broken += BrokenLinesLocked(plan);
      MutexUnlock(gtd.mutex);
      walks++;
    }
  });
  while (walks.load() == 0)
    std::this_thread::yield();
  for (int i = 0; i < 300; i++)
    ZVTextPlanLayout(plan, 0, i % 2 ? 80 : 200, 0);
  done = true;
  drawer.join();
  EXPECT_EQ(broken.load(), 0u);
  EXPECT_GT(walks.load(), 1u);
  ZVTextPlanRelease(plan);
}

struct Placed {
  i32 x, y, atlasX, atlasY;
  bool operator==(const Placed&) const = default;
};

std::vector<Placed> GlyphsDrawn(const TextTestRenderer& renderer) {
  std::vector<Placed> out;
  for (const TextTestCall& call : renderer.CallsOf(TextSlot_ATLAS_DRAW))
    out.push_back({call.x, call.y, call.atlasX, call.atlasY});
  return out;
}

// The fixture puts the recording renderer in before the threads start and takes it out after
// they have joined; only the drawing thread calls it.
using TextDrawRace = TextRendererTest;

TEST_F(TextDrawRace, EveryDrawIsOneWholeLayout) {
  const char* text = "The quick brown fox jumps over the lazy dog, and then back again.";
  ZVTextPlan* plan = ZVTextPlanCreate(text, strlen(text), nullptr, 0, nullptr);
  ASSERT_NE(plan, nullptr);
  int painter = 0;
  // What each of the two layouts draws, the glyph cache warm.
  std::vector<Placed> narrow, wide;
  for (int pass = 0; pass < 2; pass++) {
    ZVTextPlanLayout(plan, 0, 80, 0);
    renderer.log.clear();
    ZVDrawTextFlute(&painter, plan, 3, 5, nullptr);
    narrow = GlyphsDrawn(renderer);
    ZVTextPlanLayout(plan, 0, 200, 0);
    renderer.log.clear();
    ZVDrawTextFlute(&painter, plan, 3, 5, nullptr);
    wide = GlyphsDrawn(renderer);
  }
  ASSERT_FALSE(narrow.empty());
  ASSERT_NE(narrow, wide);

  std::atomic<bool> done{false};
  std::atomic<u64> draws{0}, torn{0};
  std::thread drawer([&] {
    while (!done.load()) {
      renderer.log.clear();
      ZVDrawTextFlute(&painter, plan, 3, 5, nullptr);
      std::vector<Placed> drawn = GlyphsDrawn(renderer);
      if (drawn != narrow && drawn != wide) torn++;
      draws++;
    }
  });
  while (draws.load() == 0)
    std::this_thread::yield();
  for (int i = 0; i < 300; i++)
    ZVTextPlanLayout(plan, 0, i % 2 ? 80 : 200, 0);
  done = true;
  drawer.join();
  EXPECT_EQ(torn.load(), 0u);
  EXPECT_GT(draws.load(), 1u);
  ZVTextPlanRelease(plan);
}

} // namespace
