// A plan laid out again and again on one thread while another walks its lines, glyphs and carets
// under the engine's lock, or draws it through a recording renderer as a window's thread does: the
// walker never sees a line half rebuilt or already freed, and every draw is the whole of one
// layout or the other.
#include "../runtime/text/text_support.h"
#include "text/text_plan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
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

constexpr const char* kRaceText =
    "The quick brown fox jumps over the lazy dog, and then back again.";
// The two widths break the text differently, so each layout rebuilds the lines.
constexpr i32 kNarrow = 80;
constexpr i32 kWide = 200;

// Runs round again and again on a second thread while this one lays the plan out 300 times at
// the two widths in turn; returns how many rounds ran, the first before the layouts started.
u64 RaceLayouts(ZVTextPlan* plan, const std::function<void()>& round) {
  std::atomic<bool> done{false};
  std::atomic<u64> rounds{0};
  std::thread other([&] {
    while (!done.load()) {
      round();
      rounds++;
    }
  });
  while (rounds.load() == 0)
    std::this_thread::yield();
  for (int i = 0; i < 300; i++)
    ZVTextPlanLayout(plan, 0, i % 2 ? kNarrow : kWide, 0);
  done = true;
  other.join();
  return rounds.load();
}

TEST(TextLayoutRace, DrawingUnderTheLockNeverSeesLinesBeingRebuilt) {
  ZVTextPlan* plan = ZVTextPlanCreate(kRaceText, strlen(kRaceText), nullptr, 0, nullptr);
  ASSERT_NE(plan, nullptr);
  ZVTextPlanLayout(plan, 0, kNarrow, 0);
  u64 narrowLines = FirArrayLength(plan->lines);
  ZVTextPlanLayout(plan, 0, kWide, 0);
  ASSERT_NE(FirArrayLength(plan->lines), narrowLines);

  u64 broken = 0;
  u64 walks = RaceLayouts(plan, [&] {
    MutexLock(gtd.mutex);
    broken += BrokenLinesLocked(plan);
    MutexUnlock(gtd.mutex);
  });
  EXPECT_EQ(broken, 0u);
  EXPECT_GT(walks, 1u);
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
  ZVTextPlan* plan = ZVTextPlanCreate(kRaceText, strlen(kRaceText), nullptr, 0, nullptr);
  ASSERT_NE(plan, nullptr);
  int painter = 0;
  auto draw = [&] {
    renderer.log.clear();
    ZVDrawTextFlute(&painter, plan, 3, 5, nullptr);
    return GlyphsDrawn(renderer);
  };
  // What each of the two layouts draws, the second time with the glyph cache warm.
  std::vector<Placed> narrow, wide;
  for (int pass = 0; pass < 2; pass++) {
    ZVTextPlanLayout(plan, 0, kNarrow, 0);
    narrow = draw();
    ZVTextPlanLayout(plan, 0, kWide, 0);
    wide = draw();
  }
  ASSERT_FALSE(narrow.empty());
  ASSERT_NE(narrow, wide);

  u64 torn = 0;
  u64 draws = RaceLayouts(plan, [&] {
    std::vector<Placed> drawn = draw();
    if (drawn != narrow && drawn != wide) torn++;
  });
  EXPECT_EQ(torn, 0u);
  EXPECT_GT(draws, 1u);
  ZVTextPlanRelease(plan);
}

} // namespace
