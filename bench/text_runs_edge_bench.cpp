// First layout of long runs of one kind of text at 128 KiB and at 512 KiB: a step that grows
// faster than the text shows as a time ratio above 4 between the two sizes.
#include "text_bench_support.h"
#include "text/text_plan.h"
#include "text/unicode/breaking.h"

#include <benchmark/benchmark.h>

#include <string>

using namespace zv;

namespace {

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
    {"spaces_pre", "a", " ", 1},
    {"digits", "$", "1", 0},
    {"quotes", "", "\"", 0},
    {"word", "", "a", 0},
    {"tabs", "", "\t", 0},
    {"tabs_one_line", "", "a\t", 2},
    {"ideo_marks", "\u4E2D", "\u0301", 0},
    {"open_spaces", "(", " ", 0},
    {"emoji_mods", "", "\U0001F44D\U0001F3FB", 0},
    {"word_one_line", "", "a", 2},
    {"marks_bullets", "a", "\u0301", 8},
    {"flags_bullets", "", "\U0001F1EB\U0001F1F7", 8},
    {"zwj_bullets", "", "\U0001F468\u200D", 8},
    {"cjk_bullets", "", "\u5BC6", 8},
    {"mixed", "", "a\u5BC6\u0928", 0},
    {"mixed_bullets", "", "a\u5BC6\u0928", 8},
};

void Layout(benchmark::State& st) {
  const Kind& kind = kKinds[st.range(0)];
  std::string text = Repeat(kind.prefix, kind.piece, (u64)st.range(1) << 10);
  st.SetLabel(kind.name);
  TextRendererCallbacks saved = textRendererCallbacks;
  textRendererCallbacks = kTextBenchQuietRenderer;
  for (auto _ : st) {
    ZVTextPlan* plan = ZVTextPlanCreate(text.data(), text.size(), nullptr, 0, nullptr);
    ZVTextPlanLayout(plan, kind.flags, 400, 0);
    benchmark::DoNotOptimize(plan->lines);
    ZVTextPlanRelease(plan);
  }
  textRendererCallbacks = saved;
}

// One word move forward from the start and one backward from the end over a flag letter, a run of marks and another flag letter,
// and one grapheme move backward from the end of a ZWJ chain.
void WordMove(benchmark::State& st) {
  std::string text = Repeat("\U0001F1EB", "\u0301", (u64)st.range(0) << 10) + "\U0001F1F7";
  for (auto _ : st) {
    benchmark::DoNotOptimize(UnicodeMoveByWord(text.data(), text.size(), 0, false));
    benchmark::DoNotOptimize(UnicodeMoveByWord(text.data(), text.size(), text.size(), true));
  }
}
BENCHMARK(WordMove)->Arg(16)->Arg(64)->Unit(benchmark::kMillisecond)->Iterations(1);

void GraphemeBackFromZwjChainEnd(benchmark::State& st) {
  std::string text = Repeat("", "\U0001F468\u200D", (u64)st.range(0) << 10) + "\U0001F468";
  for (auto _ : st)
    benchmark::DoNotOptimize(UnicodeMoveByGrapheme(text.data(), text.size(), text.size(), true));
}
BENCHMARK(GraphemeBackFromZwjChainEnd)
    ->Arg(128)
    ->Arg(512)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

void Args(benchmark::internal::Benchmark* b) {
  for (int k = 0; k < (int)(sizeof kKinds / sizeof kKinds[0]); k++)
    for (int kib : {128, 512})
      b->Args({k, kib});
}

BENCHMARK(Layout)->Apply(Args)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace

BENCHMARK_MAIN();
