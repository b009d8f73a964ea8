// The Mandarin text front end over 2,000 characters of Chinese, on one core:
// HMM word segmentation alone, the whole pipeline with and without the
// segmenter, and the number normaliser (which compiles its fourteen
// expressions on every call).
//
// Real data where Debian has it: the HMM tables are python3-jieba's, and the
// phrase dictionary holds jieba's 349,000 dictionary words. No pinyin
// dictionary is packaged, so every reading is one fixed syllable and every
// tenth character has two readings; lookups and segmentation see the real
// sizes, only the spellings are made up.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "aurelo/tts/g2p/mandarin/mandarin_g2p.h"
#include "aurelo/tts/g2p/mandarin/mandarin_number_normalizer.h"
#include "aurelo/tts/shared/tts_text_support.h"
#include "support/jieba_data.h"
#include "support/temp_home.h"

namespace aurelo {
namespace {

constexpr std::size_t kTextCharacters = 2000;

struct Data {
  MandarinJiebaHmm hmm;
  MandarinPinyinDict dict;
  std::string text;          // words of the dictionary, a comma every 12 words
  std::string unbrokenText;  // the same without commas: one long hanzi run
};

MandarinJiebaHmmTables loadTables() {
  support::TempHome home;
  support::writeJiebaHmmTables(home.root());
  return MandarinJiebaHmmTables::load(home.root());
}

const Data& data() {
  static const Data built = [] {
    MandarinJiebaHmm hmm(loadTables());
    const std::vector<std::string> words = support::jiebaDictionaryWords(1'000'000);
    MandarinPinyinDict::Phrases phrases;
    for (const std::string& word : words) {
      const std::size_t count = ttstext::characters(word).size();
      if (count > 1) phrases[word] = std::vector<std::string>(count, "shì");
    }
    MandarinPinyinDict::Singles singles;
    std::size_t n = 0;
    for (const auto& [character, row] : hmm.tables().emit()) {
      const char32_t scalar = ttstext::toUnicode(character).char32At(0);
      singles[scalar] = ++n % 10 == 0 ? std::vector<std::string>{"shì", "shí"} : std::vector<std::string>{"shì"};
    }
    std::string text;
    std::string unbroken;
    std::size_t characters = 0;
    for (std::size_t i = 0; characters < kTextCharacters; ++i) {
      const std::string& word = words[(i * 7919) % words.size()];
      text += word;
      unbroken += word;
      characters += ttstext::characters(word).size();
      if (i % 12 == 11) text += "，";
    }
    return Data{std::move(hmm), MandarinPinyinDict(std::move(phrases), std::move(singles)), text, unbroken};
  }();
  return built;
}

void BM_JiebaSegment(benchmark::State& state) {
  const Data& d = data();
  for (auto _ : state) benchmark::DoNotOptimize(d.hmm.segment(d.unbrokenText));
  state.SetItemsProcessed(state.iterations() * std::int64_t(kTextCharacters));
}
BENCHMARK(BM_JiebaSegment)->Unit(benchmark::kMillisecond);

void BM_PhonemizeWithHmm(benchmark::State& state) {
  const Data& d = data();
  const MandarinG2P g2p(d.dict, d.hmm, nullptr);
  for (auto _ : state) benchmark::DoNotOptimize(g2p.phonemize(d.text));
  state.SetItemsProcessed(state.iterations() * std::int64_t(kTextCharacters));
}
BENCHMARK(BM_PhonemizeWithHmm)->Unit(benchmark::kMillisecond);

void BM_PhonemizeWithoutHmm(benchmark::State& state) {
  const Data& d = data();
  const MandarinG2P g2p(d.dict, std::nullopt, nullptr);
  for (auto _ : state) benchmark::DoNotOptimize(g2p.phonemize(d.text));
  state.SetItemsProcessed(state.iterations() * std::int64_t(kTextCharacters));
}
BENCHMARK(BM_PhonemizeWithoutHmm)->Unit(benchmark::kMillisecond);

void BM_NumberNormalizer(benchmark::State& state) {
  std::string text;
  while (ttstext::characters(text).size() < kTextCharacters) text += "2024年3月15日14:30，¥12.50和50%，共3/4的10086人。";
  for (auto _ : state) benchmark::DoNotOptimize(MandarinNumberNormalizer::normalize(text));
  state.SetItemsProcessed(state.iterations() * std::int64_t(kTextCharacters));
}
BENCHMARK(BM_NumberNormalizer)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace aurelo

BENCHMARK_MAIN();
