// A plan laid out again and again on one thread while another walks its lines, glyphs and carets
// under the engine's lock, or draws it through a recording renderer as a window's thread does: the
// walker never sees a line half rebuilt or already freed, and every draw is the whole of one
// layout or the other. Layouts at ever new sizes evicting atlases while a frame that holds a pin
// draws from them.
#include "text_support.h"
#include "text/text_plan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

using namespace zv;

namespace {

constexpr u32 kFontSans = 2; // in the embedded font database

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

// Glyphs at ever new sizes opened on one thread evict atlases while this one draws a plan in a
// frame as a window's thread does: the frame pins the cache, draws, waits until the other thread
// has evicted as many atlases as were live (least recently used first: the frame's own would have
// gone by then, and the other thread's go on being evicted), draws again, and only then unpins.
// No atlas the frame drew from is released before.
TEST_F(TextDrawRace, AFramesPinKeepsItsAtlasesWhileAnotherThreadEvicts) {
  ZVTextPlan* plan = ZVTextPlanCreate(kRaceText, strlen(kRaceText), nullptr, 0, nullptr);
  ASSERT_NE(plan, nullptr);
  ZVTextPlanLayout(plan, 0, kWide, 0);
  auto releasesAndLive = [&] {
    MutexLock(gtd.mutex);
    u64 live = 0;
    for (const auto& surface : renderer.surfaces)
      live += surface->releases == 0;
    std::pair<u64, u64> out = {renderer.calls[TextSlot_RELEASE], live};
    MutexUnlock(gtd.mutex);
    return out;
  };
  std::atomic<bool> done{false};
  std::thread evictor([&] {
    for (u32 size = 1000; !done.load(); size++)
      TextTestOpenWhole(kFontSans, 'E', (f32)size);
  });
  // Polled rather than spun on, so that the lock stays free for the other thread.
  auto awaitReleases = [&](u64 count) {
    while (releasesAndLive().first < count)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  awaitReleases(1); // until the cache is full, nothing is evicted at all

  int painter = 0;
  u64 pin = TextGlyphCachePin();
  ASSERT_NE(pin, 0u);
  MutexLock(gtd.mutex);
  u64 first = renderer.log.size();
  MutexUnlock(gtd.mutex);
  ZVDrawTextFlute(&painter, plan, 3, 5, nullptr);
  auto [released, live] = releasesAndLive();
  awaitReleases(released + live);
  ZVDrawTextFlute(&painter, plan, 3, 5, nullptr);
  u64 drawn = 0, lost = 0;
  MutexLock(gtd.mutex);
  for (u64 i = first; i < renderer.log.size(); i++) {
    const TextTestCall& call = renderer.log[i];
    if (call.slot != TextSlot_ATLAS_DRAW) continue;
    drawn++;
    lost += ((const TextTestSurface*)call.surface)->releases != 0;
  }
  MutexUnlock(gtd.mutex);
  TextGlyphCacheUnpin(pin);
  done = true;
  evictor.join();
  EXPECT_GT(drawn, 0u);
  EXPECT_EQ(lost, 0u);
  ZVTextPlanRelease(plan);
}

} // namespace
