// The text rewriters that replace many matches in one text, on inputs full
// of matches repeated 2,000 and 8,000 times: output built front to back
// takes about four times as long for the larger; replacing in place, which
// moves the whole tail for every match, sixteen times at worst.
//
// Inputs: the English normaliser on telephone numbers, dates, times and
// ordinary text with numbers (the telephone numbers and the ordinary text
// also at about 1 MB, the size a long article reaches), the agent's fast
// cleanup on fillers, and its vocabulary replacement on stored aliases.
#include <benchmark/benchmark.h>

#include <string>

#include "aurelo/tts/shared/english_text_normalizer.h"
#include "stenor/dictation/dictation_pipeline.h"
#include "stenor/foundation/light_dictation_cleanup.h"
#include "stenor/store/local_store.h"
#include "support/temp_home.h"

namespace aurelo {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kMegabyte = 1 << 20;

std::string times(const std::string& piece, std::int64_t count) {
  std::string out;
  out.reserve(piece.size() * size_t(count));
  for (std::int64_t k = 0; k < count; ++k) out += piece;
  return out;
}

template <typename Run>
void rewrite(benchmark::State& state, const std::string& piece, Run run) {
  const std::string text = times(piece, state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(run(text));
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(text.size()));
  state.counters["bytes"] = double(text.size());
}

std::string normalized(const std::string& text) { return EnglishTextNormalizer::normalize(text); }

const char* const kPhone = "(555) 123-4567 ";
const char* const kOrdinary = "Call 555-1234 at 10:30 on 3/4, pay $5.50. ";

void BM_ReplacementEnglishPhones(benchmark::State& state) { rewrite(state, kPhone, normalized); }
void BM_ReplacementEnglishDates(benchmark::State& state) { rewrite(state, "2024-1-", normalized); }
void BM_ReplacementEnglishTimes(benchmark::State& state) { rewrite(state, "10:30am ", normalized); }
void BM_ReplacementEnglishOrdinary(benchmark::State& state) { rewrite(state, kOrdinary, normalized); }

void BM_ReplacementCleanup(benchmark::State& state) {
  rewrite(state, "um, so we go uh ", [](const std::string& t) { return stenor::LightDictationCleanup::apply(t); });
}

// A store with two entries, written once for the whole run.
const fs::path& vocabularyStore() {
  static support::TempHome home;
  static const fs::path path = [] {
    const fs::path made = home.root() / "store" / "vantle.sqlite3";
    fs::create_directories(made.parent_path());
    stenor::LocalStore store(made);
    store.upsertVocabularyEntry("OpenAI", {"open ai"});
    store.upsertVocabularyEntry("Kubernetes", {"k8s"});
    return made;
  }();
  return path;
}

void BM_ReplacementVocabulary(benchmark::State& state) {
  const fs::path& store = vocabularyStore();
  rewrite(state, "open ai and k8s ",
          [&](const std::string& t) { return stenor::DictationPipeline::applyVocabulary(t, store); });
}

#define REPLACEMENT_PAIR(name) BENCHMARK(name)->Arg(2000)->Arg(8000)->Unit(benchmark::kMillisecond)
REPLACEMENT_PAIR(BM_ReplacementEnglishPhones)->Arg(kMegabyte / 15);
REPLACEMENT_PAIR(BM_ReplacementEnglishDates);
REPLACEMENT_PAIR(BM_ReplacementEnglishTimes);
REPLACEMENT_PAIR(BM_ReplacementEnglishOrdinary)->Arg(kMegabyte / 42);
REPLACEMENT_PAIR(BM_ReplacementCleanup);
REPLACEMENT_PAIR(BM_ReplacementVocabulary);

}  // namespace
}  // namespace aurelo
