// Long runs of one kind of text, each measured at a size against a quarter of that size in the same
// run, the quarter's time taken four times: first layout (512 against 128 KiB), a word move each
// way over marks between two regional indicators (64 against 16 KiB) and a grapheme move back from
// the end of a ZWJ chain (512 against 128 KiB). Time that grows with the text gives a ratio near
// 1; a step that grows faster shows as a larger one (4 for a square).
#include "text_bench_support.h"
#include "text/text_plan.h"
#include "text/unicode/breaking.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

using namespace zv;

namespace {

constexpr double kQuarter = 4.0; // the baseline's text is a quarter as long

std::string Repeat(const std::string& prefix, const std::string& piece, u64 bytes) {
  std::string text = prefix;
  while (text.size() < bytes)
    text += piece;
  return text;
}

struct Kind {
  const char* name;
  const char* prefix;
  const char* piece;
  u32 flags;
};

const Kind kKinds[] = {
    {"zwj_chain", "", "\U0001F468\u200D", 0},
    {"hangul_L", "", "\u1100", 0},
    {"hangul_LV_V", "\uAC00", "\u1160", 0},
    {"hangul_LVT_T", "\uAC01", "\u11A8", 0},
    {"spaces", "a", " ", 0},
    {"spaces_pre", "a", " ", ZVTextPlanLayout_PREFORMATTED},
    {"digits", "$", "1", 0},
    {"quotes", "", "\"", 0},
    {"word", "", "a", 0},
    {"tabs", "", "\t", 0},
    {"tabs_one_line", "", "a\t", ZVTextPlanLayout_ONE_LINE},
    {"ideo_marks", "\u4E2D", "\u0301", 0},
    {"open_spaces", "(", " ", 0},
    {"emoji_mods", "", "\U0001F44D\U0001F3FB", 0},
    {"word_one_line", "", "a", ZVTextPlanLayout_ONE_LINE},
    {"marks_bullets", "a", "\u0301", ZVTextPlanLayout_REPLACE_WITH_BULLETS},
    {"flags_bullets", "", "\U0001F1EB\U0001F1F7", ZVTextPlanLayout_REPLACE_WITH_BULLETS},
    {"zwj_bullets", "", "\U0001F468\u200D", ZVTextPlanLayout_REPLACE_WITH_BULLETS},
    {"cjk_bullets", "", "\u5BC6", ZVTextPlanLayout_REPLACE_WITH_BULLETS},
    {"mixed", "", "a\u5BC6\u0928", 0},
    {"mixed_bullets", "", "a\u5BC6\u0928", ZVTextPlanLayout_REPLACE_WITH_BULLETS},
};
constexpr int kKindCount = (int)(sizeof kKinds / sizeof kKinds[0]);

// Each iteration's work, timed alone and taken scale times.
template <typename Work> void Timed(benchmark::State& st, double scale, Work work) {
  for (auto _ : st) {
    auto start = std::chrono::steady_clock::now();
    work();
    std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    st.SetIterationTime(elapsed.count() * scale);
  }
}

void RunLayout(benchmark::State& st, u64 kib, double scale) {
  const Kind& kind = kKinds[st.range(0)];
  std::string text = Repeat(kind.prefix, kind.piece, kib << 10);
  st.SetLabel(kind.name);
  TextRendererCallbacks saved = textRendererCallbacks;
  textRendererCallbacks = kTextBenchQuietRenderer;
  Timed(st, scale, [&] {
    ZVTextPlan* plan = ZVTextPlanCreate(text.data(), text.size(), nullptr, 0, nullptr);
    ZVTextPlanLayout(plan, kind.flags, 400, 0);
    benchmark::DoNotOptimize(plan->lines);
    ZVTextPlanRelease(plan);
  });
  textRendererCallbacks = saved;
}

void WordMove(benchmark::State& st, u64 kib, double scale) {
  std::string text = Repeat("\U0001F1EB", "\u0301", kib << 10) + "\U0001F1F7";
  Timed(st, scale, [&] {
    benchmark::DoNotOptimize(UnicodeMoveByWord(text.data(), text.size(), 0, false));
    benchmark::DoNotOptimize(UnicodeMoveByWord(text.data(), text.size(), text.size(), true));
  });
}

void GraphemeBackFromZwjChainEnd(benchmark::State& st, u64 kib, double scale) {
  std::string text = Repeat("", "\U0001F468\u200D", kib << 10) + "\U0001F468";
  Timed(st, scale, [&] {
    benchmark::DoNotOptimize(UnicodeMoveByGrapheme(text.data(), text.size(), text.size(), true));
  });
}

void Zv_RunLayout(benchmark::State& st) {
  RunLayout(st, 512, 1.0);
}
void Base_RunLayout(benchmark::State& st) {
  RunLayout(st, 128, kQuarter);
}
void Zv_WordMoveOverMarks(benchmark::State& st) {
  WordMove(st, 64, 1.0);
}
void Base_WordMoveOverMarks(benchmark::State& st) {
  WordMove(st, 16, kQuarter);
}
void Zv_GraphemeBackOverZwjChain(benchmark::State& st) {
  GraphemeBackFromZwjChainEnd(st, 512, 1.0);
}
void Base_GraphemeBackOverZwjChain(benchmark::State& st) {
  GraphemeBackFromZwjChainEnd(st, 128, kQuarter);
}

BENCHMARK(Zv_RunLayout)
    ->DenseRange(0, kKindCount - 1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(Base_RunLayout)
    ->DenseRange(0, kKindCount - 1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(Zv_WordMoveOverMarks)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Base_WordMoveOverMarks)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Zv_GraphemeBackOverZwjChain)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Base_GraphemeBackOverZwjChain)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
