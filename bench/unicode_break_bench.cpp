// Line breaking and grapheme iteration over 1 MiB of mixed-script UTF-8, against ICU's break
// iterators reading the same UTF-8 through UText (no conversion inside the timed loop).
#include "text/unicode/breaking.h"

#include <benchmark/benchmark.h>
#include <unicode/brkiter.h>
#include <unicode/utext.h>

#include <string>

using namespace zv;

namespace {

// Each sample is appended whole, so every copy of the text ends on a sample boundary and no
// multi-byte sequence is cut. Literals are split where the next letter is a hex digit, which would
// otherwise be read as part of the preceding \x escape.
const char* const kSamples[] = {
    "The quick brown fox can't jump over 3.14 lazy dogs (again), said O'Neil \xE2\x80\x94 twice! ",
    "Voil\xC3\xA0 une phrase fran\xC3\xA7"
    "aise, avec des accents : \xC2\xAB \xC3\xA9t\xC3\xA9 \xC2\xBB. ",
    "Stra\xC3\x9F"
    "enbahn-Haltestelle \xC3\xBC"
    "ber 1.000,50 \xE2\x82\xAC hinaus. ",
    "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82, \xD0\xBC\xD0\xB8\xD1\x80! "
    "\xCE\x9A\xCE\xB1\xCE\xBB\xCE\xB7\xCE\xBC\xCE\xAD\xCF\x81\xCE\xB1 "
    "\xCE\xBA\xCF\x8C\xCF\x83\xCE\xBC\xCE\xB5. ",
    "\xD9\x85\xD8\xB1\xD8\xAD\xD8\xA8\xD8\xA7 "
    "\xD8\xA8\xD8\xA7\xD9\x84\xD8\xB9\xD8\xA7\xD9\x84\xD9\x85 "
    "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D \xD7\xA2\xD7\x95\xD7\x9C\xD7\x9D. ",
    "\xE0\xA4\xA8\xE0\xA4\xAE\xE0\xA4\xB8\xE0\xA5\x8D\xE0\xA4\xA4\xE0\xA5\x87 "
    "\xE0\xA4\xA6\xE0\xA5\x81\xE0\xA4\xA8\xE0\xA4\xBF\xE0\xA4\xAF\xE0\xA4\xBE\xE0\xA5\xA4 ",
    "\xE4\xBD\xA0\xE5\xA5\xBD\xEF\xBC\x8C\xE4\xB8\x96\xE7\x95\x8C\xE3\x80\x82"
    "\xE3\x81\x93\xE3\x82\x93\xE3\x81\xAB\xE3\x81\xA1\xE3\x81\xAF\xE3\x80\x81\xE3\x82\xAB\xE3\x82"
    "\xBF"
    "\xE3\x82\xAB\xE3\x83\x8A\xE3\x80\x82",
    "\xEC\x95\x88\xEB\x85\x95\xED\x95\x98\xEC\x84\xB8\xEC\x9A\x94 \xEC\x84\xB8\xEA\xB3\x84! ",
    "Emoji: \xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x92\xBB \xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD "
    "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7 e\xCC\x81 ok.\n",
};

const std::string& MixedText() {
  // The lambda in a static local runs once, on first use, and C++ makes that initialisation
  // thread-safe. All four benchmarks read this same buffer.
  static const std::string text = [] {
    std::string s;
    // The size is checked only between whole rounds of samples, so the text can pass 1 << 20 bytes
    // by up to one round's length.
    while (s.size() < (1u << 20))
      for (const char* sample : kSamples)
        s += sample;
    return s;
  }();
  return text;
}

void Zv_LineBreak(benchmark::State& state) {
  const std::string& text = MixedText();
  for (auto _ : state) {
    // A fresh zero-initialised breaker makes every iteration start at position 0.
    UnicodeLineBreaker breaker = {};
    u64 breaks = 0;
    // The loop ends only because each step moves breaker.position forward; the comparison on the
    // next line adds 1 for every step whose result is not NONE.
    while (breaker.position < text.size()) {
      UnicodeLineBreakerStep(text.data(), text.size(), &breaker);
      breaks += breaker.result != UnicodeLineBreak_NONE;
    }
    benchmark::DoNotOptimize(breaks);
  }
  state.SetBytesProcessed(state.iterations() * (int64_t)text.size());
}

void Zv_Grapheme(benchmark::State& state) {
  const std::string& text = MixedText();
  for (auto _ : state) {
    u64 count = 0;
    // The count goes up after each move, so it is the number of grapheme steps from 0 to the end.
    // The loop needs every call to return a position past the one given.
    for (u64 at = 0; at < text.size(); count++)
      at = UnicodeMoveByGrapheme(text.data(), text.size(), at, false);
    benchmark::DoNotOptimize(count);
  }
  state.SetBytesProcessed(state.iterations() * (int64_t)text.size());
}

void RunIcu(benchmark::State& state,
            icu::BreakIterator* (*create)(const icu::Locale&, UErrorCode&)) {
  const std::string& text = MixedText();
  UErrorCode status = U_ZERO_ERROR;
  // The UText reads the string's bytes in place rather than copying them, which is why the text
  // must outlive it.
  UText* utext = utext_openUTF8(nullptr, text.data(), (int64_t)text.size(), &status);
  // The same status flows through; ICU calls return at once when given a failure code, so the
  // single check below covers both the open and the create.
  icu::BreakIterator* it = create(icu::Locale::getRoot(), status);
  if (U_FAILURE(status)) {
    state.SkipWithError(u_errorName(status));
    return;
  }
  for (auto _ : state) {
    // setText resets the iterator to the start on every pass.
    it->setText(utext, status);
    u64 count = 0;
    // first() yields offset 0, and that offset is counted too; then each next() adds one until
    // DONE.
    for (int32_t at = it->first(); at != icu::BreakIterator::DONE; at = it->next())
      count++;
    benchmark::DoNotOptimize(count);
  }
  state.SetBytesProcessed(state.iterations() * (int64_t)text.size());
  delete it;
  utext_close(utext);
}

void Base_LineBreak(benchmark::State& state) {
  // The root locale applies no language-specific tailoring.
  RunIcu(state, icu::BreakIterator::createLineInstance);
}
void Base_Grapheme(benchmark::State& state) {
  RunIcu(state, icu::BreakIterator::createCharacterInstance);
}

// A pass takes milliseconds: half a second of them per repetition, after a warm-up that brings
// the text and the tables into the caches, keeps repetitions within a few per cent of each other.
void Steady(benchmark::internal::Benchmark* b) {
  b->Unit(benchmark::kMillisecond)->MinWarmUpTime(0.1)->MinTime(0.5);
}

BENCHMARK(Zv_LineBreak)->Apply(Steady);
BENCHMARK(Base_LineBreak)->Apply(Steady);
BENCHMARK(Zv_Grapheme)->Apply(Steady);
BENCHMARK(Base_Grapheme)->Apply(Steady);

} // namespace

BENCHMARK_MAIN();
