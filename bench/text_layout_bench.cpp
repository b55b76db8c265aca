// Laying out a 1 KiB paragraph with one Devanagari word at a width of 400 pixels: a plan's first
// layout (made, shaped, broken into lines, released), and a layout again at a new width, which
// keeps the shaping and only breaks lines. Both against HarfBuzz shaping the same text with the
// same font and features on a face made once: what the engine adds to the shaping it relies on.
// And the first layout of a 1 MiB and a 4 MiB paragraph, whose times should differ by the ratio of
// their lengths: a step that grows faster than the text shows as a larger ratio. And the first
// layout of 1 MiB of regional indicators, and of 1 MiB of letters each followed by a long run of
// combining marks, each against 1 MiB of Latin prose: runs that the grapheme rules count through
// must not make layout grow faster than the text.
#include "text_bench_support.h"
#include "text/text_plan.h"

#include <benchmark/benchmark.h>

#include <math.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

using namespace zv;

namespace {

constexpr i32 kWidth = 400;
constexpr f32 kSize = 12.0f;    // the engine's default
constexpr f32 kWeight = 500.0f; // likewise

// 1024 bytes of Latin prose with the word namaste in Devanagari half-way.
const std::string& Paragraph() {
  static const std::string text = [] {
    const char* words = "The quick brown fox jumps over the lazy dog while a patient reader "
                        "waits for the line to wrap at the edge of the page. ";
    std::string latin;
    while (latin.size() < 1024)
      latin += words;
    const std::string word = " \xE0\xA4\xA8\xE0\xA4\xAE\xE0\xA4\xB8\xE0\xA5\x8D\xE0\xA4\xA4\xE0"
                             "\xA5\x87 ";
    latin.resize(1024 - word.size());
    u64 middle = latin.find(' ', latin.size() / 2);
    return latin.substr(0, middle) + word + latin.substr(middle + 1) + " ";
  }();
  return text;
}

ZVTextPlan* MakePlan() {
  const std::string& text = Paragraph();
  return ZVTextPlanCreate(text.data(), text.size(), nullptr, 0, nullptr);
}

// The paragraph repeated to about mebibytes MiB, each repetition in a colour of its own, so that
// the glyphs carry different attribute ends.
struct LongParagraph {
  std::string text;
  std::vector<ZVTextPositionedAttribute> colours;
};

const LongParagraph& LongParagraphOf(u64 mebibytes) {
  static std::map<u64, LongParagraph> made;
  LongParagraph& paragraph = made[mebibytes];
  if (paragraph.text.empty()) {
    while (paragraph.text.size() < (mebibytes << 20)) {
      ZVTextPositionedAttribute colour = {(u32)paragraph.text.size(), {TextAttributeType_COLOR}};
      colour.attribute.color = ZVColorFromName((u32)paragraph.colours.size() % 16);
      paragraph.colours.push_back(colour);
      paragraph.text += Paragraph();
    }
  }
  return paragraph;
}

void Zv_LongFirstLayout(benchmark::State& st) {
  TextRendererCallbacks saved = textRendererCallbacks;
  textRendererCallbacks = kTextBenchQuietRenderer;
  const LongParagraph& paragraph = LongParagraphOf((u64)st.range(0));
  for (auto _ : st) {
    ZVTextPlan* plan =
        ZVTextPlanCreate(paragraph.text.data(), paragraph.text.size(), paragraph.colours.data(),
                         paragraph.colours.size(), nullptr);
    ZVTextPlanLayout(plan, 0, kWidth, 0);
    benchmark::DoNotOptimize(plan->lines);
    ZVTextPlanRelease(plan);
  }
  textRendererCallbacks = saved;
  st.SetBytesProcessed((i64)st.iterations() * (i64)paragraph.text.size());
}

void Zv_FirstLayout(benchmark::State& st) {
  TextRendererCallbacks saved = textRendererCallbacks;
  textRendererCallbacks = kTextBenchQuietRenderer;
  for (auto _ : st) {
    ZVTextPlan* plan = MakePlan();
    ZVTextPlanLayout(plan, 0, kWidth, 0);
    benchmark::DoNotOptimize(plan->lines);
    ZVTextPlanRelease(plan);
  }
  textRendererCallbacks = saved;
  st.SetBytesProcessed((i64)st.iterations() * (i64)Paragraph().size());
}

// Text of about a mebibyte, made of the piece repeated.
std::string MebibyteOf(const std::string& piece) {
  std::string text;
  while (text.size() < (1u << 20))
    text += piece;
  return text;
}

// Latin prose, the flags of France, Germany and Japan, and an a with 10,000 acute accents.
const std::string& LatinMebibyte() {
  static const std::string text = MebibyteOf("The quick brown fox jumps over the lazy dog while a "
                                             "patient reader waits for the line to wrap. ");
  return text;
}
const std::string& FlagsMebibyte() {
  static const std::string text =
      MebibyteOf("\U0001F1EB\U0001F1F7\U0001F1E9\U0001F1EA\U0001F1EF\U0001F1F5");
  return text;
}
const std::string& MarkRunsMebibyte() {
  static const std::string text = [] {
    std::string letter = "a";
    for (int i = 0; i < 10000; i++)
      letter += "\u0301";
    return MebibyteOf(letter);
  }();
  return text;
}

// A plan made of the text and laid out at the paragraph width, once an iteration.
void FirstLayoutOf(benchmark::State& st, const std::string& text) {
  TextRendererCallbacks saved = textRendererCallbacks;
  textRendererCallbacks = kTextBenchQuietRenderer;
  for (auto _ : st) {
    ZVTextPlan* plan = ZVTextPlanCreate(text.data(), text.size(), nullptr, 0, nullptr);
    ZVTextPlanLayout(plan, 0, kWidth, 0);
    benchmark::DoNotOptimize(plan->lines);
    ZVTextPlanRelease(plan);
  }
  textRendererCallbacks = saved;
  st.SetBytesProcessed((i64)st.iterations() * (i64)text.size());
}

void Zv_FlagsFirstLayout(benchmark::State& st) {
  FirstLayoutOf(st, FlagsMebibyte());
}
void Base_FlagsFirstLayout(benchmark::State& st) {
  FirstLayoutOf(st, LatinMebibyte());
}
void Zv_MarkRunsFirstLayout(benchmark::State& st) {
  FirstLayoutOf(st, MarkRunsMebibyte());
}
void Base_MarkRunsFirstLayout(benchmark::State& st) {
  FirstLayoutOf(st, LatinMebibyte());
}

// Widths 400 and 401 in turn: never kept, never reshaped.
void Zv_Relayout(benchmark::State& st) {
  TextRendererCallbacks saved = textRendererCallbacks;
  textRendererCallbacks = kTextBenchQuietRenderer;
  ZVTextPlan* plan = MakePlan();
  ZVTextPlanLayout(plan, 0, kWidth, 0);
  const TextGlyph* shaped = plan->glyphs;
  i32 turn = 0;
  for (auto _ : st) {
    ZVTextPlanLayout(plan, 0, kWidth + (turn ^= 1), 0);
    benchmark::DoNotOptimize(plan->lines);
  }
  if (plan->glyphs != shaped) st.SkipWithError("the relayout shaped again");
  ZVTextPlanRelease(plan);
  textRendererCallbacks = saved;
  st.SetBytesProcessed((i64)st.iterations() * (i64)Paragraph().size());
}

// The sans font at the engine's size, weight and optical size, with the family's cv10, shaping
// the whole paragraph in one call into a buffer reused across iterations.
void HarfBuzzShaping(benchmark::State& st) {
  TextBenchSans sans(kSize, kWeight);
  if (!sans.face) return st.SkipWithError("the sans face did not open");
  const std::string& text = Paragraph();
  for (auto _ : st) {
    TextBenchShape(sans.font, sans.buffer, text);
    benchmark::DoNotOptimize(hb_buffer_get_glyph_positions(sans.buffer, nullptr));
  }
  st.SetBytesProcessed((i64)st.iterations() * (i64)text.size());
}

void Base_FirstLayout(benchmark::State& st) {
  HarfBuzzShaping(st);
}
void Base_Relayout(benchmark::State& st) {
  HarfBuzzShaping(st);
}

BENCHMARK(Zv_FirstLayout);
BENCHMARK(Base_FirstLayout);
BENCHMARK(Zv_Relayout);
BENCHMARK(Base_Relayout);
BENCHMARK(Zv_LongFirstLayout)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond);
BENCHMARK(Zv_FlagsFirstLayout)->Unit(benchmark::kMillisecond);
BENCHMARK(Base_FlagsFirstLayout)->Unit(benchmark::kMillisecond);
BENCHMARK(Zv_MarkRunsFirstLayout)->Unit(benchmark::kMillisecond);
BENCHMARK(Base_MarkRunsFirstLayout)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
