// A plan laid out again and again on one thread while another walks its lines, glyphs and carets
// under the engine's lock, as drawing a package does on the window's thread: the walker never sees
// a line half rebuilt or already freed.
#include "text/text_plan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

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

} // namespace
